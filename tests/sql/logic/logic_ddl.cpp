// logic_ddl.cpp: CREATE TABLE and CREATE INDEX texts of the data files as
// DYN strings.
#include "tests/sql/logic/logic_ddl.h"

#include <cctype>
#include <vector>

#include "qvapi.h"

namespace Kolvane::test {

namespace {

// The text as words: names and numbers upper-cased, "(", ")" and ","
// apart.
std::vector<std::string> tokens_of(const std::string& text) {
    std::vector<std::string> tokens;
    std::string word;
    // Ends the word being gathered. An empty one is dropped, so runs of blanks or a blank beside a
    // bracket leave no empty tokens: "b varchar(10)," becomes B, VARCHAR, (, 10, ) and a comma.
    auto flush = [&] {
        if (!word.empty())
            tokens.push_back(word);
        word.clear();
    };
    for (char c : text) {
        if (c == '(' || c == ')' || c == ',') {
            flush();
            tokens.emplace_back(1, c);
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            flush();
        } else {
            word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    // The last word has no separator after it; without this call a text ending in a name or number
    // would lose it.
    flush();
    return tokens;
}

// Reads the tokens once, left to right, and writes DYN as it goes. The first failure stays in
// error_, and from then on name(), number() and expect() do nothing, so table() and index() need
// no check after each step. The DYN begun before a failure is still handed out, so a caller has to
// look at the error first.
class DdlReader {
public:
    explicit DdlReader(const std::string& text) : tokens_(tokens_of(text)) {}

    LogicDdl read() {
        LogicDdl out;
        if (!take("CREATE"))
            return refuse("CREATE expected");
        bool unique = take("UNIQUE");
        bool descending = false;
        if (take("DESCENDING"))
            descending = true;
        else
            take("ASCENDING");
        // UNIQUE or DESCENDING before the word rules a table out; TABLE is then left untaken and
        // the text is refused for want of INDEX.
        if (!unique && !descending && take("TABLE"))
            table(out.dyn);
        else if (take("INDEX"))
            index(out.dyn, unique, descending);
        else
            error_ = "TABLE or INDEX expected";
        // Leftover tokens are reported only when nothing failed before, so that the first reason
        // is the one the caller sees.
        if (error_.empty() && at_ < tokens_.size())
            error_ = "unexpected " + tokens_[at_];
        out.error = error_;
        return out;
    }

private:
    LogicDdl refuse(const std::string& why) {
        LogicDdl out;
        out.error = why;
        return out;
    }
    // Moves on only when the word matches, which lets optional words be tried one after another
    // without losing the place.
    bool take(const char* word) {
        if (at_ < tokens_.size() && tokens_[at_] == word) {
            ++at_;
            return true;
        }
        return false;
    }
    void expect(const char* word) {
        if (error_.empty() && !take(word))
            error_ = std::string(word) + " expected";
    }
    std::string name() {
        if (!error_.empty())
            return "";
        // A name has to start with a letter. In "CREATE TABLE (A INTEGER)" the token here is "(",
        // so the text is refused and the token stays where it is.
        if (at_ >= tokens_.size() || !std::isalpha(static_cast<unsigned char>(tokens_[at_][0]))) {
            error_ = "a name expected";
            return "";
        }
        return tokens_[at_++];
    }
    uint32_t number() {
        if (!error_.empty())
            return 0;
        if (at_ >= tokens_.size() || !std::isdigit(static_cast<unsigned char>(tokens_[at_][0]))) {
            error_ = "a number expected";
            return 0;
        }
        return static_cast<uint32_t>(std::stoul(tokens_[at_++]));
    }

    // One column's type clauses into dyn.
    void column_type(Dyn& dyn) {
        int type = 0;
        uint32_t length = 0;
        int scale = 0;
        const std::string word = name();
        if (word == "SMALLINT") {
            type = blr_short;
        } else if (word == "INTEGER" || word == "INT") {
            type = blr_long;
        } else if (word == "BIGINT") {
            type = blr_int64;
        } else if (word == "FLOAT") {
            type = blr_float;
        } else if (word == "DOUBLE") {
            expect("PRECISION");
            type = blr_double;
        } else if (word == "DATE") {
            type = blr_sql_date;
        } else if (word == "TIME") {
            type = blr_sql_time;
        } else if (word == "TIMESTAMP") {
            type = blr_timestamp;
        } else if (word == "CHAR" || word == "VARCHAR") {
            type = word == "CHAR" ? blr_text : blr_varying;
            expect("(");
            length = number();
            expect(")");
        } else if (word == "NUMERIC" || word == "DECIMAL") {
            // Both numbers are required: NUMERIC(9) stops at its closing bracket with ",
            // expected".
            expect("(");
            const uint32_t precision = number();
            expect(",");
            scale = -static_cast<int>(number());
            expect(")");
            // The precision picks the width that holds the digits: numeric(4, 1) is a short,
            // numeric(9, 2) a long and numeric(15, 3) an int64.
            type = precision <= 4 ? blr_short : precision <= 9 ? blr_long : blr_int64;
        } else if (error_.empty()) {
            error_ = "unknown type " + word;
        }
        dyn.number(vtd__dyn_fld_type, static_cast<uint32_t>(type));
        if (length)
            dyn.number(vtd__dyn_fld_length, length);
        // The scale is zero or negative here and goes out in two's complement: -2 is passed as
        // 4294967294. A zero scale, like a zero length, writes nothing.
        if (scale)
            dyn.number(vtd__dyn_fld_scale, static_cast<uint32_t>(scale));
        if (take("NOT")) {
            expect("NULL");
            dyn.code(vtd__dyn_fld_not_null);
        }
    }

    void table(Dyn& dyn) {
        dyn.begin().verb(vtd__dyn_def_rel, name()).number(vtd__dyn_rel_sql_protection, 1);
        expect("(");
        // The body runs before the comma is looked for, so a table has at least one column. An
        // error ends the loop even if a comma follows.
        do {
            dyn.verb(vtd__dyn_def_sql_fld, name());
            column_type(dyn);
            dyn.end();
        } while (error_.empty() && take(","));
        expect(")");
        // The first end closes the table's definition and the second the opening begin; each
        // column has closed itself in the loop.
        dyn.end().end();
    }

    void index(Dyn& dyn, bool unique, bool descending) {
        dyn.begin().verb(vtd__dyn_def_idx, name());
        expect("ON");
        // Table name, then the index's options, then its columns: the tests compare the bytes, so
        // this order is part of the result.
        dyn.verb(vtd__dyn_rel_name, name());
        if (unique)
            dyn.number(vtd__dyn_idx_unique, 1);
        if (descending)
            dyn.number(vtd__dyn_idx_type, 1);
        expect("(");
        do
            dyn.verb(vtd__dyn_fld_name, name());
        while (error_.empty() && take(","));
        expect(")");
        dyn.end().end();
    }

    std::vector<std::string> tokens_;
    size_t at_ = 0;
    std::string error_;
};

}  // namespace

LogicDdl logic_ddl(const std::string& text) { return DdlReader(text).read(); }

}  // namespace Kolvane::test
