// metadata_services.cpp: constraint, index, generator, generated-name and
// privilege facts read from and written to the system catalogue through the
// numbered internal requests.
#include "engine/requests/catalogue/metadata_services.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/config/modules.h"

#include "engine/requests/catalogue/catalogue_reader.h"
#include "engine/requests/catalogue/internal_requests.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/changes/system_rows.h"
#include "engine/storage/records/data_page.h"

namespace Kolvane {

namespace {

struct NameRule {
    const char* prefix;
    const char* generator;
    InternalRequest check;  // a query by name that gives a row when the name is taken
};

// The three index kinds draw on one generator, so their numbers interleave: RDB$PRIMARY7 may be
// followed by RDB$FOREIGN8. The trigger rule stands after the switch, so a value outside the
// enumeration gets it too.
NameRule rule_of(GeneratedName kind) {
    switch (kind) {
    case GeneratedName::constraint:
        return {"INTEG_", "RDB$CONSTRAINT_NAME", InternalRequest::constraint_by_name};
    case GeneratedName::domain:
        return {"RDB$", "RDB$FIELD_NAME", InternalRequest::domain_by_name};
    case GeneratedName::primary_key:
        return {"RDB$PRIMARY", "RDB$INDEX_NAME", InternalRequest::index_by_name};
    case GeneratedName::foreign_key:
        return {"RDB$FOREIGN", "RDB$INDEX_NAME", InternalRequest::index_by_name};
    case GeneratedName::index:
        return {"RDB$", "RDB$INDEX_NAME", InternalRequest::index_by_name};
    case GeneratedName::trigger:
        break;
    }
    return {"CHECK_", "RDB$TRIGGER_NAME", InternalRequest::trigger_by_name};
}

constexpr size_t kCatalogueNameLength = 31;
constexpr std::string_view kCharsetTypeField = "RDB$CHARACTER_SET_NAME";  // RDB$TYPES rows of character sets
constexpr std::string_view kDefaultCharset = "ISO8859_1";

// The modules each open database's filters hold, each once.
struct FilterModules {
    // Guards held, which is shared by the open databases of the process.
    std::mutex lock;
    // Each module listed under a database stands for one counted use, which
    // META_release_blob_filters gives back.
    std::map<const DatabaseRecord*, std::vector<UdfModule*>> held;
};
FilterModules& filter_modules() {
    static FilterModules modules;
    return modules;
}

// Copies the text with its terminating null into the permanent pool, so the result outlives the
// caller's string and can be kept in a BlobFilter.
const char* pooled_text(EngineContext* context, const std::string& text) {
    auto* copy = static_cast<char*>(context->database->permanent_pool->allocate(text.size() + 1, kBlobFilterType));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// One row answers the question, so the query is not run to its end; its destructor ends it.
bool name_taken(EngineContext* context, InternalRequest check, std::string_view name) {
    InternalQuery query(context, check);
    query.set_text(0, name);
    return query.next();
}

}  // namespace

// The two facts come from separate requests, so a trigger that has a row but enforces no
// constraint gives its relation with an empty constraint.
TriggerConstraint META_constraint_of_trigger(EngineContext* context, std::string_view trigger_name) {
    TriggerConstraint found;
    {
        InternalQuery query(context, InternalRequest::trigger_by_name);
        query.set_text(0, trigger_name);
        while (query.next())
            found.relation = query.text(0);
    }
    InternalQuery query(context, InternalRequest::constraint_of_trigger);
    query.set_text(0, trigger_name);
    while (query.next())
        found.constraint = query.text(0);
    return found;
}

// The id here is RDB$INDEX_ID itself, one more than IndexLocation::id: an index that
// META_find_index reports as 0 is asked for here as 1.
std::string META_find_index_name(EngineContext* context, std::string_view relation_name, int32_t index_id) {
    InternalQuery query(context, InternalRequest::index_name);
    query.set_text(0, relation_name);
    query.set_number(1, index_id);
    std::string name;
    while (query.next())
        name = query.text(0);
    return name;
}

IndexLocation META_find_index(EngineContext* context, std::string_view index_name) {
    IndexLocation location;
    std::string relation;
    InternalQuery query(context, InternalRequest::index_by_name);
    query.set_text(0, index_name);
    bool found = false;
    while (query.next()) {
        found = true;
        relation = query.text(0);
        // The catalogue numbers indices from 1 and the engine from 0, so a stored 1 becomes 0.
        location.id = query.number(1) - 1;
        location.state = query.number(2) ? IndexState::inactive : IndexState::active;
    }
    // Without a row the location keeps its defaults: id -1 and state missing. With a row the
    // relation may still be null, so a caller has to test it apart from the state.
    if (found)
        location.relation = META_find_relation(context, relation);
    return location;
}

int64_t META_next_generator_value(EngineContext* context, std::string_view generator, int64_t step) {
    const int id = META_find_generator_id(context, generator);
    // Id 0 is a valid generator, so only a negative id means unknown.
    if (id < 0) {
        const std::string name(generator);
        ERRS_post_error(qel_gennotdef, {STATUS_ARG_STRING, STATUS_word(ERRS_save_string(name.c_str(), name.size()))});
    }
    return DPG_generator_value(context, id, false, step);
}

// A rejected candidate uses up its generator value: if 12 is drawn and INTEG_12 exists, the next
// turn draws 13 and tries INTEG_13. The loop has no other end than a free name or an error.
std::string META_make_generated_name(EngineContext* context, GeneratedName kind) {
    const NameRule rule = rule_of(kind);
    for (;;) {
        const int64_t value = META_next_generator_value(context, rule.generator);
        std::string name = rule.prefix + std::to_string(value);
        if (!name_taken(context, rule.check, name))
            return name;
    }
}

BlobFilter* META_find_blob_filter(EngineContext* context, int16_t from_type, int16_t to_type) {
    std::string name;
    std::string entry;
    std::string module;
    bool found = false;
    {
        InternalQuery query(context, InternalRequest::blob_filter);
        query.set_number(0, from_type);
        query.set_number(1, to_type);
        while (query.next()) {
            found = true;
            name = query.text(0);
            entry = query.text(1);
            module = query.text(2);
        }
    }
    // A row without an entry point or module name counts as no filter, and the resolver is not
    // called for it.
    if (!found || entry.empty() || module.empty())
        return nullptr;
    void* routine = MODL_resolve_function(module.c_str(), entry.c_str());
    UdfModule* loaded = MODL_find_loaded(module.c_str());
    if (!routine) {
        MODL_unload(loaded);  // the resolution counted a use
        return nullptr;
    }
    if (loaded) {
        FilterModules& modules = filter_modules();
        std::lock_guard<std::mutex> guard(modules.lock);
        std::vector<UdfModule*>& held = modules.held[context->database];
        // Resolving counts a use each time. Two filters from one module count two; the second
        // finds the module listed and gives its use back, which leaves the one use that
        // META_release_blob_filters returns.
        if (std::find(held.begin(), held.end(), loaded) != held.end())
            MODL_unload(loaded);  // listed already: one use is enough
        else
            held.push_back(loaded);
    }
    // The text is put together while the names are at hand, so reporting a fault later needs no
    // catalogue lookup.
    const std::string fault = "The blob filter: \t\t" + name + "\n\treferencing entrypoint: \t" + entry +
                              "\n\t             in module: \t" + module + "\n\tcaused the fatal exception:";
    void* memory = context->database->permanent_pool->allocate(sizeof(BlobFilter), kBlobFilterType);
    // The pool hands out raw memory, so the block is constructed in place. Its next stays null
    // here; linking it into a list is left to the caller.
    auto* filter = new (memory) BlobFilter();
    filter->from_type = from_type;
    filter->to_type = to_type;
    filter->routine = routine;
    filter->fault_text = pooled_text(context, fault);
    return filter;
}

// Gives back the uses counted by META_find_blob_filter. The BlobFilter blocks stay in the
// permanent pool with routine pointers into these modules, so they must not be called afterwards.
// A second call finds no entry and does nothing.
void META_release_blob_filters(EngineContext* context) {
    std::vector<UdfModule*> held;
    {
        FilterModules& modules = filter_modules();
        std::lock_guard<std::mutex> guard(modules.lock);
        auto found = modules.held.find(context->database);
        if (found == modules.held.end())
            return;
        // The list is taken out under the lock and unloaded after it is let go, so other databases
        // do not wait for the unloading.
        held = std::move(found->second);
        modules.held.erase(found);
    }
    for (UdfModule* module : held)
        MODL_unload(module);
}

bool META_text_type_by_name(EngineContext* context, int16_t* id, std::string_view name) {
    // The cut to 31 characters comes before the split, so the limit covers character set, dot and
    // collation together.
    std::string upper(name.substr(0, std::min(name.size(), kCatalogueNameLength)));
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    // "latin.order" becomes "LATIN" and "ORDER". A second dot stays in the collation part.
    const size_t dot = upper.find('.');
    if (dot != std::string::npos)
        return META_find_charset_id(context, id, std::string_view(upper).substr(0, dot),
                                    std::string_view(upper).substr(dot + 1));
    // The character set is tried first, so a name that is both a character set and a collation is
    // taken as the character set.
    return META_find_charset_id(context, id, upper, std::nullopt) ||
           META_find_charset_id(context, id, std::nullopt, upper);
}

bool META_find_charset_id(EngineContext* context, int16_t* id, std::optional<std::string_view> charset,
                          std::optional<std::string_view> collation) {
    // The first row decides; a query left there is unwound.
    auto first = [&](InternalQuery& query) {
        // Without a row *id is left as it was, so callers must go by the result.
        if (!query.next())
            return false;
        *id = static_cast<int16_t>(query.number(0));
        return true;
    };
    if (collation && charset) {
        InternalQuery query(context, InternalRequest::charset_with_collation);
        query.set_text(0, kCharsetTypeField);
        query.set_text(1, *charset);
        query.set_text(2, *collation);
        return first(query);
    }
    if (collation) {
        InternalQuery query(context, InternalRequest::collation_charset);
        query.set_text(0, *collation);
        return first(query);
    }
    // Reached without a collation; with no character set either, the default name is looked up
    // like a given one.
    const std::string_view name = charset ? *charset : kDefaultCharset;
    {
        // A row here ends the search; otherwise the same name goes to RDB$CHARACTER_SETS below.
        InternalQuery alias(context, InternalRequest::charset_alias);
        alias.set_text(0, kCharsetTypeField);
        alias.set_text(1, name);
        if (first(alias))
            return true;
    }
    InternalQuery query(context, InternalRequest::charset_by_name);
    query.set_text(0, name);
    return first(query);
}

// The relations are gathered before anything is demanded or posted, so the query has ended by
// then. A relation with three columns on the domain gives three rows but is handled once.
void META_touch_domain_users(EngineContext* context, TransactionRecord* transaction, std::string_view domain) {
    std::vector<std::string> relations;
    {
        InternalQuery query(context, InternalRequest::domain_users, transaction);
        query.set_text(0, domain);
        while (query.next())
            if (std::find(relations.begin(), relations.end(), query.text(0)) == relations.end())
                relations.push_back(query.text(0));
    }
    const SystemRowServices services = SYSROW_installed();
    for (const std::string& relation : relations) {
        // The two services are tested one by one, as either may be absent. Control is demanded
        // before the work is posted, so a refusal raised here keeps this relation's format work
        // from being posted.
        if (services.demand_access)
            services.demand_access(context, CheckedObject::relation, relation.c_str(), kRowAccessControl);
        if (services.post_work)
            services.post_work(context, transaction, WORK_UPDATE_FORMAT, relation.c_str(), 0);
    }
}

void META_revoke_granted_by(EngineContext* context, TransactionRecord* transaction, std::string_view object,
                            std::string_view user, std::string_view privilege) {
    {
        // Both requests take user, object and privilege in slots 0 to 2, while the parameters of
        // this function start with the object.
        InternalQuery holds(context, InternalRequest::user_has_privilege, transaction);
        holds.set_text(0, user);
        holds.set_text(1, object);
        holds.set_text(2, privilege);
        // The first row is enough: the query is left there and unwound.
        if (holds.next())
            return;
    }
    // Reached when the user holds no such grant any more, so the grants made on the strength of it
    // go too.
    InternalQuery granted(context, InternalRequest::privileges_granted_by, transaction);
    granted.set_text(0, user);
    granted.set_text(1, object);
    granted.set_text(2, privilege);
    while (granted.next())
        META_answer_row(granted, RowAnswer::erase);
}

// The given class is compared without its trailing blanks, so "ABC  " equals a stored "ABC". A
// null default class is unequal even to an empty name.
bool META_relation_default_class_is(EngineContext* context, std::string_view relation, std::string_view class_name) {
    InternalQuery query(context, InternalRequest::relation_default_class);
    query.set_text(0, relation);
    bool equal = false;
    while (query.next())
        equal = !query.null(0) && query.text(0) == class_name.substr(0, META_name_length(class_name));
    return equal;
}

}  // namespace Kolvane
