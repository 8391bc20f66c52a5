// charset_libraries.cpp: the external character-set sources, their lookups
// and the wrapper objects around the structures they fill.
#include "engine/requests/external/charset_libraries.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/config/modules.h"
#include "common/memory/scope_guard.h"
#include "engine/data/intl/charset_cache.h"
#include "engine/data/intl/plugin_manager.h"
#include "engine/data/intl/sleuth_patterns.h"
#include "engine/data/intl/string_predicates.h"
#include "engine/data/values/data_types.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/objects/engine_records.h"
#include "platform/module.h"

namespace Kolvane {

namespace {

// Finds character sets, text types and converters in external modules and libraries and turns them
// into engine objects. Work runs in two steps: an external_ function checks that some source knows
// the ids and returns a plain maker function, and the maker later repeats the lookup with its own
// ids and builds the object in the caller's pool. Modules answer with a routine that returns a
// finished object, while libraries and declared functions give an init routine that fills a
// structure, which a wrapper class then holds. Both kinds of lookup share two plugin managers,
// created on demand under one lock. Wrappers call straight into loaded code, so they must be
// destroyed before the managers are reset.
constexpr const char* kIntlDirectory = "intl";
constexpr const char* kLibraryOne = "kointl.dll";
constexpr const char* kLibraryTwo = "kointl2.dll";
constexpr const char* kLibraryOneEntry = "LD_lookup";
constexpr const char* kLibraryTwoEntry = "LD2_lookup";
constexpr const char* kCharsetEntry = "KO_CharSet_lookup";
constexpr const char* kTextTypeEntry = "KO_texttype_lookup";
constexpr const char* kConverterEntry = "KO_CsConvert_lookup";
// Room for the longest reserved name with its terminator: USER_TRANSLATE_65535_65535 is 26
// characters, well within 48.
constexpr size_t kFunctionNameSize = 48;
constexpr int kBadKindBugcheck = 1;
constexpr int16_t kStructureBlockType = PoolObject::kIntlBlockType;

// The routines a module's lookup answers: (pool, first id, second id) -> the
// finished object or null.
using ModuleCharsetRoutine = CharsetObject* (*)(BlockPool* pool, uint16_t first_id, uint16_t second_id);
using ModuleTextTypeRoutine = CollationObject* (*)(BlockPool* pool, uint16_t first_id, uint16_t second_id);
using ModuleConverterRoutine = ConverterObject* (*)(BlockPool* pool, uint16_t first_id, uint16_t second_id);

// Atomic because it is installed and read without lookup_lock.
std::atomic<IntlFunctionLookup> function_lookup{nullptr};

// ---- the two managers ----

struct Managers {
    PluginManager modules;    // the character-set modules, all of "intl" but the libraries
    PluginManager libraries;  // kointl, kointl2 and the modules of declared functions
    // Set before the scan starts, so the directory scan is attempted once for each Managers
    // object, whatever it finds.
    bool modules_loaded = false;
};

// Guards managers and stays held while library entries and the installed function lookup run. It
// is recursive so that such a call can come back into a lookup on the same thread without
// deadlock.
std::recursive_mutex lookup_lock;
// Null until the first lookup and again after a reset; reach it through the_managers().
std::unique_ptr<Managers> managers;

// The caller must hold lookup_lock, since the test and the creation are separate steps.
Managers& the_managers() {
    if (!managers) {
        // Built in a local and moved in last, so an exception while the search path is added
        // leaves managers null and the next call starts afresh.
        auto made = std::make_unique<Managers>();
        made->libraries.add_search_path(kIntlDirectory, true);
        managers = std::move(made);
    }
    return *managers;
}

// Adds the one-time scan to the_managers(). The scan waits for the first module lookup, so a
// library lookup alone loads no character-set modules. The caller must hold lookup_lock.
PluginManager& module_manager() {
    Managers& all = the_managers();
    if (!all.modules_loaded) {
        all.modules_loaded = true;
        all.modules.add_search_path(kIntlDirectory, true);
        // The exclusions must be in place before load_all_modules(), or the two libraries would be
        // loaded here as character-set modules and asked for the module entries.
        for (const char* library : {kLibraryOne, kLibraryTwo})
            all.modules.add_excluded_name(plat::module_file_name(library));
        all.modules.load_all_modules();
    }
    return all.modules;
}

// ---- declared external functions ----

uint16_t arguments_of(IntlLookupKind kind) { return kind == IntlLookupKind::converter ? 3 : 2; }

// Writes into a buffer that must hold kFunctionNameSize bytes. The width of three is a minimum:
// character set 7 gives USER_CHARSET_007 and 1234 gives USER_CHARSET_1234. second_id counts for
// converters alone.
void function_name(IntlLookupKind kind, uint16_t first_id, uint16_t second_id, char* name) {
    switch (kind) {
    case IntlLookupKind::text_type:
        std::snprintf(name, kFunctionNameSize, "USER_TEXTTYPE_%03d", first_id);
        break;
    case IntlLookupKind::charset:
        std::snprintf(name, kFunctionNameSize, "USER_CHARSET_%03d", first_id);
        break;
    case IntlLookupKind::converter:
        // The ids arrive target first, so the converter from set 3 to set 52 is looked for as
        // USER_TRANSLATE_052_003.
        std::snprintf(name, kFunctionNameSize, "USER_TRANSLATE_%03d_%03d", first_id, second_id);
        break;
    }
}

// The entry point of the declared function of the kind, from its module in
// "intl"; null when there is none or it does not fit.
KoIntlInit declared_function(IntlLookupKind kind, uint16_t first_id, uint16_t second_id) {
    // Read once into a local, so that the pointer tested is also the one called, even if another
    // thread installs a different lookup in between.
    const IntlFunctionLookup lookup = function_lookup.load();
    if (!lookup)
        return nullptr;
    char name[kFunctionNameSize];
    function_name(kind, first_id, second_id, name);
    IntlFunctionDeclaration declaration;
    // A declaration of the wrong shape counts as no declaration at all; the caller gets null and
    // no error is raised.
    if (!lookup(name, &declaration) || !CSET_function_fits(kind, declaration))
        return nullptr;
    // The trim works in place on the characters and cannot change the length kept by the string,
    // so the length is set again from the terminator. An entry declared as "INIT  " has length 6
    // before and 4 after.
    std::string entry = declaration.entry;
    MODL_trim_entry_name(entry.data());
    entry.resize(std::strlen(entry.c_str()));
    // Tested after the trim, because an entry that starts with a blank becomes empty only then.
    if (entry.empty() || declaration.module.empty())
        return nullptr;
    // Goes through the libraries manager, whose search path is the "intl" directory, so the
    // declared name is not used as a free path. The address returned below is good only while that
    // module stays loaded.
    PluginReference module = the_managers().libraries.find_module(declaration.module);
    if (!module)
        return nullptr;
    return reinterpret_cast<KoIntlInit>(module->find_symbol(entry.c_str()));
}

// Asks one library's entry; the routine it stored, or null.
KoIntlInit ask_library(PluginManager& libraries, const char* library, const char* entry_name, IntlLookupKind kind,
                       uint16_t first_id, uint16_t second_id) {
    PluginReference module = libraries.find_module(library);
    if (!module)
        return nullptr;
    auto entry = reinterpret_cast<KoIntlLibraryLookup>(module->find_symbol(entry_name));
    if (!entry)
        return nullptr;
    // Starts as null, so an entry that reports success without storing a routine still ends as not
    // found.
    KoIntlRoutine init = nullptr;
    // Zero means success. Any other answer drops whatever was stored in init and lets the caller
    // go on to the next source.
    if (entry(static_cast<uint16_t>(kind), &init, first_id, second_id) != 0)
        return nullptr;
    return reinterpret_cast<KoIntlInit>(init);
}

// ---- structures ----

// A zeroed structure of the pool, filled by the kind's init routine; null
// (nothing left behind) when there is no routine or it fails.
template <class Structure>
Structure* filled_structure(BlockPool* pool, IntlLookupKind kind, uint16_t first_id, uint16_t second_id) {
    // The lookup lock is free again once this returns, so the init routine below runs outside it.
    const KoIntlInit init = CSET_library_lookup(kind, first_id, second_id);
    if (!init)
        return nullptr;
    auto* structure = static_cast<Structure*>(pool->allocate(sizeof(Structure), kStructureBlockType));
    // Zeroing must come before init. Fields the library leaves alone then read as null or 0, and
    // the later tests for optional routines and for usable widths depend on that.
    std::memset(static_cast<void*>(structure), 0, sizeof(Structure));
    // Released here because the caller gets only null and could not free the block. On success the
    // caller becomes its owner.
    if (init(structure, first_id, second_id) != 0) {
        BlockPool::release(structure);
        return nullptr;
    }
    return structure;
}

// Codes outside the three known ones count as malformed input, so an unexpected answer is never
// taken for success.
ConvertResult convert_result(uint16_t error) {
    switch (error) {
    case KO_INTL_CONVERT_OK:
        return ConvertResult::ok;
    case KO_INTL_CONVERT_SHORT:
        return ConvertResult::short_target;
    case KO_INTL_CONVERT_UNMAPPABLE:
        return ConvertResult::unmappable;
    default:
        return ConvertResult::malformed;
    }
}

// Runs a library conversion routine and holds its answers to what the
// buffers allow, so that a library that miscounts never makes the engine
// read or write past them.
template <class Routine, class Self>
size_t run_conversion(Routine routine, Self* self, uint8_t* destination, size_t destination_length,
                      const uint8_t* source, size_t source_length, ConvertResult* error, size_t* consumed) {
    // Both answers have defaults, so a routine that leaves them untouched is read as no error and
    // nothing consumed.
    uint16_t code = KO_INTL_CONVERT_OK;
    size_t used = 0;
    const size_t written = routine(self, destination, destination_length, source, source_length, &code, &used);
    // A null destination asks for the length needed. The answer is returned uncapped, as there is
    // no buffer to hold it to, and the routine's code and used count are dropped.
    if (!destination) {
        *error = ConvertResult::ok;
        *consumed = 0;
        return written;
    }
    *error = convert_result(code);
    *consumed = std::min(used, source_length);
    // A routine that claims 12 bytes written to an 8-byte destination is reported as 8; the source
    // count is capped in the same way.
    return std::min(written, destination_length);
}

// ---- wrapper objects ----

// A converter around a library's structure; owns it when made by kind 56.
class LibraryConverterObject final : public ConverterObject {
public:
    // A null name becomes an empty string, since the base class is given text in every case. Pass
    // owns as false for a structure embedded in a larger block, because such an address must not
    // be released by itself.
    LibraryConverterObject(LibraryConverter* structure, bool owns)
        : ConverterObject(structure->id, structure->name ? structure->name : "", structure->source,
                          structure->target),
          structure_(structure),
          owns_(owns) {}
    ~LibraryConverterObject() override {
        if (owns_)
            BlockPool::release(structure_);
    }

