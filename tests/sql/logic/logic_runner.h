// logic_runner.h: runs the records of an SQL data file through the public
// API (qel_dsql_* with descriptor areas, qel_ddl for the ddl record) on a
// fresh database, and says where the first difference is.
#pragma once

// Each statement runs in the transaction the file started (SET
// TRANSACTION, ended by COMMIT or ROLLBACK: the statement clears the
// variable) or, with none, in one of its own, committed when it succeeds
// and rolled back when it fails.  A cursor needs the file's transaction.
// With restart_before_queries every query record outside a transaction and
// without an open cursor is preceded by a restart, so its rows come from
// the file on disk through a new attachment and a newly started layer.
// A statement CREATE DATABASE (or SCHEMA) runs as an execute immediate
// without a database; the database it makes takes the place of the
// runner's (the old one is detached), and later attachments go to its file.

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qvapi.h"
#include "tests/sql/logic/logic_file.h"

namespace Kolvane::test {

class ApiRoot;
struct LogicArea;

// How a runner comes to its database.
enum class LogicOpen { create, attach };

// Where a record is: about to run, or run and given what it says.
enum class LogicStep { starts, done };

class LogicRunner {
public:
    // Makes database_name in root (dialect 3, SYSDBA's login), or attaches
    // to it when it exists.
    LogicRunner(ApiRoot& root, const std::string& database_name, LogicOpen open = LogicOpen::create);
    // Without a database until a file's CREATE DATABASE makes one.
    explicit LogicRunner(ApiRoot& root);
    ~LogicRunner();
    LogicRunner(const LogicRunner&) = delete;
    LogicRunner& operator=(const LogicRunner&) = delete;

    // -> "" when every record gave what it says, else
    // "file_name:line: what differed" of the first that did not (the
    // records after it are not run).
    std::string run(const std::string& file_name, const LogicFile& file, bool restart_before_queries);

    // From now on the database is reached through a server: the runner's
    // attachment is made again under the name node + ":" + path (node of the
    // form "localhost/PORT") -> "" or what failed.
    std::string through_server(const std::string& node);

    // The text of a file read and run.
    std::string run_text(const std::string& file_name, const std::string& text, bool restart_before_queries);

    // Called with a record's index before it runs and once it has given
    // what it says (never for the record that differed).
    void set_observer(std::function<void(size_t index, LogicStep step)> observer) { observer_ = std::move(observer); }

    // The rendered rows of a selection, run as a statement record is
    // -> "" or what failed.
    std::string select(const std::string& sql, std::vector<std::vector<std::string>>* rows);

    // The file of the runner's database ("" before there is one).
    const std::string& database_file() const { return file_; }

private:
    struct Cursor;

    std::string run_record(const LogicRecord& record);
    std::string run_statement(const LogicRecord& record);
    std::string run_query(const LogicRecord& record);
    std::string run_ddl(const LogicRecord& record);
    std::string open_cursor(const LogicRecord& record);
    std::string fetch_cursor(const LogicRecord& record);
    std::string close_cursor(const LogicRecord& record);
    std::string reopen(bool restart);
    std::string connect(const LogicRecord& record);

    // Prepares and runs sql in the current transaction -> 0 or the failing
    // call's code (its vector in status_); rows get the rendered rows of a
    // selection.  The types, when not empty, are checked against the
    // columns (a mismatch goes into *mismatch).
    QEL_LONG execute(const std::string& sql, const std::string& types, std::vector<std::vector<std::string>>* rows,
                     std::string* mismatch);
    // CREATE DATABASE: the new database becomes the runner's -> 0 or the code.
    QEL_LONG create_database(const std::string& sql);
    // The texts of a failed call's vector, read while what they point into lives.
    void keep_failure_text(QEL_LONG code);
    std::string status_text() const;
    // Whether the status vector holds the code (a status code or a number).
    bool holds_code(long long code) const;
    std::string rooted(const std::string& sql) const;
    QEL_LONG attach();

    ApiRoot& root_;
    std::string file_;
    std::string attach_name_;      // the file, or node:file through a server
    std::string user_ = "SYSDBA";  // the login of attach()
    std::string password_ = "masterkey";
    std::string role_;
    std::string failure_text_;  // the texts of the last failed statement, read before it was freed
    qel_db_handle db_ = 0;
    qel_tr_handle transaction_ = 0;
    uint16_t dialect_ = 3;
    std::map<std::string, Cursor*> cursors_;
    std::function<void(size_t, LogicStep)> observer_;
    QEL_STATUS status_[QEL_STATUS_LENGTH] = {};
};

}  // namespace Kolvane::test
