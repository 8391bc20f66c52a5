// system_rows.cpp: the table of effects of changing catalogue rows, the
// readers of the rows' fields by name, and the installed services.
#include "engine/storage/changes/system_rows.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/data/values/conversions.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/records/record_access.h"
#include "engine/storage/shadows/shadow_set.h"

namespace Kolvane {

namespace {

// Guards installed_services, which SYSROW_install replaces as a whole.
std::mutex services_lock;
SystemRowServices installed_services;

// Hands out a copy, so the installed routines are called without the mutex held and may themselves
// come back into this code.
SystemRowServices services() {
    std::lock_guard<std::mutex> hold(services_lock);
    return installed_services;
}

// Ids of the catalogue relations that have effects.
constexpr uint16_t kDatabaseRelation = 1;
// These numbers must match the ids of the catalogue relations, since SYSROW_apply compares them
// with relation->id to find guards and effects.
constexpr uint16_t kFieldsRelation = 2;
constexpr uint16_t kIndicesRelation = 4;
constexpr uint16_t kRelationFieldsRelation = 5;
constexpr uint16_t kRelationsRelation = 6;
constexpr uint16_t kSecurityClassesRelation = 9;
constexpr uint16_t kFilesRelation = 10;
constexpr uint16_t kTriggersRelation = 12;
constexpr uint16_t kFunctionsRelation = 14;
constexpr uint16_t kFunctionArgumentsRelation = 15;
constexpr uint16_t kFiltersRelation = 16;
constexpr uint16_t kUserPrivilegesRelation = 18;
constexpr uint16_t kGeneratorsRelation = 20;
constexpr uint16_t kLogFilesRelation = 25;
constexpr uint16_t kProceduresRelation = 26;
constexpr uint16_t kProcedureParametersRelation = 27;
constexpr uint16_t kExceptionsRelation = 30;

// Relations of an id below this are the catalogue's own.
constexpr int32_t kSystemRelationIds = 32;

// The row being changed, read by field name.  old_row and new_row are null
// where the change has none; a field the row's format lacks reads as null.
class ChangedRow {
public:
    ChangedRow(EngineContext* context, TransactionRecord* transaction, RelationBlock* relation, RecordBuffer* old_row,
               RecordBuffer* new_row)
        : context_(context),
          transaction_(transaction),
          relation_(relation),
          old_row_(old_row),
          new_row_(new_row),
          services_(Kolvane::services()) {}

    RecordBuffer* old_row() const { return old_row_; }
    RecordBuffer* new_row() const { return new_row_; }
    // The row a store or erase is about: the new one when there is one.
    RecordBuffer* row() const { return new_row_ ? new_row_ : old_row_; }

    // The field's text, trailing blanks cut; "" when null.
    std::string text(const RecordBuffer* record, std::string_view name) const {
        // field() makes the descriptor point into the record itself; the text is copied out only
        // at the end, so the result outlives the row buffer.
        ValueDescriptor value;
        if (!field(record, name, &value))
            return {};
        const auto* bytes = reinterpret_cast<const char*>(value.address);
        std::string_view text;
        // Fixed text fills its whole field, a C string ends at its first zero byte or at the
        // field's end, and varying text starts with a two-byte count. A field of another type
        // reads as empty, the same as null.
        switch (value.dtype) {
        case DT_CHAR:
            text = std::string_view(bytes, value.length);
            break;
        case DT_CSTRING:
            text = std::string_view(bytes, strnlen(bytes, value.length));
            break;
        case DT_VARCHAR: {
            uint16_t count = 0;
            // Copied byte by byte because the count need not be aligned within the record.
            std::memcpy(&count, bytes, sizeof count);
            text = std::string_view(bytes + sizeof count, count);
            break;
        }
        default:
            return {};
        }
        // Zero bytes are cut as well as blanks. A field holding nothing but blanks therefore
        // becomes "", and class_changed sees no difference between it and null.
        while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
            text.remove_suffix(1);
        return std::string(text);
    }
    std::string text(std::string_view name) const { return text(row(), name); }

