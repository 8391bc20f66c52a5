// logic_file.h: the records of an SQL data file (statements with their
// expected results), read from its text with the line each starts on.
#pragma once

// The form, one record after another, records apart by blank lines; a line
// starting with '#' outside a record's values is a comment:
//   statement ok                  the SQL runs without error
//   statement error <code> [<c>..]  it fails with this primary code (a code
//                                 of 1000 or more) or SQLCODE (one below);
//                                 each further code is in the vector too
//   query <types> [rowsort]       a selection; <types> one letter a column:
//                                 I exact number, R approximate, T any other
//   <SQL lines>
//   ----                          (query) then each value on a line of its
//   <values>                      own, row after row; rowsort sorts the rows
//   ddl                           CREATE TABLE / CREATE INDEX, made as DYN
//   <SQL lines>
//   cursor <name>                 opens the selection as a named cursor
//   <SQL lines>
//   fetch <name> <types>          one row of the cursor; no values after
//   ----                          "----" (or none at all) means the end
//   close <name>                  closes the cursor
//   dialect <n>                   the client dialect of later statements
//   reconnect                     detaches and attaches again
//   restart                       every attachment closed, the SQL layer
//                                 stopped, then attached again
//   connect <user> <password> [<role>]
//                                 attaches again with this login and role
//                                 (later reconnects and restarts keep it)
// In SQL text {root} stands for the scratch folder the database is in
// (files a statement makes, '{root}/more.kd2', go with it).  A statement
// CREATE DATABASE '{root}/<name>' ... makes the database later records use.
// Values: NULL for null, text with its trailing blanks cut ((empty) when
// nothing is left), exact numbers with their scale's digits (12.50),
// approximate ones with three decimals, dates as 2026-12-28.

#include <string>
#include <vector>

namespace Kolvane::test {

enum class LogicKind { statement_ok, statement_error, query, ddl, cursor, fetch, close, dialect, reconnect, restart, connect };

struct LogicRecord {
    LogicKind kind;
    int line;                         // the line the record starts on
    std::string name;                 // the cursor's name; connect: the user
    std::string password;             // connect
    std::string role;                 // connect: "" for none
    std::string types;                // query, fetch
    bool rowsort = false;             // query
    long long code = 0;               // statement error; dialect
    std::vector<long long> also_codes;  // statement error: codes the vector also holds
    std::string sql;                  // lines joined by '\n'
    std::vector<std::string> values;  // after "----"
    bool has_results = false;         // a "----" line was there
};

struct LogicFile {
    std::vector<LogicRecord> records;
    std::string error;  // "line N: why" when the text is not well formed
};

LogicFile read_logic_file(const std::string& text);

}  // namespace Kolvane::test
