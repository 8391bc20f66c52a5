// parameter_block.h: reading a database parameter block into the options of
// one attach or create, the administrative items it may carry, the SQL role
// name an attach asks for, the DatabaseAccess check of a database file and
// the attachment's character set.
#pragma once

// Form of the block: version byte 1 (qel_dpb_version1), then items
// {code byte, length byte, value}.  Numbers are little-endian integers of
// the item's length (bytes past the fourth are not read); texts are copied
// NUL-terminated into one string area the caller provides, and the text
// fields of AttachOptions point into it, so the options live no longer
// than that area.
//
// Reading never looks past the block: an item whose code has no length
// byte, or whose length byte says more than what is left, is refused
// (bad_dpb_form 335544326) before any of its value is read.
//
// Reading changes no database: what an item asks of the database (damaged
// pages tolerated, the security-database mark) is only recorded in the
// options, and the attach applies it once the user may ask for it.

#include <bitset>
#include <cstddef>
#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "qvapi.h"

namespace Kolvane {

// Size of the string area an attach or create gives ENG_parse_dpb.
inline constexpr size_t kDpbStringAreaSize = 2048;
// Old dump files one block may name (item 36).
inline constexpr size_t kDpbMaxOldFiles = 16;
// Client dialect when item 63 is not given.
inline constexpr uint16_t kDpbDialectNotGiven = 99;
// Cache buffers of the security-database attachment (item 55).
inline constexpr int32_t kDpbSecurityBuffers = 50;
// Smallest cache for one attachment (item 5) and the range of page buffers
// stored in the header (item 61: 0, or this range).
inline constexpr int32_t kDpbMinBuffers = 10;
inline constexpr int32_t kDpbMinPageBuffers = 50;
inline constexpr int32_t kDpbMaxPageBuffers = 65535;
// Longest role name a quoted name of dialect 2 or 3 gives, and the buffer
// ENG_normalize_role_name needs for it.
inline constexpr size_t kDpbMaxQuotedRole = 126;
inline constexpr size_t kDpbRoleBytes = kDpbMaxQuotedRole + 1;

// The options of one attach or create.  Text fields are null when their
// item is absent; they point into the caller's string area.  `given` holds
// every item code the block carried, checked or not.
struct AttachOptions {
    const char* sys_user_name = nullptr;   // 19
    const char* user_name = nullptr;       // 28
    const char* password = nullptr;        // 29
    const char* password_enc = nullptr;    // 30: hashed once
    const char* role_name = nullptr;       // 60
    const char* journal = nullptr;         // 11
    const char* encrypt_key = nullptr;     // no item fills it (20 is refused)
    const char* begin_log = nullptr;       // 25
    const char* wal_backup_dir = nullptr;  // 42

    uint16_t drop_wal = 0;                        // 40
    uint16_t online_dump = 0;                     // 33
    int32_t old_file_size = 0;                    // 34
    uint16_t old_num_files = 0;                   // 35
    int32_t old_start_page = 0;                   // 37
    int32_t old_start_sequence = 0;               // 38
    uint16_t old_start_file = 0;                  // 39
    const char* old_files[kDpbMaxOldFiles] = {};  // 36
    uint16_t old_file_count = 0;                  // names in old_files
    uint16_t old_dump_id = 0;                     // 41

    int32_t wal_checkpoint_length = 0;   // 43
    uint16_t wal_buffer_count = 0;       // 44
    uint16_t wal_buffer_size = 0;        // 45
    int32_t wal_group_commit_wait = -1;  // 46

    int32_t sweep_interval = -1;  // 22; -1: not given

    int32_t page_buffers = 0;      // 61: stored in the header
    uint8_t set_page_buffers = 0;  // 61 given

    int32_t buffers = 0;  // 5: cache buffers of this attach; default ENG_default_buffers()

    uint16_t debug = 0;            // 7
    uint16_t verify = 0;           // 9: validation options
    uint16_t sweep = 0;            // 10: sweep options
    uint16_t trace = 0;            // 15
    uint16_t disable_journal = 0;  // 12
    uint16_t dbkey_scope = 0;      // 13
    uint16_t page_size = 0;        // 4
    uint16_t activate_shadow = 0;  // 21
    uint16_t delete_shadow = 0;    // 23
    uint16_t no_gc = 0;            // 16
    uint16_t quit_log = 0;         // 26
    uint16_t shutdown = 0;         // 50: shutdown flags
    uint16_t shutdown_delay = 0;   // 52: seconds
    uint16_t online = 0;           // 51

    uint16_t force_write = 0;     // 24
    uint8_t set_force_write = 0;  // 24 given
    uint8_t no_reserve = 0;       // 27
    uint8_t set_no_reserve = 0;   // 27 given

    uint16_t interp = 0;                // 32
    const char* lc_messages = nullptr;  // 47
    const char* lc_ctype = nullptr;     // 48

    uint16_t reserved = 0;              // 53: 1 when the text is "YES"
    uint8_t overwrite = 0;              // 54: create replaces an existing file (default 0)
    uint8_t sec_attach = 0;             // 55: its value
    uint8_t disable_wal = 0;            // 56
    int32_t connect_timeout = 0;        // 57
    int32_t dummy_packet_interval = 0;  // 58

    uint16_t read_only = 0;             // 64
    uint8_t set_read_only = 0;          // 64 given
    uint8_t korepair_attach = 0;        // 66: maintenance tool
    uint8_t koanalyze_attach = 0;       // 67: statistics tool
    const char* kbup_attach = nullptr;  // 59: backup tool

