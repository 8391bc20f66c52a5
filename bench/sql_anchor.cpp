// sql_anchor.cpp: the anchor workloads that the peer systems are measured
// on, run as SQL through the public API (prepared statements with
// descriptor areas, as the peers prepare), and printed as "name value
// unit" lines with the peers' figure names: insert_commit,
// insert_commit_c8, bulk_insert, point_select_c1, point_select_c1_lat,
// point_select_c8, full_scan, create_index, tpcb_c1 and tpcb_c8.
//
// Two programs are built from it: sql_anchor runs the engine in process;
// remote_anchor (KO_REMOTE_ANCHOR) starts the packet server in a child
// process on a loopback port and runs every workload through the remote
// client against it, each client an attachment of its own connection.
//
// Usage: sql_anchor [-r reps] [-n single_inserts] [-b bulk_rows]
//                   [-q point_selects] [-c clients] [-s tpcb_scale]
//                   [-t tpcb_seconds]
//        remote_anchor takes the same options.
//
// Rows are the peers' (id, a, b): T (ID INTEGER NOT NULL with a unique
// index, A INTEGER, B VARCHAR(24)), a = (id * 2654435761) % 1000000, b the
// id as 24 digits.  The TPC-B-like tables are pgbench's at the scale given
// (100,000 accounts, 10 tellers and one branch per unit), and its
// transaction: three updates by key, a select, an insert into HISTORY and
// the commit; a transaction that meets an update conflict is rolled back
// and run again.  Tables and indices are made with DYN through qel_ddl
// (CREATE INDEX too) until the SQL layer generates data definition.
// Databases have 4 KB pages and forced writes (a commit returns once its
// pages are on the disk); every repetition makes fresh ones in a private
// root that is removed at the end.  A failure prints the step and its
// status code and ends the run with exit code 1.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/anchor_rows.h"
#include "bench/bench_report.h"
#include "bench/bench_root.h"
#include "common/ipc/lock_manager.h"
#include "engine/entry/engine_start.h"
#include "engine/entry/security/security_database.h"
#include "qvapi.h"
#include "qvapi_sqlda.h"
#ifdef KO_REMOTE_ANCHOR
#include "bench/anchor_server.h"
#endif

using namespace Kolvane;
using Kolvane::bench::fail;
using Kolvane::bench::now;

