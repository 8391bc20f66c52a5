// fuzz_sql_run.cpp: SQL text as a client sends it, prepared, described,
// run and fetched through the public API (qel_dsql_* with descriptor
// areas) against a small database on disk: a table T of a few committed
// rows, with an index, and a table U without rows.  Each input is one
// statement text run in a new transaction that is rolled back afterwards
// (whatever transaction the statement leaves in the variable included);
// its parameters are given as NULL, at most kFetchLimit rows are fetched.
// Every call gives success or a posted error, never a crash, a read past
// the text or an error code without its vector.
//
// The database lives in a scratch installation root of its own (also the
// lock directory), removed at exit; SYSDBA's login is the only one.
//   T: ID INTEGER NOT NULL (indexed, unique), AMOUNT NUMERIC(15, 2),
//      NAME VARCHAR(20), CODE CHAR(3), WHEN_ DATE
//   U: A SMALLINT, B DOUBLE PRECISION
#include <stdio.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_database_file.h"
#include "fuzz/login_link.h"
#include "qvapi.h"
#include "qvapi_sqlda.h"
#include "sql/base/records.h"

using namespace Kolvane;

namespace {

constexpr int kFetchLimit = 50;
constexpr int16_t kVariables = 40;

struct Scratch {
    qel_db_handle database = 0;
};

Scratch& scratch() {
    static Scratch* made = new Scratch();
    return *made;
}

[[noreturn]] void set_up_failed(const char* what, const QEL_STATUS* status) {
    fprintf(stderr, "fuzz_sql_run: %s failed (status %ld %ld %ld)\n", what, static_cast<long>(status[1]),
            static_cast<long>(status[3]), static_cast<long>(status[5]));
    abort();
}

void trap_unless_posted(QEL_LONG code, const QEL_STATUS* status) {
    if (code && (status[0] != 1 || status[1] == 0))
        __builtin_trap();  // a failure without its code in the vector
}

// A DYN string: tables and an index, as the SQL layer's DDL would make them.
struct DynText {
    std::vector<uint8_t> bytes{vtd__dyn_version_1, vtd__dyn_begin};
    DynText& code(uint8_t c) {
        bytes.push_back(c);
        return *this;
    }
    DynText& string(uint8_t c, const std::string& text) {
        code(c).code(static_cast<uint8_t>(text.size())).code(0);
        bytes.insert(bytes.end(), text.begin(), text.end());
        return *this;
    }
    DynText& number(uint8_t c, int32_t value) {
        code(c).code(4).code(0);
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i)));
        return *this;
    }
    DynText& column(const std::string& name, int type, int length = 0, int scale = 0, bool not_null = false) {
        string(vtd__dyn_def_sql_fld, name).number(vtd__dyn_fld_type, type);
        if (length)
            number(vtd__dyn_fld_length, length);
        if (scale)
            number(vtd__dyn_fld_scale, scale);
        if (not_null)
            code(vtd__dyn_fld_not_null);
        return code(vtd__dyn_end);
    }
    void run(qel_tr_handle* transaction) {
        code(vtd__dyn_end).code(vtd__dyn_eoc);
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        if (qel_ddl(status, &scratch().database, transaction, static_cast<int16_t>(bytes.size()),
                    reinterpret_cast<const char*>(bytes.data())))
            set_up_failed("a table definition", status);
    }
};

void run_sql(qel_tr_handle* transaction, const char* text) {
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    if (qel_dsql_execute_immediate(status, &scratch().database, transaction, 0, text, 3, nullptr))
        set_up_failed(text, status);
}

