// grant_task.cpp: the WORK_GRANT task: the object's facts, its privilege
// rows grouped by column and grantee, and the lists built from them.
#include "engine/entry/ddl/grant_task.h"

#include <cctype>
#include <map>
#include <string>
#include <utility>

#include "engine/entry/ddl/ddl_grants.h"
#include "engine/entry/ddl/ddl_names.h"
#include "engine/entry/ddl/ddl_requests.h"
#include "engine/entry/security/access_list_writer.h"
#include "engine/entry/security/access_lists.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/transactions/transaction.h"

namespace Kolvane {

namespace {

// Rebuilds the stored access lists of a relation or procedure from its privilege rows. The rows
// are folded into a map from column to grantee to privilege bits, and each list is started afresh
// from that map, so a revoked privilege goes away because its row is no longer found. For a
// relation, the column grants widen the table's own list, while a copy taken before them becomes
// the default class and the starting point of each column's list. The commit run reads through the
// committing transaction and the clean-up run through a snapshot, but both take the same path
// through rebuild.
constexpr uint16_t kOwnerMask = kPrivRead | kPrivWrite | kPrivDelete | kPrivControl | kPrivProtect;
// Compared with the grantee's name exactly, case included, unlike the owner's name in same_user.
constexpr const char* kPublic = "PUBLIC";

// What rebuild needs to know of the object. A null name or class is held as an empty string, and
// an empty security_class makes rebuild stop before it writes anything.
struct ObjectFacts {
    bool found = false;
    std::string owner;
    std::string security_class;
    std::string default_class;  // tables only
    int32_t relation_id = 0;    // tables only
};

// A grantee: its name and kind, ordered as the rows are grouped.
using Grantee = std::pair<std::string, int16_t>;
// Privilege bits by grantee, and those by column ("" the whole object).
using GranteeBits = std::map<Grantee, uint16_t>;
using ColumnGrants = std::map<std::string, GranteeBits>;

// The bits of a privilege row's letter (first character, case-blind); a
// letter of no access right (such as a role membership's) gives none.
uint16_t bits_of_letter(const std::string& privilege) {
    static constexpr struct {
        char letter;
        uint16_t bits;
    } kLetters[] = {{'S', kPrivRead},       {'I', kPrivInsert},     {'U', kPrivUpdate},
                    {'D', kPrivEraseWrite}, {'R', kPrivReferences}, {'X', kPrivExecute}};
    // Only the first character decides: "select" becomes 'S' and gives kPrivRead. An empty text
    // becomes a space, which matches no entry and so gives 0. The cast to unsigned char is needed
    // because toupper is undefined for negative values other than EOF.
    const char letter = privilege.empty() ? ' '
                                          : static_cast<char>(std::toupper(static_cast<unsigned char>(privilege[0])));
    for (const auto& row : kLetters)
        if (row.letter == letter)
            return row.bits;
    return 0;
}

// In grants_of this also turns a null column name into "", the key under which grants on the whole
// object are kept.
std::string text_or_empty(const InternalQuery& query, uint16_t column) {
    return query.null(column) ? std::string() : query.text(column);
}

// The lengths must match before letters are compared, so "Anna" equals "ANNA" but not "ANNA " with
// a trailing space.
bool same_user(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Any kind other than a procedure is looked up in RDB$RELATIONS; rebuild lets just the two known
// kinds through.
ObjectFacts facts_of(EngineContext* context, TransactionRecord* transaction, const std::string& name, uint16_t kind) {
    static const DdlRequest procedure(
        {{"RDB$PROCEDURES"}, {{0, "RDB$PROCEDURE_NAME"}}, {}, {{0, "RDB$OWNER_NAME"}, {0, "RDB$SECURITY_CLASS"}}});
    static const DdlRequest relation(
        {{"RDB$RELATIONS"},
         {{0, "RDB$RELATION_NAME"}},
         {},
         {{0, "RDB$OWNER_NAME"}, {0, "RDB$SECURITY_CLASS"}, {0, "RDB$DEFAULT_CLASS"}, {0, "RDB$RELATION_ID"}}});
    ObjectFacts facts;
    DdlQuery query(context, transaction, kind == kGrantOnProcedure ? procedure : relation);
    query.set_text(0, name);
    while (query.next()) {
        // Later rows are fetched but passed over, so the first one supplies all the facts.
        if (facts.found)
            continue;
        facts.found = true;
        facts.owner = text_or_empty(query, 0);
        facts.security_class = text_or_empty(query, 1);
        if (kind != kGrantOnProcedure) {
            facts.default_class = text_or_empty(query, 2);
            facts.relation_id = query.null(3) ? 0 : query.number(3);
        }
    }
    return facts;
}

// The object's privilege rows by column and grantee, the owner's own rows
// as a user left out.
ColumnGrants grants_of(EngineContext* context, TransactionRecord* transaction, const std::string& name, uint16_t kind,
                       const std::string& owner) {
    static const DdlRequest rows(
        {{"RDB$USER_PRIVILEGES"},
         {{0, "RDB$RELATION_NAME"}, {0, "RDB$OBJECT_TYPE"}},
         {},
         {{0, "RDB$USER"}, {0, "RDB$USER_TYPE"}, {0, "RDB$PRIVILEGE"}, {0, "RDB$FIELD_NAME"}}});
    ColumnGrants grants;
    DdlQuery query(context, transaction, rows);
    query.set_text(0, name);
    // The object type is part of the key because a procedure's name may also be a table's.
    query.set_number(1, kind);
    while (query.next()) {
        const std::string user = text_or_empty(query, 0);
        const auto user_kind = static_cast<int16_t>(query.null(1) ? 0 : query.number(1));
        // The owner already has an entry of its own in the list, put there by rebuild. Only rows
        // of a user are dropped: a grantee of another kind that happens to bear the owner's name
        // keeps its grants.
        if (user_kind == kGranteeUser && same_user(user, owner))
            continue;
        // Rows for the same grantee and column add up: 'S' and 'U' on the whole table give
        // kPrivRead | kPrivUpdate under "". A letter without bits still creates the entry, with 0.
        grants[text_or_empty(query, 3)][{user, user_kind}] |= bits_of_letter(text_or_empty(query, 2));
    }
    return grants;
}

// The kind must match too, so a grantee of another kind named PUBLIC is treated as an ordinary
// one.
bool is_public(const Grantee& grantee) { return grantee.second == kGranteeUser && grantee.first == kPublic; }

// The list is stored before the refresh; the other way round, attachments would evaluate the class
// from its old contents.
void store_class(EngineContext* context, const std::string& class_name, const AclBuffer& acl) {
    SECCL_store_acl(context, class_name, acl);
    SECCL_refresh_class_everywhere(context, class_name);
}

// The column's class; a column without one is given a grant class first.
std::string column_class(EngineContext* context, TransactionRecord* transaction, const std::string& table,
                         const std::string& column) {
    static const DdlRequest request(
        {{"RDB$RELATION_FIELDS"}, {{0, "RDB$RELATION_NAME"}, {0, "RDB$FIELD_NAME"}}, {}, {{0, "RDB$SECURITY_CLASS"}}});
    // The first attempt finds the class or has one assigned; the second reads the row again and
    // returns what it finds, even if that is empty, so the assignment is tried once at most.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string name;
        {
            // The enclosing block ends this read before DYN_assign_column_class changes the same
            // row.
            DdlQuery query(context, transaction, request);
            query.set_text(0, table);
            query.set_text(1, column);
            while (query.next())
                if (name.empty())
                    name = text_or_empty(query, 0);
        }
        if (!name.empty() || attempt)
            return name;
        DYN_assign_column_class(context, nullptr, table, column);
    }
    return {};
}

// Adds the column grants to acl and writes each column's list -> PUBLIC's
// column rights.
uint16_t column_pass(EngineContext* context, TransactionRecord* transaction, const std::string& table,
                     const ColumnGrants& grants, const AclBuffer& base, uint16_t public_mask, AclBuffer& acl) {
    // Gathers PUBLIC's rights over all columns. The caller adds them to the table's list but not
    // to the default class, which must not carry column grants.
    uint16_t widened = 0;
    bool any_column = false;
    for (const auto& [column, grantees] : grants) {
        // Grants on the whole object are already in base and acl, put there by rebuild.
        if (column.empty())
            continue;
        const std::string class_name = column_class(context, transaction, table, column);
        // A column that ends up without a class is skipped whole: its grants enter neither a
        // column list nor the table's.
        if (class_name.empty())
            continue;
        any_column = true;
        // A fresh copy per column keeps the grantees of one column out of the next column's list.
        AclBuffer column_acl = base;
        uint16_t column_public = 0;
        for (const auto& [grantee, bits] : grantees) {
            if (is_public(grantee)) {
                column_public |= bits;
                continue;
            }
            // The bits the grantee already has in the list are merged with the column's and put
            // back as one entry. With read on the table and update on this column, the column's
            // entry becomes read and update, plus whatever PUBLIC has on the table.
            const uint16_t in_column = bits | SECCL_take_privileges(column_acl, grantee.first, grantee.second) |
                                       public_mask;
            SECCL_put_identity(column_acl, grantee.first, grantee.second, in_column);
            // The table's list builds up across columns: read on one column and update on another
            // leave the grantee with both in acl, since acl is not reset between columns.
            const uint16_t in_table = bits | SECCL_take_privileges(acl, grantee.first, grantee.second) | public_mask;
            SECCL_put_identity(acl, grantee.first, grantee.second, in_table);
        }
        SECCL_finish_acl(column_acl, public_mask | column_public);
        store_class(context, class_name, column_acl);
        widened |= column_public;
    }
    // Queued once per table, however many columns were written, and run by DEFER_run_system_work
    // at the end of task_grant.
    if (any_column)
        DEFER_queue_named_work(context->database->system_transaction, WORK_UPDATE_FORMAT, table, 0);
    return widened;
}

// The table's default class, named and written into RDB$RELATIONS when it
// has none (the relation is then read again).
std::string default_class(EngineContext* context, const std::string& table, const ObjectFacts& facts) {
    // A table that already has a default class keeps its name; only the list stored under it is
    // replaced.
    if (!facts.default_class.empty())
        return facts.default_class;
    static const DdlRequest request({{"RDB$RELATIONS"},
                                     {{0, "RDB$RELATION_NAME"}},
                                     {},
                                     {{0, "RDB$DEFAULT_CLASS"}},
                                     {},
                                     true,
                                     {{0, "RDB$DEFAULT_CLASS"}}});
    // A generator value of 12 gives the class SQL$DEFAULT12.
    const std::string name = "SQL$DEFAULT" + std::to_string(DYN_next_generator_value(context, "SQL$DEFAULT"));
    DdlQuery query(context, nullptr, request);
    query.set_text(0, table);
    while (query.next()) {
        const CatalogueValue values[] = {name};
        META_answer_row_values(query, values);
    }
    DEFER_queue_named_work(context->database->system_transaction, WORK_SCAN_RELATION, table,
                           static_cast<uint16_t>(facts.relation_id));
    return name;
}

void rebuild(EngineContext* context, TransactionRecord* transaction, const std::string& name, uint16_t kind) {
    if (kind != kGrantOnRelation && kind != kGrantOnProcedure)
        return;  // role memberships have no list
    const ObjectFacts facts = facts_of(context, transaction, name, kind);
    // An object dropped in the meantime, or one without a class, has nowhere to keep a list, so
    // nothing is written.
    if (!facts.found || facts.security_class.empty())
        return;
    AclBuffer acl;
    SECCL_start_acl(acl);
    if (!facts.owner.empty())
        SECCL_put_identity(acl, facts.owner, kGranteeUser,
                           kind == kGrantOnProcedure ? kOwnerMask | kPrivExecute : kOwnerMask);
    const ColumnGrants grants = grants_of(context, transaction, name, kind, facts.owner);
    uint16_t public_mask = 0;
    const auto whole = grants.find("");
    // There may be no grant on the whole object at all, only column grants; public_mask then stays
    // 0.
    if (whole != grants.end()) {
        // PUBLIC's bits need a pass of their own: the map is ordered by name, so ANNA comes before
        // PUBLIC and her entry would otherwise be made before the mask is known.
        for (const auto& [grantee, bits] : whole->second)
            if (is_public(grantee))
                public_mask |= bits;
        // With PUBLIC holding 'S' and ANNA 'U', ANNA's entry gets read and update. A grantee that
        // is not a user keeps just its own bits.
        for (const auto& [grantee, bits] : whole->second)
            if (!is_public(grantee))
                SECCL_put_identity(acl, grantee.first, grantee.second,
                                   grantee.second == kGranteeUser ? bits | public_mask : bits);
    }
    // A procedure has neither columns nor a default class, so its one list is finished here.
    if (kind == kGrantOnProcedure) {
        SECCL_finish_acl(acl, public_mask);
        store_class(context, facts.security_class, acl);
        return;
    }
    // The copy must be taken before column_pass widens acl and before either list is finished,
    // because column_pass finishes its own copies of base with each column's PUBLIC rights.
    AclBuffer base = acl;
    const uint16_t widened = column_pass(context, transaction, name, grants, base, public_mask, acl);
    SECCL_finish_acl(acl, public_mask | widened);
    store_class(context, facts.security_class, acl);
    // Finished with the table-wide mask alone, leaving out the rights PUBLIC holds on single
    // columns.
    SECCL_finish_acl(base, public_mask);
    store_class(context, default_class(context, name, facts), base);
}

}  // namespace

// Phases 1 and 2 return at once, without running the system transaction's work. Phases other than
// 0 and 3 rebuild nothing and just run that work.
TaskAnswer task_grant(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                      TransactionRecord* transaction) {
    if (phase == 1 || phase == 2)
        return TaskAnswer::again;
    if (phase == 3)
        rebuild(context, transaction, std::string(item->name_view()), item->id);
    // The clean-up after a failed run: the lists phase 3 wrote follow
    // privilege rows that are not committed.  They are built again from
    // the committed rows, read in a snapshot of its own (the system
    // transaction would read the uncommitted ones too), so that a failed
    // commit leaves every access right as it was.
    if (phase == 0) {
        TransactionRecord* reader = TRN_start(context, 0, nullptr);
        // The snapshot must end on both paths. Rolling it back loses nothing, since rebuild uses
        // it just for reading and writes elsewhere.
        try {
            rebuild(context, reader, std::string(item->name_view()), item->id);
        } catch (const status_exception&) {
            TRN_rollback(context, reader, false);
            throw;
        }
        TRN_rollback(context, reader, false);
    }
    // Runs the format updates and relation scans that the rebuild queued, so they are done before
    // the task reports itself finished.
    DEFER_run_system_work(context);
    return TaskAnswer::done;
}

}  // namespace Kolvane