    // The field's value as a whole number; none when null.
    bool number(const RecordBuffer* record, std::string_view name, int32_t* out) const {
        // When the field is null, *out keeps what it held. Callers that ignore the result, such as
        // procedure_modified, depend on having set it to 0 beforehand.
        ValueDescriptor value;
        if (!field(record, name, &value))
            return false;
        int32_t result = 0;
        // Converting instead of copying lets the column be stored in another type than the
        // four-byte integer used here.
        CONV_move_value(value, CONV_describe(DT_INTEGER, 4, &result));
        *out = result;
        return true;
    }
    // The number, 0 when null.
    int32_t number_or_zero(std::string_view name) const {
        int32_t value = 0;
        return number(row(), name, &value) ? value : 0;
    }
    bool present(std::string_view name) const {
        // Looks at the null flag and the format without reading the value, so it also serves
        // fields whose type text() cannot read.
        ValueDescriptor value;
        return field(row(), name, &value);
    }

    // RDB$SECURITY_CLASS differs between the old and the new row.
    bool class_changed() const { return text(old_row_, "RDB$SECURITY_CLASS") != text(new_row_, "RDB$SECURITY_CLASS"); }

    // A null field of the new row becomes 0.
    void zero_when_null(std::string_view name) const {
        // Does nothing when there is no new row, when the relation or the row's format lacks the
        // field, or when the field already has a value.
        const int id = field_id(name);
        const RecordFormat* format = new_row_ ? new_row_->format : nullptr;
        if (id < 0 || !format || id >= format->count || !format->fields[id].dtype || !null_bit(new_row_, id))
            return;
        const ValueDescriptor& d = format->fields[id];
        // In a format, address is an offset from the start of the record and not a pointer, so it
        // is added to the row's data.
        std::memset(new_row_->data() + reinterpret_cast<uintptr_t>(d.address), 0, d.length);
        // Clears the field's null flag and leaves the other seven in that byte as they were.
        // Without this the zeroed value would still read as null.
        new_row_->data()[id >> 3] = static_cast<uint8_t>(new_row_->data()[id >> 3] & ~(1u << (id & 7)));
    }

    // No result comes back, so an effect goes on to its next step unless the service raises an
    // error. That is why the effects place a demand ahead of the work it covers.
    void demand(CheckedObject object, const std::string& name, uint16_t mask) const {
        if (services_.demand_access)
            services_.demand_access(context_, object, name.c_str(), mask);
    }
    // Passes the work on to the installed service with the row's transaction. What id means
    // depends on the type: an index, relation or procedure number for some, an object type for
    // WORK_GRANT.
    void work(uint8_t type, const std::string& name, int32_t id = 0) const {
        if (services_.post_work)
            services_.post_work(context_, transaction_, type, name.c_str(), id);
    }
    // Passes a null name, which the service can tell apart from the empty name that work() would
    // pass for a null field.
    void work_without_name(uint8_t type) const {
        if (services_.post_work)
            services_.post_work(context_, transaction_, type, nullptr, 0);
    }
    void touch_domain_users(const std::string& domain) const {
        if (services_.touch_domain_users)
            services_.touch_domain_users(context_, transaction_, domain.c_str());
    }
    void revoke_granted_by(const std::string& object, const std::string& user, const std::string& privilege) const {
        if (services_.revoke_granted_by)
            services_.revoke_granted_by(context_, transaction_, object.c_str(), user.c_str(), privilege.c_str());
    }
    // A result of -1 stands for no id, and it is also the answer when no lookup is installed.
    // Callers test for id >= 0 before posting work that needs the number; the same holds for
    // procedure_id.
    int32_t relation_id(const std::string& name) const {
        return services_.relation_id ? services_.relation_id(context_, name.c_str()) : -1;
    }
    int32_t procedure_id(const std::string& name) const {
        return services_.procedure_id ? services_.procedure_id(context_, name.c_str()) : -1;
    }

    bool security_class_in_use(const std::string& name) const {
        // Without a service to ask, the class counts as in use, so security_class_guard falls back
        // to requiring an administrator.
        return !services_.security_class_in_use ||
               services_.security_class_in_use(context_, transaction_, name.c_str());
    }

