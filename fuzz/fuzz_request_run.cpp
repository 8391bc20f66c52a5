// fuzz_request_run.cpp: requests that clients send are compiled and run
// against a small database on disk: a new database's catalogue, as its
// creation writes it, and a user relation T of a few committed rows.  Each
// input is compiled twice, as a client request and as an internal one;
// a request that compiles is started in a new transaction, given a zeroed
// message of the declared format wherever it waits for one and read
// wherever it sends one, then unwound, and its transaction rolled back.
// Every step gives a result or a posted error, never a crash, a bugcheck
// or a pool left behind.
//
// Loops end: the target's reschedule point counts the executor's steps and
// raises cancellation once a request has run kStepLimit of them (even an
// internal request, which nothing else cancels); a request still running
// long after that is a fault.  The message exchange ends after
// kExchangeLimit messages.
//
// The database lives in a directory of its own under /tmp (the
// installation root points there too), removed at exit, or by the next
// run when this one crashed.  T (id 130):
//   0 ID INTEGER, 1 AMOUNT BIGINT scale -2, 2 NAME VARCHAR(20) ASCII,
//   3 PRICE INTEGER scale -1
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/config/config.h"
#include "common/config/directories.h"
#include "common/errors/exceptions.h"
#include "common/ipc/lock_manager.h"
#include "common/memory/memory_pool.h"
#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "engine/data/values/conversions.h"
#include "engine/entry/context/engine_context.h"
#include "engine/requests/catalogue/catalogue_population.h"
#include "engine/requests/compiler/compiler_pass2.h"
#include "engine/requests/compiler/existence_locks.h"
#include "engine/requests/compiler/request_build.h"
#include "engine/requests/catalogue/catalogue_reader.h"
#include "engine/requests/executor/executor.h"
#include "engine/requests/catalogue/internal_requests.h"
#include "engine/requests/catalogue/procedure_cache.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/requests/metadata/system_relations.h"
#include "engine/requests/optimizer/optimizer.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/shared/base/engine_services.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/in_use_list.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/pages/database_file.h"
#include "engine/storage/pages/initial_pages.h"
#include "engine/storage/pages/page_header.h"
#include "engine/storage/records/data_page.h"
#include "fuzz/fuzz_catalogue.h"
#include "engine/storage/space/page_space.h"
#include "engine/storage/transactions/transaction.h"

using namespace Kolvane;

namespace {

constexpr uint32_t kPageSize = 1024;
constexpr uint32_t kBuffers = 256;
constexpr uint16_t kRelationT = 130;
constexpr uint16_t kFieldCount = 4;
constexpr int kStepLimit = 400;       // reschedule points before cancellation
constexpr int kStepCeiling = 40000;   // a request still running here does not end
constexpr int16_t kStepQuantum = 16;  // executor steps between reschedule points
constexpr int kExchangeLimit = 64;    // messages sent and received per run
constexpr const char* kDirectoryPrefix = "ko_fuzz_run_";

// ---- the database ----

struct Database {
    std::string directory;  // ends with "/"
    std::string path;
    DatabaseRecord* record = nullptr;
    AttachmentRecord* attachment = nullptr;
    EngineContext context{};
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
};

Database& database() {
    static Database* made = new Database();
    return *made;
}

[[noreturn]] void set_up_failed(const char* what) {
    fprintf(stderr, "fuzz_request_run: %s failed (status %ld)\n", what, static_cast<long>(database().status[1]));
    abort();
}

void remove_directory() {
    LOCK_unmap_table();
    std::error_code ignored;
    std::filesystem::remove_all(database().directory, ignored);
}

// A run that crashed had no exit to remove its directory: the directories
// whose process is gone are removed before a new one is made.
void remove_stale_directories() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp", error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kDirectoryPrefix, 0) != 0)
            continue;
        long pid = 0;
        std::ifstream(entry.path() / "pid") >> pid;
        if (pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH))
            continue;
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

