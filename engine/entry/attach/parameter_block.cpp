// parameter_block.cpp: the reading of database parameter blocks, the
// administrative items, role names, the DatabaseAccess check and the
// attachment's character set.
#include "engine/entry/attach/parameter_block.h"

#include <sys/stat.h>

#include <cstring>
#include <string_view>

#include "common/config/file_names.h"
#include "common/errors/status_vector.h"
#include "common/threads/thread_support.h"
#include "engine/data/intl/charset_cache.h"
#include "engine/entry/context/engine_defaults.h"
#include "engine/entry/context/entry_utilities.h"
#include "engine/entry/security/security_database.h"
#include "engine/requests/catalogue/metadata_services.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

// Turns the raw bytes of a parameter block into an AttachOptions and answers the questions an
// attach then asks of it. ENG_parse_dpb walks the items with one DpbCursor and hands each code
// down a chain: parse_item, then parse_setting_item, then parse_dump_or_log_item, which skips what
// none of them knows. Each handler must leave the cursor just past its item, since the loop finds
// the next code there. The admin lookups work from the codes recorded in `given`, while the role,
// access and character-set functions take single values. Refusals are posted as exceptions, except
// that ENG_check_database_access fills a status vector and returns false.
constexpr uint16_t kDamagedVerifyBit = 0x40;  // of item 9
constexpr QEL_ULONG kDamagedBit = 0x1;        // of item 17
constexpr uint16_t kOctetsTextType = 1;
constexpr const char* kAccessDenied = "Database Access denied";

// The order matters: ENG_dpb_admin_items returns the first entry the block carries, so the table
// stays sorted by ascending code. A new administrative item has to be added here, or
// ENG_dpb_admin_items will not report it.
constexpr int kAdminItems[] = {
    qel_dpb_verify,          qel_dpb_sweep,
    qel_dpb_enable_journal,  qel_dpb_disable_journal,
    qel_dpb_damaged,         qel_dpb_activate_shadow,
    qel_dpb_sweep_interval,  qel_dpb_delete_shadow,
    qel_dpb_force_write,     qel_dpb_no_reserve,
    qel_dpb_online_dump,     qel_dpb_drop_wal_file,
    qel_dpb_disable_wal,     qel_dpb_set_page_buffers,
    qel_dpb_set_db_readonly, qel_dpb_set_db_sql_dialect,
};
constexpr int kOpenAdminItems[] = {qel_dpb_activate_shadow, qel_dpb_delete_shadow, qel_dpb_disable_wal};

[[noreturn]] void bad_form() { ERRS_post_error(qel_bad_dpb_form); }
[[noreturn]] void bad_content() { ERRS_post_error(qel_bad_dpb_content); }

// The reader's place: the block still to read and the string area left.
struct DpbCursor {
    const uint8_t* position;
    const uint8_t* end;
    char* area;
    size_t space;
};

// The cursor stands on the length byte, so the step is that byte plus the value: a length of 3
// moves it 4 bytes. ENG_parse_dpb has already checked that this stays within the block.
void skip(DpbCursor& cursor) { cursor.position += 1 + *cursor.position; }

QEL_ULONG number(DpbCursor& cursor) { return ENG_dpb_number(&cursor.position); }

// A present flag item: its value does not matter.
uint8_t flag(DpbCursor& cursor) {
    skip(cursor);
    return 1;
}

// A text into the string area; texts that no longer fit refuse the block,
// whichever item they come in (the last one included).
const char* text(DpbCursor& cursor) {
    const char* copy = ENG_dpb_string(&cursor.position, &cursor.area, &cursor.space);
    // Throwing here ends the whole parse, so no option is ever left null because its text did not
    // fit; a null text field means the item was absent.
    if (!copy)
        bad_form();
    return copy;
}

// Item 53: the reserved flag is set by the text "YES" alone.
uint16_t reserved(DpbCursor& cursor) {
    // The length is compared first, so memcmp reads three bytes only when the item has them. "yes"
    // in lower case or "YES" followed by a blank gives 0.
    const uint8_t length = *cursor.position;
    const bool yes = length == 3 && std::memcmp(cursor.position + 1, "YES", 3) == 0;
    skip(cursor);
    return yes ? 1 : 0;
}