    size_t convert(uint8_t* destination, size_t destination_length, const uint8_t* source, size_t source_length,
                   ConvertResult* error, size_t* consumed) const override {
        return run_conversion(structure_->convert, structure_, destination, destination_length, source,
                              source_length, error, consumed);
    }

private:
    // Not const, because the library's routine takes its own structure as a plain pointer even
    // when called from the const convert().
    LibraryConverter* structure_;
    bool owns_;
};

// A character set around a library's structure, which it owns; its two
// converters wrap the structures embedded in it.
class LibraryCharsetObject final : public CharsetObject {
public:
    // Takes ownership of the structure on success. If construction throws, the destructor does not
    // run and the maker's guard still has to release it.
    explicit LibraryCharsetObject(LibraryCharset* structure)
        : CharsetObject(structure->id, structure->name ? structure->name : "", structure->min_bytes_per_char,
                        structure->max_bytes_per_char, structure->space_length, structure->space),
          structure_(structure) {}
    // The converters go with the base, after the structure: they never
    // touch it once made.
    ~LibraryCharsetObject() override { BlockPool::release(structure_); }

private:
    LibraryCharset* structure_;
};

// The pattern matchers a library text type falls back on.
enum class DefaultPatterns { widening, bytes, wide };

// Wraps a library text type. The six routines checked by has_required_routines() are called
// without a null test, so a structure must pass that check first; the others are optional, and
// each is tested at the call and replaced by a built-in default.
class LibraryCollationObject final : public CollationObject {
public:
    LibraryCollationObject(LibraryCollation* structure, DefaultPatterns defaults)
        : CollationObject(structure->id, structure->name ? structure->name : "", structure->charset_id,
                          structure->bytes_per_char),
          structure_(structure),
          defaults_(defaults) {
        // Set in the body because the base constructor is not given it.
        attribute = structure->attribute;
    }
    ~LibraryCollationObject() override { BlockPool::release(structure_); }

