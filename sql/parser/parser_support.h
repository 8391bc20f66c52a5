// parser_support.h: what the grammar's actions call: the per-parse state
// (SqlParser), node and list making with source positions, field and file
// descriptions, the dialect rules of types and literals, the integer
// checks and the capture of source text.
#pragma once

// Lists grow by appending cells in the statement's pool (left recursion in
// the grammar, so a list of any length takes no parser stack and no
// recursion); SQLP_list turns the cells into one node_list.

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "sql/base/nodes.h"

namespace Kolvane {

struct SqlField;
struct SqlLexState;
struct SqlString;

// Where a token read by the parser lies in the text.
struct SqlTokenSpan {
    const char* start = nullptr;
    const char* end = nullptr;
};

// The OR or AND chain last extended: its top node and its last node,
// whose right operand the next term nests under.
struct SqlChain {
    SqlNode* head = nullptr;
    SqlNode* tail = nullptr;
};

// The state of one parse.
struct SqlParser {
    SqlLexState* lex = nullptr;
    int client_dialect = 3;
    int database_dialect = 3;
    int parser_version = 2;
    SqlNode* root = nullptr;         // the statement's tree once accepted
    bool dialect_sensitive = false;  // double-quoted text or the DATE type seen
    SqlTokenSpan previous;           // the token before the last one read
    SqlTokenSpan current;            // the last token read
    bool at_end = false;             // the last token read is the end of the text
    bool log_defined = false;
    SqlChain or_chain;
    SqlChain and_chain;
};

// A file description (database, shadow and log files), kept in a record
// slot of node_file and node_log_file.
inline constexpr uint16_t kSqlLogSeries = 1;
inline constexpr uint16_t kSqlLogDefault = 2;
inline constexpr uint16_t kSqlLogRawPartitions = 4;
inline constexpr uint16_t kSqlLogOverflow = 8;
struct SqlFileDescription {
    SqlString* name;
    int32_t start;       // starting page
    int32_t length;      // pages
    int16_t partitions;  // log files
    uint16_t flags;      // kSqlLog*
};

// One child as an action gives it: empty, a node, a string, a field
// description, a record or an integer.
struct SqlSlot {
    SqlChildType type = SqlChildType::empty;
    void* pointer = nullptr;
    int64_t integer = 0;