// Item 62 resolves this thread's relative names against the attachment's
// working directory from now on, so the thread no longer counts as one
// working for a client of its own.
void drop_client_marker() {
    // The thread value is cleared only when it is the client marker itself; any other value there
    // belongs to someone else and stays.
    void* value = nullptr;
    THR_get_thread_value(&value);
    if (value == ENG_client_marker())
        THR_set_thread_value(nullptr);
}

// The items of the administration and tool sets, read when parse_item does
// not know the code.
void parse_dump_or_log_item(int code, DpbCursor& cursor, AttachOptions* o) {
    switch (code) {
    case qel_dpb_enable_journal:
        o->journal = text(cursor);
        break;
    case qel_dpb_disable_journal:
        o->disable_journal = flag(cursor);
        break;
    case qel_dpb_begin_log:
        o->begin_log = text(cursor);
        break;
    case qel_dpb_quit_log:
        o->quit_log = flag(cursor);
        break;
    case qel_dpb_online_dump:
        o->online_dump = static_cast<uint16_t>(number(cursor));
        break;
    case qel_dpb_old_file_size:
        o->old_file_size = static_cast<int32_t>(number(cursor));
        break;
    case qel_dpb_old_num_files:
        o->old_num_files = static_cast<uint16_t>(number(cursor));
        break;
    case qel_dpb_old_file:
        // Checked before the text is copied: 16 names fill indexes 0 to 15, and the next one is
        // refused before it can write past the array.
        if (o->old_file_count == kDpbMaxOldFiles)
            ERRS_post_error(qel_num_old_files);
        o->old_files[o->old_file_count++] = text(cursor);
        break;
    case qel_dpb_old_start_page:
        o->old_start_page = static_cast<int32_t>(number(cursor));
        break;
    case qel_dpb_old_start_sequence:
        o->old_start_sequence = static_cast<int32_t>(number(cursor));
        break;
    case qel_dpb_old_start_file:
        o->old_start_file = static_cast<uint16_t>(number(cursor));
        break;
    case qel_dpb_drop_wal_file:
        o->drop_wal = static_cast<uint16_t>(number(cursor));
        break;
    case qel_dpb_old_dump_id:
        o->old_dump_id = static_cast<uint16_t>(number(cursor));
        break;
    case qel_dpb_wal_backup_dir:
        o->wal_backup_dir = text(cursor);
        break;
    case qel_dpb_wal_checkpoint_length:
        o->wal_checkpoint_length = static_cast<int32_t>(number(cursor));
        break;
    case qel_dpb_wal_buffer_count:
        o->wal_buffer_count = static_cast<uint16_t>(number(cursor));
        break;
    case qel_dpb_wal_buffer_size:
        o->wal_buffer_size = static_cast<uint16_t>(number(cursor));
        break;
    case qel_dpb_wal_group_commit_wait:
        o->wal_group_commit_wait = static_cast<int32_t>(number(cursor));
        break;
    case qel_dpb_disable_wal:
        o->disable_wal = flag(cursor);
        break;
    default:
        // The value still has to be stepped over, or its bytes would be read as the next item
        // code.
        skip(cursor);
        break;  // codes nobody reads
    }
}