    size_t key_length(size_t length) const override { return structure_->key_length(structure_, length); }
    size_t string_to_key(size_t source_length, const uint8_t* source, size_t key_capacity, uint8_t* key,
                         uint16_t key_flag) const override {
        // The library's count is capped to the key buffer, so a claimed length of 40 for a
        // capacity of 32 is returned as 32.
        const size_t length = structure_->string_to_key(structure_, source_length, source, key_capacity, key, key_flag);
        return std::min(length, key_capacity);
    }
    int compare(size_t length1, const uint8_t* text1, size_t length2, const uint8_t* text2) const override {
        // Libraries may return any signed number; it is reduced to -1, 0 or 1, so that -17 becomes
        // -1.
        const int result = structure_->compare(structure_, length1, text1, length2, text2);
        return result < 0 ? -1 : result > 0 ? 1 : 0;
    }
    uint16_t upper_char(uint16_t character) const override { return structure_->upper_char(structure_, character); }
    uint16_t lower_char(uint16_t character) const override { return structure_->lower_char(structure_, character); }
    size_t upper_string(size_t source_length, const uint8_t* source, size_t destination_length,
                        uint8_t* destination) const override {
        const size_t length =
            structure_->upper_string(structure_, source_length, source, destination_length, destination);
        return std::min(length, destination_length);
    }
    size_t to_wide(uint8_t* destination, size_t destination_length, const uint8_t* source, size_t source_length,
                   ConvertResult* error, size_t* consumed) const override;
    bool contains(const uint8_t* value, size_t value_length, const uint8_t* pattern,
                  size_t pattern_length) const override;
    bool like(const uint8_t* value, size_t value_length, const uint8_t* pattern, size_t pattern_length,
              uint16_t escape) const override;
    bool matches(const uint8_t* value, size_t value_length, const uint8_t* pattern,
                 size_t pattern_length) const override;
    bool matching2_check(uint16_t flags, const uint8_t* value, size_t value_length, const uint8_t* merged,
                         size_t merged_length) const override;
    size_t matching2_merge(const uint8_t* pattern, size_t pattern_length, const uint8_t* control,
                           size_t control_length, uint8_t* output, size_t output_length) const override;
    int char_to_wide(uint16_t* code, const uint8_t* text, size_t remaining) const override;

private:
    // Asked for anew at each call, so the routine gets the context current at that moment and not
    // the one in which the object was made. The pattern routines receive it as their first
    // argument.
    static void* context() { return ENG_current_context(); }