    // The running request and the attachment's user.
    bool internal_request() const { return context_->request && (context_->request->flags & REQ_flag_uncancellable); }
    // Like the tests beside it, this is false when no request is running.
    bool trusted_trigger() const { return context_->request && (context_->request->flags & REQ_flag_ignore_access); }
    bool system_trigger() const { return context_->request && (context_->request->flags & REQ_flag_system); }
    bool engine_trigger_store() const { return context_->flags & ENG_context_engine_trigger; }
    // SYSDBA or the database's owner; the engine's own work, which has no
    // attachment, counts as both.
    bool administrator() const {
        const AttachmentRecord* attachment = context_->attachment;
        if (!attachment)
            return true;
        // The flags of the user identity, when there is one, take precedence over those kept on
        // the attachment.
        const uint16_t flags = attachment->user_identity ? attachment->user_identity->flags : attachment->user_flags;
        return flags & (USR_sysdba | USR_owner);
    }
    // Empty when there is no attachment or it carries no name. The name is given as stored;
    // owner_guard and is_grantor fold its case themselves.
    std::string user_name() const {
        const CountedString* name = context_->attachment ? context_->attachment->user_name : nullptr;
        return name ? std::string(name->text(), name->length) : std::string();
    }

private:
    // The record begins with one flag bit per field, and a set bit means null. Field 10 is bit 2
    // of byte 1, since 10 >> 3 is 1 and 10 & 7 is 2.
    static bool null_bit(const RecordBuffer* record, int id) { return (record->data()[id >> 3] >> (id & 7)) & 1; }

    // The position found here is also the field's index in a record format and its place among the
    // null flags. Empty slots in the field array are passed over, and names must match exactly, in
    // length and case.
    int field_id(std::string_view name) const {
        for (uint16_t id = 0; id < relation_->field_count; ++id) {
            const FieldBlock* block = relation_->fields ? relation_->fields[id] : nullptr;
            if (block && block->name && std::string_view(block->name, block->name_length) == name)
                return id;
        }
        return -1;
    }

    // The field's descriptor pointing into the record -> false when null or
    // not in the record's format.
    bool field(const RecordBuffer* record, std::string_view name, ValueDescriptor* value) const {
        const int id = field_id(name);
        const RecordFormat* format = record ? record->format : nullptr;
        // The relation may know more fields than the row's format holds, so the id is checked
        // against the format's count before the format or the null flags are indexed with it.
        if (id < 0 || !format || id >= format->count || !format->fields[id].dtype || null_bit(record, id))
            return false;
        *value = format->fields[id];
        // Turns the format's offset into a pointer into this record. The const is cast away only
        // because the descriptor's address is not const; the readers here do not write through it.
        value->address = const_cast<uint8_t*>(record->data()) + reinterpret_cast<uintptr_t>(value->address);
        return true;
    }

