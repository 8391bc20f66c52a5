// modify_objects.cpp: the verbs that change triggers and their messages,
// procedures, exceptions and the database row.
#include "engine/entry/ddl/modify_objects.h"

#include <optional>

#include "common/errors/message_format.h"
#include "engine/entry/context/information.h"
#include "engine/entry/ddl/ddl_requests.h"
#include "engine/entry/ddl/define_others.h"
#include "engine/entry/ddl/delete_verbs.h"
#include "engine/entry/ddl/modify_verbs.h"

namespace Kolvane {

namespace {

// DDL message numbers. Those ending in Failed go to DYN_catalogue_step, DYN_erase_rows or
// DYN_create_file as the code for a failing step, and some also serve as the code of a refusal;
// those ending in NotFound, Missing or Expected are raised directly once a lookup or a read comes
// up short.
constexpr uint16_t kDdlCacheFileDropFailed = 63;
constexpr uint16_t kDdlDatabaseFailed = 84;
constexpr uint16_t kDdlTriggerFailed = 102;
constexpr uint16_t kDdlTriggerNameExpected = 103;
constexpr uint16_t kDdlTriggerMessageFailed = 105;
constexpr uint16_t kDdlProcedureNotFound = 140;
constexpr uint16_t kDdlProcedureFailed = 141;
constexpr uint16_t kDdlExceptionNotFound = 144;
constexpr uint16_t kDdlExceptionFailed = 145;
constexpr uint16_t kDdlTriggerNotFound = 147;
constexpr uint16_t kDdlCacheFileMissing = 149;
constexpr uint16_t kDdlLogFilesMissing = 152;
constexpr uint16_t kDdlLogFilesDropFailed = 153;
constexpr uint16_t kDdlSecondaryFileFailed = 158;

// The database information item of the page count (after the dirty pages
// are written).
constexpr uint8_t kInfoAllocation = 21;

// RDB$FILES rows of the shared cache file.
constexpr int32_t kFileFlagCache = 8;

// The refusals before an object's row is changed: no such object
// (not_found, with its name) or one of the catalogue's own (failure, with
// no_priv after it).  system: as the object's lookup answered.
void require_changeable(const std::optional<bool>& system, const char* kind, const std::string& name,
                        uint16_t not_found, uint16_t failure) {
    // system has three states, and the empty one must be dealt with first because the test below
    // dereferences it. An engaged false passes both tests and lets the caller go on.
    if (!system)
        DYN_raise_error(false, not_found, {MSG_text(name.c_str())});
    if (*system)
        DYN_refuse_system_object("ALTER", kind, name, failure);
}

// Whether the row flag_of finds by name has RDB$SYSTEM_FLAG 1 (the last
// row found holds) -> nullopt when flag_of finds none.
std::optional<bool> flagged_system(const DdlVerbContext& verb, const DdlRequest& flag_of, const std::string& name,
                                   uint16_t failure) {
    std::optional<bool> system;
    DYN_catalogue_step(failure, [&] {
        DdlQuery query(verb.context, verb.transaction, flag_of);
        query.set_text(0, name);
        // Finding a row engages system even when its flag is null, so a null flag means an object
        // that exists and may be changed. Flag 1 gives true, flag 0 or null gives false, and no
        // row leaves nullopt.
        while (query.next())
            system = !query.null(0) && query.number(0) == 1;
    });
    return system;
}

}  // namespace

// ---- triggers and their messages ----

namespace {

// Whether trigger is one of the catalogue's own -> nullopt when no such
// trigger exists.
std::optional<bool> trigger_is_system(const DdlVerbContext& verb, std::string_view trigger, uint16_t failure) {
    // The order of the output columns fixes the indices used below: 0 is the relation name, 1 the
    // system flag.
    static const DdlRequest trigger_row(
        {{"RDB$TRIGGERS"}, {{0, "RDB$TRIGGER_NAME"}}, {}, {{0, "RDB$RELATION_NAME"}, {0, "RDB$SYSTEM_FLAG"}}});
    std::optional<bool> system;
    std::string relation;
    DYN_catalogue_step(failure, [&] {
        DdlQuery query(verb.context, verb.transaction, trigger_row);
        query.set_text(0, trigger);
        while (query.next()) {
            system = !query.null(1) && query.number(1) == 1;
            relation = query.null(0) ? std::string() : query.text(0);
        }
        // A trigger without flag 1 still counts as the catalogue's own when it sits on a system
        // relation. The lookup is skipped when there is no row, when the flag has already decided,
        // or when the trigger names no relation.
        if (system && !*system && !relation.empty())
            system = DYN_is_system_relation(verb, relation);
    });
    return system;
}

}  // namespace

// Reads the name, refuses a missing or system trigger, then gathers the clauses in change and
// writes the row once, after the end byte. A clause that is refused therefore stops the verb
// before the trigger's row is updated.
void DYN_alter_trigger(const DdlVerbContext& verb, uint8_t) {
    DynCursor& cursor = *verb.cursor;
    const std::string name = DYN_read_trimmed_name(cursor);
    // This has to come before the loop: the default branch runs nested verbs at once, and they
    // would otherwise act on a trigger that may not be changed.
    require_changeable(trigger_is_system(verb, name, kDdlTriggerFailed), "TRIGGER", name, kDdlTriggerNotFound,
                       kDdlTriggerFailed);
    // The copy shares the cursor with verb, so a nested verb moves the same read position and the
    // loop goes on behind it.
    DdlVerbContext nested = verb;
    nested.trigger = name;
    // A clause always leaves its field present: an empty blob keeps the
    // blob the field had, an empty string is stored as such.
    DynRowChange change("RDB$TRIGGERS");
    // The row is found by its old name even when a clause renames it, since the new name is stored
    // only by change.run. nested.trigger stays on the old name for the same reason.
    change.key("RDB$TRIGGER_NAME", name);
    std::string new_name;
    // The condition both fetches the next clause and consumes the end byte. Each case must read
    // its operand in full, or the bytes left over would be taken for clauses.
    for (uint8_t clause; (clause = DYN_read_byte(cursor)) != vtd__dyn_end;) {
        switch (clause) {
        case vtd__dyn_rel_name: {
            // Nor is a trigger moved onto one of the catalogue's relations.
            std::string relation = DYN_read_trimmed_name(cursor);
            // The check at the top covered the relation the trigger is on now; this one covers the
            // relation it would move to. It must precede the set, which moves relation away.
            if (DYN_is_system_relation(verb, relation))
                DYN_refuse_system_object("ALTER", "TABLE", relation, kDdlTriggerFailed);
            change.set("RDB$RELATION_NAME", std::move(relation));
            break;
        }
        case vtd__dyn_description:
            change.set_given("RDB$DESCRIPTION", DYN_read_text_blob(verb));
            break;
        case vtd__dyn_trg_type:
            change.set("RDB$TRIGGER_TYPE", DYN_read_signed(cursor));
            break;
        case vtd__dyn_trg_blr:
            change.set_given("RDB$TRIGGER_BLR", DYN_read_blr_blob(verb));
            break;
        case vtd__dyn_trg_source:
            change.set_given("RDB$TRIGGER_SOURCE", DYN_read_text_blob(verb));
            break;
        case vtd__dyn_trg_name:
            new_name = DYN_read_trimmed_name(cursor);
            if (new_name.empty())
                DYN_raise_error(false, kDdlEmptyName);
            change.set("RDB$TRIGGER_NAME", new_name);
            break;
        case vtd__dyn_trg_sequence:
            change.set("RDB$TRIGGER_SEQUENCE", DYN_read_signed(cursor));
            break;
        case vtd__dyn_trg_inactive:
            change.set("RDB$TRIGGER_INACTIVE", DYN_read_signed(cursor));
            break;
        default:
            // A verb run here finds the trigger's name in nested. DYN_alter_trigger_msg, for one,
            // reads no name of its own when that is set.
            DYN_run_nested_here(nested);
        }
    }
    DYN_catalogue_step(kDdlTriggerFailed, [&] { change.run(verb); });
}

// The input is the message number, then the trigger's name if no enclosing verb supplies it, then
// the clauses up to the end byte.
void DYN_alter_trigger_msg(const DdlVerbContext& verb, uint8_t) {
    DynCursor& cursor = *verb.cursor;
    const int32_t number = DYN_read_signed(cursor);
    std::string trigger(verb.trigger);
    if (trigger.empty()) {
        // Outside a trigger verb the name must follow the number directly, introduced by its own
        // clause byte; any other byte is refused.
        if (DYN_read_byte(cursor) != vtd__dyn_trg_name)
            DYN_raise_error(false, kDdlTriggerNameExpected);
        trigger = DYN_read_trimmed_name(cursor);
    }
    DynRowChange change("RDB$TRIGGER_MESSAGES");
    // Both keys hold the values that identify the row before the change. With number 3 read above
    // and a vtd__dyn_trg_msg_number clause giving 5, message 3 is looked up and becomes 5.
    change.key("RDB$TRIGGER_NAME", trigger).key("RDB$MESSAGE_NUMBER", number);
    for (uint8_t clause; (clause = DYN_read_byte(cursor)) != vtd__dyn_end;) {
        switch (clause) {
        case vtd__dyn_trg_msg_number:
            change.set("RDB$MESSAGE_NUMBER", DYN_read_signed(cursor));
            break;
        case vtd__dyn_trg_msg:
            change.set("RDB$MESSAGE", DYN_read_string(cursor, kDynMessageSize));
            break;
        default:
            DYN_unsupported_verb();
        }
    }
    // The check can wait until the clauses are read because this loop runs no nested verbs and
    // only collects values. value_or(false) lets an unknown trigger through, unlike
    // DYN_alter_trigger, which refuses it.
    if (trigger_is_system(verb, trigger, kDdlTriggerMessageFailed).value_or(false))
        DYN_refuse_system_object("ALTER", "TRIGGER", trigger, kDdlTriggerMessageFailed);
    // A message that does not exist changes nothing.
    DYN_catalogue_step(kDdlTriggerMessageFailed, [&] { change.run(verb); });
}

// ---- procedures and exceptions ----

void DYN_alter_procedure(const DdlVerbContext& verb, uint8_t) {
    // flagged_system sets the name as parameter 0 and reads the flag as output column 0, so a
    // request passed to it must keep this shape.
    static const DdlRequest procedure_row(
        {{"RDB$PROCEDURES"}, {{0, "RDB$PROCEDURE_NAME"}}, {}, {{0, "RDB$SYSTEM_FLAG"}}});
    DynCursor& cursor = *verb.cursor;
    const std::string name = DYN_read_trimmed_name(cursor);
    // As for triggers, the refusals come before the loop, whose default branch runs nested verbs
    // straight away.
    require_changeable(flagged_system(verb, procedure_row, name, kDdlProcedureFailed), "PROCEDURE", name,
                       kDdlProcedureNotFound, kDdlProcedureFailed);
    DdlVerbContext nested = verb;
    nested.procedure = name;
    // The parameter counts are those the verb gives (missing: none); the
    // body, its source, class and flag keep their values unless given.
    DynRowChange change("RDB$PROCEDURES");
    change.key("RDB$PROCEDURE_NAME", name);
    // Both counts start as null and a clause replaces them. A verb that gives 2 inputs and no
    // output clause thus stores 2 and null, whatever the row held before.
    change.set("RDB$PROCEDURE_INPUTS", std::monostate{}).set("RDB$PROCEDURE_OUTPUTS", std::monostate{});
    for (uint8_t clause; (clause = DYN_read_byte(cursor)) != vtd__dyn_end;) {
        switch (clause) {
        case vtd__dyn_description:
            change.set_given("RDB$DESCRIPTION", DYN_read_text_blob(verb));
            break;
        case vtd__dyn_security_class:
            change.set("RDB$SECURITY_CLASS", DYN_read_trimmed_name(cursor));
            break;
        case vtd__dyn_system_flag:
            change.set("RDB$SYSTEM_FLAG", DYN_read_signed(cursor));
            break;
        case vtd__dyn_prc_inputs:
            change.set("RDB$PROCEDURE_INPUTS", DYN_read_signed(cursor));
            break;
        case vtd__dyn_prc_outputs:
            change.set("RDB$PROCEDURE_OUTPUTS", DYN_read_signed(cursor));
            break;
        case vtd__dyn_prc_source:
            change.set_given("RDB$PROCEDURE_SOURCE", DYN_read_text_blob(verb));
            break;
        case vtd__dyn_prc_blr:
            change.set_given("RDB$PROCEDURE_BLR", DYN_read_blr_blob(verb));
            break;
        default:
            // There is no rename clause here, so nested.procedure and the key name the same row
            // throughout the verb.
            DYN_run_nested_here(nested);
        }
    }
    DYN_catalogue_step(kDdlProcedureFailed, [&] { change.run(verb); });
}

void DYN_alter_exception(const DdlVerbContext& verb, uint8_t) {
    static const DdlRequest exception_row(
        {{"RDB$EXCEPTIONS"}, {{0, "RDB$EXCEPTION_NAME"}}, {}, {{0, "RDB$SYSTEM_FLAG"}}});
    DynCursor& cursor = *verb.cursor;
    const std::string name = DYN_read_trimmed_name(cursor);
    require_changeable(flagged_system(verb, exception_row, name, kDdlExceptionFailed), "EXCEPTION", name,
                       kDdlExceptionNotFound, kDdlExceptionFailed);
    DynRowChange change("RDB$EXCEPTIONS");
    change.key("RDB$EXCEPTION_NAME", name);
    for (uint8_t clause; (clause = DYN_read_byte(cursor)) != vtd__dyn_end;) {
        // The message text is the one thing that can change, and no nested verbs are accepted; any
        // other byte before the end is refused.
        if (clause != vtd__dyn_xcp_msg)
            DYN_unsupported_verb();
        change.set("RDB$MESSAGE", DYN_read_string(cursor, kDynMessageSize));
    }
    DYN_catalogue_step(kDdlExceptionFailed, [&] { change.run(verb); });
}

// ---- the database row ----

namespace {

// The database's page count, where new secondary files start.
int32_t database_page_count(const DdlVerbContext& verb) {
    // The reply is laid out as the item byte, a two-byte length with the low byte first, then the
    // value, also low byte first.
    const uint8_t item = kInfoAllocation;
    uint8_t reply[16] = {};
    DYN_catalogue_step(kDdlDatabaseFailed, [&] { INFO_database(verb.context, &item, 1, reply, sizeof reply); });
    // The buffer starts zeroed, so a reply that was not filled in fails this test as well as one
    // that begins with another item.
    if (reply[0] != kInfoAllocation)
        DYN_raise_error(false, kDdlDatabaseFailed);
    const int length = reply[1] | (reply[2] << 8);
    int32_t count = 0;
    // Reply bytes 21, 4, 0, 16, 39, 0, 0 give length 4 and 16 + 39 * 256 = 10000 pages. The limit
    // of 4 keeps the shifts within 32 bits and the reads within the buffer.
    for (int i = 0; i < length && i < 4; ++i)
        count |= static_cast<int32_t>(reply[3 + i]) << (8 * i);
    return count;
}

void drop_log_files(const DdlVerbContext& verb) {
    // The request has no key, so it covers all rows of RDB$LOG_FILES, and the callback below has
    // no parameter to set.
    static const DdlRequest all_logs({{"RDB$LOG_FILES"}, {}, {}, {{0, "RDB$FILE_NAME"}}, {}, true});
    // The result is the number of rows erased; zero means there was no log to drop and is an
    // error, not a silent success.
    if (!DYN_erase_rows(verb.context, verb.transaction, all_logs, kDdlLogFilesDropFailed, [](DdlQuery&) {}))
        DYN_raise_error(false, kDdlLogFilesMissing);
}

void drop_cache_file(const DdlVerbContext& verb) {
    static const DdlRequest cache_files({{"RDB$FILES"}, {{0, "RDB$FILE_FLAGS"}}, {}, {{0, "RDB$FILE_NAME"}}, {}, true});
    const uint32_t rows = DYN_erase_rows(verb.context, verb.transaction, cache_files, kDdlCacheFileDropFailed,
                                         [](DdlQuery& query) { query.set_number(0, kFileFlagCache); });
    // Dropping a cache file that was not defined is refused in the same way as dropping absent
    // logs.
    if (!rows)
        DYN_raise_error(false, kDdlCacheFileMissing);
}

}  // namespace

// File, log and cache clauses take effect as they are read, so their order in the verb matters: a
// drop followed by a definition replaces the old files. The columns of RDB$DATABASE are collected
// and written together after the end byte.
void DYN_alter_database(const DdlVerbContext& verb, uint8_t) {
    // Ownership is checked before anything is read, since the first file clause already changes
    // the catalogue.
    DYN_require_database_owner(verb, kDdlDatabaseFailed);
    DynCursor& cursor = *verb.cursor;
    // The page count is taken once, before any clause. The variable outlives the loop and is
    // passed by address, so DYN_create_file can carry the start page from one file to the next.
    int32_t start = database_page_count(verb);
    DynRowChange change("RDB$DATABASE");
    // Shared by the two log clauses: whichever comes first in the verb is passed true, and later
    // ones get false. Dropping the logs does not set it back.
    bool first_log = true;
    for (uint8_t clause; (clause = DYN_read_byte(cursor)) != vtd__dyn_end;) {
        switch (clause) {
        case vtd__dyn_def_file:
            DYN_create_file(verb, 0, &start, kDdlSecondaryFileFailed);
            break;
        case vtd__dyn_description:
            change.set("RDB$DESCRIPTION", DYN_value_or_missing(DYN_read_text_blob(verb)));
            break;
        case vtd__dyn_security_class:
            change.set("RDB$SECURITY_CLASS", DYN_value_or_missing(DYN_read_trimmed_name(cursor)));
            break;
        case vtd__dyn_fld_character_set_name:
            change.set("RDB$CHARACTER_SET_NAME", DYN_value_or_missing(DYN_read_trimmed_name(cursor)));
            break;
        case vtd__dyn_def_log_file:
            DYN_create_log_file(verb, first_log, false);
            first_log = false;
            break;
        case vtd__dyn_def_default_log:
            DYN_create_log_file(verb, first_log, true);
            first_log = false;
            break;
        case vtd__dyn_def_cache_file:
            DYN_create_cache_file(verb);
            break;
        case vtd__dyn_drop_log:
            drop_log_files(verb);
            break;
        case vtd__dyn_drop_cache:
            drop_cache_file(verb);
            break;
        default:
            // The write-ahead log's parameters (189 to 192) have no log to
            // go to yet; they are refused rather than dropped unseen.
            DYN_unsupported_verb();
        }
    }
    // RDB$DATABASE has one row: it is changed whatever its key.
    DYN_catalogue_step(kDdlDatabaseFailed, [&] { change.run(verb); });
}

}  // namespace Kolvane