    LibraryCollation* structure_;
    // Chosen once by make_library_text_type() and fixed for the object's life. All the pattern
    // defaults use the same choice, so they agree on how the text is laid out.
    DefaultPatterns defaults_;
};

// Without a routine of the library's own: bytes widened one by one, or
// 16-bit characters copied.
size_t LibraryCollationObject::to_wide(uint8_t* destination, size_t destination_length, const uint8_t* source,
                                       size_t source_length, ConvertResult* error, size_t* consumed) const {
    if (structure_->to_wide)
        return run_conversion(structure_->to_wide, structure_, destination, destination_length, source,
                              source_length, error, consumed);
    // The default path knows two layouts, one byte or two bytes per character. The maker admits no
    // other width when to_wide is missing.
    const bool single = bytes_per_char == 1;
    if (!destination) {
        *error = ConvertResult::ok;
        *consumed = 0;
        // Length query: 5 single bytes need 10, while 16-bit text keeps its length.
        return single ? 2 * source_length : source_length;
    }
    // Whole characters that fit both buffers. Single bytes, source 5, destination 8: 4 characters,
    // 8 bytes written, 4 consumed, short_target. 16-bit text, source 5, destination 10: 2
    // characters, 4 consumed, and the odd last byte gives malformed because there was still room
    // for more.
    const size_t characters = std::min(single ? source_length : source_length / 2, destination_length / 2);
    for (size_t i = 0; i < characters; ++i) {
        if (single) {
            const uint16_t code = source[i];
            // Copied with memcpy because the byte buffers need not be aligned for 16-bit access;
            // the code is stored in the machine's own byte order.
            std::memcpy(destination + 2 * i, &code, 2);
        } else {
            std::memcpy(destination + 2 * i, source + 2 * i, 2);
        }
    }
    *consumed = single ? characters : 2 * characters;
    *error = *consumed < source_length ? (destination_length / 2 > characters ? ConvertResult::malformed
                                                                               : ConvertResult::short_target)
                                       : ConvertResult::ok;
    return 2 * characters;
}

bool LibraryCollationObject::contains(const uint8_t* value, size_t value_length, const uint8_t* pattern,
                                      size_t pattern_length) const {
    // The library's own routine takes precedence, and any non-zero answer counts as true. The same
    // holds for like(), matches() and matching2_check().
    if (structure_->contains)
        return structure_->contains(context(), structure_, value, value_length, pattern, pattern_length) != 0;
    // widening serves text types with a to_wide routine, bytes those of one byte per character,
    // and wide those of two. The wide case leaves the switch so that the function ends in a return
    // for every value.
    switch (defaults_) {
    case DefaultPatterns::widening:
        return INTL_mb_contains(*this, value, value_length, pattern, pattern_length);
    case DefaultPatterns::bytes:
        return INTL_text_contains(*this, value, value_length, pattern, pattern_length);
    case DefaultPatterns::wide:
        break;
    }
    return INTL_wide_contains(*this, value, value_length, pattern, pattern_length);
}

bool LibraryCollationObject::like(const uint8_t* value, size_t value_length, const uint8_t* pattern,
                                  size_t pattern_length, uint16_t escape) const {
    if (structure_->like)
        return structure_->like(context(), structure_, value, value_length, pattern, pattern_length, escape) != 0;
    // The escape character goes through unchanged to whichever matcher runs.
    switch (defaults_) {
    case DefaultPatterns::widening:
        return INTL_mb_like(*this, value, value_length, pattern, pattern_length, escape);
    case DefaultPatterns::bytes:
        return INTL_text_like(*this, value, value_length, pattern, pattern_length, escape);
    case DefaultPatterns::wide:
        break;
    }
    return INTL_wide_like(*this, value, value_length, pattern, pattern_length, escape);
}

bool LibraryCollationObject::matches(const uint8_t* value, size_t value_length, const uint8_t* pattern,
                                     size_t pattern_length) const {
    if (structure_->matches)
        return structure_->matches(context(), structure_, value, value_length, pattern, pattern_length) != 0;
    switch (defaults_) {
    case DefaultPatterns::widening:
        return INTL_mb_matches(*this, value, value_length, pattern, pattern_length);
    case DefaultPatterns::bytes:
        return INTL_text_matches(*this, value, value_length, pattern, pattern_length);
    case DefaultPatterns::wide:
        break;
    }
    return INTL_wide_matches(*this, value, value_length, pattern, pattern_length);
}

bool LibraryCollationObject::matching2_check(uint16_t flags, const uint8_t* value, size_t value_length,
                                             const uint8_t* merged, size_t merged_length) const {
    if (structure_->matching2_check)
        return structure_->matching2_check(context(), structure_, flags, value, value_length, merged,
                                           merged_length) != 0;
    // Expects in merged the output of matching2_merge(), not the raw pattern and control strings.
    // The default is picked by the same defaults_ value there and here, so the two work on the
    // same form.
    switch (defaults_) {
    case DefaultPatterns::widening:
        return INTL_mb_sleuth_check(*this, flags, value, value_length, merged, merged_length);
    case DefaultPatterns::bytes:
        return INTL_sleuth_check(*this, flags, value, value_length, merged, merged_length);
    case DefaultPatterns::wide:
        break;
    }
    return INTL_wide_sleuth_check(*this, flags, value, value_length, merged, merged_length);
}

size_t LibraryCollationObject::matching2_merge(const uint8_t* pattern, size_t pattern_length, const uint8_t* control,
                                               size_t control_length, uint8_t* output, size_t output_length) const {
    if (structure_->matching2_merge) {
        // Returns a length, not a truth value, so it is capped to the output buffer as the other
        // string results are.
        const size_t length = structure_->matching2_merge(context(), structure_, pattern, pattern_length, control,
                                                          control_length, output, output_length);
        return std::min(length, output_length);
    }
    switch (defaults_) {
    case DefaultPatterns::widening:
        return INTL_mb_sleuth_merge(*this, pattern, pattern_length, control, control_length, output, output_length);
    case DefaultPatterns::bytes:
        return INTL_sleuth_merge(*this, pattern, pattern_length, control, control_length, output, output_length);
    case DefaultPatterns::wide:
        break;
    }
    return INTL_wide_sleuth_merge(*this, pattern, pattern_length, control, control_length, output, output_length);
}

// Returns the number of bytes taken from text, or -1 when too few remain for one character; code
// is left untouched by the defaults in that case.
int LibraryCollationObject::char_to_wide(uint16_t* code, const uint8_t* text, size_t remaining) const {
    if (structure_->char_to_wide)
        return structure_->char_to_wide(structure_, code, text, remaining);
    if (defaults_ == DefaultPatterns::bytes) {
        if (remaining < 1)
            return -1;
        *code = text[0];
        return 1;
    }
    // Also reached by text types that have a to_wide routine but no char_to_wide. They are read
    // here as 16-bit units, so the text must already be widened. With 1 byte left the answer is
    // -1.
    if (remaining < 2)
        return -1;
    std::memcpy(code, text, 2);
    return 2;
}

// ---- the makers ----

bool has_required_routines(const LibraryCollation& structure) {
    // These are the routines the wrapper calls unconditionally. A new unconditional call in
    // LibraryCollationObject needs its routine added here.
    return structure.key_length && structure.string_to_key && structure.compare && structure.upper_char &&
           structure.lower_char && structure.upper_string;
}

// Returns null when no source knows the text type, its init routine fails or a required routine is
// missing; an unsupported width is a bugcheck instead.
CollationObject* make_library_text_type(BlockPool* pool, uint16_t text_type) {
    auto* structure = filled_structure<LibraryCollation>(pool, IntlLookupKind::text_type, text_type, 0);
    if (!structure)
        return nullptr;
    // Owns the structure until the wrapper does, which covers the early return as well as an
    // exception during construction.
    auto release = make_scope_guard([structure] { BlockPool::release(structure); });
    if (!has_required_routines(*structure))
        return nullptr;
    DefaultPatterns defaults = DefaultPatterns::widening;
    // With a to_wide routine the width does not matter, as matching works on widened text. Without
    // one, width 1 selects bytes and width 2 selects wide; a width of 3, for example, has no
    // default that could read it.
    if (!structure->to_wide) {
        if (structure->bytes_per_char == 1)
            defaults = DefaultPatterns::bytes;
        else if (structure->bytes_per_char == 2)
            defaults = DefaultPatterns::wide;
        else
            ERRS_raise_bugcheck(kBadKindBugcheck);
    }
    CollationObject* made = new (pool) LibraryCollationObject(structure, defaults);
    // Only after construction succeeds, since from then on the wrapper's destructor releases the
    // structure and the guard would free it a second time.
    release.dismiss();
    return made;
}

// A converter around an embedded structure, or null when it has no routine.
ConverterObject* embedded_converter(BlockPool* pool, LibraryConverter* structure) {
    // The structure lies inside the character set's block, hence no ownership. A null result means
    // the character set simply has no converter in that direction.
    return structure->convert ? new (pool) LibraryConverterObject(structure, false) : nullptr;
}

CharsetObject* make_library_charset(BlockPool* pool, uint16_t charset_id) {
    auto* structure = filled_structure<LibraryCharset>(pool, IntlLookupKind::charset, charset_id, 0);
    if (!structure)
        return nullptr;
    auto release = make_scope_guard([structure] { BlockPool::release(structure); });
    // Widths must satisfy 1 <= min <= max, and the space character needs both bytes and a length.
    // Widths 1 and 4 pass; 2 and 1 are refused.
    if (structure->min_bytes_per_char == 0 || structure->max_bytes_per_char < structure->min_bytes_per_char ||
        structure->space_length == 0 || !structure->space)
        return nullptr;
    auto* charset = new (pool) LibraryCharsetObject(structure);
    // Ownership has passed to charset. This guard must be dismissed before the next is armed, or a
    // failure below would release the structure twice.
    release.dismiss();
    // Needed because making either converter can throw after the character set already exists.
    auto undo = make_scope_guard([charset] { delete charset; });  // releases the structure too
    // Either pointer may be null afterwards, so a character set can come back with one converter
    // or none.
    charset->to_ucs2 = embedded_converter(pool, &structure->to_ucs2);
    charset->from_ucs2 = embedded_converter(pool, &structure->from_ucs2);
    undo.dismiss();
    return charset;
}

ConverterObject* make_library_converter(BlockPool* pool, uint16_t from, uint16_t to) {
    // The ids change places: libraries are asked target first. Converting from 10 to 20 asks for
    // (20, 10).
    auto* structure = filled_structure<LibraryConverter>(pool, IntlLookupKind::converter, to, from);
    if (!structure)
        return nullptr;
    auto release = make_scope_guard([structure] { BlockPool::release(structure); });
    // Unlike an embedded converter, which may be missing, a converter asked for by itself is
    // useless without its routine, so the whole request fails.
    if (!structure->convert)
        return nullptr;
    ConverterObject* made = new (pool) LibraryConverterObject(structure, true);
    release.dismiss();
    return made;
}

// Makers that ask a module's routine again with their own ids.
CharsetObject* make_module_charset(BlockPool* pool, uint16_t charset_id) {
    // A maker is a plain function pointer and cannot carry the routine found earlier, so it is
    // looked up again. Null comes back if no module answers this time.
    auto routine = reinterpret_cast<ModuleCharsetRoutine>(CSET_module_lookup(kCharsetEntry, charset_id, 0));
    return routine ? routine(pool, charset_id, 0) : nullptr;
}

CollationObject* make_module_text_type(BlockPool* pool, uint16_t text_type) {
    auto routine = reinterpret_cast<ModuleTextTypeRoutine>(CSET_module_lookup(kTextTypeEntry, text_type, 0));
    return routine ? routine(pool, text_type, 0) : nullptr;
}

ConverterObject* make_module_converter(BlockPool* pool, uint16_t from, uint16_t to) {
    // Modules take source first, the reverse of the library order, so the ids go through as they
    // are.
    auto routine = reinterpret_cast<ModuleConverterRoutine>(CSET_module_lookup(kConverterEntry, from, to));
    return routine ? routine(pool, from, to) : nullptr;
}

// ---- the sources installed beneath the cache ----

CharsetMaker external_charset(uint16_t charset_id) {
    // The routine found is used only as proof that a module knows the id; nothing is built yet.
    // Modules therefore win over libraries for the same id.
    if (CSET_module_lookup(kCharsetEntry, charset_id, 0))
        return &make_module_charset;
    // The member is null when the libraries do not know the id either, and that null tells the
    // caller there is no such character set.
    return CSET_library_wrapper(KO_INTL_KIND_CHARSET, charset_id, 0).charset;
}

CollationMaker external_text_type(uint16_t text_type) {
    if (CSET_module_lookup(kTextTypeEntry, text_type, 0))
        return &make_module_text_type;
    return CSET_library_wrapper(KO_INTL_KIND_TEXT_TYPE, text_type, 0).text_type;
}

ConverterMaker external_converter(uint16_t from, uint16_t to) {
    if (CSET_module_lookup(kConverterEntry, from, to))
        return &make_module_converter;
    // Swapped to target first here too. This order must match the one make_library_converter()
    // uses, or the check and the later build would ask for different converters.
    return CSET_library_wrapper(KO_INTL_KIND_CONVERTER, to, from).converter;
}

// Has static storage, so the address handed over at installation stays valid for the whole run.
const ExternalCharsetSources kExternalSources = {&external_charset, &external_text_type, &external_converter};

}  // namespace

// Installing null switches declared functions off again.
void CSET_install_function_lookup(IntlFunctionLookup lookup) { function_lookup.store(lookup); }

bool CSET_function_fits(IntlLookupKind kind, const IntlFunctionDeclaration& declaration) {
    const uint16_t count = arguments_of(kind);
    const std::vector<IntlFunctionArgument>& at = declaration.positions;
    // The size test must come first, because it makes the indexing below valid. Two arguments need
    // 3 entries, position 0 being the result, and a converter's three need 4.
    if (declaration.argument_count != count || at.size() != static_cast<size_t>(count) + 1 ||
        declaration.return_position != 0)
        return false;
    // For a converter, positions 1 and 2 must be SMALLINT and 3 CHAR. For the other kinds count -
    // 1 is 1, so position 1 is tested twice and position 2 is the CHAR.
    return at[0].dtype == DT_SMALLINT && at[0].mechanism == 0 && at[1].dtype == DT_SMALLINT &&
           at[count - 1].dtype == DT_SMALLINT && at[count].dtype == DT_CHAR && at[count].mechanism == 1;
}

KoIntlRoutine CSET_module_lookup(const char* entry_name, uint16_t first_id, uint16_t second_id) {
    if (!entry_name)
        return nullptr;
    // Held for the whole walk, so a reset on another thread cannot take the modules away while one
    // is being asked.
    std::lock_guard<std::recursive_mutex> guard(lookup_lock);
    PluginManager& modules = module_manager();
    for (PluginModule* module = modules.first_module(); module; module = PluginManager::next_module(module)) {
        // The walk gives plain pointers. A reference is taken and handed to held, which keeps the
        // module for this pass and gives it back on continue and return alike.
        module->add_reference();
        PluginReference held(module);
        auto entry = reinterpret_cast<KoIntlModuleLookup>(module->find_symbol(entry_name));
        if (!entry)
            continue;
        // A module that has the entry but does not know the ids answers null, and the walk goes on
        // to the next one.
        if (KoIntlRoutine routine = entry(first_id, second_id))
            return routine;
    }
    return nullptr;
}

KoIntlInit CSET_library_lookup(IntlLookupKind kind, uint16_t first_id, uint16_t second_id) {
    std::lock_guard<std::recursive_mutex> guard(lookup_lock);
    PluginManager& libraries = the_managers().libraries;
    // The order sets precedence: when both libraries know the same ids, the first one's routine is
    // used and the second is not asked.
    if (KoIntlInit init = ask_library(libraries, kLibraryOne, kLibraryOneEntry, kind, first_id, second_id))
        return init;
    if (KoIntlInit init = ask_library(libraries, kLibraryTwo, kLibraryTwoEntry, kind, first_id, second_id))
        return init;
    return declared_function(kind, first_id, second_id);
}

LibraryWrapperMakers CSET_library_wrapper(uint16_t kind, uint16_t first_id, uint16_t second_id) {
    LibraryWrapperMakers makers;
    // Checked before the cast, so that the switch below meets only the three enumerators.
    if (kind != KO_INTL_KIND_TEXT_TYPE && kind != KO_INTL_KIND_CHARSET && kind != KO_INTL_KIND_CONVERTER)
        ERRS_raise_bugcheck(kBadKindBugcheck);
    const auto lookup_kind = static_cast<IntlLookupKind>(kind);
    // The init routine is not run or kept; its existence decides whether a maker is offered. A
    // later build can still return null if the structure turns out unusable.
    if (!CSET_library_lookup(lookup_kind, first_id, second_id))
        return makers;
    switch (lookup_kind) {
    case IntlLookupKind::text_type:
        makers.text_type = &make_library_text_type;
        break;
    case IntlLookupKind::charset:
        makers.charset = &make_library_charset;
        break;
    case IntlLookupKind::converter:
        makers.converter = &make_library_converter;
        break;
    }
    return makers;
}

void CSET_install_external_libraries() { CSET_install_external_sources(&kExternalSources); }

void CSET_reset_external_libraries() {
    // Waits for a lookup running on another thread. The next lookup makes new managers and scans
    // again, while the installed sources and function lookup stay in place.
    std::lock_guard<std::recursive_mutex> guard(lookup_lock);
    managers.reset();
}

}  // namespace Kolvane