// Reached from parse_item for codes it does not know. Where 0 is a meaningful value, a separate
// set_ flag records that the item was given, because the value field alone would look the same as
// an absent item.
void parse_setting_item(int code, DpbCursor& cursor, AttachOptions* o) {
    switch (code) {
    case qel_dpb_num_buffers: {
        // The cast comes before the comparison, so a huge value such as 0xFFFFFFFF turns into -1
        // and is refused as too small.
        const auto buffers = static_cast<int32_t>(number(cursor));
        if (buffers < kDpbMinBuffers)
            bad_content();
        o->buffers = buffers;
        break;
    }
    case qel_dpb_set_page_buffers: {
        // The range is tested on the number as read, before the cast to a signed field. 0 and 50
        // pass, 49 and 65536 are refused.
        const QEL_ULONG buffers = number(cursor);
        if (buffers != 0 && (buffers < kDpbMinPageBuffers || buffers > kDpbMaxPageBuffers))
            bad_content();
        o->page_buffers = static_cast<int32_t>(buffers);
        o->set_page_buffers = 1;
        break;
    }
    case qel_dpb_verify:
        o->verify = static_cast<uint16_t>(number(cursor));
        // Items 9 and 17 only ever raise damaged_pages, so their order does not matter: a verify
        // value of 0x41 sets it, and a later item 17 with value 0 does not take it back.
        if (o->verify & kDamagedVerifyBit)
            o->damaged_pages = true;
        break;
    case qel_dpb_damaged:
        if (number(cursor) & kDamagedBit)
            o->damaged_pages = true;
        break;
    case qel_dpb_sec_attach:
        o->sec_attach = static_cast<uint8_t>(number(cursor));
        // The item's presence alone brings the small cache and the mark, whatever its value. Items
        // 5 and 55 write the same field, so the later one in the block decides the buffer count.
        o->buffers = kDpbSecurityBuffers;
        o->security_attach = true;
        break;
    case qel_dpb_sql_dialect: {
        const QEL_ULONG dialect = number(cursor);
        // A plain cast would wrap: 65537 would become 1 and pass for dialect 1. Clamping keeps it
        // at 65535, and the validity test uses the full number. Nothing is posted here;
        // dialect_invalid leaves the decision to the caller.
        o->sql_dialect = static_cast<uint16_t>(dialect > UINT16_MAX ? UINT16_MAX : dialect);
        o->dialect_invalid = dialect > 3;
        break;
    }
    case qel_dpb_encrypt_key:
        // No break is needed, because the post throws. The item's value is never read.
        ERRS_post_error(qel_uns_ext,
                        {STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING, STATUS_word("Encryption not supported")});
    case qel_dpb_page_size:
        o->page_size = static_cast<uint16_t>(number(cursor));
        break;
    case qel_dpb_debug:
        o->debug = static_cast<uint16_t>(number(cursor));
        break;
    case qel_dpb_sweep:
        o->sweep = static_cast<uint16_t>(number(cursor));
        break;
    case qel_dpb_dbkey_scope:
        o->dbkey_scope = static_cast<uint16_t>(number(cursor));
        break;
    case qel_dpb_trace:
        o->trace = static_cast<uint16_t>(number(cursor));
        break;
    case qel_dpb_no_garbage_collect:
        o->no_gc = flag(cursor);
        break;
    case qel_dpb_activate_shadow:
        o->activate_shadow = flag(cursor);
        break;
    case qel_dpb_delete_shadow:
        o->delete_shadow = flag(cursor);
        break;
    case qel_dpb_sweep_interval:
        o->sweep_interval = static_cast<int32_t>(number(cursor));
        break;
    case qel_dpb_force_write:
        o->force_write = static_cast<uint16_t>(number(cursor));
        o->set_force_write = 1;
        break;
    case qel_dpb_no_reserve:
        o->no_reserve = static_cast<uint8_t>(number(cursor));
        o->set_no_reserve = 1;
        break;
    case qel_dpb_set_db_readonly:
        o->read_only = static_cast<uint16_t>(number(cursor));
        o->set_read_only = 1;
        break;
    case qel_dpb_set_db_sql_dialect:
        o->set_db_sql_dialect = static_cast<uint16_t>(number(cursor));
        break;
    case qel_dpb_shutdown:
        o->shutdown = static_cast<uint16_t>(number(cursor));
        break;
    case qel_dpb_shutdown_delay:
        o->shutdown_delay = static_cast<uint16_t>(number(cursor));
        break;
    case qel_dpb_online:
        o->online = flag(cursor);
        break;
    case qel_dpb_overwrite:
        o->overwrite = static_cast<uint8_t>(number(cursor));
        break;
    default:
        parse_dump_or_log_item(code, cursor, o);
        break;
    }
}

// One item whose whole value lies inside the block.
void parse_item(int code, DpbCursor& cursor, AttachOptions* o) {
    switch (code) {
    case qel_dpb_sys_user_name:
        o->sys_user_name = text(cursor);
        break;
    case qel_dpb_user_name:
        o->user_name = text(cursor);
        break;
    case qel_dpb_password:
        o->password = text(cursor);
        break;
    case qel_dpb_password_enc:
        o->password_enc = text(cursor);
        break;
    case qel_dpb_sql_role_name:
        o->role_name = text(cursor);
        break;
    case qel_dpb_lc_messages:
        o->lc_messages = text(cursor);
        break;
    case qel_dpb_lc_ctype:
        o->lc_ctype = text(cursor);
        break;
    case qel_dpb_interp:
        o->interp = static_cast<uint16_t>(number(cursor));
        break;
    case qel_dpb_reserved:
        o->reserved = reserved(cursor);
        break;
    case qel_dpb_connect_timeout:
        o->connect_timeout = static_cast<int32_t>(number(cursor));
        break;
    case qel_dpb_dummy_packet_interval:
        o->dummy_packet_interval = static_cast<int32_t>(number(cursor));
        break;
    case qel_dpb_kbup_attach:
        o->kbup_attach = text(cursor);
        break;
    case qel_dpb_korepair_attach:
        o->korepair_attach = flag(cursor);
        break;
    case qel_dpb_koanalyze_attach:
        o->koanalyze_attach = flag(cursor);
        break;
    case qel_dpb_create_charset:
        o->create_charset = text(cursor);
        break;
    // The text is copied first, so a directory that does not fit the string area is refused before
    // the thread loses its client marker.
    case qel_dpb_working_directory:
        o->working_directory = text(cursor);
        drop_client_marker();
        break;
    default:
        parse_setting_item(code, cursor, o);
        break;
    }
}