// A private installation root, so that the lock table and the files made
// here meet no server's and no other run's.
void make_root() {
    Database& db = database();
    remove_stale_directories();
    std::string pattern = std::string("/tmp/") + kDirectoryPrefix + "XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        perror("mkdtemp");
        abort();
    }
    db.directory = pattern + "/";
    db.path = db.directory + "fuzz.kdb";
    atexit(&remove_directory);
    std::ofstream(db.directory + "pid") << ::getpid() << "\n";
    ::setenv("KOLVANE", db.directory.c_str(), 1);
    ::setenv("KOLVANE_LOCK", db.directory.c_str(), 1);
    ::setenv("KO_PLATFORM_DIR", (db.directory + "platform").c_str(), 1);
    CONF_set_file_optional(true);
    DIR_reset_for_tests();
    const std::string configuration = db.directory + "kolvane.conf";
    std::ofstream(configuration) << "RootDirectory = " << db.directory << "\n";
    CONF_reload_for_tests(configuration.c_str());
}

CountedString* counted(BlockPool* pool, std::string_view text) {
    return CountedString::place(pool->allocate(CountedString::bytes_for(text.size()), 0), text);
}

// The records of the database and its one attachment, with the thread's
// engine context entered and the engine held for the life of the process.
void enter_engine() {
    Database& db = database();
    db.record = new DatabaseRecord();
    DatabaseRecord* record = db.record;
    record->permanent_pool = MEM_create_pool(0, &record->current_memory, &record->peak_memory);
    record->file_name = counted(record->permanent_pool, db.path);
    db.attachment = new (record->permanent_pool->allocate(sizeof(AttachmentRecord), 0)) AttachmentRecord{};
    db.attachment->database = record;
    db.attachment->attachment_id = 1;
    db.attachment->database_file_name = counted(record->permanent_pool, db.path);
    db.attachment->user_name = counted(record->permanent_pool, "SYSDBA");
    record->attachments = db.attachment;
    EngineContext* context = &db.context;
    for (InUseList& list : context->in_use)
        INUSE_reset(&list);
    context->database = record;
    context->attachment = db.attachment;
    context->default_pool = record->permanent_pool;
    context->status_vector = db.status;
    THR_push_context(context);
    context->kind = THREAD_CONTEXT_ENGINE;
    SCH_enable_threads(1);
    SCH_acquire_engine();
}

// Pages 0 to 2 as a create writes them, the header read back, the page
// cache, the lock owners with the database lock, RDB$PAGES and the system
// transaction.
void create_file() {
    Database& db = database();
    DatabaseRecord* record = db.record;
    EngineContext* context = &db.context;
    record->page_size = static_cast<uint16_t>(kPageSize);
    record->ods_major = kOdsVersion;
    record->ods_minor = kOdsMinor;
    record->ods_minor_original = kOdsMinor;
    DBIO_create_file(record, db.path.c_str(), 0, false);
    std::vector<uint8_t> page(kPageSize);
    for (uint32_t number : {kHeaderPage, kLogPage, kFirstSpaceMapPage}) {
        PGSP_initial_page_image(number, page.data(), kPageSize, 3, PGSP_now());
        if (number == kHeaderPage) {
            reinterpret_cast<HeaderPage*>(page.data())->flags &= static_cast<uint16_t>(~HDR_FORCE_WRITE);
            PCACHE_store_checksum(page.data(), kPageSize, kOdsVersion);
        }
        DBIO_write_page(record->file, record, number, page.data());
    }
    PGSP_load_header(record, db.path.c_str());
    uint32_t buffers = kBuffers;
    PCACHE_create(context, &buffers, false);
    PGSP_compute_constants(record);
    LCK_init(context, kLckOwnerDatabase);
    LCK_init(context, kLckOwnerAttachment);
    EngineLock* lock = LCK_allocate(record->permanent_pool, LKT_DATABASE, 4);
    LCK_set_key(lock, 1);
    lock->database = record;
    if (!LCK_take(context, lock, LOCK_MODE_SHARED_WRITE, 0))
        set_up_failed("the database lock");
    record->database_lock = lock;
    DPG_create_relation_pages(context, DPG_relation(context, 0));
    TRN_init_system_transaction(context);
}