    SqlSlot() = default;
    SqlSlot(std::nullptr_t) {}
    SqlSlot(SqlNode* node) : type(node ? SqlChildType::node : SqlChildType::empty), pointer(node) {}
    SqlSlot(SqlString* text) : type(text ? SqlChildType::string : SqlChildType::empty), pointer(text) {}
    SqlSlot(SqlField* field) : type(field ? SqlChildType::field : SqlChildType::empty), pointer(field) {}
    SqlSlot(SqlFileDescription* file) : type(file ? SqlChildType::record : SqlChildType::empty), pointer(file) {}
    static SqlSlot number(int64_t value) {
        SqlSlot slot;
        slot.type = SqlChildType::integer;
        slot.integer = value;
        return slot;
    }
};

// A list being built.
struct SqlListCell {
    SqlSlot value;
    SqlListCell* next;
};
struct SqlListBuilder {
    SqlListCell* head;
    SqlListCell* tail;
    size_t count;
};

// A node of the kind with the children in order and the flags, at the
// position of the last positioned token (line and column clamped to
// 16 bits).
SqlNode* SQLP_node(SqlParser* parser, SqlNodeKind kind, std::initializer_list<SqlSlot> children, uint16_t flags = 0);

// Lists: start with one element, append, and make the node_list (elements
// in source order).  A list of more elements than a node holds is a
// syntax error at the current token.
SqlListBuilder* SQLP_list_start(SqlSlot first);
SqlListBuilder* SQLP_list_add(SqlListBuilder* list, SqlSlot element);
SqlNode* SQLP_list(SqlParser* parser, SqlListBuilder* list);
// Appends element to list (null: a new list), or each of its elements
// when it is a node_list (a series of log files among database clauses).
SqlListBuilder* SQLP_list_splice(SqlListBuilder* list, SqlNode* element);
// A list of a single element.
SqlNode* SQLP_list_of(SqlParser* parser, SqlSlot element);

// An integer constant and a literal's constant (dialect checks for DATE
// and TIME literals).
SqlNode* SQLP_integer(SqlParser* parser, int64_t value);
SqlNode* SQLP_literal(SqlParser* parser, int kind, SqlString* text);
// A text constant with an introducer: the text, then the character set's
// name in the second slot (the semantic pass looks it up).
SqlNode* SQLP_introduced(SqlParser* parser, SqlString* charset, SqlString* text);
// A string of the text in the statement's pool.
SqlString* SQLP_text(const char* text);

// Arithmetic by client dialect: the first kind for dialects 0 and 1, the
// second for 2 and 3.
SqlNodeKind SQLP_by_dialect(const SqlParser* parser, SqlNodeKind one, SqlNodeKind three);

// The integer checks (-842).
int64_t SQLP_short(int64_t value);     // -32768..32767, else expec_short
int64_t SQLP_positive(int64_t value);  // not 0, else expec_positive
int64_t SQLP_ushort(int64_t value);    // 0..65535, else expec_ushort

// Field descriptions.  A new one is zeroed; the type setters apply the
// dialect rules.
SqlField* SQLP_field(SqlString* name);
void SQLP_type_simple(SqlField* field, int dtype, int length);
void SQLP_type_bigint(SqlParser* parser, SqlField* field);
void SQLP_type_time(SqlParser* parser, SqlField* field);
void SQLP_type_date(SqlParser* parser, SqlField* field);
void SQLP_type_numeric(SqlParser* parser, SqlField* field, int64_t precision, int64_t scale);
void SQLP_type_float(SqlField* field, int64_t precision);
void SQLP_type_text(SqlField* field, int dtype, int64_t length, bool national);
// A literal date or time type check (CURRENT_DATE, DATE '...', ...).
void SQLP_check_datetime(SqlParser* parser, const char* word);

// A file description of the name, all else zero.
SqlFileDescription* SQLP_file(SqlString* name);
// The checks of a log definition: files a list of node_log_file, total
// the total length in pages (0 when not written), partitions the count.
void SQLP_check_log(SqlParser* parser, SqlFileDescription* file, bool series);

// Source capture.  lookahead: whether the parser holds a look-ahead token
// (the token after the rule's last symbol has been read).  The start of
// the rule's last token, the start of the token after it, and the text
// from a mark to the end of the rule (trailing blanks dropped).
const char* SQLP_last_start(const SqlParser* parser, bool lookahead);
const char* SQLP_after_last(const SqlParser* parser, bool lookahead);
SqlString* SQLP_source(const SqlParser* parser, const char* from, bool lookahead);

// The syntax error at the current token (or the end of the text).
[[noreturn]] void SQLP_syntax_error(const SqlParser* parser);

// A field description's parts that only the parser knows: the names of
// its character set and collation (the semantic pass looks them up).
SqlString* SQLP_field_charset(const SqlField* field);
void SQLP_charset(SqlField* field, SqlString* name);
void SQLP_set_computed(SqlField* field);
void SQLP_blob(SqlField* field, int64_t sub_type, int64_t segment_length);
// Array bounds: one dimension's lower and upper bound packed into one
// number (lower in the high 32 bits; each checked to fit 32 bits, else
// -842 expec_long), and the list of bounds (lower, upper of each
// dimension) kept with the field, its dimension count in dimensions.
int64_t SQLP_bounds(int64_t lower, int64_t upper);
void SQLP_array(SqlField* field, SqlNode* bounds);
SqlNode* SQLP_field_bounds(const SqlField* field);

// A union of two select expressions (or of a union and one more): a
// node_list, flags bit 0 for UNION ALL; a run of the same kind of union
// becomes one list.
SqlNode* SQLP_union(SqlParser* parser, SqlNode* left, SqlNode* right, bool all);

// The reservations of SET TRANSACTION: each element is a node_table_lock
// of one name and its FOR clause or empty; the names before a FOR clause
// join its reservation.
SqlNode* SQLP_reservations(SqlParser* parser, SqlListBuilder* items);

// left OR right (or AND), nested to the right: when left is the chain
// last extended, right nests under its last node and the chain's head
// is the result; else a new chain starts.  A parenthesised condition
// ends every chain (the caller clears them).
SqlNode* SQLP_chain(SqlParser* parser, SqlChain* chain, SqlNodeKind kind, SqlNode* left, SqlNode* right);

// A GROUP BY item: an integer literal becomes a node_position_ref.
SqlNode* SQLP_group_item(SqlParser* parser, SqlNode* value);

// A column's constraints: a REFERENCES clause names the column itself
// (a one-element list of its node_field_name).
SqlNode* SQLP_column_constraints(SqlParser* parser, SqlString* column, SqlNode* constraints);

// A node of the same shape under another kind (CREATE, ALTER, RECREATE
// and CREATE OR ALTER share one definition).
SqlNode* SQLP_retag(SqlNode* node, SqlNodeKind kind);

// A trigger's body: the block, or, with local variables, a block whose
// statements are the declarations followed by the block.
SqlNode* SQLP_trigger_body(SqlParser* parser, SqlNode* locals, SqlNode* block);

// Runs the generated parser (grammar.y).
int SQLP_run_grammar(SqlParser* parser);

// DEBUG n.
void SQLP_set_debug(int64_t level);

}  // namespace Kolvane