    EngineContext* context_;
    TransactionRecord* transaction_;
    RelationBlock* relation_;
    RecordBuffer* old_row_;
    RecordBuffer* new_row_;
    SystemRowServices services_;
};

// ---- the guards: changes only SYSDBA and the database's owner make ----

[[noreturn]] void refuse_change() { ERRS_post_error(qel_adm_task_denied); }

// Code the server loads and runs (functions, filters), the files of the
// database, and access lists themselves.
void administrator_only(const ChangedRow& row, RowChange) {
    if (!row.administrator())
        refuse_change();
}

// A class may be dropped by anyone once no object names it any more.
void security_class_guard(const ChangedRow& row, RowChange change) {
    // Only an erase can take this way out. Storing or modifying a class, or erasing one that some
    // object still names, goes on to the administrator check.
    if (change == RowChange::erase && !row.security_class_in_use(row.text("RDB$SECURITY_CLASS")))
        return;
    administrator_only(row, change);
}

// A trigger that runs without permission checks: only the engine's own
// (the referential actions it builds, stored under
// ENG_context_engine_trigger) or an administrator's.
void trigger_guard(const ChangedRow& row, RowChange) {
    // A missing row or a null flags field counts as not unchecked, so a store, which has no old
    // row, is decided by the new row alone.
    auto unchecked = [&](const RecordBuffer* record) {
        int32_t flags = 0;
        return record && row.number(record, "RDB$FLAGS", &flags) && (flags & kTriggerFlagUnchecked);
    };
    // Both rows are looked at, so that an ordinary user can neither give a trigger this flag nor
    // change a trigger that already has it, even by clearing the flag.
    if ((unchecked(row.old_row()) || unchecked(row.new_row())) && !row.engine_trigger_store() && !row.administrator())
        refuse_change();
}

// A relation or procedure row stored as someone else's: ownership decides
// who may grant on the object.  (Giving it away later is the owner's, which
// the catalogue's own trigger checks.)
void owner_guard(const ChangedRow& row, RowChange) {
    // An empty owner passes, since such a row claims nobody's name.
    const std::string owner = row.text(row.new_row(), "RDB$OWNER_NAME");
    std::string user = row.user_name();
    // The user's name is raised to upper case, ASCII letters only, and the owner is compared as it
    // stands: user "clerk" matches owner "CLERK" but not owner "clerk".
    for (char& c : user)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    if (!owner.empty() && owner != user && !row.administrator())
        refuse_change();
}

// The database's own class.
void database_guard(const ChangedRow& row, RowChange) {
    // A modify that leaves the security class as it was passes for any user; changes to the row's
    // other fields are not judged here.
    if (row.class_changed() && !row.administrator())
        refuse_change();
}

// The changes a guard sees.
constexpr uint8_t kGuardStore = 1;
// Each change has its own bit, so one guard row can cover several: store and modify together give
// 3, and all three give 7.
constexpr uint8_t kGuardModify = 2;
constexpr uint8_t kGuardErase = 4;
constexpr uint8_t kGuardAll = kGuardStore | kGuardModify | kGuardErase;

// Every guard row whose relation and change match is run, unlike the effects, where the first
// match ends the search. A check refuses by raising an error and otherwise just returns.
struct GuardRow {
    uint16_t relation;
    uint8_t changes;  // kGuard* bits
    void (*check)(const ChangedRow& row, RowChange change);
};

constexpr GuardRow kGuards[] = {
    {kDatabaseRelation, kGuardModify, &database_guard},
    {kFunctionsRelation, kGuardAll, &administrator_only},
    {kFunctionArgumentsRelation, kGuardAll, &administrator_only},
    {kFiltersRelation, kGuardAll, &administrator_only},
    {kFilesRelation, kGuardAll, &administrator_only},
    {kLogFilesRelation, kGuardAll, &administrator_only},
    {kSecurityClassesRelation, kGuardAll, &security_class_guard},
    {kTriggersRelation, kGuardStore | kGuardModify, &trigger_guard},
    {kRelationsRelation, kGuardStore, &owner_guard},
    {kProceduresRelation, kGuardStore, &owner_guard},
};

uint8_t guard_bit(RowChange change) {
    // Whatever is neither store nor modify is taken as erase, so a new kind of RowChange would
    // need a bit of its own here.
    return change == RowChange::store ? kGuardStore : change == RowChange::modify ? kGuardModify : kGuardErase;
}

// ---- the effects, one routine per relation and change ----

void database_modified(const ChangedRow& row) {
    if (row.class_changed()) {
        // Comes first so that a demand which raises leaves no work posted. The empty name goes
        // with the object kind database, which needs none.
        row.demand(CheckedObject::database, "", kRowAccessProtect);
        row.work(WORK_SECURITY_CLASS, row.text(row.new_row(), "RDB$SECURITY_CLASS"));
    }
}

void field_stored(const ChangedRow& row) {
    row.demand(CheckedObject::database, "", kRowAccessControl);
    // Writes into the new row's own buffer, so whoever uses that row after this call finds 0
    // instead of null.
    row.zero_when_null("RDB$SYSTEM_FLAG");
}

void field_modified(const ChangedRow& row) {
    row.demand(CheckedObject::database, "", kRowAccessControl);
    // Columns may refer to the domain under either name when the row is renamed, so the users of
    // both are touched. Without a rename the same name is passed twice.
    row.touch_domain_users(row.text(row.old_row(), "RDB$FIELD_NAME"));
    row.touch_domain_users(row.text(row.new_row(), "RDB$FIELD_NAME"));
}

void field_erased(const ChangedRow& row) {
    row.demand(CheckedObject::database, "", kRowAccessControl);
    // For an erase there is no new row, so the one-argument readers take their fields from the old
    // one.
    const std::string domain = row.text("RDB$FIELD_NAME");
    row.work(WORK_DELETE_DOMAIN, domain);
    row.touch_domain_users(domain);
}

// Store and modify of an index row: the new row decides.
void index_defined(const ChangedRow& row) {
    row.demand(CheckedObject::relation, row.text("RDB$RELATION_NAME"), kRowAccessControl);
    // An index with an expression is built by a different kind of work from one over plain
    // columns; index_erased makes the same distinction.
    const uint8_t type = row.present("RDB$EXPRESSION_BLR") ? WORK_CREATE_EXPRESSION_INDEX : WORK_CREATE_INDEX;
    row.work(type, row.text("RDB$INDEX_NAME"), 64);
}

void index_erased(const ChangedRow& row) {
    const std::string relation = row.text("RDB$RELATION_NAME");
    row.demand(CheckedObject::relation, relation, kRowAccessControl);
    // A null id reads as 0, and either way there is no numbered index to remove, so no work is
    // posted. The demand above has been made by then all the same.
    const int32_t id = row.number_or_zero("RDB$INDEX_ID");
    if (id == 0)
        return;
    const uint8_t type = row.present("RDB$EXPRESSION_BLR") ? WORK_DELETE_EXPRESSION_INDEX : WORK_DELETE_INDEX;
    // Unlike index_defined, which passes the index's own name, this passes the relation's name and
    // the index's number within it.
    row.work(type, relation, id);
}

void column_stored(const ChangedRow& row) {
    const std::string relation = row.text("RDB$RELATION_NAME");
    row.demand(CheckedObject::relation, relation, kRowAccessControl);
    // Adding a column changes the layout of the relation's rows, so the relation needs a new
    // format; modifying and erasing a column post the same work.
    row.work(WORK_UPDATE_FORMAT, relation);
    row.zero_when_null("RDB$SYSTEM_FLAG");
}

void column_modified(const ChangedRow& row) {
    // The row may be moved from one relation to another. Both are then demanded and both get a
    // format update; when the relation stays the same, each step is simply repeated for it.
    const std::string old_relation = row.text(row.old_row(), "RDB$RELATION_NAME");
    const std::string new_relation = row.text(row.new_row(), "RDB$RELATION_NAME");
    row.demand(CheckedObject::relation, old_relation, kRowAccessControl);
    row.work(WORK_UPDATE_FORMAT, old_relation);
    row.demand(CheckedObject::relation, new_relation, kRowAccessControl);
    row.work(WORK_UPDATE_FORMAT, new_relation);
    if (row.class_changed()) {
        // A new security class on a column also needs the protect right on the database, beyond
        // control of the relation.
        row.demand(CheckedObject::database, "", kRowAccessProtect);
        row.work(WORK_SECURITY_CLASS, row.text(row.new_row(), "RDB$SECURITY_CLASS"));
    }
}

void column_erased(const ChangedRow& row) {
    const std::string relation = row.text("RDB$RELATION_NAME");
    row.demand(CheckedObject::relation, relation, kRowAccessControl);
    row.work(WORK_UPDATE_FORMAT, relation);
    // The erased row names its relation but the work wants the number. When no id is found, the
    // column's own work is left out, while the format update and the field source are still
    // posted.
    const int32_t id = row.relation_id(relation);
    if (id >= 0)
        row.work(WORK_DELETE_COLUMN, row.text("RDB$FIELD_NAME"), id);
    // Posted for every erased column, with the name of the domain it was based on.
    row.work(WORK_DELETE_FIELD_SOURCE, row.text("RDB$FIELD_SOURCE"));
}

void relation_stored(const ChangedRow& row) {
    const std::string relation = row.text("RDB$RELATION_NAME");
    // No demand is made for a new relation: the check on this store is owner_guard, which runs
    // from kGuards before the effect.
    row.work(WORK_CREATE_RELATION, relation);
    row.work(WORK_UPDATE_FORMAT, relation);
    row.zero_when_null("RDB$SYSTEM_FLAG");
}

void relation_modified(const ChangedRow& row) {
    // The old name is the one the relation is still known by, so a rename is checked against that
    // name and its format work is posted under it.
    const std::string relation = row.text(row.old_row(), "RDB$RELATION_NAME");
    row.demand(CheckedObject::relation, relation, kRowAccessProtect);
    if (row.class_changed()) {
        row.demand(CheckedObject::database, "", kRowAccessProtect);
        row.work(WORK_SECURITY_CLASS, row.text(row.new_row(), "RDB$SECURITY_CLASS"));
    }
    row.work(WORK_UPDATE_FORMAT, relation);
}

void relation_erased(const ChangedRow& row) {
    const std::string relation = row.text("RDB$RELATION_NAME");
    row.demand(CheckedObject::relation, relation, kRowAccessDelete);
    int32_t id = 0;
    // has_id keeps a row whose id is still null from being taken for relation 0 and refused. Such
    // a row is posted with id 0.
    const bool has_id = row.number(row.old_row(), "RDB$RELATION_ID", &id);
    // The catalogue's own relations cannot be dropped: their rows are
    // what every request reads the catalogue through.
    if (has_id && id < kSystemRelationIds)
        ERRS_raise_message(kSysrowSystemRelationMessage);
    row.work(WORK_DELETE_RELATION, relation, id);
}

void security_class_changed(const ChangedRow& row) {
    // With both rows present the class may have been renamed, so work is posted for the old and
    // the new name. A store or an erase has one row and posts one name.
    if (row.old_row() && row.new_row()) {
        row.work(WORK_SECURITY_CLASS, row.text(row.old_row(), "RDB$SECURITY_CLASS"));
        row.work(WORK_SECURITY_CLASS, row.text(row.new_row(), "RDB$SECURITY_CLASS"));
        return;
    }
    row.work(WORK_SECURITY_CLASS, row.text("RDB$SECURITY_CLASS"));
}

void file_stored(const ChangedRow& row) {
    const std::string file = row.text("RDB$FILE_NAME");
    // The shared cache file is no file of the database: it adds none.
    constexpr int32_t kCacheFile = 0x08;
    // Tested before the shadow number, because this row would otherwise count as a database file
    // whenever that number is 0 or null.
    if (row.number_or_zero("RDB$FILE_FLAGS") & kCacheFile)
        return;
    // A shadow number of 0 or null marks a file of the database itself; another number makes the
    // file part of that shadow.
    if (row.number_or_zero("RDB$SHADOW_NUMBER") == 0) {
        row.work(WORK_ADD_FILE, file);
        return;
    }
    // A file stored inactive adds no shadow.
    if (!(row.number_or_zero("RDB$FILE_FLAGS") & kShadowFileInactive))
        row.work(WORK_ADD_SHADOW, file);
}

void file_erased(const ChangedRow& row) {
    // Erasing the row of a file that belongs to no shadow posts nothing. For a shadow file the
    // shadow's number travels as the work's id.
    const int32_t shadow = row.number_or_zero("RDB$SHADOW_NUMBER");
    if (shadow != 0)
        row.work(WORK_DELETE_SHADOW, row.text("RDB$FILE_NAME"), shadow);
}

// Store and erase of a trigger row; a trigger that runs without access
// checks may define triggers without control of the relation.
void trigger_stored_or_erased(const ChangedRow& row, uint8_t type) {
    const std::string relation = row.text("RDB$RELATION_NAME");
    // Only the demand is skipped for such a trigger; the format update and the trigger's own work
    // are posted in either case.
    if (!row.trusted_trigger())
        row.demand(CheckedObject::relation, relation, kRowAccessControl);
    row.work(WORK_UPDATE_FORMAT, relation);
    row.work(type, row.text("RDB$TRIGGER_NAME"));
}
void trigger_stored(const ChangedRow& row) { trigger_stored_or_erased(row, WORK_CREATE_TRIGGER); }
void trigger_erased(const ChangedRow& row) { trigger_stored_or_erased(row, WORK_DELETE_TRIGGER); }

void trigger_modified(const ChangedRow& row) {
    const std::string new_relation = row.text(row.new_row(), "RDB$RELATION_NAME");
    row.demand(CheckedObject::relation, new_relation, kRowAccessControl);
    row.work(WORK_UPDATE_FORMAT, new_relation);
    // A trigger moved to another relation affects both, so the relation it leaves is updated too.
    // When it stays, the same name is posted twice.
    row.work(WORK_UPDATE_FORMAT, row.text(row.old_row(), "RDB$RELATION_NAME"));
    // Posted under the old name, the one the trigger had before this change.
    row.work(WORK_MODIFY_TRIGGER, row.text(row.old_row(), "RDB$TRIGGER_NAME"));
}

void function_erased(const ChangedRow& row) { row.work(WORK_DELETE_FUNCTION, row.text("RDB$FUNCTION_NAME")); }

void privilege_stored(const ChangedRow& row) {
    // The id slot carries the kind of object here, not a number of the object, since the name
    // alone does not say what kind is meant.
    row.work(WORK_GRANT, row.text("RDB$RELATION_NAME"), row.number_or_zero("RDB$OBJECT_TYPE"));
}

// Whether the attachment's user is the row's grantor: compared without
// regard to case, each name ending at its first blank.
bool is_grantor(const ChangedRow& row) {
    // Takes its argument by value, so it can cut and fold its own copy. Both names go through it:
    // grantor "CLERK" and user "clerk" come out equal.
    auto word = [](std::string name) {
        const size_t blank = name.find(' ');
        if (blank != std::string::npos)
            name.resize(blank);
        for (char& c : name)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        return name;
    };
    return word(row.text("RDB$GRANTOR")) == word(row.user_name());
}

void privilege_erased(const ChangedRow& row) {
    // A request with the internal flag may erase the row without being the grantor; for other
    // requests the error ends the erase before any work is posted.
    if (!row.internal_request() && !is_grantor(row))
        ERRS_post_error(qel_no_priv, {STATUS_ARG_STRING, STATUS_word("REVOKE"), STATUS_ARG_STRING, STATUS_word("TABLE"),
                                      STATUS_ARG_STRING, STATUS_word("RDB$USER_PRIVILEGES")});
    // A revoke posts the same work as a grant, for the object named in the old row.
    privilege_stored(row);
}

void generator_erased(const ChangedRow& row) { row.work(WORK_DELETE_GENERATOR, row.text("RDB$GENERATOR_NAME")); }
void log_file_stored(const ChangedRow& row) { row.work_without_name(WORK_ADD_LOG); }
void log_file_erased(const ChangedRow& row) { row.work_without_name(WORK_DELETE_LOG); }

void procedure_stored(const ChangedRow& row) {
    // The number comes from the new row and is posted as 0 when it is null.
    row.work(WORK_CREATE_PROCEDURE, row.text("RDB$PROCEDURE_NAME"), row.number_or_zero("RDB$PROCEDURE_ID"));
    row.zero_when_null("RDB$SYSTEM_FLAG");
}

void procedure_modified(const ChangedRow& row) {
    const std::string procedure = row.text(row.old_row(), "RDB$PROCEDURE_NAME");
    // Name and number are both taken from the old row, so a procedure being renamed is checked and
    // posted as the one that exists.
    row.demand(CheckedObject::procedure, procedure, kRowAccessProtect);
    if (row.class_changed()) {
        row.demand(CheckedObject::database, "", kRowAccessProtect);
        row.work(WORK_SECURITY_CLASS, row.text(row.new_row(), "RDB$SECURITY_CLASS"));
    }
    int32_t id = 0;
    // The result is ignored on purpose: a null id leaves the 0 set above, and that is what gets
    // posted.
    row.number(row.old_row(), "RDB$PROCEDURE_ID", &id);
    row.work(WORK_MODIFY_PROCEDURE, procedure, id);
}

void procedure_erased(const ChangedRow& row) {
    const std::string procedure = row.text("RDB$PROCEDURE_NAME");
    row.demand(CheckedObject::procedure, procedure, kRowAccessDelete);
    row.work(WORK_DELETE_PROCEDURE, procedure, row.number_or_zero("RDB$PROCEDURE_ID"));
}

void parameter_erased(const ChangedRow& row) {
    const std::string procedure = row.text("RDB$PROCEDURE_NAME");
    row.demand(CheckedObject::procedure, procedure, kRowAccessControl);
    // As in column_erased, the number of the owner is looked up by name, and without it only the
    // parameter's own work is left out.
    const int32_t id = row.procedure_id(procedure);
    if (id >= 0)
        row.work(WORK_DELETE_PARAMETER, row.text("RDB$PARAMETER_NAME"), id);
    row.work(WORK_DELETE_FIELD_SOURCE, row.text("RDB$FIELD_SOURCE"));
}

void exception_erased(const ChangedRow& row) { row.work(WORK_DELETE_EXCEPTION, row.text("RDB$EXCEPTION_NAME")); }

// SYSROW_apply stops at the first row that matches, so a second row for the same relation and
// change would not be reached. Several effects for one change belong in a single routine.
struct EffectRow {
    uint16_t relation;
    RowChange change;
    void (*apply)(const ChangedRow& row);
};

// One row per relation and change that has an effect; the rest have none.
constexpr EffectRow kEffects[] = {
    {kDatabaseRelation, RowChange::modify, &database_modified},
    {kFieldsRelation, RowChange::store, &field_stored},
    {kFieldsRelation, RowChange::modify, &field_modified},
    {kFieldsRelation, RowChange::erase, &field_erased},
    {kIndicesRelation, RowChange::store, &index_defined},
    {kIndicesRelation, RowChange::modify, &index_defined},
    {kIndicesRelation, RowChange::erase, &index_erased},
    {kRelationFieldsRelation, RowChange::store, &column_stored},
    {kRelationFieldsRelation, RowChange::modify, &column_modified},
    {kRelationFieldsRelation, RowChange::erase, &column_erased},
    {kRelationsRelation, RowChange::store, &relation_stored},
    {kRelationsRelation, RowChange::modify, &relation_modified},
    {kRelationsRelation, RowChange::erase, &relation_erased},
    {kSecurityClassesRelation, RowChange::store, &security_class_changed},
    {kSecurityClassesRelation, RowChange::modify, &security_class_changed},
    {kSecurityClassesRelation, RowChange::erase, &security_class_changed},
    {kFilesRelation, RowChange::store, &file_stored},
    {kFilesRelation, RowChange::erase, &file_erased},
    {kTriggersRelation, RowChange::store, &trigger_stored},
    {kTriggersRelation, RowChange::modify, &trigger_modified},
    {kTriggersRelation, RowChange::erase, &trigger_erased},
    {kFunctionsRelation, RowChange::erase, &function_erased},
    {kUserPrivilegesRelation, RowChange::store, &privilege_stored},
    {kUserPrivilegesRelation, RowChange::erase, &privilege_erased},
    {kGeneratorsRelation, RowChange::erase, &generator_erased},
    {kLogFilesRelation, RowChange::store, &log_file_stored},
    {kLogFilesRelation, RowChange::erase, &log_file_erased},
    {kProceduresRelation, RowChange::store, &procedure_stored},
    {kProceduresRelation, RowChange::modify, &procedure_modified},
    {kProceduresRelation, RowChange::erase, &procedure_erased},
    {kProcedureParametersRelation, RowChange::erase, &parameter_erased},
    {kExceptionsRelation, RowChange::erase, &exception_erased},
};

// Both tests must hold: the system flag and an id below 32. A null relation is simply not one of
// the catalogue's, so callers need no check of their own.
bool is_catalogue_relation(const RelationBlock* relation) {
    return relation && (relation->flags & REL_system) && relation->id < kSystemRelationIds;
}

}  // namespace

void SYSROW_install(const SystemRowServices* services) {
    std::lock_guard<std::mutex> hold(services_lock);
    // Null puts back an empty set. A ChangedRow built earlier keeps the copy it took, so one row's
    // change does not mix two sets of services.
    installed_services = services ? *services : SystemRowServices{};
}

SystemRowServices SYSROW_installed() { return services(); }

void SYSROW_apply(EngineContext* context, TransactionRecord* transaction, RelationBlock* relation, RowChange change,
                  RecordBuffer* old_row, RecordBuffer* new_row) {
    // Work done under a system transaction passes with neither guards nor effects. The transaction
    // must not be null for a catalogue relation, as its flags are read here.
    if (!is_catalogue_relation(relation) || (transaction->flags & TRF_SYSTEM))
        return;
    // Const covers this wrapper and not the row buffers, which zero_when_null changes through its
    // pointer.
    const ChangedRow row(context, transaction, relation, old_row, new_row);
    // Guards run before the effects, so a refused change has posted no work. A request flagged as
    // a system one skips the guards but still gets the effect.
    if (!row.system_trigger())
        for (const GuardRow& guard : kGuards)
            if (guard.relation == relation->id && (guard.changes & guard_bit(change)))
                guard.check(row, change);
    for (const EffectRow& effect : kEffects) {
        if (effect.relation == relation->id && effect.change == change) {
            effect.apply(row);
            return;
        }
    }
}

void SYSROW_after_erase(EngineContext* context, TransactionRecord* transaction, RelationBlock* relation,
                        RecordBuffer* old_row) {
    // Erasing a privilege row is the one change with a second step; for every other relation this
    // call does nothing.
    if (!is_catalogue_relation(relation) || relation->id != kUserPrivilegesRelation ||
        (transaction->flags & TRF_SYSTEM))
        return;
    const ChangedRow row(context, transaction, relation, old_row, nullptr);
    // A user who held the grant option may have passed the privilege on, so what that user granted
    // on the object is revoked as well. A null option counts as 0 and ends the matter here.
    if (row.number_or_zero("RDB$GRANT_OPTION") != 0)
        row.revoke_granted_by(row.text("RDB$RELATION_NAME"), row.text("RDB$USER"), row.text("RDB$PRIVILEGE"));
}

}  // namespace Kolvane