// ---- the catalogue and T ----

struct RelationT {
    Kolvane::fuzz::RelationTCatalogue catalogue{kRelationT, {"ID", "AMOUNT", "NAME", "PRICE"}};
    ValueDescriptor fields[kFieldCount];
    RecordFormat format;
    RecordFormat* formats[2] = {};
};

ValueDescriptor at(ValueDescriptor d, uintptr_t offset) {
    d.address = reinterpret_cast<uint8_t*>(offset);
    return d;
}

// The catalogue of a new database, written by its creation with the
// catalogue requests and the system triggers in place.  Those are then
// taken away again (their requests freed): fuzzed requests meet the
// catalogue's rows, and T through the target's own reader.
void populate_catalogue() {
    EngineContext* context = &database().context;
    DatabaseRecord* record = database().record;
    record->ods_major = 0;
    SYSMETA_build_system_relations(context);
    record->ods_major = 10;
    SYSMETA_fit_to_ods(context);
    META_install_catalogue_requests();
    SYSMETA_populate_catalog(context, "SYSDBA", "");
    META_release_triggers(context);
    META_release_procedures(context);
    META_release_internal_requests(context);
    META_uninstall_catalogue_requests();
}

using Bytes = std::vector<uint8_t>;

// Message 0 {flag SHORT, ID LONG, AMOUNT INT64 scale -2, NAME VARYING(20),
// PRICE LONG scale -1}; a row is stored from each message until the flag is
// not 0.
// clang-format off
const Bytes kStoreRequest = {
    blr_version5, blr_begin,
    blr_message, 0, 5, 0, blr_short, 0, blr_long, 0, blr_int64, 0xFE, blr_varying, 20, 0, blr_long, 0xFF,
    blr_label, 1, blr_loop, blr_receive, 0,
        blr_if, blr_eql, blr_parameter, 0, 0, 0, blr_literal, blr_short, 0, 0, 0,
            blr_store, blr_relation, 1, 'T', 0, blr_begin,
                blr_assignment, blr_parameter, 0, 1, 0, blr_field, 0, 2, 'I', 'D',
                blr_assignment, blr_parameter, 0, 2, 0, blr_field, 0, 6, 'A', 'M', 'O', 'U', 'N', 'T',
                blr_assignment, blr_parameter, 0, 3, 0, blr_field, 0, 4, 'N', 'A', 'M', 'E',
                blr_assignment, blr_parameter, 0, 4, 0, blr_field, 0, 5, 'P', 'R', 'I', 'C', 'E',
            blr_end,
            blr_leave, 1,
    blr_end, blr_eoc};
// clang-format on

// Run once each at set-up (the erase rolled back), so that what the first
// sort, scan and erase make for the life of the database is there before
// the first input: every row of T erased; and T sorted by AMOUNT, each
// row's ID sent in message 1 {flag SHORT, ID LONG}, then a flag of 0.
// clang-format off
const Bytes kEraseRequest = {
    blr_version5, blr_begin,
    blr_for, blr_rse, 1, blr_relation, 1, 'T', 0, blr_end,
        blr_erase, 0,
    blr_end, blr_eoc};
const Bytes kScanRequest = {
    blr_version5, blr_begin,
    blr_message, 1, 2, 0, blr_short, 0, blr_long, 0,
    blr_for, blr_rse, 1, blr_relation, 1, 'T', 0,
            blr_sort, 1, blr_ascending, blr_field, 0, 6, 'A', 'M', 'O', 'U', 'N', 'T', blr_end,
        blr_send, 1, blr_begin,
            blr_assignment, blr_literal, blr_short, 0, 1, 0, blr_parameter, 1, 0, 0,
            blr_assignment, blr_field, 0, 2, 'I', 'D', blr_parameter, 1, 1, 0,
        blr_end,
    blr_send, 1, blr_assignment, blr_literal, blr_short, 0, 0, 0, blr_parameter, 1, 0, 0,
    blr_end, blr_eoc};
