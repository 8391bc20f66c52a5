// define_others.cpp: generators, exceptions, security classes, roles,
// shadows and the file, log file and cache file rows.
#include "engine/entry/ddl/define_others.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "common/config/file_names.h"
#include "common/errors/message_format.h"
#include "engine/entry/ddl/ddl_grants.h"
#include "engine/entry/ddl/ddl_requests.h"
#include "engine/requests/metadata/system_tables.h"

namespace Kolvane {

namespace {

constexpr uint16_t kDdlGeneratorStoreFailed = 8;  // also a role's
constexpr uint16_t kDdlVerbNotEnded = 9;
constexpr uint16_t kDdlSecurityClassStoreFailed = 27;
constexpr uint16_t kDdlExceptionStoreFailed = 142;
constexpr uint16_t kDdlCacheFileExists = 148;
constexpr uint16_t kDdlCacheFileStoreFailed = 150;
constexpr uint16_t kDdlLogFileExists = 151;
constexpr uint16_t kDdlLogFileStoreFailed = 154;
constexpr uint16_t kDdlLogFileLookupFailed = 155;
constexpr uint16_t kDdlCacheFileLookupFailed = 156;
constexpr uint16_t kDdlShadowFileStoreFailed = 157;
constexpr uint16_t kDdlShadowLookupFailed = 164;
constexpr uint16_t kDdlShadowInUse = 165;
constexpr uint16_t kDdlFileInUse = 166;
constexpr uint16_t kDdlRoleNamedLikeUser = 193;
constexpr uint16_t kDdlRoleExists = 194;
constexpr uint16_t kDdlRoleKeyword = 195;
constexpr uint16_t kDdlRolesNotSupported = 196;

// Clause 130 inside a file definition: a number marking a conditional
// shadow file (the code names a grantee inside grant and revoke).
constexpr uint8_t kDynFileConditional = 130;

// The characters RDB$MESSAGE holds.
size_t message_room() {
    const SystemRelation& exceptions = SYSMETA_relation("RDB$EXCEPTIONS");
    return SYSMETA_field_domain(exceptions, SYSMETA_field_id(exceptions, "RDB$MESSAGE")).length;
}

// A page number or count of a file clause: the catalogue keeps 32-bit
// signed numbers, so a larger value is refused rather than wrapped.
int32_t page_value(DynCursor& cursor) {
    const uint32_t value = DYN_read_number(cursor);
    if (value > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
        DYN_unsupported_verb();
    return static_cast<int32_t>(value);
}

// Whether a lookup of the catalogue gives a row; a failure is DDL message
// error with the cause.
template <typename Prepare>
bool row_exists(const DdlVerbContext& verb, const DdlRequest& request, uint16_t error, Prepare prepare) {
    bool found = false;
    DYN_catalogue_step(error, [&] {
        DdlQuery query(verb.context, verb.transaction, request);
        prepare(query);
        found = query.next();
    });
    return found;
}

std::string database_file_name(EngineContext* context) {
    const CountedString* name = context->database->file_name;
    return name ? std::string(name->view()) : std::string();
}

}  // namespace

std::string DYN_read_object_name(DynCursor& cursor) {
    std::string name = DYN_read_trimmed_name(cursor);
    if (name.empty())
        DYN_raise_error(false, kDdlEmptyName);
    return name;
}

void DYN_create_generator(const DdlVerbContext& verb, uint8_t) {
    const std::string name = DYN_read_object_name(*verb.cursor);
    static const DdlRequest store_request("RDB$GENERATORS", {"RDB$GENERATOR_NAME"});
    DYN_catalogue_step(kDdlGeneratorStoreFailed, [&] {
        DdlStore store(verb.context, verb.transaction, store_request);
        store.set_text(0, name);
        store.run();
    });
    if (DYN_read_byte(*verb.cursor) != vtd__dyn_end)
        DYN_raise_error(true, kDdlVerbNotEnded);
}

void DYN_create_exception(const DdlVerbContext& verb, uint8_t) {
    DynCursor& cursor = *verb.cursor;
    const std::string name = DYN_read_object_name(cursor);
    std::optional<std::string> message;
    for (uint8_t clause; (clause = DYN_read_byte(cursor)) != vtd__dyn_end;) {
        if (clause != vtd__dyn_xcp_msg)
            DYN_unsupported_verb();
        // The message is cut, never refused: at 80 bytes as read, and to
        // what the catalogue's column holds.
        char text[kDynMessageSize];
        DYN_read_name(cursor, text, sizeof text, false);
        message = std::string(text).substr(0, message_room());
    }
    static const DdlRequest store_request("RDB$EXCEPTIONS", {"RDB$EXCEPTION_NAME", "RDB$MESSAGE"});
    DYN_catalogue_step(kDdlExceptionStoreFailed, [&] {
        DdlStore store(verb.context, verb.transaction, store_request);
        store.set_text(0, name);
        store.set_optional(1, message);
        store.run();
    });
}

void DYN_create_security_class(const DdlVerbContext& verb, uint8_t) {
    DynCursor& cursor = *verb.cursor;
    // The class name is taken as read.
    const std::string name = DYN_read_string(cursor);
    BlobId acl, description;
    for (uint8_t clause; (clause = DYN_read_byte(cursor)) != vtd__dyn_end;) {
        if (clause == vtd__dyn_scl_acl)
            DYN_store_blr_blob(verb.context, verb.transaction, cursor, &acl);
        else if (clause == vtd__dyn_description)
            DYN_store_text_blob(verb.context, verb.transaction, cursor, &description);
        else
            DYN_unsupported_verb();
    }
    static const DdlRequest store_request("RDB$SECURITY_CLASSES", {"RDB$SECURITY_CLASS", "RDB$ACL", "RDB$DESCRIPTION"});
    DYN_catalogue_step(kDdlSecurityClassStoreFailed, [&] {
        DdlStore store(verb.context, verb.transaction, store_request);
        store.set_text(0, name);
        store.set_blob(1, acl);
        store.set_blob(2, description);
        store.run();
    });
}

bool DYN_user_name_in_use(EngineContext* context, TransactionRecord* transaction, std::string_view name) {
    static const DdlRequest grantee(
        CatalogueQuerySpec{{"RDB$USER_PRIVILEGES"}, {{0, "RDB$USER"}, {0, "RDB$USER_TYPE"}}, {}, {{0, "RDB$USER"}}});
    static const DdlRequest grantor(CatalogueQuerySpec{
        {"RDB$USER_PRIVILEGES"}, {{0, "RDB$GRANTOR"}, {0, "RDB$OBJECT_TYPE"}}, {}, {{0, "RDB$GRANTOR"}}});
    static const DdlRequest owner(
        CatalogueQuerySpec{{"RDB$RELATIONS"}, {{0, "RDB$OWNER_NAME"}}, {}, {{0, "RDB$RELATION_NAME"}}});
    {
        DdlQuery query(context, transaction, grantee);
        query.set_text(0, name);
        query.set_number(1, kDynObjectUser);
        if (query.next())
            return true;
    }
    {
        DdlQuery query(context, transaction, grantor);
        query.set_text(0, name);
        query.set_number(1, kDynObjectRelation);
        if (query.next())
            return true;
    }
    DdlQuery query(context, transaction, owner);
    query.set_text(0, name);
    return query.next();
}

void DYN_create_role(const DdlVerbContext& verb, uint8_t) {
    if (DYN_ods_version(verb.context) < kDynOds9)
        DYN_raise_error(false, kDdlRolesNotSupported);
    const std::string owner = DYN_current_user(verb.context);
    const std::string role = DYN_read_object_name(*verb.cursor);
    if (role == owner)
        DYN_raise_error(false, kDdlRoleNamedLikeUser, {MSG_text(owner.c_str())});
    if (role == "NONE")
        DYN_raise_error(false, kDdlRoleKeyword, {MSG_text(role.c_str())});
    if (DYN_user_name_in_use(verb.context, verb.transaction, role))
        DYN_raise_error(false, kDdlRoleNamedLikeUser, {MSG_text(role.c_str())});
    if (DYN_find_role(verb.context, verb.transaction, role))
        DYN_raise_error(false, kDdlRoleExists, {MSG_text(role.c_str())});
    static const DdlRequest store_request("RDB$ROLES", {"RDB$ROLE_NAME", "RDB$OWNER_NAME"});
    DYN_catalogue_step(kDdlGeneratorStoreFailed, [&] {
        DdlStore store(verb.context, verb.transaction, store_request);
        store.set_text(0, role);
        store.set_text(1, owner);
        store.run();
    });
    if (DYN_read_byte(*verb.cursor) != vtd__dyn_end)
        DYN_raise_error(true, kDdlVerbNotEnded);
}

void DYN_create_shadow(const DdlVerbContext& verb, uint8_t) {
    DynCursor& cursor = *verb.cursor;
    const int32_t number = page_value(cursor);
    static const DdlRequest shadow_files(
        CatalogueQuerySpec{{"RDB$FILES"}, {{0, "RDB$SHADOW_NUMBER"}}, {}, {{0, "RDB$FILE_NAME"}}});
    if (row_exists(verb, shadow_files, kDdlShadowLookupFailed, [&](DdlQuery& q) { q.set_number(0, number); }))
        DYN_raise_error(false, kDdlShadowInUse, {MSG_number(number)});
    int32_t start = 0;
    for (uint8_t code; (code = DYN_read_byte(cursor)) != vtd__dyn_end;) {
        if (code != vtd__dyn_def_file)
            DYN_unsupported_verb();
        DYN_create_file(verb, number, &start, kDdlShadowFileStoreFailed);
    }
}

void DYN_create_file(const DdlVerbContext& verb, int32_t shadow_number, int32_t* start, uint16_t error) {
    DynCursor& cursor = *verb.cursor;
    const std::string name = FNAME_expand_path(DYN_read_string(cursor, kDynFileSize));
    static const DdlRequest file_by_name(
        CatalogueQuerySpec{{"RDB$FILES"}, {{0, "RDB$FILE_NAME"}}, {}, {{0, "RDB$FILE_NAME"}}});
    if (name == FNAME_expand_path(database_file_name(verb.context)) ||
        row_exists(verb, file_by_name, kDdlFileInUse, [&](DdlQuery& q) { q.set_text(0, name); }))
        DYN_raise_error(false, kDdlFileInUse);

    std::optional<int32_t> file_start, length;
    int32_t flags = 0;
    for (uint8_t clause; (clause = DYN_read_byte(cursor)) != vtd__dyn_end;) {
        switch (clause) {
        case vtd__dyn_file_start:
            file_start = std::max(page_value(cursor), *start);
            *start = *file_start;
            break;
        case vtd__dyn_file_length:
            length = page_value(cursor);
            break;
        case vtd__dyn_shadow_man_auto:
            if (DYN_read_number(cursor))
                flags |= kFileFlagManual;
            break;
        case kDynFileConditional:
            if (DYN_read_number(cursor))
                flags |= kFileFlagConditional;
            break;
        default:
            DYN_unsupported_verb();
        }
    }
    if (length) {
        if (*length > std::numeric_limits<int32_t>::max() - *start)
            DYN_unsupported_verb();
        *start += *length;
    }

    static const DdlRequest store_request(
        "RDB$FILES", {"RDB$FILE_NAME", "RDB$FILE_START", "RDB$FILE_LENGTH", "RDB$FILE_FLAGS", "RDB$SHADOW_NUMBER"});
    DYN_catalogue_step(error, [&] {
        DdlStore store(verb.context, verb.transaction, store_request);
        store.set_text(0, name);
        store.set_optional(1, file_start);
        store.set_optional(2, length);
        store.set_number(3, flags);
        store.set_number(4, shadow_number);
        store.run();
    });
}

void DYN_create_log_file(const DdlVerbContext& verb, bool refuse_if_any, bool default_log) {
    DynCursor& cursor = *verb.cursor;
    static const DdlRequest any_log(CatalogueQuerySpec{{"RDB$LOG_FILES"}, {}, {}, {{0, "RDB$FILE_NAME"}}});
    if (refuse_if_any && row_exists(verb, any_log, kDdlLogFileLookupFailed, [](DdlQuery&) {}))
        DYN_raise_error(false, kDdlLogFileExists);

    std::string name;
    std::optional<int32_t> length, sequence, partitions;
    int32_t flags = kLogFlagsDefault;
    if (default_log) {
        name = database_file_name(verb.context);
        if (name.size() >= kDynModuleSize)
            DYN_raise_error(false, kDdlStringTooLong);
    } else {
        name = DYN_read_string(cursor, kDynModuleSize);
        flags = 0;
        for (uint8_t clause; (clause = DYN_read_byte(cursor)) != vtd__dyn_end;) {
            switch (clause) {
            case vtd__dyn_file_length:
                length = page_value(cursor);
                break;
            case vtd__dyn_log_file_sequence:
                sequence = page_value(cursor);
                break;
            case vtd__dyn_log_file_partitions:
                partitions = page_value(cursor);
                break;
            case vtd__dyn_log_file_serial:
                flags |= kLogFlagSerial;
                break;
            case vtd__dyn_log_file_overflow:
                flags |= kLogFlagOverflow;
                break;
            case vtd__dyn_log_file_raw:
                flags |= kLogFlagRaw;
                break;
            default:
                DYN_unsupported_verb();
            }
        }
    }
    static const DdlRequest store_request("RDB$LOG_FILES", {"RDB$FILE_NAME", "RDB$FILE_LENGTH", "RDB$FILE_SEQUENCE",
                                                            "RDB$FILE_PARTITIONS", "RDB$FILE_FLAGS"});
    DYN_catalogue_step(kDdlLogFileStoreFailed, [&] {
        DdlStore store(verb.context, verb.transaction, store_request);
        store.set_text(0, name);
        store.set_optional(1, length);
        store.set_optional(2, sequence);
        store.set_optional(3, partitions);
        store.set_number(4, flags);
        store.run();
    });
}

void DYN_create_cache_file(const DdlVerbContext& verb) {
    DynCursor& cursor = *verb.cursor;
    static const DdlRequest cache_file(
        CatalogueQuerySpec{{"RDB$FILES"}, {{0, "RDB$FILE_FLAGS"}}, {}, {{0, "RDB$FILE_NAME"}}});
    if (row_exists(verb, cache_file, kDdlCacheFileLookupFailed, [](DdlQuery& q) { q.set_number(0, kFileFlagCache); }))
        DYN_raise_error(false, kDdlCacheFileExists);
    const std::string name = DYN_read_string(cursor, kDynModuleSize);
    std::optional<int32_t> length;
    for (uint8_t clause; (clause = DYN_read_byte(cursor)) != vtd__dyn_end;) {
        if (clause != vtd__dyn_file_length)
            DYN_unsupported_verb();
        length = page_value(cursor);
    }
    static const DdlRequest store_request("RDB$FILES",
                                          {"RDB$FILE_NAME", "RDB$FILE_START", "RDB$FILE_LENGTH", "RDB$FILE_FLAGS"});
    DYN_catalogue_step(kDdlCacheFileStoreFailed, [&] {
        DdlStore store(verb.context, verb.transaction, store_request);
        store.set_text(0, name);
        store.set_number(1, 0);
        store.set_optional(2, length);
        store.set_number(3, kFileFlagCache);
        store.run();
    });
}

}  // namespace Kolvane
