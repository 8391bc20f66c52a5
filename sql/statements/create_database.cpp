// create_database.cpp: the CREATE DATABASE pre-parser and its lexer.
#include "sql/statements/create_database.h"

#include <cstring>
#include <new>
#include <string_view>

#include "common/errors/exceptions.h"
#include "sql/base/api_calls.h"
#include "sql/base/sql_context.h"
#include "sql/base/sql_errors.h"

namespace Kolvane {

namespace {

// Token kinds.
constexpr int kTokenQuoted = 257;
// Named kinds lie above 255 because a character without a rule of its own becomes a token whose
// kind is its code: '=' arrives as 61 and can't be mistaken for a number or a symbol.
constexpr int kTokenNumber = 258;
constexpr int kTokenSymbol = 259;
// The negative kinds can't collide with a character's code either.
constexpr int kTokenEnd = -1;
constexpr int kTokenTooLong = -2;
constexpr int kTokenUnterminated = -3;

constexpr size_t kTokenLimit = 1024;
constexpr size_t kValueLimit = 255;  // one length byte

// Character classes.
constexpr uint8_t kStartsSymbol = 0x01;
constexpr uint8_t kDigit = 0x02;
constexpr uint8_t kContinuesSymbol = 0x04;
constexpr uint8_t kQuote = 0x08;
constexpr uint8_t kBlank = 0x10;

// The classes are bits because one character may have two: a digit continues a symbol but can't
// start one, so A1 is one token while 1A is the number 1 and the symbol A. A code over 127 has no
// class and, outside quotes, becomes a token of one byte.
uint8_t class_of(char c) {
    const auto code = static_cast<unsigned char>(c);
    if (code > 127)
        return 0;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '{' || c == '}')
        return kStartsSymbol | kContinuesSymbol;
    if (c >= '0' && c <= '9')
        return kDigit | kContinuesSymbol;
    // These two only continue a symbol: A_B is one token, but _A gives the token '_' and then the
    // symbol A.
    if (c == '$' || c == '_')
        return kContinuesSymbol;
    if (c == '\'' || c == '"')
        return kQuote;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
        return kBlank;
    return 0;
}

enum class Clause { page_size, user, password, length, pages, page, set, names };

struct Keyword {
    std::string_view name;
    Clause clause;
};

// The clause keywords, in the order they are compared.
constexpr Keyword kKeywords[] = {
    {"PAGE_SIZE", Clause::page_size}, {"USER", Clause::user},     {"PASSWORD", Clause::password},
    {"PAGESIZE", Clause::page_size},  {"LENGTH", Clause::length}, {"PAGES", Clause::pages},
    {"PAGE", Clause::page},           {"SET", Clause::set},       {"NAMES", Clause::names},
};

// One token: its kind, its text (the first kTokenLimit characters), and the
// quote character of a quoted string.
struct Token {
    int kind = kTokenEnd;
    std::string text;
    char quote = 0;
};

struct Reader {
    const char* position;
    const char* end;
};

// Loops because blanks and comments may follow each other in any number. A comment without its
// closing mark runs to the end of the text, so the next token is then kTokenEnd.
void skip_blanks_and_comments(Reader* reader) {
    for (;;) {
        while (reader->position < reader->end && (class_of(*reader->position) & kBlank))
            ++reader->position;
        if (reader->end - reader->position < 2 || reader->position[0] != '/' || reader->position[1] != '*')
            return;
        reader->position += 2;
        // The bound is tested before the second character is read, so a '*' as the text's last
        // byte doesn't lead past the end.
        while (reader->position < reader->end &&
               !(reader->position[0] == '*' && reader->position + 1 < reader->end && reader->position[1] == '/'))
            ++reader->position;
        reader->position = reader->position < reader->end ? reader->position + 2 : reader->end;
    }
}

// Past the limit characters are dropped but still read by the caller, so the reader ends up behind
// the whole token and the memory used stays bounded.
void keep_char(Token* token, char c, bool* too_long) {
    if (token->text.size() < kTokenLimit)
        token->text += c;
    else
        *too_long = true;
}

Token next_token(Reader* reader) {
    skip_blanks_and_comments(reader);
    Token token;
    // The ';' is left unread, so a further call gives kTokenEnd again and whatever follows it is
    // not looked at.
    if (reader->position >= reader->end || *reader->position == ';')
        return token;
    const char first = *reader->position;
    const uint8_t kind = class_of(first);
    bool too_long = false;
    if (kind & kQuote) {
        token.quote = first;
        ++reader->position;
        for (;;) {
            if (reader->position >= reader->end) {
                token.kind = kTokenUnterminated;
                return token;
            }
            const char c = *reader->position++;
            if (c == first) {
                // A doubled quote stands for one quote character inside the string: 'it''s' gives
                // the text it's. The other kind of quote needs no doubling.
                if (reader->position < reader->end && *reader->position == first) {
                    ++reader->position;
                    keep_char(&token, c, &too_long);
                    continue;
                }
                break;
            }
            keep_char(&token, c, &too_long);
        }
        token.kind = too_long ? kTokenTooLong : kTokenQuoted;
        return token;
    }
    if (kind & (kStartsSymbol | kDigit)) {
        // The first character decides what may follow: a symbol takes letters, digits, '$' and
        // '_', a number takes digits alone.
        const uint8_t continues = (kind & kStartsSymbol) ? kContinuesSymbol : kDigit;
        while (reader->position < reader->end && (class_of(*reader->position) & continues)) {
            char c = *reader->position++;
            // Symbols are kept in upper case, so the comparisons with CREATE, NAMES and the
            // keyword table work for any case. Quoted text is not changed.
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
            keep_char(&token, c, &too_long);
        }
        token.kind = too_long ? kTokenTooLong : (kind & kStartsSymbol) ? kTokenSymbol : kTokenNumber;
        return token;
    }
    ++reader->position;
    token.text = std::string(1, first);
    token.kind = static_cast<unsigned char>(first);
    return token;
}

// {1, sqlerr, -104, token_err, random "<text>"} or {..., command_end_err}.
[[noreturn]] void syntax_error(const Token& token) {
    // The error goes into the vector of the current call, so a SqlCallContext must exist before
    // anything is parsed.
    QEL_STATUS* status = SQL_context()->status;
    // An unterminated string counts as the end of the text, since the lexer ran out of input while
    // looking for the closing quote.
    const bool at_end = token.kind == kTokenEnd || token.kind == kTokenUnterminated;
    std::string shown = token.text;
    // The lexer stripped the quotes, so they are put back to show the token much as it was
    // written.
    if (token.kind == kTokenQuoted || (token.kind == kTokenTooLong && token.quote))
        shown = std::string(1, token.quote) + shown + std::string(1, token.quote);
    QEL_STATUS words[] = {1,
                          qel_sqlerr,
                          STATUS_ARG_NUMBER,
                          -104,
                          STATUS_ARG_CODE,
                          at_end ? qel_command_end_err : qel_token_err,
                          STATUS_ARG_CODE,
                          qel_random,
                          STATUS_ARG_STRING,
                          reinterpret_cast<QEL_STATUS>(shown.c_str()),
                          STATUS_ARG_END};
    // Ends the vector right after command_end_err: there is no token to show, and the entries
    // behind this one are not part of the message.
    if (at_end)
        words[6] = STATUS_ARG_END;
    std::memcpy(status, words, sizeof(words));
    // The vector points into the local string shown, so this must run before the throw ends that
    // string's life.
    keep_status_strings(status);
    throw status_exception(static_cast<int32_t>(qel_sqlerr));
}

// The next token, which must be of the kind; an optional one that is not
// there is left unread (-> false).
bool expect_token(Reader* reader, int kind, bool optional, Token* token) {
    // The copy is what makes an optional token possible. For PAGE_SIZE 4096 the search for '='
    // reads 4096, fails, and goes back, so the number is read again as the value.
    const Reader before = *reader;
    *token = next_token(reader);
    if (token->kind == kind)
        return true;
    if (optional) {
        *reader = before;
        return false;
    }
    syntax_error(*token);
}

// The parameter block, every append checked against its room.
class ParameterBlock {
public:
    explicit ParameterBlock(uint16_t dialect) {
        // Version byte, then the overwrite item with length 1 and value 0. With the six bytes of
        // the dialect item the block starts at 10 bytes, so the result of that first append needs
        // no check.
        bytes_ = {char(qel_dpb_version1), char(qel_dpb_overwrite), 1, 0};
        add_number(qel_dpb_sql_dialect, dialect);
    }
    bool add_number(uint8_t item, uint32_t value) {
        // Numbers are stored as four bytes, lowest first, whatever the machine's byte order: 4096
        // becomes 00 10 00 00.
        const char digits[] = {char(value & 0xFF), char((value >> 8) & 0xFF), char((value >> 16) & 0xFF),
                               char(value >> 24)};
        return add(item, std::string_view(digits, sizeof(digits)));
    }
    bool add(uint8_t item, std::string_view value) {
        // The 2 stands for the item byte and the length byte. Both tests come before the first
        // append, so a refused item leaves the block unchanged.
        if (value.size() > kValueLimit || bytes_.size() + 2 + value.size() > kCreateDatabaseBlockSize)
            return false;
        bytes_ += char(item);
        bytes_ += char(value.size());
        bytes_ += value;
        return true;
    }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// A number clause's value ([=] digits); one past 32 bits is refused.
uint32_t number_clause(Reader* reader) {
    Token token;
    expect_token(reader, '=', true, &token);
    expect_token(reader, kTokenNumber, false, &token);
    // The 64-bit sum can't overflow: before each step it is at most UINT32_MAX, and ten times that
    // plus 9 still fits. 4294967295 is accepted, 4294967296 is refused at its last digit.
    uint64_t value = 0;
    for (const char digit : token.text) {
        value = value * 10 + static_cast<uint64_t>(digit - '0');
        if (value > UINT32_MAX)
            syntax_error(token);
    }
    return static_cast<uint32_t>(value);
}

void text_clause(Reader* reader, uint8_t item, ParameterBlock* block) {
    Token token;
    expect_token(reader, kTokenQuoted, false, &token);
    // Refuses values of 256 to 1024 bytes; longer ones already failed in expect_token as
    // kTokenTooLong. An empty string is accepted and gives an item of length 0.
    if (!block->add(item, token.text))
        syntax_error(token);
}

// One clause after its keyword.
void read_clause(Reader* reader, Clause clause, ParameterBlock* block) {
    Token token;
    switch (clause) {
    case Clause::page_size:
        // Fails only when the block has no room for six more bytes. The number token is gone by
        // then, so the error names the clause instead.
        if (!block->add_number(qel_dpb_page_size, number_clause(reader)))
            syntax_error(Token{kTokenNumber, "PAGE_SIZE", 0});
        return;
    case Clause::user:
        text_clause(reader, qel_dpb_user_name, block);
        return;
    case Clause::password:
        text_clause(reader, qel_dpb_password, block);
        return;
    case Clause::set:
        expect_token(reader, kTokenSymbol, false, &token);
        if (token.text != "NAMES")
            syntax_error(token);
        text_clause(reader, qel_dpb_lc_ctype, block);
        return;
    case Clause::length:
        // The value is dropped, but a missing or too large number is still a syntax error.
        number_clause(reader);
        return;
    // These words are accepted without a value, so LENGTH 100 PAGES is read as two clauses, the
    // second of which adds nothing.
    case Clause::pages:
    case Clause::page:
    case Clause::names:
        return;
    }
}

const Keyword* keyword_of(const Token& token) {
    for (const Keyword& keyword : kKeywords) {
        if (token.text == keyword.name)
            return &keyword;
    }
    return nullptr;
}

// Reads the statement into the block; throws its syntax error.
SqlCreateDatabase read_statement(uint16_t length, const char* text, uint16_t dialect, std::string* file_name,
                                 std::string* block_bytes, bool* consumed) {
    if (!text)
        return SqlCreateDatabase::not_handled;
    // With length 0 the text must end in a NUL, which strlen then finds.
    Reader reader{text, text + (length ? length : std::strlen(text))};
    const Token create = next_token(&reader);
    // Up to the second keyword a mismatch is no error: nothing has been written to the outputs and
    // the caller can treat the text as another statement.
    if (create.kind != kTokenSymbol || create.text != "CREATE")
        return SqlCreateDatabase::not_handled;
    const Token what = next_token(&reader);
    if (what.kind != kTokenSymbol || (what.text != "DATABASE" && what.text != "SCHEMA"))
        return SqlCreateDatabase::not_handled;
    Token file;
    // From here on the text is taken as a CREATE DATABASE, so a missing or unterminated file name
    // throws.
    expect_token(&reader, kTokenQuoted, false, &file);
    *file_name = file.text;
    *consumed = false;
    ParameterBlock block(dialect);
    for (;;) {
        const Token token = next_token(&reader);
        // Only this exit sets *consumed. An unknown word, an overlong token or an open string ends
        // the loop without an error and leaves it false, and the clauses read so far still go into
        // the block.
        if (token.kind == kTokenEnd) {
            *consumed = true;
            break;
        }
        if (token.kind == kTokenTooLong || token.kind == kTokenUnterminated)
            break;
        const Keyword* keyword = keyword_of(token);
        if (!keyword)
            break;
        read_clause(&reader, keyword->clause, &block);
    }
    *block_bytes = block.bytes();
    return SqlCreateDatabase::handled;
}

// Creates the file unless it exists or the engine can open it.
void create_file(qel_db_handle* database, const std::string& file_name, const std::string& block) {
    QEL_STATUS* status = SQL_context()->status;
    // The block holds at most kCreateDatabaseBlockSize bytes, 2073, so the narrowing can't change
    // the value.
    const auto block_length = static_cast<int16_t>(block.size());
    qel_db_handle probe = 0;
    QEL_LONG code = 0;
    {
        SqlOutsideEngine outside;
        // The attach is a probe for an existing database. Only an I/O error leads on to creating
        // the file; each other result leaves the file as it is.
        code = qel_attach_database(status, 0, file_name.c_str(), &probe, block_length, block.data());
        if (code == qel_io_error) {
            code = qel_create_database(status, 0, file_name.c_str(), database, block_length, block.data(), 0);
            // The vector already holds the reason for the failed creation.
            if (code)
                return;
            status[0] = 1;
            status[1] = 0;
            status[2] = STATUS_ARG_END;
            return;
        }
        if (code == 0) {
            // The detach gets a vector of its own so that its outcome doesn't touch the caller's.
            QEL_STATUS local[QEL_STATUS_LENGTH] = {};
            qel_detach_database(local, &probe);
        }
    }
    // Success and bad_db_format both mean that a file is there, so they become the error below.
    // With another code, such as a refused login, the vector of the attach is what the caller
    // sees.
    if (code != 0 && code != qel_bad_db_format)
        return;
    const QEL_STATUS words[] = {1,
                                qel_io_error,
                                STATUS_ARG_STRING,
                                reinterpret_cast<QEL_STATUS>("open"),
                                STATUS_ARG_STRING,
                                reinterpret_cast<QEL_STATUS>(file_name.c_str()),
                                STATUS_ARG_CODE,
                                qel_db_or_file_exists,
                                STATUS_ARG_END};
    std::memcpy(status, words, sizeof(words));
    // One entry points into file_name, so this runs while the caller's string is still alive.
    keep_status_strings(status);
}

}  // namespace

SqlCreateDatabase DSQL_create_database_block(QEL_STATUS* status, uint16_t length, const char* text, uint16_t dialect,
                                             std::string* file_name, std::string* block, bool* consumed) {
    // Makes status the vector that syntax_error finds through SQL_context().
    SqlCallContext call(status);
    try {
        return read_statement(length, text, dialect, file_name, block, consumed);
    } catch (const status_exception&) {
        // The text was recognised before the throw and the vector already holds the error, so the
        // answer is handled, not not_handled.
        return SqlCreateDatabase::handled;
    }
}

SqlCreateDatabase DSQL_create_database_statement(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle*,
                                                 uint16_t length, const char* text, bool* consumed, uint16_t dialect) {
    SqlCallContext call(status);
    QEL_STATUS* vector = call.get()->status;
    // Clears the vector first, because the parser writes to it only on an error.
    SQL_clean_status(vector);
    try {
        std::string file_name;
        std::string block;
        if (read_statement(length, text, dialect, &file_name, &block, consumed) == SqlCreateDatabase::not_handled)
            return SqlCreateDatabase::not_handled;
        // Reached only when the clauses parsed without a syntax error, so a bad clause never leads
        // to a file being created.
        create_file(database, file_name, block);
    } catch (const status_exception&) {
    } catch (const std::bad_alloc&) {
        // Running out of memory is reported through the vector, like the other failures, instead
        // of leaving the function as an exception.
        vector[1] = qel_virmemexh;
        vector[2] = STATUS_ARG_END;
    }
    return SqlCreateDatabase::handled;
}

}  // namespace Kolvane
