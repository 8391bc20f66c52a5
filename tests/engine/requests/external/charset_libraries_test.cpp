// charset_libraries_test.cpp: character sets, text types and converters
// from the built test library kointl (and kointl2, and a character-set
// module) placed in the "intl" directory of a fresh root, reached through
// the character-set cache: what they compare, convert and match, the order
// and ids of the sources asked, declared functions as the last source, and
// libraries outside "intl" refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/data/intl/charset_cache.h"
#include "engine/data/intl/charset_text.h"
#include "engine/data/values/conversion_errors.h"
#include "engine/data/values/value_descriptor.h"
#include "engine/requests/external/charset_libraries.h"
#include "platform/module.h"
#include "tests/common/config/config_root_fixture.h"
#include "tests/engine/data/intl/intl_fixture.h"

namespace fs = std::filesystem;
using namespace Kolvane;
namespace plat = Kolvane::plat;

namespace {

const std::string kBuilt = std::string(KO_TEST_BINARY_DIR) + "/tests/modules/intl_root/intl/";

constexpr uint16_t kLatin = 100;                  // kointl's character set
constexpr uint16_t kNoCase = kLatin | 1 << 8;     // 356
constexpr uint16_t kReverse = kLatin | 2 << 8;    // 612
constexpr uint16_t kThreeBytes = kLatin | 3 << 8;  // 868
constexpr uint16_t kNoCompare = kLatin | 4 << 8;  // 1124
constexpr uint16_t kAscii = 2;
constexpr uint16_t kFss = 3;

using LastAsked = void (*)(uint16_t*, uint16_t*, uint16_t*);
using EntryCalls = int (*)();
using ModuleAsked = int (*)(int, uint16_t*, uint16_t*);
using ModuleAnswer = void (*)(int, uint16_t, KoIntlRoutine);

// The declarations the installed function lookup answers, and the names it
// was asked for.
std::map<std::string, IntlFunctionDeclaration> declared;
std::vector<std::string> asked_names;

bool answer_declaration(const char* name, IntlFunctionDeclaration* declaration) {
    asked_names.push_back(name);
    const auto found = declared.find(name);
    if (found == declared.end())
        return false;
    *declaration = found->second;
    return true;
}

// USER_CHARSET_nnn as the registry would describe it: SMALLINT by value
// returned, (SMALLINT, CHAR by reference).
IntlFunctionDeclaration charset_function(const std::string& module, const std::string& entry) {
    IntlFunctionDeclaration declaration;
    declaration.module = module;
    declaration.entry = entry;
    declaration.argument_count = 2;
    declaration.positions = {{DT_SMALLINT, 0}, {DT_SMALLINT, 0}, {DT_CHAR, 1}};
    return declaration;
}

const uint8_t* bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// Routines the test module answers with: like every module's routines they
// build the server's own objects, and they note how they were called.
struct ModuleCall {
    uint16_t first = 0, second = 0;
    int calls = 0;
};
ModuleCall module_charset_call, module_converter_call;
const uint8_t kModuleBlank = ' ';

CharsetObject* module_charset(BlockPool* pool, uint16_t first, uint16_t second) {
    module_charset_call = {first, second, module_charset_call.calls + 1};
    return new (pool) CharsetObject(first, "KO_MODULE_SET", 1, 1, 1, &kModuleBlank);
}

// Copies bytes upper-cased.
class UpperingConverter final : public ConverterObject {
public:
    UpperingConverter(uint16_t from_set, uint16_t to_set) : ConverterObject(7, "KO_MODULE_CONVERTER", from_set, to_set) {}
    size_t convert(uint8_t* destination, size_t destination_length, const uint8_t* source, size_t source_length,
                   ConvertResult* error, size_t* consumed) const override {
        *error = ConvertResult::ok;
        *consumed = 0;
        if (!destination)
            return source_length;
        const size_t n = std::min(source_length, destination_length);
        for (size_t i = 0; i < n; ++i)
            destination[i] = static_cast<uint8_t>(std::toupper(source[i]));
        *consumed = n;
        *error = n < source_length ? ConvertResult::short_target : ConvertResult::ok;
        return n;
    }
};

ConverterObject* module_converter(BlockPool* pool, uint16_t first, uint16_t second) {
    module_converter_call = {first, second, module_converter_call.calls + 1};
    return new (pool) UpperingConverter(first, second);
}

class CharsetLibraries : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root_ / "intl");
        fs::create_directories(root_ / "UDF");
        forget();
        declared.clear();
        asked_names.clear();
        CSET_install_function_lookup(&answer_declaration);
        CSET_install_external_libraries();
    }
    void TearDown() override {
        CSET_install_external_sources(nullptr);
        CSET_install_function_lookup(nullptr);
        forget();
    }
    // The cache first: its objects point into the libraries.
    static void forget() {
        CSET_reset_process_cache();
        CSET_reset_external_libraries();
    }
    // Copies a built library or module under the root.
    void place(const std::string& built, const std::string& name) const {
        fs::copy_file(kBuilt + built, root_ / name, fs::copy_options::overwrite_existing);
    }
    // An export of a library placed under the root (the same load the
    // server holds).
    template <class Routine>
    Routine export_of(const std::string& name, const char* symbol) {
        plat::ModuleHandle handle = plat::module_load(root_ / name, nullptr);
        EXPECT_NE(handle, nullptr) << name;
        handles_.push_back(handle);
        return reinterpret_cast<Routine>(plat::module_lookup(handle, symbol));
    }
    std::string charset_name(uint16_t id) const {
        const CharsetObject* charset = CSET_charset_object(id);
        return charset ? charset->name : "";
    }
    ~CharsetLibraries() override {
        for (plat::ModuleHandle handle : handles_)
            plat::module_unload(handle);
    }

    test::ConfigRoot root_;
    std::vector<plat::ModuleHandle> handles_;
};

