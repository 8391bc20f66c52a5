// logic_file.cpp: the reader of SQL data files: records, their SQL lines
// and their expected values.
#include "tests/sql/logic/logic_file.h"

#include <cstdlib>
#include <sstream>

namespace Kolvane::test {

namespace {

std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// An empty line counts as blank too, since the search finds nothing in it.
bool is_blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

bool valid_types(const std::string& types) {
    return !types.empty() && types.find_first_not_of("IRT") == std::string::npos;
}

// The whole word has to be used up: "-803" is read, while "80x" stops at the x and is refused. An
// empty word is refused as well, though strtoll would leave 0 for it.
bool read_number(const std::string& word, long long* value) {
    char* end = nullptr;
    *value = std::strtoll(word.c_str(), &end, 10);
    return !word.empty() && *end == 0;
}

// The head line's words into record; -> the reason it is not a head, or "".
std::string read_head(const std::vector<std::string>& w, LogicRecord& record) {
    // The words must not be empty, as the first is read at once. Each branch checks the word count
    // along with the verb, so "fetch C" without its types falls through to "not a record".
    const std::string& verb = w[0];
    const size_t n = w.size();
    if (verb == "statement" && n == 2 && w[1] == "ok") {
        record.kind = LogicKind::statement_ok;
    } else if (verb == "statement" && n >= 3 && w[1] == "error") {
        record.kind = LogicKind::statement_error;
        if (!read_number(w[2], &record.code))
            return "the code is not a number";
        // Further codes go to also_codes: "statement error -803 335544349" gives code -803 and one
        // more code to look for in the vector.
        for (size_t i = 3; i < n; ++i) {
            long long also = 0;
            if (!read_number(w[i], &also))
                return "the code is not a number";
            record.also_codes.push_back(also);
        }
    } else if (verb == "query" && (n == 2 || (n == 3 && w[2] == "rowsort"))) {
        record.kind = LogicKind::query;
        record.types = w[1];
        record.rowsort = n == 3;
    } else if (verb == "ddl" && n == 1) {
        record.kind = LogicKind::ddl;
    } else if (verb == "cursor" && n == 2) {
        record.kind = LogicKind::cursor;
        record.name = w[1];
    } else if (verb == "fetch" && n == 3) {
        record.kind = LogicKind::fetch;
        record.name = w[1];
        record.types = w[2];
    } else if (verb == "close" && n == 2) {
        record.kind = LogicKind::close;
        record.name = w[1];
    } else if (verb == "dialect" && n == 2) {
        record.kind = LogicKind::dialect;
        if (!read_number(w[1], &record.code) || record.code < 1 || record.code > 3)
            return "the dialect is not 1, 2 or 3";
    } else if (verb == "reconnect" && n == 1) {
        record.kind = LogicKind::reconnect;
    } else if (verb == "restart" && n == 1) {
        record.kind = LogicKind::restart;
    } else if (verb == "connect" && (n == 3 || n == 4)) {
        record.kind = LogicKind::connect;
        record.name = w[1];
        record.password = w[2];
        record.role = n == 4 ? w[3] : "";
    } else {
        return "not a record: " + verb;
    }
    // One check serves query and fetch, the kinds that set types; for the others the string is
    // still empty and passes.
    if (!record.types.empty() && !valid_types(record.types))
        return "column types are letters I, R and T";
    return "";
}

// Kinds not listed here are complete on their head line, so the line after them may already be the
// next head.
bool takes_sql(LogicKind kind) {
    return kind == LogicKind::statement_ok || kind == LogicKind::statement_error || kind == LogicKind::query ||
           kind == LogicKind::ddl || kind == LogicKind::cursor;
}

}  // namespace

LogicFile read_logic_file(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Cuts the carriage return of CRLF text. Without this "----" would not match and every
        // expected value would end in an unseen character.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    LogicFile file;
    size_t i = 0;
    // Takes an index from 0 and reports a line from 1. Records read before the bad one remain in
    // the returned file, so the error has to be checked first.
    auto fail = [&](size_t at, const std::string& why) {
        file.error = "line " + std::to_string(at + 1) + ": " + why;
        return file;
    };
    while (i < lines.size()) {
        // The blank test comes first because an empty line has no character 0 to compare with '#'.
        if (is_blank(lines[i]) || lines[i][0] == '#') {
            ++i;
            continue;
        }
        LogicRecord record{};
        record.line = static_cast<int>(i + 1);
        const std::string why = read_head(words_of(lines[i]), record);
        if (!why.empty())
            return fail(i, why);
        ++i;
        if (takes_sql(record.kind)) {
            // SQL runs to a blank line or "----". A line starting with '#' in here is kept as SQL,
            // not skipped as a comment.
            for (; i < lines.size() && !is_blank(lines[i]) && lines[i] != "----"; ++i)
                record.sql += (record.sql.empty() ? "" : "\n") + lines[i];
            if (record.sql.empty())
                return fail(static_cast<size_t>(record.line - 1), "the record has no SQL");
        }
        if (i < lines.size() && lines[i] == "----") {
            if (record.kind != LogicKind::query && record.kind != LogicKind::fetch)
                return fail(i, "only query and fetch have results");
            record.has_results = true;
            // Only a truly empty line ends the values. A line of blanks is kept as a value, unlike
            // in the SQL part above, and so is one starting with '#'.
            for (++i; i < lines.size() && !lines[i].empty(); ++i)
                record.values.push_back(lines[i]);
        }
        // A selection expected to give no rows still needs its "----" with nothing after it. A
        // fetch may leave it out, which stands for the end of the cursor.
        if (record.kind == LogicKind::query && !record.has_results)
            return fail(static_cast<size_t>(record.line - 1), "a query without ----");
        file.records.push_back(std::move(record));
    }
    return file;
}

}  // namespace Kolvane::test