// The inode number is unique only within one device, so both must match. A null name or a failed
// stat counts as different, so two missing files are not the same file.
bool same_file(const char* a, const char* b) {
    struct stat first {};
    struct stat second {};
    if (!a || !b || ::stat(a, &first) != 0 || ::stat(b, &second) != 0)
        return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Changes ASCII letters only and ignores the locale, so bytes of accented or multi-byte characters
// pass through untouched.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Appends characters while out has room for them and the NUL.
struct RoleOut {
    char* out;
    size_t size;
    size_t length = 0;
    bool put(char c) {
        // One byte stays reserved for the NUL: with size 5, four characters go to indexes 0 to 3
        // and the fifth is refused. With size 1 nothing is stored.
        if (length + 1 >= size)
            return false;
        out[length++] = c;
        return true;
    }
};

void dialect1_role(const char* text, RoleOut& out) {
    // Without an opening quote, quote is NUL and the loop runs to the end of the text. With one,
    // "Sales"x gives SALES. Doubled quotes are not joined in this dialect: "a""b" gives A. An
    // unclosed quote takes the rest of the text.
    const char quote = (*text == '"' || *text == '\'') ? *text : '\0';
    if (quote)
        ++text;
    for (; *text && *text != quote; ++text)
        if (!out.put(upper(*text)))
            return;
}

void dialect3_role(const char* text, RoleOut& out) {
    const char quote = *text;
    // An empty text also comes this way, as its first character is NUL, and yields an empty name.
    if (quote != '"' && quote != '\'') {
        for (; *text; ++text)
            if (!out.put(upper(*text)))
                return;
        return;
    }
    // The limit counts stored characters, so a doubled quote uses up one, not two. "Ab""c" is
    // traced as A, b, then a quote followed by a quote, which stores one, then c, and the last
    // quote ends it: Ab"c.
    for (++text; *text && out.length < kDpbMaxQuotedRole; ++text) {
        if (*text == quote) {
            if (text[1] != quote)
                return;  // the closing quote
            ++text;      // a doubled quote stands for one
        }
        if (!out.put(*text))
            return;
    }
}

}  // namespace

QEL_ULONG ENG_dpb_number(const uint8_t** position) {
    const uint8_t* p = *position;
    // For the bytes 02 2C 01 the length is 2, the value is 0x2C + 0x01 * 256 = 300, and the
    // position moves 3 bytes.
    const int length = *p;
    *position = p + 1 + length;
    return vtd__little_endian_int(p + 1, length);
}

const char* ENG_dpb_string(const uint8_t** position, char** string_area, size_t* space_left) {
    const uint8_t* p = *position;
    const size_t length = *p;
    *position = p + 1 + length;
    // The NUL counts too: a text of 4 bytes fits when exactly 5 are left, and an empty text still
    // takes one. Setting the space to 0 makes every later text fail as well, so a short one cannot
    // slip in after a long one was dropped.
    if (length + 1 > *space_left) {
        *space_left = 0;
        return nullptr;
    }
    char* copy = *string_area;
    std::memcpy(copy, p + 1, length);
    copy[length] = '\0';
    *string_area += length + 1;
    *space_left -= length + 1;
    return copy;
}