int compare_in(const CollationObject& type, const std::string& a, const std::string& b) {
    return type.compare(a.size(), bytes(a), b.size(), bytes(b));
}

}  // namespace

TEST_F(CharsetLibraries, LibraryCharsetAndTextTypesCompareAsTheLibrarySays) {
    place("kointl.so", "intl/kointl.so");

    const CharsetObject* latin = CSET_charset_object(kLatin);
    ASSERT_NE(latin, nullptr);
    EXPECT_STREQ(latin->name, "KO_TEST_LATIN");
    EXPECT_EQ(latin->id, kLatin);
    EXPECT_EQ(latin->min_bytes_per_char, 1);
    EXPECT_EQ(latin->max_bytes_per_char, 1);
    ASSERT_EQ(latin->space_length, 1);
    EXPECT_EQ(latin->space[0], ' ');
    ASSERT_NE(latin->to_ucs2, nullptr);
    ASSERT_NE(latin->from_ucs2, nullptr);
    EXPECT_EQ(latin->to_ucs2->to, CS_UNICODE_UCS2);
    EXPECT_EQ(latin->from_ucs2->from, CS_UNICODE_UCS2);
    EXPECT_EQ(CSET_charset_object(kLatin), latin);  // made once

    const CollationObject* nocase = CSET_text_type_object(kNoCase);
    const CollationObject* reverse = CSET_text_type_object(kReverse);
    const CollationObject* plain = CSET_text_type_object(kLatin);
    ASSERT_TRUE(nocase && reverse && plain);
    EXPECT_STREQ(nocase->name, "KO_TEST_NOCASE");
    EXPECT_EQ(nocase->charset_id, kLatin);
    EXPECT_EQ(nocase->attribute, 7);
    EXPECT_EQ(nocase->bytes_per_char, 1);

    struct Case {
        const CollationObject* type;
        std::string a, b;
        int expected;
    };
    const Case cases[] = {
        {nocase, "abc", "ABC", 0},  {nocase, "abc", "ABD", -1}, {nocase, "b", "A", 1},  // the library answers +-5
        {reverse, "a", "b", 1},     {reverse, "b", "a", -1},    {reverse, "ab", "ab  ", 0},
        {plain, "abc", "ABC", 1},   {plain, "ab", "ab  ", 0},   {plain, "a", "b", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(compare_in(*c.type, c.a, c.b), c.expected) << c.type->name << " " << c.a << " : " << c.b;

    // The engine's comparison of two values uses the text type's collation.
    std::string x = "Kolvane", y = "KOLVANE";
    const ValueDescriptor a = CONV_describe_text(DT_CHAR, kNoCase, static_cast<uint16_t>(x.size()),
                                                 reinterpret_cast<uint8_t*>(x.data()));
    const ValueDescriptor b = CONV_describe_text(DT_CHAR, kNoCase, static_cast<uint16_t>(y.size()),
                                                 reinterpret_cast<uint8_t*>(y.data()));
    EXPECT_EQ(CSET_compare_text(a, b, CONV_engine_errors()), 0);

    // Keys and case come from the library's routines.
    uint8_t key[16];
    const size_t key_length = nocase->string_to_key(5, bytes("ab c "), sizeof key, key, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key), key_length), "AB C");
    EXPECT_EQ(nocase->key_length(9), 9u);
    EXPECT_EQ(nocase->upper_char('q'), 'Q');
    EXPECT_EQ(nocase->lower_char('Q'), 'q');
}

