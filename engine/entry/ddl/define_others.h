// define_others.h: the define verbs of generators, exceptions, roles,
// security classes and shadows, and the file rows that the shadow verb and
// the database verb store (secondary and shadow files, log files, the
// cache file).
#pragma once

// Each verb stores one catalogue row in the verb's transaction:
//   generator (24)       RDB$GENERATORS {name}; failure 8; the end byte must
//                        follow the name (else 9)
//   exception (181)      RDB$EXCEPTIONS {name, message}: clause 185, cut
//                        without error to what RDB$MESSAGE holds; failure 142
//   security class (120) RDB$SECURITY_CLASSES {class, ACL (121), description};
//                        the name is taken as read; failure 27
//   role (211)           RDB$ROLES {role, owner: the current user}; refused
//                        below ODS 9.0 (196), when named like its creator or
//                        like a user in use (193), "NONE" (195), or existing
//                        (194); failure 8; the end byte must follow (9)
//   shadow (34)          the shadow number (in use: 165), then only file
//                        verbs (36) up to the end byte, each one RDB$FILES
//                        row of the shadow; failure 157
// Names are cut after their last non-blank (empty: 212) unless said; the
// clauses a verb does not read are DDL message 2.  Who may store files,
// log files and security classes is the record layer's check.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/entry/ddl/ddl_executor.h"

namespace Kolvane {

// RDB$FILES.RDB$FILE_FLAGS set by the file verbs.
inline constexpr int32_t kFileFlagManual = 0x04;       // clause 129 not 0
inline constexpr int32_t kFileFlagCache = 0x08;        // the shared cache file
inline constexpr int32_t kFileFlagConditional = 0x10;  // clause 130 not 0
// RDB$LOG_FILES.RDB$FILE_FLAGS.
inline constexpr int32_t kLogFlagSerial = 0x01;    // clause 179
inline constexpr int32_t kLogFlagRaw = 0x04;       // clause 201
inline constexpr int32_t kLogFlagOverflow = 0x08;  // clause 200
inline constexpr int32_t kLogFlagsDefault = 0x03;  // the default log

// A define verb's object name: read (32 bytes, else 159), cut after its
// last non-blank; empty is DDL message 212.
std::string DYN_read_object_name(DynCursor& cursor);

// The verb table's handlers.
void DYN_create_generator(const DdlVerbContext& verb, uint8_t code);
void DYN_create_exception(const DdlVerbContext& verb, uint8_t code);
void DYN_create_security_class(const DdlVerbContext& verb, uint8_t code);
void DYN_create_role(const DdlVerbContext& verb, uint8_t code);
void DYN_create_shadow(const DdlVerbContext& verb, uint8_t code);

// One secondary database file (shadow number 0) or shadow file, the cursor
// after its verb byte (vtd__dyn_def_file): the file name (259 bytes, else
// 159), expanded to its full path, then clauses 126 start page, 127 length
// in pages, 129 and 130 flags up to the end byte (others: 2).  A name that
// is the database's own or that RDB$FILES holds already is DDL message 166.
// The start is the larger of the given one and *start; afterwards *start
// grows by the length.  The start and the length stay null when not given.
// A failed store is DDL message error with the cause.
void DYN_create_file(const DdlVerbContext& verb, int32_t shadow_number, int32_t* start, uint16_t error);

// One log file row.  refuse_if_any: an existing RDB$LOG_FILES row is DDL
// message 151.  default_log: the database's own file name with flags 3 and
// no clauses; otherwise the file name (255 bytes) and clauses 127 length,
// 177 sequence, 178 partitions, 179, 200 and 201 flags up to the end byte.
// Failures: 154 (store), 155 (lookup).
void DYN_create_log_file(const DdlVerbContext& verb, bool refuse_if_any, bool default_log);

// The shared cache file: refused when one exists (148); the file name (255
// bytes) and clause 127 length up to the end byte; stored with start 0 and
// flags 8.  Failures: 150 (store), 156 (lookup).
void DYN_create_cache_file(const DdlVerbContext& verb);

// Whether name is a user's in the catalogue: a grantee of kind user in
// RDB$USER_PRIVILEGES, the grantor of a privilege on a table, or the owner
// of a relation.
bool DYN_user_name_in_use(EngineContext* context, TransactionRecord* transaction, std::string_view name);

}  // namespace Kolvane