void set_up() {
    const std::string root = Kolvane::fuzz::fuzz_scratch_root("fuzz_sql_run");
    setenv("KOLVANE_LOCK", root.c_str(), 1);
    setenv("KO_PLATFORM_DIR", (root + "/platform").c_str(), 1);
    Kolvane::fuzz::fuzz_install_login();
    const std::string dpb = Kolvane::fuzz::fuzz_login_dpb();
    const std::string file = root + "/sql.kdb";
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    if (qel_create_database(status, 0, file.c_str(), &scratch().database, static_cast<int16_t>(dpb.size()), dpb.data(),
                            0))
        set_up_failed("the database's creation", status);
    qel_tr_handle transaction = 0;
    if (qel_start_transaction(status, &transaction, 1, &scratch().database, 0, nullptr))
        set_up_failed("a transaction", status);
    DynText()
        .string(vtd__dyn_def_rel, "T")
        .number(vtd__dyn_rel_sql_protection, 1)
        .column("ID", blr_long, 0, 0, true)
        .column("AMOUNT", blr_int64, 0, -2)
        .column("NAME", blr_varying, 20)
        .column("CODE", blr_text, 3)
        .column("WHEN_", blr_sql_date)
        .code(vtd__dyn_end)
        .run(&transaction);
    DynText()
        .string(vtd__dyn_def_rel, "U")
        .number(vtd__dyn_rel_sql_protection, 1)
        .column("A", blr_short)
        .column("B", blr_double)
        .code(vtd__dyn_end)
        .run(&transaction);
    DynText()
        .string(vtd__dyn_def_idx, "T_ID")
        .string(vtd__dyn_rel_name, "T")
        .number(vtd__dyn_idx_unique, 1)
        .string(vtd__dyn_fld_name, "ID")
        .code(vtd__dyn_end)
        .run(&transaction);
    if (qel_commit_transaction(status, &transaction) ||
        qel_start_transaction(status, &transaction, 1, &scratch().database, 0, nullptr))
        set_up_failed("the definitions' commit", status);
    run_sql(&transaction, "INSERT INTO T VALUES (1, 10.50, 'one', 'abc', CAST('2026-01-02' AS DATE))");
    run_sql(&transaction, "INSERT INTO T VALUES (2, -3.25, 'two', 'de', NULL)");
    run_sql(&transaction, "INSERT INTO T VALUES (3, NULL, NULL, NULL, CAST('1999-12-31' AS DATE))");
    if (qel_commit_transaction(status, &transaction))
        set_up_failed("the rows' commit", status);
    // Detached at exit before anything else goes, and the SQL layer
    // stopped (a transaction an input left open keeps the database), while
    // the layer's tables are still there.
    std::atexit([] {
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        qel_detach_database(local, &scratch().database);
        if (DSQL_layer_started())
            DSQL_shutdown();
    });
}

// An area of kVariables variables with room for each value and its
// indicator; every variable set to NULL for input.
struct Area {
    Area() : bytes(XSQLDA_LENGTH(kVariables) / 8 + 1) {
        area()->version = QEL_SQLDA_VERSION1;
        area()->sqln = kVariables;
    }
    XSQLDA* area() { return reinterpret_cast<XSQLDA*>(bytes.data()); }
    void bind(bool as_null) {
        const int count = std::min<int>(area()->sqld, area()->sqln);
        values.assign(static_cast<size_t>(count), {});
        indicators.assign(static_cast<size_t>(count), as_null ? -1 : 0);
        for (int i = 0; i < count; ++i) {
            ExtendedSqlVariable& v = area()->sqlvar[i];
            values[i].assign(static_cast<size_t>(v.sqllen < 0 ? 0 : v.sqllen) / 8 + 2, 0);
            v.sqldata = reinterpret_cast<char*>(values[i].data());
            v.sqlind = &indicators[i];
            if (as_null)
                v.sqltype = static_cast<int16_t>(v.sqltype | 1);
        }
    }
    std::vector<uint64_t> bytes;
    std::vector<std::vector<uint64_t>> values;
    std::vector<int16_t> indicators;
};

void run_text(const std::string& text) {
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    qel_tr_handle transaction = 0;
    if (qel_start_transaction(status, &transaction, 1, &scratch().database, 0, nullptr))
        __builtin_trap();  // the database no longer starts transactions
    qel_stmt_handle statement = 0;
    Area out;
    Area in;
    QEL_LONG code = qel_dsql_allocate_statement(status, &scratch().database, &statement);
    trap_unless_posted(code, status);
    if (!code) {
        code = qel_dsql_prepare(status, &transaction, &statement, static_cast<uint16_t>(text.size()), text.data(), 3,
                                out.area());
        trap_unless_posted(code, status);
    }
    const bool fits = out.area()->sqld <= out.area()->sqln;
    if (!code) {
        code = qel_dsql_describe_input(status, &statement, 3, in.area());
        trap_unless_posted(code, status);
    }
    if (!code && fits && in.area()->sqld <= in.area()->sqln) {
        out.bind(false);
        in.bind(true);
        code = qel_dsql_execute(status, &transaction, &statement, 3, in.area()->sqld ? in.area() : nullptr);
        trap_unless_posted(code, status);
        for (int row = 0; !code && out.area()->sqld > 0 && row < kFetchLimit; ++row) {
            code = qel_dsql_fetch(status, &statement, 3, out.area());
            if (code != 100)
                trap_unless_posted(code, status);
        }
    }
    if (statement) {
        code = qel_dsql_free_statement(status, &statement, QEL_DSQL_DROP);
        trap_unless_posted(code, status);
    }
    if (transaction) {
        code = qel_rollback_transaction(status, &transaction);
        trap_unless_posted(code, status);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096)
        return 0;
    // Exact size and no NUL: the length says where the text ends.
    std::string text(reinterpret_cast<const char*>(data), size);
    if (text.empty() || text.find('\0') != std::string::npos)
        return 0;
    run_text(text);
    return 0;
}