TEST_F(CharsetLibraries, LibraryConvertersServeDirectlyAndThroughUcs2) {
    place("kointl.so", "intl/kointl.so");
    const std::string text = "a\xE9z";  // e acute in the library's set
    uint8_t out[16];

    // The library's direct converter into ASCII turns what ASCII lacks into
    // "?"; going through UCS-2 would have failed on it.
    const ConverterObject* direct = CSET_find_converter(kAscii, kLatin);
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(direct->id, 42);
    EXPECT_STREQ(direct->name, "KO_TEST_TO_ASCII");
    EXPECT_EQ(direct->from, kLatin);
    EXPECT_EQ(direct->to, kAscii);
    size_t written = CSET_transliterate(kAscii, out, sizeof out, kLatin, bytes(text), text.size(), CONV_engine_errors());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), written), "a?z");

    // Into UNICODE_FSS there is no direct converter: the set's own into
    // UCS-2, then the built-in one out of it.  And back.
    written = CSET_transliterate(kFss, out, sizeof out, kLatin, bytes(text), text.size(), CONV_engine_errors());
    const std::string fss(reinterpret_cast<char*>(out), written);
    EXPECT_EQ(fss, "a\xC3\xA9z");
    written = CSET_transliterate(kLatin, out, sizeof out, kFss, bytes(fss), fss.size(), CONV_engine_errors());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), written), text);

    // A character the set cannot hold fails the conversion.
    const std::string wide_text = test::wide({'a', 0x263A});
    EXPECT_EQ(test::posted([&] {
                  CSET_transliterate(kLatin, out, sizeof out, CS_UNICODE_UCS2, bytes(wide_text), wide_text.size(),
                                     CONV_engine_errors());
              }),
              qel_arith_except);

    // The embedded converters answer as the library's routines do.
    const test::Converted to_wide = test::run_converter(*CSET_charset_object(kLatin)->to_ucs2, "ab", 3);
    EXPECT_EQ(to_wide.bytes, test::wide("a"));
    EXPECT_EQ(to_wide.error, "short");
    EXPECT_EQ(to_wide.consumed, 1u);
}

TEST_F(CharsetLibraries, PatternsUseTheLibraryRoutinesOrTheDefaultsOfTheWidth) {
    place("kointl.so", "intl/kointl.so");
    const CollationObject* nocase = CSET_text_type_object(kNoCase);    // no pattern routines, 1 byte
    const CollationObject* reverse = CSET_text_type_object(kReverse);  // to_wide and a CONTAINING of its own
    ASSERT_TRUE(nocase && reverse);
    auto contains = [](const CollationObject* type, const std::string& value, const std::string& pattern) {
        return type->contains(bytes(value), value.size(), bytes(pattern), pattern.size());
    };
    auto like = [](const CollationObject* type, const std::string& value, const std::string& pattern) {
        return type->like(bytes(value), value.size(), bytes(pattern), pattern.size(), 0);
    };
    auto matches = [](const CollationObject* type, const std::string& value, const std::string& pattern) {
        return type->matches(bytes(value), value.size(), bytes(pattern), pattern.size());
    };

    // Byte-wise defaults, CONTAINING folded through the library's upper_char.
    EXPECT_TRUE(contains(nocase, "Hello World", "WORLD"));
    EXPECT_FALSE(contains(nocase, "Hello World", "worlds"));
    EXPECT_TRUE(like(nocase, "abc", "a_c"));
    EXPECT_FALSE(like(nocase, "abc", "A%"));  // LIKE keeps case
    EXPECT_TRUE(matches(nocase, "abcd", "a*d"));
    EXPECT_EQ(test::posted([&] { nocase->like(bytes("a"), 1, bytes("a\\x"), 3, '\\'); }), qel_like_escape_invalid);
    uint16_t code = 0;
    EXPECT_EQ(nocase->char_to_wide(&code, bytes("z"), 1), 1);
    EXPECT_EQ(code, 'z');
    EXPECT_EQ(nocase->char_to_wide(&code, bytes("z"), 0), -1);
    uint8_t wide[8];
    ConvertResult error = ConvertResult::malformed;
    size_t consumed = 0;
    EXPECT_EQ(nocase->to_wide(wide, sizeof wide, bytes("ab"), 2, &error, &consumed), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(wide), 4), test::wide("ab"));
    EXPECT_EQ(error, ConvertResult::ok);

    // The library's own CONTAINING (a prefix test) wins over the default;
    // the rest widen both strings through its to_wide first.
    EXPECT_TRUE(contains(reverse, "abc", "ab"));
    EXPECT_FALSE(contains(reverse, "abc", "bc"));
    EXPECT_TRUE(like(reverse, "abc", "%c"));
    EXPECT_TRUE(matches(reverse, "abc", "?b*"));
    EXPECT_EQ(reverse->char_to_wide(&code, bytes("xy"), 2), 2);  // the next two bytes as one code
}