namespace {

// ---- the login: SYSDBA only ----

char sysdba_password[kStoredPasswordBytes];

// The cookie given at installation serves as the link's handle, so attaching opens nothing and
// detaching has nothing to release.
void* link_attach(void* cookie, QEL_STATUS*) { return cookie; }
void link_detach(void*, void*) {}
// Knows one user, compared with case. The row gets the doubly hashed password that install_login
// left in sysdba_password, so install_login has to run before any login is checked.
UserLookup link_lookup(void*, void*, const char* name, SecurityUserRow* row, QEL_STATUS*) {
    if (std::strcmp(name, "SYSDBA") != 0)
        return UserLookup::not_found;
    row->user_id = 1;
    row->group_id = 1;
    row->password_null = false;
    std::memcpy(row->password, sysdba_password, sizeof row->password);
    return UserLookup::found;
}

void install_login() {
    // The password is hashed twice: once holds the hash of the clear text, and sysdba_password the
    // hash of that hash, which is the form link_lookup hands out.
    char once[kPasswordHashLength + 1];
    SECDB_hash_password("masterkey", once);
    SECDB_hash_password(once, sysdba_password);
    SecurityDatabaseLink link{&link_attach, &link_lookup, &link_detach, sysdba_password};  // a handle that is not null
    SECDB_install_link(&link);
}

// What a file name is prefixed with to reach it: nothing in process,
// "127.0.0.1/PORT:" through the server.
std::string server_prefix;

// Builds the parameter block shared by creating and attaching: a version byte, then items of tag,
// length byte and data. The lengths 6 and 9 are those of "SYSDBA" and "masterkey" and must change
// with them. Callers append further items at the end.
std::string login_dpb() {
    std::string dpb{char(qel_dpb_version1), char(qel_dpb_user_name), char(6)};
    dpb += "SYSDBA";
    dpb += char(qel_dpb_password);
    dpb += char(9);
    dpb += "masterkey";
    return dpb;
}

qel_db_handle create_database(const std::string& file) {
    std::string dpb = login_dpb();
    // Numbers go low byte first: 00 10 00 00 is 0x1000, or 4096, and 40 9C 00 00 further down is
    // 0x9C40, or 40,000.
    dpb += {char(qel_dpb_page_size), char(4), char(0), char(0x10), char(0), char(0)};  // 4096
    dpb += {char(qel_dpb_force_write), char(1), char(1)};
    dpb += {char(qel_dpb_num_buffers), char(4), char(0x40), char(0x9C), char(0), char(0)};  // 40,000 pages
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    qel_db_handle db = 0;
    const std::string name = server_prefix + file;
    if (qel_create_database(status, 0, name.c_str(), &db, static_cast<int16_t>(dpb.size()), dpb.data(), 0))
        fail("create database", status);
    return db;
}

// Opens one more attachment to a file that create_database has made. Page size and forced writes
// are not repeated here; only the login and the buffer count are given.
qel_db_handle attach_database(const std::string& file) {
    std::string dpb = login_dpb();
    dpb += {char(qel_dpb_num_buffers), char(4), char(0x40), char(0x9C), char(0), char(0)};
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    qel_db_handle db = 0;
    const std::string name = server_prefix + file;
    if (qel_attach_database(status, 0, name.c_str(), &db, static_cast<int16_t>(dpb.size()), dpb.data()))
        fail("attach database", status);
    return db;
}

void detach(qel_db_handle* db) {
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    if (qel_detach_database(status, db))
        fail("detach", status);
}

// Starts a transaction on one database with no parameter block, so every workload runs with the
// default transaction options.
qel_tr_handle start(qel_db_handle* db) {
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    qel_tr_handle transaction = 0;
    if (qel_start_transaction(status, &transaction, 1, db, 0, nullptr))
        fail("start transaction", status);
    return transaction;
}

void commit(qel_tr_handle* transaction) {
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    if (qel_commit_transaction(status, transaction))
        fail("commit", status);
}

// ---- data definition as DYN ----

struct DynText {
    // The string opens with a version and a begin, the calls append to it in order, and run()
    // closes it. As run() adds the closing codes to the same bytes, an object serves for one run;
    // callers therefore make a temporary for each definition.
    std::vector<uint8_t> bytes{vtd__dyn_version_1, vtd__dyn_begin};
    DynText& code(uint8_t c) {
        bytes.push_back(c);
        return *this;
    }
    // Appends the code, a two-byte length with the low byte first, and the text. "T_ID" becomes
    // the code, 4, 0 and four letters. The high length byte is fixed at 0, so a text may have at
    // most 255 bytes.
    DynText& string(uint8_t c, const std::string& text) {
        code(c).code(static_cast<uint8_t>(text.size())).code(0);
        bytes.insert(bytes.end(), text.begin(), text.end());
        return *this;
    }
    // Appends the code, the length 4 as two bytes, and the value low byte first: 88 gives 4, 0,
    // 88, 0, 0, 0. The shift is done on the unsigned value so that a negative number keeps its bit
    // pattern.
    DynText& number(uint8_t c, int32_t value) {
        code(c).code(4).code(0);
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i)));
        return *this;
    }
    // Leaves the table's definition open so that columns can follow inside it. The caller closes
    // it with a vtd__dyn_end of its own, before the one that run() adds for the outer begin.
    DynText& table(const std::string& name) {
        return string(vtd__dyn_def_rel, name).number(vtd__dyn_rel_sql_protection, 1);
    }
    // Unlike table(), a column closes itself. A length of 0 means that none is written, as for the
    // integer columns, whose type alone fixes their size.
    DynText& column(const std::string& name, int type, int length = 0, bool not_null = false) {
        string(vtd__dyn_def_sql_fld, name).number(vtd__dyn_fld_type, type);
        if (length)
            number(vtd__dyn_fld_length, length);
        if (not_null)
            code(vtd__dyn_fld_not_null);
        return code(vtd__dyn_end);
    }
    DynText& index(const std::string& name, const std::string& table, const std::string& column, bool unique) {
        string(vtd__dyn_def_idx, name).string(vtd__dyn_rel_name, table);
        if (unique)
            number(vtd__dyn_idx_unique, 1);
        return string(vtd__dyn_fld_name, column).code(vtd__dyn_end);
    }
    // Runs the string in a transaction of its own, committed.
    void run(qel_db_handle* db) {
        // The end matches the begin at the head of the string, and the end-of-command code must
        // come last.
        code(vtd__dyn_end).code(vtd__dyn_eoc);
        qel_tr_handle transaction = start(db);
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        // The length is passed as a 16-bit signed number, so a definition has to stay within
        // 32,767 bytes.
        if (qel_ddl(status, db, &transaction, static_cast<int16_t>(bytes.size()),
                    reinterpret_cast<const char*>(bytes.data())))
            fail("ddl", status);
        commit(&transaction);
    }
};