// clang-format on

const RecordFormat* message_format(const TreeNode* message) {
    return static_cast<const RecordFormat*>(message->arguments[1].object);
}

void put(std::vector<uint8_t>& message, const RecordFormat* format, uint16_t n, const ValueDescriptor& value) {
    ValueDescriptor target = format->fields[n];
    target.address = message.data() + reinterpret_cast<uintptr_t>(target.address);
    CONV_move_value(value, target);
}

// T's block with its one format and pages, and four committed rows.
void make_relation_t() {
    static RelationT* t = new RelationT();
    EngineContext* context = &database().context;
    META_install_catalogue_reader(&t->catalogue);
    t->fields[0] = at(CONV_describe(DT_INTEGER, 4, nullptr), 4);
    t->fields[1] = at(CONV_describe(DT_BIGINT, 8, nullptr, -2), 8);
    t->fields[2] = at(CONV_describe_text(DT_VARCHAR, CS_ASCII, 22, nullptr), 16);
    t->fields[3] = at(CONV_describe(DT_INTEGER, 4, nullptr, -1), 40);
    t->format = RecordFormat{44, kFieldCount, 1, t->fields};
    t->formats[1] = &t->format;
    RelationBlock* relation = META_relation_block(context, kRelationT);
    relation->formats = t->formats;
    relation->format_count = 2;
    relation->current_format_number = 1;
    relation->current_format = &t->format;
    DPG_create_relation_pages(context, relation);

    KEX_REQ* request = CMP_compile2(context, kStoreRequest.data(), kStoreRequest.size(), true);
    request->attachment = database().attachment;
    const RecordFormat* format = message_format(CMP_find_message(request->top_node, 0));
    std::vector<uint8_t> message(format->length, 0);
    TransactionRecord* transaction = TRN_start(context, 0, nullptr);
    EXE_start(context, request, transaction);
    const char* names[] = {"one", "Two", "three  ", ""};
    for (int32_t id = 1; id <= 4; ++id) {
        int16_t flag = 0;
        int64_t amount = id * 12345 - 20000;
        int32_t price = id == 3 ? -5 : id * 10;
        put(message, format, 0, CONV_describe(DT_SMALLINT, 2, &flag));
        put(message, format, 1, CONV_describe(DT_INTEGER, 4, &id));
        put(message, format, 2, CONV_describe(DT_BIGINT, 8, &amount, -2));
        put(message, format, 3,
            CONV_describe_text(DT_CHAR, CS_ASCII, static_cast<uint16_t>(strlen(names[id - 1])),
                               const_cast<char*>(names[id - 1])));
        put(message, format, 4, CONV_describe(DT_INTEGER, 4, &price, -1));
        EXE_send(context, request, 0, format->length, message.data());
    }
    int16_t end = 1;
    put(message, format, 0, CONV_describe(DT_SMALLINT, 2, &end));
    EXE_send(context, request, 0, format->length, message.data());
    TRN_commit(context, transaction, false);
    CMP_free_request(context, request);
}

// ---- the step limit ----

int g_steps = 0;
bool g_limited = false;  // only fuzzed requests are limited, not the set-up

// Counts the executor's steps and, past the limit, cancels the request:
// raised (or reported) at every point from then on, so that an error
// handler that catches it meets it again at its next step.
bool reschedule_point(EngineContext* context, int16_t, bool raise) {
    if (context->inhibit_count)
        return false;
    context->quantum = kStepQuantum;
    if (!g_limited || ++g_steps <= kStepLimit)
        return false;
    if (g_steps > kStepCeiling)
        __builtin_trap();  // a request that cancellation does not end
    if (raise)
        ERRS_post_error(qel_cancelled);
    context->status_vector[0] = STATUS_ARG_CODE;
    context->status_vector[1] = qel_cancelled;
    context->status_vector[2] = STATUS_ARG_END;
    return true;
}

void install_services() {
    ENG_install_engine_services();
    EngineServices services = ENGSVC_installed();
    services.reschedule_point = &reschedule_point;
    ENGSVC_install(&services);
}