void ENG_parse_dpb(const uint8_t* block, size_t length, char* string_area, size_t area_size, AttachOptions* options) {
    *options = AttachOptions{};
    options->buffers = static_cast<int32_t>(ENG_default_buffers());
    // Tested before the null check, which is what lets a null block of length 0 stand for the
    // defaults.
    if (!length)
        return;
    if (!block)
        bad_form();
    if (block[0] != qel_dpb_version1)
        ERRS_post_error(qel_bad_dpb_form, {STATUS_ARG_CODE, qel_wrodpbver});
    // With no string area the space is 0, so the first text item is refused instead of being
    // written through a null pointer. Blocks holding only numbers and flags still parse.
    DpbCursor cursor{block + 1, block + length, string_area, string_area ? area_size : 0};
    while (cursor.position < cursor.end) {
        // After the code is taken, the bytes left include the length byte itself, so the length
        // must be smaller than that count. With 3 bytes left, a length of 2 just fits and 3 is
        // refused.
        const int code = *cursor.position++;
        // The length byte and the value it announces must both be inside.
        if (cursor.position == cursor.end || *cursor.position >= cursor.end - cursor.position)
            bad_form();
        // The code comes from one byte, so it always fits the 256 bits. It is recorded before the
        // item is handled, which makes unknown codes show up in `given` too.
        options->given.set(static_cast<size_t>(code));
        parse_item(code, cursor, options);
    }
}

int ENG_dpb_admin_items(const AttachOptions& options) {
    for (const int code : kAdminItems)
        if (options.given.test(static_cast<size_t>(code)))
            return code;
    return 0;
}

int ENG_dpb_open_admin_items(const AttachOptions& options) {
    for (const int code : kOpenAdminItems)
        if (options.given.test(static_cast<size_t>(code)))
            return code;
    return 0;
}

uint16_t ENG_database_dialect(const DatabaseRecord* database) {
    if (database->ods_major < 10)
        return 1;
    return (database->flags & DBB_sql_dialect_3) ? 3 : 1;
}

size_t ENG_normalize_role_name(const char* text, uint16_t client_dialect, uint16_t database_dialect, char* out,
                               size_t out_size) {
    if (!out || !out_size)
        return 0;
    // For the text "Ab" in double quotes, 99 becomes dialect 1 and gives AB, while 0 with a
    // dialect 3 database keeps Ab.
    uint16_t dialect = client_dialect;
    if (dialect == kDpbDialectNotGiven)
        dialect = 1;
    else if (dialect == 0)
        dialect = database_dialect;
    RoleOut role{out, out_size};
    if (text) {
        if (dialect == 1)
            dialect1_role(text, role);
        else
            dialect3_role(text, role);
    }
    // There is always room for the NUL, since RoleOut never fills the last byte. A null text ends
    // here as an empty name of length 0.
    out[role.length] = '\0';
    return role.length;
}

bool ENG_is_security_database(const char* file_name) {
    char path[KO_PATH_LENGTH];
    SECDB_get_path(path);
    return same_file(path, file_name);
}

bool ENG_check_database_access(const char* file_name, QEL_STATUS* status, bool security_database_allowed) {
    // The file identity is compared only when the caller allows the exception; otherwise the
    // security database has to pass the list like any other file. The status is left untouched
    // when access is granted.
    if (security_database_allowed && ENG_is_security_database(file_name))
        return true;
    if (FNAME_database_allowed(file_name))
        return true;
    const QEL_STATUS denied[] = {STATUS_ARG_CODE,   qel_io_error,
                                 STATUS_ARG_STRING, STATUS_word(kAccessDenied),
                                 STATUS_ARG_STRING, STATUS_word(kAccessDenied),
                                 STATUS_ARG_END};
    // The vector itself is copied because it is local; the texts it points to are a string literal
    // and outlive the call.
    std::memcpy(status, denied, sizeof denied);
    return false;
}

void ENG_set_attachment_charset(EngineContext* context, AttachmentRecord* attachment, const AttachOptions& options) {
    const char* name = options.lc_ctype;
    if (!name || !*name) {
        attachment->charset = 0;
        return;
    }
    int16_t id = 0;
    // The tests run in this order for a reason: a negative id must be caught before the cast,
    // which would turn -1 into 65535. OCTETS is refused even though it is found by name.
    if (!META_text_type_by_name(context, &id, name) || id < 0 || !CSET_text_type_exists(static_cast<uint16_t>(id)) ||
        id == kOctetsTextType)
        ERRS_post_error(qel_bad_dpb_content,
                        {STATUS_ARG_CODE, qel_charset_not_found, STATUS_ARG_STRING, STATUS_word(name)});
    attachment->charset = static_cast<uint16_t>(id);
}

}  // namespace Kolvane
