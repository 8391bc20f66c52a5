// logic_runner.cpp: the data-file runner: statements, queries, cursors and
// reconnects through the public API, values rendered as the files write
// them.
#include "tests/sql/logic/logic_runner.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "qvapi_sqlda.h"
#include "sql/base/records.h"
#include "tests/dispatch/api/api_root.h"
#include "tests/sql/logic/logic_ddl.h"

namespace Kolvane::test {

// An output descriptor area with room for its variables' values.
struct LogicArea {
    // The area ends in an array of variables, so its size depends on the count. It is held in
    // 64-bit words for alignment, and the added word makes up for the division rounding down.
    explicit LogicArea(int16_t count) : bytes(XSQLDA_LENGTH(count) / 8 + 1) {
        area()->version = QEL_SQLDA_VERSION1;
        // sqln tells the API how many variables there is room for. The API answers in sqld with
        // how many the statement has, which may be more.
        area()->sqln = count;
    }
    XSQLDA* area() { return reinterpret_cast<XSQLDA*>(bytes.data()); }  // 8-byte aligned

    // Gives each described variable its value buffer and indicator.
    void bind() {
        // Needs a descriptor already filled by prepare or describe, as sqld and sqllen are read
        // from it. The variables then point into values and indicators, so neither may be resized
        // while the area is in use.
        XSQLDA* a = area();
        values.assign(static_cast<size_t>(a->sqld), {});
        indicators.assign(static_cast<size_t>(a->sqld), 0);
        for (int i = 0; i < a->sqld; ++i) {
            ExtendedSqlVariable& v = a->sqlvar[i];
            // Gives at least nine bytes beyond sqllen: a length of 10 takes 10 / 8 + 2 = 3 words,
            // or 24 bytes, enough for the two-byte count and the text of a VARCHAR(10).
            values[i].assign(static_cast<size_t>(v.sqllen) / 8 + 2, 0);  // 8-byte aligned, a VARCHAR's count too
            v.sqldata = reinterpret_cast<char*>(values[i].data());
            v.sqlind = &indicators[i];
        }
    }

    std::vector<uint64_t> bytes;
    std::vector<std::vector<uint64_t>> values;
    std::vector<int16_t> indicators;
};

namespace {

// The blanks a CHAR is padded with are cut, so 'x' in a CHAR(5) is written x. An empty line would
// end the values in a data file, hence the word for an empty text.
std::string cut_blanks(std::string text) {
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text.empty() ? "(empty)" : text;
}

std::string exact_text(int64_t value, int scale) {
    const bool negative = value < 0;
    // Negated as unsigned, because the smallest int64 has no positive counterpart in its own type.
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string digits = std::to_string(magnitude);
    if (scale > 0) {
        digits.append(static_cast<size_t>(scale), '0');
    } else if (scale < 0) {
        const size_t places = static_cast<size_t>(-scale);
        // Zeros are put in front until a digit stands before the point: 5 with scale -2 becomes
        // 005 and then 0.05, while 1250 becomes 12.50 with nothing added.
        if (digits.size() <= places)
            digits.insert(0, places + 1 - digits.size(), '0');
        digits.insert(digits.size() - places, ".");
    }
    return (negative ? "-" : "") + digits;
}

// Days since 17 November 1858 as 2026-12-28.
std::string date_text(int32_t days) {
    // Years are counted from 1 March, so that a leap day is the last day of its year. For day 0, j
    // is 678881, era 4, doe 94493, yoe 258 and doy 261; mp 8 is then November, day 17, and the
    // year 4 * 400 + 258 = 1858.
    const int64_t j = static_cast<int64_t>(days) + 678881;  // days since 1 March of year 0
    // Division rounds toward zero, so a negative j is shifted first to land in the era before.
    // 146097 is the number of days in 400 years.
    const int64_t era = (j >= 0 ? j : j - 146096) / 146097;
    const int64_t doe = j - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so one is added for them.
    const int64_t year = era * 400 + yoe + (month <= 2 ? 1 : 0);
    char text[80];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day));
    return text;
}