TEST_F(CharsetLibraries, UnusableStructuresAndFailingInitsGiveNothing) {
    place("kointl.so", "intl/kointl.so");
    EXPECT_EQ(CSET_charset_object(102), nullptr);        // its init routine fails
    EXPECT_EQ(CSET_charset_object(103), nullptr);        // unknown everywhere
    EXPECT_EQ(CSET_text_type_object(kNoCompare), nullptr);  // a required routine missing
    EXPECT_EQ(CSET_text_type_object(kLatin | 9 << 8), nullptr);

    // Three bytes per character and no to_wide: an internal error.
    EXPECT_EQ(test::posted([] { CSET_text_type_object(kThreeBytes); }), qel_bug_check);
    EXPECT_EQ(test::posted([] { CSET_library_wrapper(57, 0, 0); }), qel_bug_check);

    const LibraryWrapperMakers known = CSET_library_wrapper(KO_INTL_KIND_CHARSET, kLatin, 0);
    EXPECT_NE(known.charset, nullptr);
    EXPECT_EQ(known.text_type, nullptr);
    EXPECT_EQ(known.converter, nullptr);
    const LibraryWrapperMakers unknown = CSET_library_wrapper(KO_INTL_KIND_CONVERTER, kFss, kLatin);
    EXPECT_EQ(unknown.converter, nullptr);
}

TEST_F(CharsetLibraries, SourcesAreAskedInOrderWithTheirOwnIds) {
    place("kointl.so", "intl/kointl.so");
    place("ko_test_csmod.so", "intl/ko_test_csmod.so");
    const auto library_asked = export_of<LastAsked>("intl/kointl.so", "ko_intl_last_asked");
    const auto library_module_calls = export_of<EntryCalls>("intl/kointl.so", "ko_intl_module_entry_calls");
    const auto module_asked = export_of<ModuleAsked>("intl/ko_test_csmod.so", "ko_csmod_asked");
    ASSERT_TRUE(library_asked && library_module_calls && module_asked);

    // A converter from 100 into UNICODE_FSS: the module with (source,
    // target), the library as kind 56 with (target, source), then the
    // declared function named target first.
    EXPECT_EQ(CSET_find_converter(kFss, kLatin), nullptr);
    uint16_t kind = 0, first = 0, second = 0;
    EXPECT_EQ(module_asked(2, &first, &second), 1);
    EXPECT_EQ(first, kLatin);
    EXPECT_EQ(second, kFss);
    library_asked(&kind, &first, &second);
    EXPECT_EQ(kind, KO_INTL_KIND_CONVERTER);
    EXPECT_EQ(first, kFss);
    EXPECT_EQ(second, kLatin);
    EXPECT_EQ(asked_names.back(), "USER_TRANSLATE_003_100");
    // Looked for once per cache.
    EXPECT_EQ(CSET_find_converter(kFss, kLatin), nullptr);
    EXPECT_EQ(module_asked(2, &first, &second), 1);

    // A text type and a set unknown to the library: the module first, then
    // the library, then the function.
    asked_names.clear();
    EXPECT_EQ(CSET_text_type_object(kLatin | 9 << 8), nullptr);
    EXPECT_EQ(module_asked(1, &first, &second), 1);
    EXPECT_EQ(first, kLatin | 9 << 8);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(CSET_charset_object(120), nullptr);
    EXPECT_EQ(module_asked(0, &first, &second), 2);  // 100 earlier, now 120
    EXPECT_EQ(first, 120);
    library_asked(&kind, &first, &second);
    EXPECT_EQ(kind, KO_INTL_KIND_CHARSET);
    EXPECT_EQ(first, 120);
    EXPECT_EQ((std::vector<std::string>{"USER_TEXTTYPE_2404", "USER_CHARSET_120"}), asked_names);

    // The libraries in "intl" are never asked for the module entries.
    EXPECT_EQ(library_module_calls(), 0);
}