void make_anchor_table(qel_db_handle* db) {
    DynText()
        .table("T")
        .column("ID", blr_long, 0, true)
        .column("A", blr_long)
        .column("B", blr_varying, bench::kAnchorTextLength)
        .code(vtd__dyn_end)
        .run(db);
    // A separate run, so the table is already committed when the index on it is defined. The index
    // exists before any row is loaded, so each insert into T also pays for its upkeep.
    DynText().index("T_ID", "T", "ID", true).run(db);
}

// ---- a prepared statement with descriptor areas ----

class Prepared {
public:
    // Prepares the statement and readies its buffers. The prepare describes the output columns and
    // the second call the parameters; only then are types and lengths known, so bind() comes last.
    // The transaction serves the preparation alone: the statement outlives its commit and is run
    // later in others. Both areas have room for eight variables.
    Prepared(qel_db_handle* db, const char* sql) : in_(8), out_(8) {
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        qel_tr_handle transaction = start(db);
        if (qel_dsql_allocate_statement(status, db, &statement_) ||
            qel_dsql_prepare(status, &transaction, &statement_, 0, sql, 3, out_.area()) ||
            qel_dsql_describe_input(status, &statement_, 3, in_.area()))
            fail(sql, status);
        commit(&transaction);
        in_.bind();
        out_.bind();
    }
    // Drops the statement, which needs its attachment, so a Prepared must go out of scope before
    // the handle it was made from is detached. The inner blocks and the client functions below see
    // to that.
    ~Prepared() {
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        qel_dsql_free_statement(status, &statement_, QEL_DSQL_DROP);
    }
    // A copy would drop the same statement a second time, and its descriptors would still point
    // into the buffers of the object it was copied from.
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;

    // Parameter i as a number of its described type, or as text.
    void set(int i, int64_t value) {
        ExtendedSqlVariable& v = in_.area()->sqlvar[i];
        // The low bit of sqltype only tells whether the item may be null; clearing it lets
        // nullable and NOT NULL items share one case.
        switch (v.sqltype & ~1) {
        case qel_sql_smallint: {
            const int16_t x = static_cast<int16_t>(value);
            std::memcpy(v.sqldata, &x, sizeof x);
            break;
        }
        case qel_sql_integer: {
            const int32_t x = static_cast<int32_t>(value);
            std::memcpy(v.sqldata, &x, sizeof x);
            break;
        }
        default:
            // Any other type takes the full eight bytes. They fit, since bind() gives each
            // variable at least two 8-byte words.
            std::memcpy(v.sqldata, &value, sizeof value);
        }
    }
    void set_text(int i, const char* text, uint16_t length) {
        ExtendedSqlVariable& v = in_.area()->sqlvar[i];
        // A varying text is a two-byte length followed by its characters, without a terminator.
        // The length is not checked here: the caller keeps it within the described length, for
        // which bind() has sized the buffer.
        std::memcpy(v.sqldata, &length, sizeof length);
        std::memcpy(v.sqldata + 2, text, length);
    }