// ---- one run ----

void trap_unless_posted(const QEL_STATUS* status) {
    if (status[0] != STATUS_ARG_CODE || status[1] == 0)
        __builtin_trap();  // an error thrown without its code in the vector
}

void clear_status() { std::memset(database().status, 0, sizeof database().status); }

// The message the request waits for now: a message, or the first receive
// of a select.  Null when it waits for none.
const TreeNode* awaited_message(const KEX_REQ* request) {
    const TreeNode* waiting = request->run_time.message;
    if (!waiting)
        return nullptr;
    if (waiting->kind == node_message)
        return waiting;
    if (waiting->kind != node_select)
        return nullptr;
    for (int i = 0; i < waiting->count; ++i)
        if (const TreeNode* receive = waiting->node(i); receive && receive->node(1))
            return receive->node(1);
    return nullptr;
}

// Sends a zeroed message where the request waits for one and reads where
// it sends, until it ends, waits otherwise, or the limit is reached.
void exchange(EngineContext* context, KEX_REQ* request) {
    for (int n = 0; n < kExchangeLimit && (request->flags & REQF_ACTIVE); ++n) {
        const int32_t operation = request->run_time.operation;
        const TreeNode* message = nullptr;
        if (operation == REQ_RECEIVE && (message = awaited_message(request))) {
            std::vector<uint8_t> zeros(message_format(message)->length, 0);
            EXE_send(context, request, static_cast<uint16_t>(message->number(0)), static_cast<uint32_t>(zeros.size()),
                     zeros.data());
        } else if ((message = request->run_time.message) && message->kind == node_message &&
                   (operation == REQ_SEND || (request->flags & REQF_STALLED))) {
            std::vector<uint8_t> buffer(message_format(message)->length, 0xA5);
            EXE_receive(context, request, static_cast<uint16_t>(message->number(0)),
                        static_cast<uint32_t>(buffer.size()), buffer.data());
        } else {
            return;
        }
    }
}

// Compiles, runs and ends one request; every failure must be posted, and
// nothing may be left behind (but by the warm-up run).
void run(const std::vector<uint8_t>& blr, bool internal, bool warm_up = false) {
    EngineContext* context = &database().context;
    DatabaseRecord* record = database().record;
    const auto pools = record->pools.end - record->pools.first;
    clear_status();
    KEX_REQ* request = nullptr;
    try {
        request = CMP_compile2(context, blr.empty() ? nullptr : blr.data(), blr.size(), internal);
    } catch (const status_exception&) {
        trap_unless_posted(context->status_vector);
    }
    if (request) {
        request->attachment = database().attachment;
        TransactionRecord* transaction = nullptr;
        try {
            transaction = TRN_start(context, 0, nullptr);
            g_steps = 0;
            g_limited = true;
            EXE_start(context, request, transaction);
            exchange(context, request);
        } catch (const status_exception&) {
            trap_unless_posted(context->status_vector);
        }
        g_limited = false;
        clear_status();
        try {
            EXE_unwind(context, request);
            if (transaction)
                TRN_rollback(context, transaction, false);
        } catch (const status_exception&) {
            trap_unless_posted(context->status_vector);
        }
        context->request = nullptr;
        context->transaction = nullptr;
        CMP_free_request(context, request);
    }
    if (warm_up)
        return;
    if (record->pools.end - record->pools.first != pools || context->default_pool != record->permanent_pool)
        __builtin_trap();  // a request left its pool behind, or the default pool changed
    if ((record->flags & DBB_bugchecked) || record->bugchecked)
        __builtin_trap();  // a request stopped the database
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    make_root();
    enter_engine();
    try {
        create_file();
        install_services();
        OPTZ_install();
        populate_catalogue();
        make_relation_t();
    } catch (const status_exception&) {
        set_up_failed("the database set-up");
    }
    run(kScanRequest, false, true);
    run(kEraseRequest, false, true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> blr(data, data + size);  // exact size: no slack to over-read into
    run(blr, false);
    run(blr, true);
    return 0;
}