    const char* working_directory = nullptr;  // 62

    uint16_t sql_dialect = kDpbDialectNotGiven;  // 63: client dialect
    bool dialect_invalid = false;                // 63 above 3

    uint16_t set_db_sql_dialect = 0;  // 65

    const char* create_charset = nullptr;  // 68: default character set of a new database

    // What the block asks of the database, applied by the attach after its
    // permission checks (never by the reading itself):
    bool damaged_pages = false;    // 9 with bit 0x40, or 17 with bit 0x1: DBB_damaged_tolerated
    bool security_attach = false;  // 55 given: DBB_security_database, ATT_security_db

    std::bitset<256> given;  // item codes present in the block
};

// Reads the block (length bytes; null only with length 0) into options,
// which are reset to their defaults first.  Texts go into string_area of
// area_size bytes (kDpbStringAreaSize for attach and create).  Posts (and
// throws):
//   bad_dpb_form 335544326 for a null block of non-zero length, an item
//     running past the end, or texts that do not fit the string area;
//   bad_dpb_form, wrodpbver 335544413 for a version other than 1;
//   bad_dpb_content 335544325 for item 5 below 10 or item 61 other than 0
//     or 50..65535;
//   uns_ext 335544377, random 335544382 "Encryption not supported" for 20;
//   num_old_files 335544483 for a 17th item 36.
// An empty block gives the defaults.  Item 62, besides its text, takes the
// client marker (ENG_client_marker) off the calling thread, so that file
// names resolve against the attachment's working directory.
void ENG_parse_dpb(const uint8_t* block, size_t length, char* string_area, size_t area_size, AttachOptions* options);

// *position is at an item's length byte: -> the value as a little-endian
// integer of that length, *position moved past it.  The caller has checked
// that the whole item lies inside the block.
QEL_ULONG ENG_dpb_number(const uint8_t** position);

// *position is at an item's length byte: -> a NUL-terminated copy of the
// text at *string_area, which then moves past the copy and *space_left
// shrinks; or null when *space_left cannot hold text and NUL (*space_left
// then becomes 0).  *position moves past the item either way.  The caller
// has checked that the whole item lies inside the block.
const char* ENG_dpb_string(const uint8_t** position, char** string_area, size_t* space_left);

// The first administrative item the block carries (9, 10, 11, 12, 17, 21,
// 22, 23, 24, 27, 33, 40, 56, 61, 64, 65, lowest code first), or 0: each
// needs SYSDBA, the database's owner or an internal attach, checked before
// any of them acts.  Shutdown and online (50, 51) are not among them; they
// have their own check.
int ENG_dpb_admin_items(const AttachOptions& options);

// Of those, the first that acts when the file is opened (21, 23, 56), or
// 0: they act before the owner is known, so only SYSDBA or an internal
// attach may send them, and the login is verified before the file opens.
int ENG_dpb_open_admin_items(const AttachOptions& options);

// The database's SQL dialect: 1 below on-disk version 10, else 3 with
// DBB_sql_dialect_3, else 1.
uint16_t ENG_database_dialect(const DatabaseRecord* database);

// The role an attach asks for (item 60's text) as the login uses it, into
// out (out_size bytes, at least 1; a longer name is cut) -> its length.
// client_dialect is item 63 as read (99: not given, counts as 1; 0: the
// database's dialect, database_dialect).  Dialect 1: a leading double or
// single quote is dropped and the text up to the next quote of that kind
// is taken; a-z are upper-cased.  Other dialects: a name opening with a
// double or single quote keeps its case and loses its quotes, a doubled
// quote inside is one quote, and it ends at the closing quote or after
// 126 characters; any other name is upper-cased (a-z only).
size_t ENG_normalize_role_name(const char* text, uint16_t client_dialect, uint16_t database_dialect, char* out,
                               size_t out_size);

// Whether the name designates the security database's file (the root
// directory + "security.kvb"), compared by file identity (device and
// inode): any path, link or alias to it matches, a copy does not.  A file
// that does not exist matches nothing.
bool ENG_is_security_database(const char* file_name);

// Whether the database file may be opened here -> true when allowed; when
// refused, status becomes {1, io_error 335544344, 2, "Database Access
// denied", 2, "Database Access denied", 0} (texts that live for ever).
// The file must be allowed by the DatabaseAccess list (FNAME_database_allowed)
// unless security_database_allowed is set and the file is the security
// database (ENG_is_security_database).  The caller sets that flag only for
// an internal attach or a SYSDBA login, so it checks the security database
// after the login: before it, an attach passes false and, when
// ENG_is_security_database says so, defers the check.
bool ENG_check_database_access(const char* file_name, QEL_STATUS* status, bool security_database_allowed = false);

// Sets the attachment's character set from item 48: a text that is not
// empty is looked up as a character-set name, optionally followed by "."
// and a collation name; the text type found becomes attachment->charset.
// Without the item (or with an empty text) the character set is 0.  An
// unknown name, and OCTETS (text type 1), post bad_dpb_content 335544325
// followed by charset_not_found 335544509 with the name; the attachment's
// character set is then left as it was.  Needs the context's database
// open (the catalogue is read).
void ENG_set_attachment_charset(EngineContext* context, AttachmentRecord* attachment, const AttachOptions& options);

}  // namespace Kolvane