    // Runs it; with singleton its one row lands in the output area.
    QEL_LONG run(QEL_STATUS* status, qel_tr_handle* transaction, bool singleton = false) {
        // A statement without parameters, such as the full scan, gets a null pointer rather than
        // an empty area.
        void* in = in_.area()->sqld ? in_.area() : nullptr;
        if (singleton)
            return qel_dsql_execute2(status, transaction, &statement_, 3, in, out_.area());
        return qel_dsql_execute(status, transaction, &statement_, 3, in);
    }
    void run_or_fail(qel_tr_handle* transaction, const char* what, bool singleton = false) {
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        if (run(status, transaction, singleton))
            fail(what, status);
    }
    QEL_LONG fetch(QEL_STATUS* status) { return qel_dsql_fetch(status, &statement_, 3, out_.area()); }
    void close() {
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        qel_dsql_free_statement(status, &statement_, QEL_DSQL_CLOSE);
    }
    // Reads column i of the row last placed in the output area, so it is meaningful only after a
    // successful run as singleton.
    int64_t column(int i) {
        const ExtendedSqlVariable& v = out_.area()->sqlvar[i];
        switch (v.sqltype & ~1) {
        case qel_sql_integer: {
            int32_t x;
            std::memcpy(&x, v.sqldata, sizeof x);
            return x;
        }
        // For a text the result is its length, not its content: enough for point_selects to see
        // that a row came back.
        case qel_sql_varchar: {
            uint16_t x;
            std::memcpy(&x, v.sqldata, sizeof x);
            return x;
        }
        default: {
            int64_t x;
            std::memcpy(&x, v.sqldata, sizeof x);
            return x;
        }
        }
    }

private:
    struct Area {
        // The descriptor lives in a vector of 8-byte words, which aligns it for the pointers it
        // holds; the division plus one rounds the size up. Version and capacity must be set before
        // the area is passed to a prepare or describe.
        explicit Area(int16_t count) : bytes(XSQLDA_LENGTH(count) / 8 + 1) {
            area()->version = QEL_SQLDA_VERSION1;
            area()->sqln = count;
        }
        XSQLDA* area() { return reinterpret_cast<XSQLDA*>(bytes.data()); }
        void bind() {
            // sqld is the number of items the statement has and sqln the number there is room for;
            // the smaller one keeps the loop inside the descriptors.
            const int count = std::min<int>(area()->sqld, area()->sqln);
            // Both outer vectors get their final size before addresses are taken from them, since
            // growing them later would leave sqldata and sqlind dangling.
            values.assign(static_cast<size_t>(count), {});
            // An indicator of 0 means not null. The setters never touch indicators, so every
            // parameter is sent as a value.
            indicators.assign(static_cast<size_t>(count), 0);
            for (int i = 0; i < count; ++i) {
                ExtendedSqlVariable& v = area()->sqlvar[i];
                // Two words beyond the whole ones leave room for a text's length prefix and for
                // the rounding: a length of 24 gives 5 words, 40 bytes for the 26 needed, and a
                // 4-byte integer gets 16 bytes.
                values[i].assign(static_cast<size_t>(v.sqllen) / 8 + 2, 0);
                v.sqldata = reinterpret_cast<char*>(values[i].data());
                v.sqlind = &indicators[i];
            }
        }
        std::vector<uint64_t> bytes;
        std::vector<std::vector<uint64_t>> values;
        std::vector<int16_t> indicators;
    };

    qel_stmt_handle statement_ = 0;
    Area in_;
    Area out_;
};

void insert_anchor_row(Prepared& insert, qel_tr_handle* transaction, long id) {
    char text[bench::kAnchorTextLength + 1];
    // Pads with leading zeros, so id 42 becomes 22 zeros and "42". The buffer has one byte more
    // for the terminator, which is not sent.
    snprintf(text, sizeof text, "%024ld", id);
    insert.set(0, id);
    insert.set(1, bench::anchor_value(id));
    insert.set_text(2, text, bench::kAnchorTextLength);
    insert.run_or_fail(transaction, "insert");
}

const char* kInsert = "INSERT INTO T (ID, A, B) VALUES (?, ?, ?)";

// ---- the workloads ----