// Ten-thousandths of a second since midnight as 13:45:07.2500.
std::string time_text(uint32_t time) {
    char text[32];
    // For example 495072500 holds 13 hours of 36000000, 45 minutes of 600000, 7 seconds of 10000
    // and a rest of 2500: 13:45:07.2500.
    std::snprintf(text, sizeof text, "%02u:%02u:%02u.%04u", time / 36000000u, time / 600000u % 60u, time / 10000u % 60u,
                  time % 10000u);
    return text;
}

template <typename T>
T read_value(const char* data) {
    // Copied bytewise, so data need not be aligned for T, as with the time half of a timestamp or
    // the count of a VARCHAR.
    T value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

// The class of a variable's type: I exact number, R approximate, T other.
char class_of(const ExtendedSqlVariable& v) {
    // The lowest bit of sqltype only says that the column may be null; it is masked off so that
    // both forms compare equal to the type's constant.
    const int type = v.sqltype & ~1;
    if (type == qel_sql_integer || type == qel_sql_smallint || type == qel_sql_bigint || type == qel_sql_quad)
        return 'I';
    if (type == qel_sql_double || type == qel_sql_float || type == qel_sql_d_float)
        return 'R';
    return 'T';
}

// The value of one variable as the files write it.
std::string render(const ExtendedSqlVariable& v) {
    const int type = v.sqltype & ~1;
    // The indicator has a meaning only when the null bit is set. It is tested before the data,
    // which holds no value for a null.
    if ((v.sqltype & 1) && *v.sqlind < 0)
        return "NULL";
    const char* data = v.sqldata;
    char text[64];
    switch (type) {
    case qel_sql_char:
        return cut_blanks(std::string(data, static_cast<size_t>(v.sqllen)));
    case qel_sql_varchar: {
        // The stored count is held to the described length, so the read stays inside the buffer
        // that bind() sized from it.
        const uint16_t length = std::min<uint16_t>(read_value<uint16_t>(data), static_cast<uint16_t>(v.sqllen));
        return cut_blanks(std::string(data + 2, length));
    }
    case qel_sql_smallint:
        return exact_text(read_value<int16_t>(data), v.sqlscale);
    case qel_sql_integer:
        return exact_text(read_value<int32_t>(data), v.sqlscale);
    case qel_sql_bigint:
    case qel_sql_quad:
        return exact_text(read_value<int64_t>(data), v.sqlscale);
    case qel_sql_float:
        std::snprintf(text, sizeof text, "%.3f", static_cast<double>(read_value<float>(data)));
        return text;
    case qel_sql_double:
    case qel_sql_d_float:
        std::snprintf(text, sizeof text, "%.3f", read_value<double>(data));
        return text;
    case qel_sql_date:
        return date_text(read_value<int32_t>(data));
    case qel_sql_time:
        return time_text(read_value<uint32_t>(data));
    case qel_sql_timestamp:
        return date_text(read_value<int32_t>(data)) + " " + time_text(read_value<uint32_t>(data + 4));
    default:
        return "(type " + std::to_string(v.sqltype) + ")";
    }
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += "\n    " + line;
    return text.empty() ? "\n    (nothing)" : text;
}

// The words of a text's head, upper-cased and one blank apart.
std::string head_words(const std::string& sql, size_t count) {
    // Blanks at the start are skipped and each run of blanks becomes one, so "  create\n database
    // 'x'" with count 2 gives CREATE DATABASE. The scan stops at the blank that ends the last
    // wanted word.
    std::string head;
    size_t words = 0;
    bool in_word = false;
    for (char c : sql) {
        const bool blank = std::isspace(static_cast<unsigned char>(c));
        if (blank && in_word && ++words == count)
            break;
        if (!blank && !in_word && !head.empty())
            head += ' ';
        in_word = !blank;
        if (!blank)
            head += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return head;
}

// Such a statement sets the file's own transaction, so execute() must not start or commit one
// around it.
bool starts_transaction(const std::string& sql) { return head_words(sql, 2) == "SET TRANSACTION"; }

bool creates_database(const std::string& sql) {
    const std::string head = head_words(sql, 2);
    return head == "CREATE DATABASE" || head == "CREATE SCHEMA";
}

}  // namespace

// An open cursor outlives the record that opened it, so its statement and its bound output area
// are kept together until the close.
struct LogicRunner::Cursor {
    qel_stmt_handle statement = 0;
    std::unique_ptr<LogicArea> area;
};

LogicRunner::LogicRunner(ApiRoot& root, const std::string& database_name, LogicOpen open)
    : root_(root), file_(root.path(database_name)), attach_name_(file_) {
    // A constructor returns no result, so a failed attach or create shows only as a zero db_ with
    // the reason in status_; run() looks at that before the first record.
    if (open == LogicOpen::attach) {
        attach();
        return;
    }
    // A parameter block is a version byte followed by items of a tag, a one-byte length and the
    // value. The numbers 6 and 9 have to equal the lengths of the texts after them. The last item
    // sets the new database's dialect to 3.
    std::string dpb{char(qel_dpb_version1), char(qel_dpb_user_name), char(6)};
    dpb += "SYSDBA";
    dpb += char(qel_dpb_password);
    dpb += char(9);
    dpb += "masterkey";
    dpb += char(qel_dpb_sql_dialect);
    dpb += char(1);
    dpb += char(3);
    qel_create_database(status_, 0, file_.c_str(), &db_, static_cast<int16_t>(dpb.size()), dpb.data(), 0);
}

// Starts without a database. run() lets an empty file_ pass, so that the file's first record can
// be a CREATE DATABASE.
LogicRunner::LogicRunner(ApiRoot& root) : root_(root) {}

LogicRunner::~LogicRunner() {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    // Statements go first, then the transaction, then the attachment they all depend on. Failures
    // go to a local vector and are dropped, since nobody is left to report them to.
    for (auto& [name, cursor] : cursors_) {
        qel_dsql_free_statement(local, &cursor->statement, QEL_DSQL_DROP);
        delete cursor;
    }
    if (transaction_)
        qel_rollback_transaction(local, &transaction_);
    if (db_)
        qel_detach_database(local, &db_);
}

QEL_LONG LogicRunner::attach() {
    // Uses the login held in the fields, which is why a later reconnect or restart keeps the last
    // one that connect() accepted. Lengths are single bytes, so each value is limited to 255.
    std::string dpb{char(qel_dpb_version1), char(qel_dpb_user_name), static_cast<char>(user_.size())};
    dpb += user_;
    dpb += char(qel_dpb_password);
    dpb += static_cast<char>(password_.size());
    dpb += password_;
    if (!role_.empty()) {
        dpb += char(qel_dpb_sql_role_name);
        dpb += static_cast<char>(role_.size());
        dpb += role_;
    }
    // The handle has to be zero before an attach. This overwrites the old one, so a caller that
    // still needs it for a detach or to go back must copy it first.
    db_ = 0;
    return qel_attach_database(status_, 0, attach_name_.c_str(), &db_, static_cast<int16_t>(dpb.size()), dpb.data());
}

std::string LogicRunner::through_server(const std::string& node) {
    if (db_ && qel_detach_database(status_, &db_))
        return "the detach failed: " + status_text();
    // The name with its node stays in attach_name_, so later reconnects and restarts go through
    // the server too, until a CREATE DATABASE sets it back to the plain file.
    attach_name_ = node + ":" + file_;
    if (attach())
        return "the attach through " + node + " failed: " + status_text();
    return "";
}

// The vector's codes and numbers (its texts are not read: they may live in
// a statement the runner has freed since).
std::string LogicRunner::status_text() const {
    std::string text;
    // The vector is a run of arguments of two slots each, a kind and a value. The counted kind has
    // three, its text coming as length and pointer; stepping over only two would take the pointer
    // for the next kind.
    for (size_t i = 0; i + 1 < QEL_STATUS_LENGTH && status_[i] != STATUS_ARG_END;) {
        const QEL_STATUS kind = status_[i];
        if (kind == STATUS_ARG_CODE || kind == STATUS_ARG_WARNING || kind == STATUS_ARG_NUMBER)
            text += (text.empty() ? "" : " ") + std::to_string(status_[i + 1]);
        i += kind == STATUS_ARG_COUNTED ? 3 : 2;
    }
    return "[" + text + "]";
}

bool LogicRunner::holds_code(long long code) const {
    for (size_t i = 0; i + 1 < QEL_STATUS_LENGTH && status_[i] != STATUS_ARG_END;) {
        const QEL_STATUS kind = status_[i];
        // Unlike status_text() this passes over warnings, so a code the file expects has to be
        // part of the error itself.
        if ((kind == STATUS_ARG_CODE || kind == STATUS_ARG_NUMBER) && status_[i + 1] == code)
            return true;
        i += kind == STATUS_ARG_COUNTED ? 3 : 2;
    }
    return false;
}

std::string LogicRunner::run_text(const std::string& file_name, const std::string& text, bool restart_before_queries) {
    const LogicFile file = read_logic_file(text);
    // The reader's error already begins with "line N:", so only the file name is put before it.
    if (!file.error.empty())
        return file_name + ":" + file.error;
    return run(file_name, file, restart_before_queries);
}

std::string LogicRunner::run(const std::string& file_name, const LogicFile& file, bool restart_before_queries) {
    // Here the attach or create of the constructor is checked, at the first place that can report
    // it.
    if (!db_ && !file_.empty())
        return file_name + ": the database could not be made: " + status_text();
    for (size_t index = 0; index < file.records.size(); ++index) {
        const LogicRecord& record = file.records[index];
        if (observer_)
            observer_(index, LogicStep::starts);
        std::string difference;
        // A restart is possible only with no transaction and no cursor open, as reopen() refuses
        // otherwise; queries inside the file's transaction therefore run without one. A file that
        // has no database yet is passed over as well.
        if (restart_before_queries && record.kind == LogicKind::query && !transaction_ && cursors_.empty() && db_)
            difference = reopen(true);
        if (difference.empty())
            difference = run_record(record);
        // Stops at the first difference, since later records build on what earlier ones did. The
        // line is that of the record's head, even when a single value is wrong.
        if (!difference.empty())
            return file_name + ":" + std::to_string(record.line) + ": " + difference;
        if (observer_)
            observer_(index, LogicStep::done);
    }
    return "";
}

std::string LogicRunner::run_record(const LogicRecord& record) {
    switch (record.kind) {
    case LogicKind::statement_ok:
    case LogicKind::statement_error:
        return run_statement(record);
    case LogicKind::query:
        return run_query(record);
    case LogicKind::ddl:
        return run_ddl(record);
    case LogicKind::cursor:
        return open_cursor(record);
    case LogicKind::fetch:
        return fetch_cursor(record);
    case LogicKind::close:
        return close_cursor(record);
    case LogicKind::dialect:
        dialect_ = static_cast<uint16_t>(record.code);
        return "";
    case LogicKind::reconnect:
        return reopen(false);
    case LogicKind::restart:
        return reopen(true);
    case LogicKind::connect:
        return connect(record);
    }
    return "unknown record";
}

// The text with each {root} replaced by the scratch folder.
std::string LogicRunner::rooted(const std::string& sql) const {
    // The slash at the end is cut because the files write their own: with the folder /tmp/a,
    // '{root}/more.kd2' becomes '/tmp/a/more.kd2'.
    std::string folder = root_.path("");
    if (!folder.empty() && folder.back() == '/')
        folder.pop_back();
    std::string text = sql;
    // The search goes on after the inserted folder, so the replacement is not searched again and
    // the loop comes to an end.
    for (size_t at = text.find("{root}"); at != std::string::npos; at = text.find("{root}", at + folder.size()))
        text.replace(at, 6, folder);
    return text;
}

QEL_LONG LogicRunner::execute(const std::string& source, const std::string& types,
                              std::vector<std::vector<std::string>>* rows, std::string* mismatch) {
    const std::string sql = rooted(source);
    std::fill(std::begin(status_), std::end(status_), 0);
    // Creating a database needs neither an attachment nor a transaction, so it goes its own way
    // before either is used.
    if (creates_database(sql))
        return create_database(sql);
    // Outside a transaction of the file each statement gets its own, committed or rolled back
    // below. SET TRANSACTION is left out: the transaction it starts has to stay open in
    // transaction_ for the records after it.
    const bool own = !transaction_ && !starts_transaction(sql);
    if (own && qel_start_transaction(status_, &transaction_, 1, &db_, 0, nullptr))
        return status_[1];
    qel_stmt_handle statement = 0;
    auto area = std::make_unique<LogicArea>(8);
    QEL_LONG code = qel_dsql_allocate_statement(status_, &db_, &statement);
    if (!code)
        code = qel_dsql_prepare(status_, &transaction_, &statement, 0, sql.c_str(), dialect_, area->area());
    // The first area has room for 8 columns. A selection of 10 comes back with sqld 10 over sqln 8
    // and incomplete descriptions, so a larger area is made and the statement described again.
    if (!code && area->area()->sqld > area->area()->sqln) {
        area = std::make_unique<LogicArea>(area->area()->sqld);
        code = qel_dsql_describe_output(status_, &statement, dialect_, area->area());
    }
    if (!code) {
        // The buffers can be made only now that the types and lengths are known, and they have to
        // be there before the first fetch writes to them.
        area->bind();
        const XSQLDA* a = area->area();
        if (!types.empty() && static_cast<size_t>(a->sqld) != types.size())
            *mismatch = std::to_string(a->sqld) + " columns, the record says " + std::to_string(types.size());
        for (size_t i = 0; mismatch->empty() && i < types.size(); ++i) {
            if (class_of(a->sqlvar[i]) != types[i])
                *mismatch = "column " + std::to_string(i + 1) + " is of class " + class_of(a->sqlvar[i]);
        }
        // The statement runs even when its columns do not match, so a failure of its own is still
        // found; run_query() reports that before the mismatch.
        code = qel_dsql_execute(status_, &transaction_, &statement, dialect_, nullptr);
    }
    // Only a statement with output columns has rows to fetch. Code 100 means no more rows, so it
    // is turned into 0 and the transaction below is committed.
    while (!code && area->area()->sqld > 0) {
        code = qel_dsql_fetch(status_, &statement, dialect_, area->area());
        if (code == 100) {
            code = 0;
            break;
        }
        if (code)
            break;
        std::vector<std::string> row;
        for (int i = 0; i < area->area()->sqld; ++i)
            row.push_back(render(area->area()->sqlvar[i]));
        rows->push_back(std::move(row));
    }
    // Has to come before the statement is freed, because the texts the vector points to may go
    // with it.
    keep_failure_text(code);
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    if (statement)
        qel_dsql_free_statement(local, &statement, QEL_DSQL_DROP);
    // A rollback reports into the local vector so that status_ keeps the statement's failure. A
    // commit reports into status_, as its own failure becomes the result.
    if (own && transaction_) {
        if (code)
            qel_rollback_transaction(local, &transaction_);
        else if (qel_commit_transaction(status_, &transaction_))
            code = status_[1];
    }
    return code;
}

void LogicRunner::keep_failure_text(QEL_LONG code) {
    failure_text_.clear();
    if (!code)
        return;
    char line[512];
    // The call moves the cursor along the vector and gives one line each time until none is left.
    // The cursor is a copy, so status_ itself is not changed.
    for (const QEL_STATUS* cursor = status_; vtd__status_text(line, sizeof line, &cursor);)
        failure_text_ += std::string(failure_text_.empty() ? "" : "; ") + line;
}

// The file name comes from database information item 4 (a count, then the
// counted file name and the counted site), so that later attachments name
// the file the engine opened.
QEL_LONG LogicRunner::create_database(const std::string& sql) {
    qel_db_handle made = 0;
    qel_tr_handle none = 0;
    QEL_LONG code = qel_dsql_execute_immediate(status_, &made, &none, static_cast<uint16_t>(sql.size()), sql.c_str(),
                                               dialect_, nullptr);
    keep_failure_text(code);
    if (code)
        return code;
    const char item = 4;
    unsigned char reply[600] = {};
    code = qel_database_info(status_, &made, 1, &item, sizeof reply, reinterpret_cast<char*>(reply));
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    // The reply is the item, a two-byte length, the count in byte 3, the length of the file name
    // in byte 4 and the name from byte 5. An answer of another shape is refused and the new
    // attachment given up.
    if (code || reply[0] != item || reply[3] < 1) {
        qel_detach_database(local, &made);
        if (!code) {
            // The call itself succeeded, so the vector holds no error; one is written in to give
            // the caller a code that is not zero.
            status_[0] = 1;
            status_[1] = qel_infunk;
            status_[2] = STATUS_ARG_END;
        }
        return status_[1];
    }
    // The old attachment goes only once the new database exists and its name is known. When
    // anything failed before, the runner still has the old one.
    if (db_)
        qel_detach_database(local, &db_);
    db_ = made;
    file_.assign(reinterpret_cast<const char*>(reply + 5), reply[4]);
    attach_name_ = file_;
    return 0;
}

std::string LogicRunner::select(const std::string& sql, std::vector<std::vector<std::string>>* rows) {
    std::string mismatch;
    if (execute(sql, "", rows, &mismatch))
        return "the query failed: " + status_text() + " " + failure_text_;
    return "";
}

std::string LogicRunner::run_statement(const LogicRecord& record) {
    // The attachment in use is given up when the new database is made, and an open transaction or
    // cursor would still belong to it.
    if (creates_database(record.sql) && (transaction_ || !cursors_.empty()))
        return "CREATE DATABASE inside a transaction or with a cursor open";
    std::vector<std::vector<std::string>> rows;
    std::string mismatch;
    const QEL_LONG code = execute(record.sql, "", &rows, &mismatch);
    if (record.kind == LogicKind::statement_ok)
        return code ? "the statement failed: " + status_text() + " " + failure_text_ : "";
    if (!code)
        return "the statement succeeded, expected error " + std::to_string(record.code);
    // The size of the code decides what it is compared with: 335540000 with the vector's first
    // code, -204 with the SQLCODE worked out from the vector.
    const long long got = record.code <= -1000 || record.code >= 1000 ? status_[1] : qel_sqlcode(status_);
    if (got != record.code)
        return "expected error " + std::to_string(record.code) + ", got " + std::to_string(got) + ": " + status_text();
    for (const long long also : record.also_codes) {
        if (!holds_code(also))
            return "expected code " + std::to_string(also) + " in the error: " + status_text();
    }
    return "";
}

std::string LogicRunner::run_query(const LogicRecord& record) {
    std::vector<std::vector<std::string>> rows;
    std::string mismatch;
    // The failure is looked at first; column differences count only for a query that ran.
    if (execute(record.sql, record.types, &rows, &mismatch))
        return "the query failed: " + status_text();
    if (!mismatch.empty())
        return mismatch;
    // Whole rows are sorted as text, before they are laid out as single values, so columns stay
    // together. The file's values are not sorted: they must stand in text order, where 10 comes
    // before 2.
    if (record.rowsort)
        std::sort(rows.begin(), rows.end());
    std::vector<std::string> got;
    for (const auto& row : rows)
        got.insert(got.end(), row.begin(), row.end());
    // Both sides are flat lists, one value each, so a missing or extra row shows as a difference
    // in length.
    if (got != record.values)
        return "the query's values differ; expected:" + joined(record.values) + "\n  got:" + joined(got);
    return "";
}

std::string LogicRunner::run_ddl(const LogicRecord& record) {
    const LogicDdl ddl = logic_ddl(record.sql);
    if (!ddl.error.empty())
        return "ddl: " + ddl.error;
    const std::vector<uint8_t> bytes = ddl.dyn.bytes();
    std::fill(std::begin(status_), std::end(status_), 0);
    // Inside a transaction of the file the definition becomes part of it and is neither committed
    // nor rolled back here.
    const bool own = !transaction_;
    if (own && qel_start_transaction(status_, &transaction_, 1, &db_, 0, nullptr))
        return "ddl: no transaction: " + status_text();
    QEL_LONG code = qel_ddl(status_, &db_, &transaction_, static_cast<int16_t>(bytes.size()),
                            reinterpret_cast<const char*>(bytes.data()));
    const std::string text = status_text();
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    // The rollback uses the local vector, so the refusal is still in status_ for the message; a
    // failed commit puts its own reason there.
    if (own && code)
        qel_rollback_transaction(local, &transaction_);
    else if (own && qel_commit_transaction(status_, &transaction_))
        code = status_[1];
    return code ? "ddl refused: " + (status_[1] ? status_text() : text) : "";
}

std::string LogicRunner::open_cursor(const LogicRecord& record) {
    // A cursor lives across several records, while a transaction started for one statement would
    // end with it and leave nothing to fetch from.
    if (!transaction_)
        return "a cursor needs the file's transaction (SET TRANSACTION)";
    if (cursors_.count(record.name))
        return "cursor " + record.name + " is open";
    auto cursor = std::make_unique<Cursor>();
    cursor->area = std::make_unique<LogicArea>(8);
    std::fill(std::begin(status_), std::end(status_), 0);
    QEL_LONG code = qel_dsql_allocate_statement(status_, &db_, &cursor->statement);
    if (!code)
        code = qel_dsql_prepare(status_, &transaction_, &cursor->statement, 0, record.sql.c_str(), dialect_,
                                cursor->area->area());
    if (!code && cursor->area->area()->sqld > cursor->area->area()->sqln) {
        cursor->area = std::make_unique<LogicArea>(cursor->area->area()->sqld);
        code = qel_dsql_describe_output(status_, &cursor->statement, dialect_, cursor->area->area());
    }
    // The name is set after the prepare and before the execute, so the cursor carries it from the
    // moment it is open.
    if (!code)
        code = qel_dsql_set_cursor_name(status_, &cursor->statement, record.name.c_str(), 0);
    if (!code) {
        cursor->area->bind();
        code = qel_dsql_execute(status_, &transaction_, &cursor->statement, dialect_, nullptr);
    }
    if (code) {
        const std::string text = status_text();
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        if (cursor->statement)
            qel_dsql_free_statement(local, &cursor->statement, QEL_DSQL_DROP);
        return "the cursor did not open: " + text;
    }
    // From here the map owns the cursor through a plain pointer; close_cursor() or the destructor
    // deletes it. On the failure path above the unique_ptr still does.
    cursors_[record.name] = cursor.release();
    return "";
}

std::string LogicRunner::fetch_cursor(const LogicRecord& record) {
    auto found = cursors_.find(record.name);
    if (found == cursors_.end())
        return "no cursor " + record.name;
    LogicArea& area = *found->second->area;
    std::fill(std::begin(status_), std::end(status_), 0);
    const QEL_LONG code = qel_dsql_fetch(status_, &found->second->statement, dialect_, area.area());
    std::vector<std::string> got;
    // 100 is no failure but the end of the rows: got stays empty and equals a record without
    // values. A row that comes where the end was expected makes the lists differ.
    if (code && code != 100)
        return "the fetch failed: " + status_text();
    if (code == 0) {
        // Columns can be checked only against a row that came; at the end of the cursor the
        // record's types are not looked at.
        if (static_cast<size_t>(area.area()->sqld) != record.types.size())
            return std::to_string(area.area()->sqld) + " columns, the record says " +
                   std::to_string(record.types.size());
        for (int i = 0; i < area.area()->sqld; ++i) {
            if (class_of(area.area()->sqlvar[i]) != record.types[static_cast<size_t>(i)])
                return "column " + std::to_string(i + 1) + " is of class " + class_of(area.area()->sqlvar[i]);
            got.push_back(render(area.area()->sqlvar[i]));
        }
    }
    if (got != record.values)
        return "the fetched row differs; expected:" + joined(record.values) + "\n  got:" + joined(got);
    return "";
}

std::string LogicRunner::close_cursor(const LogicRecord& record) {
    auto found = cursors_.find(record.name);
    if (found == cursors_.end())
        return "no cursor " + record.name;
    // Taken over and removed from the map before the drop, so the memory is freed even when the
    // drop fails and the destructor does not meet the cursor again.
    std::unique_ptr<Cursor> cursor(found->second);
    cursors_.erase(found);
    std::fill(std::begin(status_), std::end(status_), 0);
    if (qel_dsql_free_statement(status_, &cursor->statement, QEL_DSQL_DROP))
        return "the cursor did not close: " + status_text();
    return "";
}

// reconnect: the new attachment made before the old one goes, so the
// database stays open; restart: the old one goes first, and with it the
// engine's open database and the SQL layer's state.
std::string LogicRunner::reopen(bool restart) {
    if (transaction_ || !cursors_.empty())
        return "reconnect or restart inside a transaction or with a cursor open";
    std::fill(std::begin(status_), std::end(status_), 0);
    // attach() sets db_ to zero and then to the new handle, so the old one is kept in a variable
    // of its own for the detach.
    const qel_db_handle old = db_;
    qel_db_handle old_variable = old;
    if (restart) {
        if (qel_detach_database(status_, &old_variable))
            return "the detach failed: " + status_text();
        // Comes after the detach, so that the attach below starts the SQL layer's state afresh
        // instead of finding what earlier statements left in it.
        if (DSQL_layer_started())
            DSQL_shutdown();
    }
    if (attach())
        return "the attach failed: " + status_text();
    if (!restart && qel_detach_database(status_, &old_variable))
        return "the detach failed: " + status_text();
    return "";
}

// The new login's attachment is made before the old one goes; a refused
// login keeps the old attachment and login.
std::string LogicRunner::connect(const LogicRecord& record) {
    if (transaction_ || !cursors_.empty())
        return "connect inside a transaction or with a cursor open";
    const qel_db_handle old = db_;
    const std::string user = user_;
    const std::string password = password_;
    const std::string role = role_;
    // attach() reads the login from the fields, so they are set before the call and put back if it
    // is refused.
    user_ = record.name;
    password_ = record.password;
    role_ = record.role;
    std::fill(std::begin(status_), std::end(status_), 0);
    if (attach()) {
        const std::string text = status_text();
        // The refused attach has overwritten db_; without the old handle later records would have
        // no attachment and the old one would never be detached.
        db_ = old;
        user_ = user;
        password_ = password;
        role_ = role;
        return "the login was refused: " + text;
    }
    qel_db_handle old_variable = old;
    if (qel_detach_database(status_, &old_variable))
        return "the detach failed: " + status_text();
    return "";
}

}  // namespace Kolvane::test
