// parser_support.cpp: the grammar actions' helpers: nodes with positions,
// lists, constants, field descriptions by dialect, integer checks and the
// capture of source text.
#include "sql/parser/parser_support.h"

#include <algorithm>
#include <cstring>

#include "common/errors/status_vector.h"
#include "engine/data/values/data_types.h"
#include "qvapi.h"
#include "sql/base/node_make.h"
#include "sql/base/records.h"
#include "sql/base/sql_errors.h"
#include "sql/base/sql_pools.h"
#include "sql/base/sql_strings.h"
#include "sql/lexer/lexer.h"

namespace Kolvane {

namespace {

// The national character set's mark in a field's character set.
constexpr int16_t kNationalCharset = -2;

// A field description with the names the parser keeps for it.
struct SqlParsedField {
    // Must stay the first member: the helpers below cast an SqlField pointer back to
    // SqlParsedField. They may therefore be given only fields made by SQLP_field; with any other,
    // they would reach beyond the allocation.
    SqlField field;
    SqlString* charset;
    SqlNode* bounds;  // array bounds, lower and upper of each dimension
};

uint16_t clamp16(uint32_t value) { return static_cast<uint16_t>(std::min<uint32_t>(value, 0xFFFF)); }

// Stores a grammar value through the setter that matches its tag, so the node's slot has the same
// type as the value. A new SqlChildType needs a case here, or its slot is silently left unset.
void set_slot(SqlNode* node, size_t index, const SqlSlot& slot) {
    switch (slot.type) {
    case SqlChildType::empty:
        node->set_empty(index);
        break;
    case SqlChildType::node:
        node->set_node(index, static_cast<SqlNode*>(slot.pointer));
        break;
    case SqlChildType::string:
        node->set_string(index, static_cast<SqlString*>(slot.pointer));
        break;
    case SqlChildType::field:
        node->set_field(index, static_cast<SqlField*>(slot.pointer));
        break;
    case SqlChildType::record:
        node->set_record(index, slot.pointer);
        break;
    case SqlChildType::integer:
        node->set_integer(index, slot.integer);
        break;
    }
}

// Gives the node the position of the last positioned token.
void place(const SqlParser* parser, SqlNode* node) {
    const SqlLexPosition& at = parser->lex->positioned;
    if (at.at && at.line_start) {
        node->line = clamp16(at.line);
        node->column = clamp16(at.column());
    }
}

// Copies the child as it is, type included, so the caller need not know what the slot holds.
void copy_slot(SqlNode* node, size_t index, const SqlChild& child) { node->children()[index] = child; }

// Whether the client or the database dialect refuses a type or literal.
void check_dialects(const SqlParser* parser, const char* word) {
    // The client dialect is tested first, so with both at 1 the error names the client's. Client
    // dialect 2 passes.
    const int client = parser->client_dialect;
    const int database = parser->database_dialect;
    if (client < 2)
        DSQL_post_sql_error(-104, qel_sql_dialect_datatype_unsupport,
                            {STATUS_ARG_NUMBER, client, STATUS_ARG_STRING, STATUS_word(word)});
    if (database == 1)
        DSQL_post_sql_error(-104, qel_sql_db_dialect_dtype_unsupport,
                            {STATUS_ARG_NUMBER, database, STATUS_ARG_STRING, STATUS_word(word)});
}

}  // namespace

// Creates the node with exactly as many slots as children are given, in their order. The count is
// fixed from then on, which is why lists of unknown length go through SqlListBuilder first.
SqlNode* SQLP_node(SqlParser* parser, SqlNodeKind kind, std::initializer_list<SqlSlot> children, uint16_t flags) {
    SqlNode* node = NODE_new(kind, static_cast<uint16_t>(children.size()));
    size_t index = 0;
    for (const SqlSlot& slot : children)
        set_slot(node, index++, slot);
    node->flags = flags;
    place(parser, node);
    return node;
}

SqlListBuilder* SQLP_list_start(SqlSlot first) {
    // Zeroed memory is an empty list already: null head and tail, count 0. SQLP_list_add relies on
    // that for the first element.
    auto* list = static_cast<SqlListBuilder*>(ALLD_allocate_zeroed(sizeof(SqlListBuilder), kSqlBlockStackCell));
    return SQLP_list_add(list, first);
}

// Appends at the tail, so elements keep their source order and each addition costs the same
// however long the list is. The same builder comes back, changed in place.
SqlListBuilder* SQLP_list_add(SqlListBuilder* list, SqlSlot element) {
    auto* cell = static_cast<SqlListCell*>(ALLD_allocate_zeroed(sizeof(SqlListCell), kSqlBlockStackCell));
    cell->value = element;
    if (list->tail)
        list->tail->next = cell;
    else
        list->head = cell;
    list->tail = cell;
    ++list->count;
    return list;
}

SqlNode* SQLP_list(SqlParser* parser, SqlListBuilder* list) {
    // Checked before the count is narrowed to 16 bits; a longer list would otherwise get a node
    // with too few slots for the loop below.
    if (list->count > kSqlMaxChildren)
        SQLP_syntax_error(parser);
    SqlNode* full = NODE_new(SqlNodeKind::node_list, static_cast<uint16_t>(list->count));
    place(parser, full);
    size_t index = 0;
    for (SqlListCell* cell = list->head; cell; cell = cell->next)
        set_slot(full, index++, cell->value);
    return full;
}

// Flattens one level: the children of a node_list are added one by one, any other node as a single
// element. A null list is started on demand, so splicing an empty node_list into a null list gives
// null again. Children are read as nodes, so lists of strings or integers do not belong here.
SqlListBuilder* SQLP_list_splice(SqlListBuilder* list, SqlNode* element) {
    if (element->kind != SqlNodeKind::node_list)
        return list ? SQLP_list_add(list, element) : SQLP_list_start(element);
    for (const SqlChild& child : element->slots())
        list = list ? SQLP_list_add(list, child.node) : SQLP_list_start(child.node);
    return list;
}

SqlNode* SQLP_list_of(SqlParser* parser, SqlSlot element) { return SQLP_list(parser, SQLP_list_start(element)); }

SqlNode* SQLP_integer(SqlParser* parser, int64_t value) {
    // Only the low 32 bits are kept, so the value must already fit a 32-bit integer.
    SqlNode* node = NODE_make_integer_constant(static_cast<int32_t>(value));
    place(parser, node);
    return node;
}

SqlNode* SQLP_literal(SqlParser* parser, int kind, SqlString* text) {
    SqlNode* node = NODE_make_constant(text, static_cast<SqlConstantKind>(kind));
    place(parser, node);
    return node;
}

SqlNode* SQLP_introduced(SqlParser* parser, SqlString* charset, SqlString* text) {
    // A throwaway constant is built first to obtain the descriptor and value of the text. The
    // result needs a second slot for the character set name, and a node cannot gain slots later.
    SqlNode* plain = NODE_make_constant(text, SqlConstantKind::string);
    SqlNode* node = NODE_new(SqlNodeKind::node_constant, 2);
    node->descriptor = plain->descriptor;
    copy_slot(node, 0, plain->children()[0]);
    node->set_string(1, charset);
    // Released only after its descriptor and first slot have been copied.
    BlockPool::release(plain);
    place(parser, node);
    return node;
}

SqlString* SQLP_text(const char* text) { return SQLSTR_from_text(text); }

// Dialect 2 takes the same node kind as dialect 3; only 0 and 1 get the older one.
SqlNodeKind SQLP_by_dialect(const SqlParser* parser, SqlNodeKind one, SqlNodeKind three) {
    return parser->client_dialect >= 2 ? three : one;
}

// Returns the value unchanged when it fits, so the check can be wrapped around an expression, as
// SQLP_type_text does with the next two.
int64_t SQLP_short(int64_t value) {
    if (value > 32767 || value < -32768)
        DSQL_post_sql_error(-842, qel_expec_short);
    return value;
}

int64_t SQLP_positive(int64_t value) {
    if (value == 0)
        DSQL_post_sql_error(-842, qel_expec_positive);
    return value;
}

int64_t SQLP_ushort(int64_t value) {
    if (value > 65535 || value < 0)
        DSQL_post_sql_error(-842, qel_expec_ushort);
    return value;
}

SqlField* SQLP_field(SqlString* name) {
    auto* parsed = static_cast<SqlParsedField*>(ALLD_allocate_zeroed(sizeof(SqlParsedField), kSqlBlockNode));
    parsed->field.name = name;
    // Gives out the inner field, while the allocation also holds the character set name and bounds
    // behind it. All start zeroed, so null there means not declared.
    return &parsed->field;
}

SqlString* SQLP_field_charset(const SqlField* field) { return reinterpret_cast<const SqlParsedField*>(field)->charset; }

void SQLP_charset(SqlField* field, SqlString* name) { reinterpret_cast<SqlParsedField*>(field)->charset = name; }

void SQLP_set_computed(SqlField* field) { field->flags |= SQL_FIELD_COMPUTED; }

// Packs two 32-bit bounds into one integer, lower in the high half and upper in the low half: (1,
// 10) becomes 0x000000010000000A.
int64_t SQLP_bounds(int64_t lower, int64_t upper) {
    for (const int64_t bound : {lower, upper}) {
        if (bound < INT32_MIN || bound > INT32_MAX)
            DSQL_post_sql_error(-842, qel_expec_long);
    }
    // The upper bound is cast to 32 unsigned bits so that a negative one does not spread its sign
    // over the lower bound: (1, -1) gives 0x00000001FFFFFFFF. Shifting the lower bound as unsigned
    // drops its sign bits in the same way.
    return static_cast<int64_t>(static_cast<uint64_t>(lower) << 32 | static_cast<uint32_t>(upper));
}

void SQLP_array(SqlField* field, SqlNode* bounds) {
    reinterpret_cast<SqlParsedField*>(field)->bounds = bounds;
    // The list holds two entries per dimension, so four entries mean two dimensions; no list means
    // 0. The cap keeps a huge count from turning negative in the 16-bit field.
    field->dimensions = static_cast<int16_t>(std::min<size_t>(bounds ? bounds->count / 2 : 0, INT16_MAX));
}

SqlNode* SQLP_field_bounds(const SqlField* field) { return reinterpret_cast<const SqlParsedField*>(field)->bounds; }

void SQLP_blob(SqlField* field, int64_t sub_type, int64_t segment_length) {
    field->sub_type = static_cast<int16_t>(sub_type);
    field->segment_length = static_cast<int16_t>(segment_length);
}

void SQLP_type_simple(SqlField* field, int dtype, int length) {
    field->dtype = static_cast<uint16_t>(dtype);
    field->length = static_cast<uint16_t>(length);
}

void SQLP_type_bigint(SqlParser* parser, SqlField* field) {
    // Comes first, so a refused type leaves the field untouched.
    check_dialects(parser, "BIGINT");
    SQLP_type_simple(field, DT_BIGINT, 8);
}

void SQLP_type_time(SqlParser* parser, SqlField* field) {
    check_dialects(parser, "TIME");
    SQLP_type_simple(field, DT_TIME, 4);
}

void SQLP_type_date(SqlParser* parser, SqlField* field) {
    // Set before the dialect is looked at, because dialect 2 throws below and the caller still has
    // to learn of it.
    parser->dialect_sensitive = true;
    const int client = parser->client_dialect;
    // DATE means an 8-byte timestamp to dialects 0 and 1, with a warning, and a 4-byte date from
    // dialect 3 on. Dialect 2 refuses the ambiguous word.
    if (client < 2) {
        DSQL_post_warning(qel_sqlwarn, {STATUS_ARG_NUMBER, 301, STATUS_ARG_WARNING, qel_dtype_renamed});
        SQLP_type_simple(field, DT_TIMESTAMP, 8);
    } else if (client == 2) {
        DSQL_post_sql_error(-104, qel_transitional_date);
    } else {
        SQLP_type_simple(field, DT_DATE, 4);
    }
}

// Picks the smallest integer type that holds every value of the precision: 9999 fits 2 bytes,
// 999999999 fits 4, and 18 digits fit 8. NUMERIC(9,2) thus becomes an integer with scale -2,
// storing 123.45 as 12345.
void SQLP_type_numeric(SqlParser* parser, SqlField* field, int64_t precision, int64_t scale) {
    if (precision < 1 || precision > 18)
        DSQL_post_sql_error(-842, qel_precision_err);
    if (scale > precision || scale < 0)
        DSQL_post_sql_error(-842, qel_scale_nogt);
    const int client = parser->client_dialect;
    const int database = parser->database_dialect;
    if (precision <= 4) {
        SQLP_type_simple(field, DT_SMALLINT, 2);
    } else if (precision <= 9) {
        SQLP_type_simple(field, DT_INTEGER, 4);
    } else if (client < 2) {
        // From 10 digits on the dialects differ: an old client gets a double, a newer one a 64-bit
        // integer. A client and database on opposite sides of that divide are refused, so the
        // column cannot get a type foreign to its database.
        if (database > 1)
            DSQL_post_sql_error(-817, qel_ddl_not_allowed_by_db_sql_dial, {STATUS_ARG_NUMBER, database});
        SQLP_type_simple(field, DT_DOUBLE, 8);
    } else {
        if (database == 1)
            DSQL_post_sql_error(-817, qel_ddl_not_allowed_by_db_sql_dial, {STATUS_ARG_NUMBER, database});
        if (client == 2) {
            DSQL_post_warning(qel_dsql_warn_precision_ambiguous);
            DSQL_post_warning(qel_dsql_warn_precision_ambiguous1);
            DSQL_post_warning(qel_dsql_warn_precision_ambiguous2);
        }
        SQLP_type_simple(field, DT_BIGINT, 8);
    }
    // Stored negated, as a power of ten; the double of the old dialects keeps it as well.
    field->scale = static_cast<int16_t>(-scale);
}

void SQLP_type_float(SqlField* field, int64_t precision) {
    // FLOAT(7) is a 4-byte float, FLOAT(8) already a double.
    if (precision < 8)
        SQLP_type_simple(field, DT_FLOAT, 4);
    else
        SQLP_type_simple(field, DT_DOUBLE, 8);
}

void SQLP_type_text(SqlField* field, int dtype, int64_t length, bool national) {
    // The inner check runs first and removes negative lengths, leaving zero for the outer one to
    // refuse.
    const int64_t characters = SQLP_positive(SQLP_ushort(length));
    int64_t bytes = characters;
    // The stored length includes the overhead of the type: a 2-byte count for VARCHAR, a
    // terminating byte for CSTRING. VARCHAR(65533) therefore just fits with 65535 bytes, and
    // VARCHAR(65534) is refused below.
    if (dtype == DT_VARCHAR)
        bytes += 2;
    else if (dtype == DT_CSTRING)
        bytes += 1;
    if (bytes > 65535)
        DSQL_post_sql_error(-842, qel_expec_ushort);
    SQLP_type_simple(field, dtype, static_cast<int>(bytes));
    // This field is signed 16-bit, so longer texts record 32767 characters here while length keeps
    // the full byte count.
    field->character_length = static_cast<int16_t>(std::min<int64_t>(characters, 32767));
    if (national)
        field->charset_id = kNationalCharset;
}

void SQLP_check_datetime(SqlParser* parser, const char* word) { check_dialects(parser, word); }

SqlFileDescription* SQLP_file(SqlString* name) {
    auto* file = static_cast<SqlFileDescription*>(ALLD_allocate_zeroed(sizeof(SqlFileDescription), kSqlBlockNode));
    file->name = name;
    return file;
}

void SQLP_check_log(SqlParser* parser, SqlFileDescription* file, bool series) {
    if (parser->log_defined)
        DSQL_post_sql_error(-260, qel_log_redef);
    // Kept in the parser for the rest of the statement, so a second log clause is refused wherever
    // it appears.
    parser->log_defined = true;
    if (file->partitions && series)
        DSQL_post_sql_error(-261, qel_partition_not_supp);
    if (file->partitions) {
        if (!file->length)
            DSQL_post_sql_error(-261, qel_log_length_spec);
        // Widened to 64 bits before multiplying, so a large length cannot overflow. With 2
        // partitions a length of 202 gives 200 * 1024 / 2 = 102400 and passes, while 201 gives
        // 101888 and is refused.
        if ((static_cast<int64_t>(file->length) - 2) * 1024 / file->partitions <= 102399)
            DSQL_post_sql_error(-239, qel_partition_too_small);
    } else if (file->length && file->length < 100) {
        DSQL_post_sql_error(-239, qel_log_too_small);
    }
}

// Keeps a run of like unions flat: a UNION b UNION c ends as one list of three. When the flags
// differ, as in a UNION ALL b UNION c, the left list becomes the first child of a new one, which
// preserves the order of evaluation.
SqlNode* SQLP_union(SqlParser* parser, SqlNode* left, SqlNode* right, bool all) {
    const uint16_t flags = all ? 1 : 0;
    if (left->kind == SqlNodeKind::node_list && left->flags == flags) {
        // A node's slot count is fixed, so the longer list is a new node that takes over the
        // children, flags and position of the left one.
        SqlNode* grown = NODE_new(SqlNodeKind::node_list, static_cast<uint16_t>(left->count + 1));
        for (size_t i = 0; i < left->count; ++i)
            copy_slot(grown, i, left->children()[i]);
        grown->set_node(left->count, right);
        grown->flags = flags;
        grown->line = left->line;
        grown->column = left->column;
        return grown;
    }
    return SQLP_node(parser, SqlNodeKind::node_list, {left, right}, flags);
}

// Table names collect until an item carries a lock mode, which then covers all of them: A, B with
// a mode, then C without one, gives the group A, B with that mode and the group C with an empty
// mode slot. The list must hold at least one item.
SqlNode* SQLP_reservations(SqlParser* parser, SqlListBuilder* items) {
    SqlListBuilder* groups = nullptr;
    SqlListBuilder* names = nullptr;
    for (SqlListCell* cell = items->head; cell; cell = cell->next) {
        SqlNode* item = static_cast<SqlNode*>(cell->value.pointer);
        SqlNode* one = item->children()[0].node;
        const SqlChild& name = one->children()[0];
        names = names ? SQLP_list_add(names, name.string) : SQLP_list_start(name.string);
        SqlNode* mode = item->children()[1].as_node();
        // The last item closes its group even without a mode, or its names would be dropped.
        if (mode || !cell->next) {
            SqlNode* group = SQLP_node(parser, SqlNodeKind::node_table_lock, {SQLP_list(parser, names), mode});
            groups = groups ? SQLP_list_add(groups, group) : SQLP_list_start(group);
            names = nullptr;
        }
    }
    return SQLP_list(parser, groups);
}

// Builds a run of one operator leaning to the right, though operands arrive from the left: a, b, c
// give a op (b op c). The chain remembers the top node and the lowest one, so each addition is a
// single step. The kind is not compared, so a chain must serve one operator only.
SqlNode* SQLP_chain(SqlParser* parser, SqlChain* chain, SqlNodeKind kind, SqlNode* left, SqlNode* right) {
    // Extends only when left is the very top of the remembered run; any other left operand starts
    // a new chain.
    if (left && left == chain->head && chain->tail) {
        // The lowest node's right operand moves down into a new node beside the new operand, and
        // that node takes its place. The top stays the same, so left is still the answer.
        SqlNode* last = SQLP_node(parser, kind, {chain->tail->children()[1].node, right});
        chain->tail->set_node(1, last);
        chain->tail = last;
        return left;
    }
    SqlNode* node = SQLP_node(parser, kind, {left, right});
    chain->head = chain->tail = node;
    return node;
}

// Turns a bare integer constant into a column position: GROUP BY 2 refers to the second column.
// Every other expression, including a constant of another type, comes back unchanged.
SqlNode* SQLP_group_item(SqlParser* parser, SqlNode* value) {
    if (value->kind != SqlNodeKind::node_constant || value->descriptor.dtype != DT_INTEGER)
        return value;
    const int64_t position = value->children()[0].integer;
    SqlNode* node = SQLP_node(parser, SqlNodeKind::node_position_ref, {SqlSlot::number(position)});
    // Replaces the position set by SQLP_node with that of the constant, so errors point at the
    // same place as before.
    node->line = value->line;
    node->column = value->column;
    return node;
}

SqlNode* SQLP_column_constraints(SqlParser* parser, SqlString* column, SqlNode* constraints) {
    if (!constraints)
        return nullptr;
    for (const SqlChild& child : constraints->slots()) {
        SqlNode* body = child.node ? child.node->children()[1].as_node() : nullptr;
        // A foreign key written on a column may omit its own column list; it then gets a list of
        // one, naming this column, so later code sees the form of a table constraint. A list
        // already present is kept. The nodes are changed in place.
        if (body && body->kind == SqlNodeKind::node_foreign_key && !body->children()[0].node)
            body->set_node(0, SQLP_list_of(parser, SQLP_node(parser, SqlNodeKind::node_field_name, {nullptr, column})));
    }
    return constraints;
}

// Only the kind changes, so the new kind must use the same slots in the same order.
SqlNode* SQLP_retag(SqlNode* node, SqlNodeKind kind) {
    node->kind = kind;
    return node;
}

// Puts the declarations ahead of the body in one new block, so they come first in its statement
// list. Without declarations the body is returned as it is; a given locals list must not be empty,
// because the block is added to the list its elements start.
SqlNode* SQLP_trigger_body(SqlParser* parser, SqlNode* locals, SqlNode* block) {
    if (!locals)
        return block;
    SqlListBuilder* statements = nullptr;
    for (const SqlChild& child : locals->slots())
        statements = statements ? SQLP_list_add(statements, child.node) : SQLP_list_start(child.node);
    SQLP_list_add(statements, block);
    return SQLP_node(parser, SqlNodeKind::node_block, {SQLP_list(parser, statements), nullptr});
}

// When the grammar has already read one token ahead, current is that token and the last one of the
// rule is previous. The caller must say which case applies, or the text taken is off by one token.
const char* SQLP_last_start(const SqlParser* parser, bool lookahead) {
    return lookahead ? parser->previous.start : parser->current.start;
}

const char* SQLP_after_last(const SqlParser* parser, bool lookahead) {
    const char* at = lookahead ? parser->previous.end : parser->current.end;
    const char* end = parser->lex->end;
    // Skips blanks only, so a comment after the token stays part of the text that starts here.
    while (at && at < end && (*at == ' ' || *at == '\t' || *at == '\r' || *at == '\n'))
        ++at;
    return at;
}

SqlString* SQLP_source(const SqlParser* parser, const char* from, bool lookahead) {
    // With a token read ahead, the text runs up to where that token starts, so comments in between
    // are kept. At the end of the statement there is no such token, and the end of the text is
    // used.
    const char* to = lookahead ? (parser->at_end ? parser->lex->end : parser->current.start) : parser->current.end;
    if (!from || !to || to < from)
        return SQLSTR_from_bytes("", 0);
    // Drops trailing blanks and semicolons in any mix, never going back past from: "A + B ;"
    // followed by a line feed gives "A + B".
    while (to > from && (to[-1] == ' ' || to[-1] == '\t' || to[-1] == '\r' || to[-1] == '\n' || to[-1] == ';'))
        --to;
    return SQLSTR_from_bytes(from, static_cast<size_t>(to - from));
}

void SQLP_syntax_error(const SqlParser* parser) {
    if (parser->at_end)
        DSQL_post_sql_error(-104, qel_command_end_err);
    const SqlLexState* lex = parser->lex;
    // Before a token has been recorded there is no start, so the lexer's position is used; the max
    // below then keeps the length from being negative, giving an empty text.
    const char* start = parser->current.start ? parser->current.start : lex->position;
    const char* end = std::max(parser->current.end ? parser->current.end : start, start);
    // A terminated copy, since the token lies in the middle of the statement text; it must live
    // until the error is posted, which is handed its address.
    const std::string text(start, static_cast<size_t>(end - start));
    DSQL_post_sql_error(-104, qel_dsql_token_unk_err,
                        {STATUS_ARG_NUMBER, static_cast<QEL_STATUS>(lex->token.line), STATUS_ARG_NUMBER,
                         static_cast<QEL_STATUS>(lex->token.column()), STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING,
                         STATUS_word(text.c_str())});
}

}  // namespace Kolvane