// clients threads, each with an attachment of its own, inserting rows
// from..to between them, one commit each -> rows per second.
double single_inserts(const std::string& file, long rows, int clients) {
    // All attachments are made before the clock starts and before any thread runs. The threads
    // keep pointers into this vector, so it must not grow once they have started.
    std::vector<qel_db_handle> dbs;
    for (int c = 0; c < clients; ++c)
        dbs.push_back(attach_database(file));
    std::atomic<long> next{1};
    auto client = [&](int c) {
        Prepared insert(&dbs[static_cast<size_t>(c)], kInsert);
        // Each id is handed out exactly once by the shared counter, whichever client is free.
        // Every client ends by drawing one number above rows: with 5000 rows and 8 clients, 5001
        // to 5008 are drawn and not inserted.
        for (long id = next++; id <= rows; id = next++) {
            qel_tr_handle transaction = start(&dbs[static_cast<size_t>(c)]);
            insert_anchor_row(insert, &transaction, id);
            commit(&transaction);
        }
    };
    // The clock runs from before the first thread is created until the last is joined, so each
    // client's prepare is included, while attaching and detaching are not.
    const double t0 = now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back(client, c);
    for (std::thread& t : threads)
        t.join();
    const double t1 = now();
    for (qel_db_handle& db : dbs)
        detach(&db);
    return static_cast<double>(rows) / (t1 - t0);
}