TEST_F(CharsetLibraries, ModuleRoutinesMakeTheObjectsBeforeTheLibrariesAreAsked) {
    place("kointl.so", "intl/kointl.so");
    place("ko_test_csmod.so", "intl/ko_test_csmod.so");
    const auto answer = export_of<ModuleAnswer>("intl/ko_test_csmod.so", "ko_csmod_answer");
    ASSERT_NE(answer, nullptr);
    answer(0, kLatin, reinterpret_cast<KoIntlRoutine>(&module_charset));
    answer(2, kLatin, reinterpret_cast<KoIntlRoutine>(&module_converter));  // asked (source, target)
    module_charset_call = {};
    module_converter_call = {};

    // The module's set, not the library's, called with (id, 0).
    EXPECT_EQ(charset_name(kLatin), "KO_MODULE_SET");
    EXPECT_EQ(module_charset_call.calls, 1);
    EXPECT_EQ(module_charset_call.first, kLatin);
    EXPECT_EQ(module_charset_call.second, 0);

    // Its converter, called with (source, target), serves the conversion.
    const ConverterObject* converter = CSET_find_converter(kAscii, kLatin);
    ASSERT_NE(converter, nullptr);
    EXPECT_STREQ(converter->name, "KO_MODULE_CONVERTER");
    EXPECT_EQ(module_converter_call.first, kLatin);
    EXPECT_EQ(module_converter_call.second, kAscii);
    uint8_t out[8];
    const size_t written = CSET_transliterate(kAscii, out, sizeof out, kLatin, bytes("abc"), 3, CONV_engine_errors());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), written), "ABC");
}

TEST_F(CharsetLibraries, TheSecondLibraryIsAskedAfterTheFirst) {
    place("kointl2.so", "intl/kointl2.so");
    EXPECT_EQ(charset_name(kLatin), "KO_TEST_LATIN_TWO");
    EXPECT_EQ(charset_name(110), "KO_TEST_SECOND");

    forget();
    place("kointl.so", "intl/kointl.so");
    EXPECT_EQ(charset_name(kLatin), "KO_TEST_LATIN");
    EXPECT_EQ(charset_name(110), "KO_TEST_SECOND");
    EXPECT_TRUE(asked_names.empty());  // both libraries answered
}

TEST_F(CharsetLibraries, LibrariesOutsideIntlAreRefused) {
    fs::create_directories(root_ / "intl_evil");
    fs::create_directories(root_ / "other");
    place("kointl.so", "kointl.so");
    place("kointl.so", "UDF/kointl.so");
    place("kointl.so", "intl_evil/kointl.so");
    place("kointl2.so", "other/kointl2.so");
    fs::create_symlink(root_ / "other/kointl2.so", root_ / "intl/kointl2.so");
    const uint64_t loads = plat::module_loader_calls();
    EXPECT_EQ(charset_name(kLatin), "");
    EXPECT_EQ(CSET_charset_object(110), nullptr);
    EXPECT_EQ(plat::module_loader_calls(), loads);  // nothing was handed to the loader

    forget();
    place("kointl.so", "intl/kointl.so");
    EXPECT_EQ(charset_name(kLatin), "KO_TEST_LATIN");
}