// A starting value only: clients copy it and advance their copy, so every run draws the same
// sequences. A state must not be 0, because shifts and XORs would keep it at 0.
uint64_t rng_state = 88172645463325252ULL;
uint64_t xorshift64(uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// SELECT SUM(A), COUNT(*) -> seconds; the count must be rows.
double full_scan(qel_db_handle* db, long rows) {
    // Prepared before the clock starts, so the figure covers the execution, which returns the
    // single row of totals.
    Prepared scan(db, "SELECT SUM(A), COUNT(*) FROM T");
    qel_tr_handle transaction = start(db);
    const double t0 = now();
    scan.run_or_fail(&transaction, "full scan", true);
    const double t1 = now();
    commit(&transaction);
    // A wrong count ends the program, so no time is printed for a scan that missed rows or saw too
    // many.
    if (scan.column(1) != rows) {
        fprintf(stderr, "%s: the scan counted %lld rows, want %ld\n", program_invocation_short_name,
                static_cast<long long>(scan.column(1)), rows);
        exit(1);
    }
    return t1 - t0;
}

// queries point selects by key from each of clients attachments, in one
// read transaction each -> selects per second.
double point_selects(const std::string& file, long rows, long queries, int clients) {
    // Here queries is the number for each client, not the total; the rate returned multiplies it
    // by clients again.
    std::vector<qel_db_handle> dbs;
    for (int c = 0; c < clients; ++c)
        dbs.push_back(attach_database(file));
    auto client = [&](int c) {
        qel_db_handle* db = &dbs[static_cast<size_t>(c)];
        Prepared select(db, "SELECT A, B FROM T WHERE ID = ?");
        // The offset gives each client a sequence of its own, so they do not all ask for the same
        // keys in step; client 0 starts at rng_state itself.
        uint64_t state = rng_state + static_cast<uint64_t>(c) * 7919;
        qel_tr_handle transaction = start(db);
        long long check = 0;
        for (long q = 0; q < queries; ++q) {
            // The remainder plus one lies in 1..rows, the ids bulk_suite has loaded, so each
            // select finds its row.
            select.set(0, static_cast<int64_t>(1 + xorshift64(state) % static_cast<uint64_t>(rows)));
            select.run_or_fail(&transaction, "point select", true);
            // Adds up A and the length of B. That length is above zero for the rows loaded here,
            // so the sum shows that rows were really read.
            check += select.column(0) + select.column(1);
        }
        commit(&transaction);
        if (check <= 0) {
            fprintf(stderr, "%s: the point selects read nothing\n", program_invocation_short_name);
            exit(1);
        }
    };
    const double t0 = now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back(client, c);
    for (std::thread& t : threads)
        t.join();
    const double t1 = now();
    for (qel_db_handle& db : dbs)
        detach(&db);
    return static_cast<double>(queries) * clients / (t1 - t0);
}

// The bulk load, the warm reads, the scan and the index build on one
// fresh database.
void bulk_suite(const std::string& file, long rows, long queries, int clients) {
    // The steps depend on their order: the reads need the loaded rows, and the index on A comes
    // last so that it is built over a full table and does not slow the load. This attachment stays
    // open throughout, while point_selects makes its own.
    qel_db_handle db = create_database(file);
    make_anchor_table(&db);
    {
        Prepared insert(&db, kInsert);
        // Starts after the prepare and is read after the commit, so the forced writes of the load
        // count towards its time.
        const double t0 = now();
        qel_tr_handle transaction = start(&db);
        for (long id = 1; id <= rows; ++id)
            insert_anchor_row(insert, &transaction, id);
        commit(&transaction);
        printf("bulk_insert %.3f s\n", now() - t0);
    }
    full_scan(&db, rows);  // warms the cache
    const double c1 = point_selects(file, rows, queries, 1);
    printf("point_select_c1 %.0f ops/s\n", c1);
    // With one client the latency is the inverse of the rate: 20,000 selects per second make 50
    // us.
    printf("point_select_c1_lat %.2f us\n", 1e6 / c1);
    // The total is shared out, so 100,000 selects and 8 clients give 12,500 each. The quotient
    // must be at least 1, since a client that reads nothing ends the run.
    printf("point_select_c8 %.0f ops/s\n", point_selects(file, rows, queries / clients, clients));
    printf("full_scan %.1f ms\n", full_scan(&db, rows) * 1e3);
    const double t0 = now();
    DynText().index("T_A", "T", "A", false).run(&db);
    printf("create_index %.3f s\n", now() - t0);
    detach(&db);
}

// ---- TPC-B-like ----

void tpcb_load(qel_db_handle* db, int scale) {
    // The four tables are defined and committed first, then filled in one transaction, and indexed
    // last. FILLER is never given a value, so it stays null in every row.
    DynText()
        .table("BRANCHES")
        .column("BID", blr_long, 0, true)
        .column("BBALANCE", blr_long)
        .column("FILLER", blr_text, 88)
        .code(vtd__dyn_end)
        .run(db);
    DynText()
        .table("TELLERS")
        .column("TID", blr_long, 0, true)
        .column("BID", blr_long)
        .column("TBALANCE", blr_long)
        .column("FILLER", blr_text, 84)
        .code(vtd__dyn_end)
        .run(db);
    DynText()
        .table("ACCOUNTS")
        .column("AID", blr_long, 0, true)
        .column("BID", blr_long)
        .column("ABALANCE", blr_long)
        .column("FILLER", blr_text, 84)
        .code(vtd__dyn_end)
        .run(db);
    DynText()
        .table("HISTORY")
        .column("TID", blr_long)
        .column("BID", blr_long)
        .column("AID", blr_long)
        .column("DELTA", blr_long)
        .column("MTIME", blr_timestamp)
        .column("FILLER", blr_text, 22)
        .code(vtd__dyn_end)
        .run(db);
    qel_tr_handle transaction = start(db);
    {
        Prepared branch(db, "INSERT INTO BRANCHES (BID, BBALANCE) VALUES (?, 0)");
        Prepared teller(db, "INSERT INTO TELLERS (TID, BID, TBALANCE) VALUES (?, ?, 0)");
        Prepared account(db, "INSERT INTO ACCOUNTS (AID, BID, ABALANCE) VALUES (?, ?, 0)");
        for (int b = 1; b <= scale; ++b) {
            branch.set(0, b);
            branch.run_or_fail(&transaction, "branch");
        }
        for (int t = 1; t <= scale * 10; ++t) {
            teller.set(0, t);
            // Ten tellers to a branch: tellers 1 to 10 belong to branch 1, teller 11 to branch 2.
            teller.set(1, (t - 1) / 10 + 1);
            teller.run_or_fail(&transaction, "teller");
        }
        for (long a = 1; a <= scale * 100000L; ++a) {
            account.set(0, a);
            // The same for accounts, 100,000 to a branch: account 100,000 is still in branch 1,
            // account 100,001 is the first of branch 2.
            account.set(1, (a - 1) / 100000 + 1);
            account.run_or_fail(&transaction, "account");
        }
    }
    commit(&transaction);
    // The indices come after the commit, so each is built once over the loaded rows instead of
    // being kept up insert by insert. HISTORY gets none, as it is only inserted into.
    DynText().index("BRANCHES_PK", "BRANCHES", "BID", true).run(db);
    DynText().index("TELLERS_PK", "TELLERS", "TID", true).run(db);
    DynText().index("ACCOUNTS_PK", "ACCOUNTS", "AID", true).run(db);
}

// clients threads run the transaction for seconds -> committed ones per
// second.
double tpcb_run(const std::string& file, int scale, int clients, double seconds) {
    std::vector<qel_db_handle> dbs;
    for (int c = 0; c < clients; ++c)
        dbs.push_back(attach_database(file));
    std::atomic<long> committed{0};
    std::atomic<bool> stop{false};
    auto client = [&](int c) {
        qel_db_handle* db = &dbs[static_cast<size_t>(c)];
        Prepared account(db, "UPDATE ACCOUNTS SET ABALANCE = ABALANCE + ? WHERE AID = ?");
        Prepared balance(db, "SELECT ABALANCE FROM ACCOUNTS WHERE AID = ?");
        Prepared teller(db, "UPDATE TELLERS SET TBALANCE = TBALANCE + ? WHERE TID = ?");
        Prepared branch(db, "UPDATE BRANCHES SET BBALANCE = BBALANCE + ? WHERE BID = ?");
        Prepared history(db,
                         "INSERT INTO HISTORY (TID, BID, AID, DELTA, MTIME) VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP)");
        uint64_t state = rng_state + static_cast<uint64_t>(c) * 104729;
        // Relaxed order is enough, because the flag passes no other data. It is read between
        // transactions, so a client always finishes the one it is in.
        while (!stop.load(std::memory_order_relaxed)) {
            // At scale 10 the account is in 1..1,000,000, the teller in 1..100 and the branch in
            // 1..10. The three are drawn independently, so the branch updated need not be the one
            // the teller or account belongs to.
            const int64_t aid = 1 + static_cast<int64_t>(xorshift64(state) % (scale * 100000ULL));
            const int64_t tid = 1 + static_cast<int64_t>(xorshift64(state) % (scale * 10ULL));
            const int64_t bid = 1 + static_cast<int64_t>(xorshift64(state) % static_cast<uint64_t>(scale));
            // The remainder 0..10000 less 5000 gives a change from -5000 to 5000.
            const int64_t delta = static_cast<int64_t>(xorshift64(state) % 10001) - 5000;
            account.set(0, delta);
            account.set(1, aid);
            balance.set(0, aid);
            teller.set(0, delta);
            teller.set(1, tid);
            branch.set(0, delta);
            branch.set(1, bid);
            history.set(0, tid);
            history.set(1, bid);
            history.set(2, aid);
            history.set(3, delta);
            QEL_STATUS status[QEL_STATUS_LENGTH] = {};
            qel_tr_handle transaction = start(db);
            // Each call returns 0 on success, so the chain stops at the first failure, leaves that
            // call's codes in status, and reaches the commit only when all five statements have
            // worked.
            const bool done = !account.run(status, &transaction) && !balance.run(status, &transaction, true) &&
                              !teller.run(status, &transaction) && !branch.run(status, &transaction) &&
                              !history.run(status, &transaction) && !qel_commit_transaction(status, &transaction);
            if (done) {
                ++committed;
                continue;
            }
            // The second element holds the error code. The three conflicts are expected when
            // clients update the same few branches; anything else ends the run.
            const QEL_STATUS code = status[1];
            if (code != qel_deadlock && code != qel_lock_conflict && code != qel_update_conflict)
                fail("tpcb transaction", status);
            // Rolling back frees the transaction before the next pass, which draws new keys and a
            // new change instead of repeating these. A failed attempt adds nothing to the count,
            // but its time stays in the rate.
            QEL_STATUS local[QEL_STATUS_LENGTH] = {};
            if (transaction)
                qel_rollback_transaction(local, &transaction);
        }
    };
    const double t0 = now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back(client, c);
    // The main thread only checks the time, every 10 ms. The clients then finish their last
    // transactions, so the run takes slightly longer than seconds, and the rate is divided by the
    // time really taken.
    while (now() - t0 < seconds)
        usleep(10000);
    stop = true;
    for (std::thread& t : threads)
        t.join();
    const double t1 = now();
    for (qel_db_handle& db : dbs)
        detach(&db);
    return static_cast<double>(committed.load()) / (t1 - t0);
}

void tpcb_suite(const std::string& file, int scale, int clients, double seconds) {
    qel_db_handle db = create_database(file);
    tpcb_load(&db, scale);
    // Both runs use the same database, so the second starts from the balances and HISTORY rows the
    // first has left.
    printf("tpcb_c1 %.0f tps\n", tpcb_run(file, scale, 1, seconds));
    printf("tpcb_c8 %.0f tps\n", tpcb_run(file, scale, clients, seconds));
    detach(&db);
}

#ifdef KO_REMOTE_ANCHOR
// The server child's start: the engine and the login this program uses.
void prepare_server() {
    ENG_start_engine();
    install_login();
}
#endif

void usage() {
    fprintf(stderr,
            "usage: %s [-r reps] [-n single_inserts] [-b bulk_rows] [-q point_selects] [-c clients]\n"
            "                  [-s tpcb_scale] [-t tpcb_seconds]\n",
            program_invocation_short_name);
    exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 1;
    long singles = 5000;
    long rows = 1000000;
    long queries = 100000;
    int clients = 8;
    int scale = 10;
    double seconds = 10;
    for (int opt; (opt = getopt(argc, argv, "r:n:b:q:c:s:t:")) != -1;) {
        switch (opt) {
        case 'r':
            reps = atoi(optarg);
            break;
        case 'n':
            singles = atol(optarg);
            break;
        case 'b':
            rows = atol(optarg);
            break;
        case 'q':
            queries = atol(optarg);
            break;
        case 'c':
            clients = atoi(optarg);
            break;
        case 's':
            scale = atoi(optarg);
            break;
        case 't':
            seconds = atof(optarg);
            break;
        default:
            usage();
        }
    }
    // Operands after the options are refused. Text that is not a number is read as 0 by atoi, atol
    // and atof, so "-c abc" ends in the usage message as well.
    if (optind != argc || reps < 1 || singles < 1 || rows < 1 || queries < 1 || clients < 1 || scale < 1 ||
        seconds <= 0)
        usage();
    // Line buffering makes each figure appear as soon as it is measured, even when the output goes
    // to a pipe or a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
#ifdef KO_REMOTE_ANCHOR
    bench::BenchRoot root("remote_anchor", &LOCK_unmap_table);
    // The prefix must be set before the first create_database or attach_database, as both put it
    // in front of the file name. This process does not start the engine itself; prepare_server
    // does that for the server.
    server_prefix = "127.0.0.1/" + std::to_string(bench::fork_packet_server(&prepare_server)) + ":";
    printf("# system Kolvane SQL (through the remote client to a server on loopback)\n");
#else
    bench::BenchRoot root("sql_anchor", &LOCK_unmap_table);
    ENG_start_engine();
    install_login();
    printf("# system Kolvane SQL (in process, through the public API)\n");
#endif
    printf("# single_inserts=%ld bulk_rows=%ld point_selects=%ld clients=%d tpcb_scale=%d tpcb_seconds=%.0f reps=%d\n",
           singles, rows, queries, clients, scale, seconds, reps);
    for (int r = 0; r < reps; ++r) {
        const std::string stem = root.directory() + "run" + std::to_string(r);
        {
            qel_db_handle db = create_database(stem + "_c1.kdb");
            make_anchor_table(&db);
            printf("insert_commit %.0f rows/s\n", single_inserts(stem + "_c1.kdb", singles, 1));
            detach(&db);
        }
        {
            // A second file is needed because single_inserts numbers its rows from 1 each time,
            // and the unique index on ID would refuse them in the database of the first run.
            qel_db_handle db = create_database(stem + "_c8.kdb");
            make_anchor_table(&db);
            printf("insert_commit_c8 %.0f rows/s\n", single_inserts(stem + "_c8.kdb", singles, clients));
            detach(&db);
        }
        bulk_suite(stem + "_bulk.kdb", rows, queries, clients);
        tpcb_suite(stem + "_tpcb.kdb", scale, clients, seconds);
        // Every attachment to these files has been detached by now. Removing them after each
        // repetition keeps the disk space from adding up with -r.
        for (const char* suffix : {"_c1.kdb", "_c8.kdb", "_bulk.kdb", "_tpcb.kdb"})
            unlink((stem + suffix).c_str());
    }
    return 0;
}