TEST_F(CharsetLibraries, DeclaredFunctionsServeOnlyFromIntlAndWhenTheyFit) {
    // Allowed by UdfAccess, but outside "intl": refused, by name or by path.
    place("ko_test_csmod.so", "UDF/ko_test_csmod.so");
    declared["USER_CHARSET_120"] = charset_function("ko_test_csmod", "ko_user_charset_init");
    declared["USER_CHARSET_121"] = charset_function(root_ / "UDF/ko_test_csmod.so", "ko_user_charset_init");
    declared["USER_CHARSET_122"] = charset_function("../UDF/ko_test_csmod", "ko_user_charset_init");
    for (uint16_t id : {120, 121, 122})
        EXPECT_EQ(CSET_charset_object(id), nullptr) << id;

    forget();
    place("ko_test_csmod.so", "intl/ko_test_csmod.so");
    declared["USER_CHARSET_121"] = charset_function(root_ / "intl/ko_test_csmod.so", "ko_user_charset_init  ");
    IntlFunctionDeclaration integer_result = charset_function("ko_test_csmod", "ko_user_charset_init");
    integer_result.positions[0].dtype = DT_INTEGER;
    declared["USER_CHARSET_123"] = integer_result;
    declared["USER_CHARSET_124"] = charset_function("ko_test_csmod", "no_such_entry");

    const CharsetObject* user = CSET_charset_object(120);
    ASSERT_NE(user, nullptr);
    EXPECT_STREQ(user->name, "KO_TEST_USER");
    EXPECT_EQ(user->id, 120);
    EXPECT_EQ(user->max_bytes_per_char, 2);
    EXPECT_NE(user->to_ucs2, nullptr);
    EXPECT_EQ(charset_name(121), "KO_TEST_USER");  // by its path inside, the entry cut at the blank
    EXPECT_EQ(CSET_charset_object(123), nullptr);   // an INTEGER result is ignored
    EXPECT_EQ(CSET_charset_object(124), nullptr);
}

TEST(CharsetFunctionDeclarations, OnlyTheReservedShapeFits) {
    auto shape = [](IntlLookupKind kind) {
        IntlFunctionDeclaration declaration = charset_function("m", "e");
        if (kind == IntlLookupKind::converter) {
            declaration.argument_count = 3;
            declaration.positions = {{DT_SMALLINT, 0}, {DT_SMALLINT, 0}, {DT_SMALLINT, 0}, {DT_CHAR, 1}};
        }
        return declaration;
    };
    struct Case {
        const char* what;
        IntlLookupKind kind;
        void (*change)(IntlFunctionDeclaration*);
        bool fits;
    };
    const Case cases[] = {
        {"set", IntlLookupKind::charset, [](IntlFunctionDeclaration*) {}, true},
        {"text type", IntlLookupKind::text_type, [](IntlFunctionDeclaration*) {}, true},
        {"converter", IntlLookupKind::converter, [](IntlFunctionDeclaration*) {}, true},
        {"converter shape for a set", IntlLookupKind::charset,
         [](IntlFunctionDeclaration* d) {
             d->argument_count = 3;
             d->positions.insert(d->positions.begin() + 1, {DT_SMALLINT, 0});
         },
         false},
        {"INTEGER result", IntlLookupKind::charset, [](IntlFunctionDeclaration* d) { d->positions[0].dtype = DT_INTEGER; },
         false},
        {"result by reference", IntlLookupKind::charset,
         [](IntlFunctionDeclaration* d) { d->positions[0].mechanism = 1; }, false},
        {"result through an argument", IntlLookupKind::charset,
         [](IntlFunctionDeclaration* d) { d->return_position = 2; }, false},
        {"first argument INTEGER", IntlLookupKind::charset,
         [](IntlFunctionDeclaration* d) { d->positions[1].dtype = DT_INTEGER; }, false},
        {"next-to-last INTEGER", IntlLookupKind::converter,
         [](IntlFunctionDeclaration* d) { d->positions[2].dtype = DT_INTEGER; }, false},
        {"last VARCHAR", IntlLookupKind::charset, [](IntlFunctionDeclaration* d) { d->positions[2].dtype = DT_VARCHAR; },
         false},
        {"last by value", IntlLookupKind::charset, [](IntlFunctionDeclaration* d) { d->positions[2].mechanism = 0; },
         false},
        {"count not the positions", IntlLookupKind::charset,
         [](IntlFunctionDeclaration* d) { d->argument_count = 1; }, false},
        {"no positions", IntlLookupKind::charset, [](IntlFunctionDeclaration* d) { d->positions.clear(); }, false},
    };
    for (const Case& c : cases) {
        IntlFunctionDeclaration declaration = shape(c.kind);
        c.change(&declaration);
        EXPECT_EQ(CSET_function_fits(c.kind, declaration), c.fits) << c.what;
    }
}
