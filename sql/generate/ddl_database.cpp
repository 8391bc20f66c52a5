// ddl_database.cpp: the files of a database in DYN: the secondary files
// and log clauses of CREATE DATABASE (those left once the file exists) and
// ALTER DATABASE, and the files of CREATE SHADOW.
#include <algorithm>
#include <string>

#include "common/errors/status_vector.h"
#include "sql/base/nodes.h"
#include "sql/base/records.h"
#include "sql/base/sql_errors.h"
#include "sql/base/sql_strings.h"
#include "sql/generate/ddl_writer.h"
#include "sql/parser/parser_support.h"
#include "sql/semantic/catalog.h"

namespace Kolvane {

namespace {

using Kind = SqlNodeKind;

// Inside a shadow's file definition: the conditional marker.
constexpr uint8_t kDynFileConditional = 130;

// Child slots of node_define_database and node_create_shadow.
constexpr size_t kDatabaseOptions = 1;
constexpr size_t kDatabaseClauses = 2;
constexpr size_t kShadowNumber = 0;
constexpr size_t kShadowManual = 1;
constexpr size_t kShadowConditional = 2;
constexpr size_t kShadowFile = 3;
constexpr size_t kShadowLength = 4;
constexpr size_t kShadowFiles = 5;

// The record in the first slot is cast without a check, so this may be called only on a node
// already known to be a node_file or node_log_file. The callers below test the kind first.
const SqlFileDescription* file_of(const SqlNode* node) {
    return static_cast<const SqlFileDescription*>(node->children()[0].record);
}

// The number a clause node keeps in its first slot: a plain integer or an
// integer constant the parser made.
int32_t number_of(const SqlNode* node, size_t index) {
    // A null node or a slot past the end reads as 0, which a caller cannot tell from a written 0.
    // DDL_create_shadow relies on this: a missing number fails its test for a positive one, and a
    // missing length counts as not given.
    if (!node || index >= node->count)
        return 0;
    const SqlChild& slot = node->children()[index];
    // The constant is tried first because it keeps its value one level down, in its own first
    // slot. A slot that is neither a node nor an integer gives 0.
    if (const SqlNode* constant = slot.as_node())
        return constant->count ? static_cast<int32_t>(constant->children()[0].integer) : 0;
    return slot.type == SqlChildType::integer ? static_cast<int32_t>(slot.integer) : 0;
}

// One of these lives for the length of a statement and is passed by reference through nested
// clause lists, so pages and log numbers run on from one clause to the next.
struct FileState {
    int32_t next_page;      // the first page no file of the statement holds yet
    int16_t log_sequence;   // the next log file's number
};

void emit_secondary_file(SqlStatement* statement, const SqlFileDescription* file, FileState& state) {
    DDL_append_string(statement, vtd__dyn_def_file, file->name);
    // The later of the page asked for and the first free page wins, so files never start inside an
    // earlier one. After a primary LENGTH of 500 the free page is 501: a file of 300 pages with no
    // start gets 501 and moves it to 801, where a next file asking for 700 is pushed, while one
    // asking for 1000 keeps its 1000.
    const int32_t start = std::max(file->start, state.next_page);
    DDL_append_file_start(statement, start);
    DDL_append_file_length(statement, file->length);
    DDL_append_code(statement, vtd__dyn_end);
    state.next_page = start + file->length;
}

void emit_log_file(SqlStatement* statement, const SqlFileDescription* file, FileState& state) {
    // The default log is a bare code with no name, length or closing end, and it uses up no
    // sequence number.
    if (file->flags & kSqlLogDefault) {
        DDL_append_code(statement, vtd__dyn_def_default_log);
        return;
    }
    DDL_append_string(statement, vtd__dyn_def_log_file, file->name);
    DDL_append_file_length(statement, file->length);
    // The number is taken before it is advanced, so the named log files of a statement are 0, 1, 2
    // in the order they are written.
    DDL_append_number(statement, vtd__dyn_log_file_sequence, state.log_sequence++);
    DDL_append_number(statement, vtd__dyn_log_file_partitions, file->partitions);
    // The three flags are independent, and each adds a code without an operand. They must come
    // before the end that closes this log file.
    if (file->flags & kSqlLogSeries)
        DDL_append_code(statement, vtd__dyn_log_file_serial);
    if (file->flags & kSqlLogOverflow)
        DDL_append_code(statement, vtd__dyn_log_file_overflow);
    if (file->flags & kSqlLogRawPartitions)
        DDL_append_code(statement, vtd__dyn_log_file_raw);
    DDL_append_code(statement, vtd__dyn_end);
}

// One clause of CREATE or ALTER DATABASE (a list of log files is a list
// of clauses).
void emit_database_clause(SqlStatement* statement, const SqlNode* clause, FileState& state, bool creating) {
    switch (clause->kind) {
    case Kind::node_list:
        // The recursion hands on the same state, so a log file inside a list continues the
        // numbering of those before it.
        for (const SqlChild& child : clause->slots()) {
            if (const SqlNode* inner = child.as_node())
                emit_database_clause(statement, inner, state, creating);
        }
        break;
    case Kind::node_file:
        emit_secondary_file(statement, file_of(clause), state);
        break;
    case Kind::node_log_file:
        emit_log_file(statement, file_of(clause), state);
        break;
    case Kind::node_group_commit_wait:
        DDL_append_long(statement, vtd__dyn_log_group_commit_wait, number_of(clause, 0));
        break;
    case Kind::node_check_point_length:
        DDL_append_long(statement, vtd__dyn_log_check_point_length, number_of(clause, 0));
        break;
    case Kind::node_num_log_buffers:
        DDL_append_number(statement, vtd__dyn_log_num_of_buffers, number_of(clause, 0));
        break;
    case Kind::node_log_buffer_size:
        DDL_append_number(statement, vtd__dyn_log_buffer_size, number_of(clause, 0));
        break;
    case Kind::node_default_charset:
        // Under ALTER this clause writes nothing and its name is not looked up.
        if (creating) {
            // The name is checked here as a column's character set is: a
            // default no column could take is refused before it is stored.
            const std::string_view name = DDL_name(clause, 0);
            if (!CATALOG_character_set(statement, name)) {
                // The error text needs a terminated string, which a string_view does not promise,
                // hence the copy.
                const std::string text(name);
                DSQL_post_sql_error(-204, qel_dsql_datatype_err,
                                    {STATUS_ARG_CODE, qel_charset_not_found, STATUS_ARG_STRING,
                                     STATUS_word(text.c_str())});
            }
            DDL_append_string(statement, vtd__dyn_fld_character_set_name, name);
        }
        break;
    default:
        // DROP LOGFILE was written first.
        break;
    }
}

// Only the top level of the clauses is searched, not lists nested in it. No clauses at all means
// no drop.
bool drops_log(const SqlNode* clauses) {
    if (!clauses)
        return false;
    for (const SqlChild& child : clauses->slots()) {
        const SqlNode* clause = child.as_node();
        if (clause && clause->kind == Kind::node_drop_log)
            return true;
    }
    return false;
}

void emit_database_files(SqlStatement* statement, const SqlNode* clauses, int32_t first_page, bool creating) {
    DDL_append_code(statement, vtd__dyn_mod_database);
    // The drop goes ahead of the other clauses wherever DROP LOGFILE stands in the statement, so
    // log files added by the same ALTER follow it and are not the ones dropped.
    if (!creating && drops_log(clauses))
        DDL_append_code(statement, vtd__dyn_drop_log);
    FileState state{first_page, 0};
    if (clauses) {
        for (const SqlChild& child : clauses->slots()) {
            if (const SqlNode* clause = child.as_node())
                emit_database_clause(statement, clause, state, creating);
        }
    }
    // This closes vtd__dyn_mod_database. Both codes are written even when there are no clauses.
    DDL_append_code(statement, vtd__dyn_end);
}

// The primary file's LENGTH among the options of CREATE DATABASE (0 when
// not given).
int32_t primary_length(const SqlNode* options) {
    int32_t length = 0;
    if (!options)
        return length;
    for (const SqlChild& child : options->slots()) {
        const SqlNode* option = child.as_node();
        // If LENGTH is given more than once, the last one counts.
        if (option && option->kind == Kind::node_file_length)
            length = number_of(option, 0);
    }
    return length;
}

// The name reported is that of the file that cannot be placed, not of the one before it that lacks
// a length.
[[noreturn]] void preceding_file_without_length(const SqlFileDescription* file) {
    const std::string name(file->name ? file->name->view() : std::string_view{});
    DSQL_post_sql_error(-607, qel_dsql_command_err,
                        {STATUS_ARG_CODE, qel_dsql_file_length_err, STATUS_ARG_STRING, STATUS_word(name.c_str())});
}

}  // namespace

void DDL_define_database(SqlStatement* statement, SqlNode* node) {
    const SqlNode* options = node->children()[kDatabaseOptions].as_node();
    const SqlNode* clauses = node->children()[kDatabaseClauses].as_node();
    // The first free page is one past the primary length: LENGTH 1000 gives 1001, and no LENGTH
    // gives 1.
    emit_database_files(statement, clauses, primary_length(options) + 1, true);
}

void DDL_alter_database(SqlStatement* statement, SqlNode* node) {
    // ALTER starts from page 0, so a first file without a start is written with 0 rather than with
    // a page worked out here.
    emit_database_files(statement, node->children()[0].as_node(), 0, false);
}

void DDL_create_shadow(SqlStatement* statement, SqlNode* node) {
    const int32_t number = number_of(node, kShadowNumber);
    // The number is tested before anything is written. Zero, negative and missing numbers are all
    // refused.
    if (number <= 0)
        DSQL_post_sql_error(-607, qel_dsql_command_err, {STATUS_ARG_CODE, qel_dsql_shadow_number_err});
    // From here on this holds the length of the file written last, beginning with the shadow's own
    // first file.
    int32_t length = number_of(node, kShadowLength);
    DDL_append_number(statement, vtd__dyn_def_shadow, number);
    DDL_append_string(statement, vtd__dyn_def_file, DDL_name(node, kShadowFile));
    DDL_append_number(statement, vtd__dyn_shadow_man_auto, number_of(node, kShadowManual));
    DDL_append_number(statement, kDynFileConditional, number_of(node, kShadowConditional));
    DDL_append_file_start(statement, 0);
    DDL_append_file_length(statement, length);
    // This end closes only the first file. The shadow stays open for the files below and is closed
    // by the last end of the function.
    DDL_append_code(statement, vtd__dyn_end);
    if (const SqlNode* files = node->children()[kShadowFiles].as_node()) {
        for (const SqlChild& child : files->slots()) {
            const SqlNode* entry = child.as_node();
            if (!entry || entry->kind != Kind::node_file)
                continue;
            const SqlFileDescription* file = file_of(entry);
            DDL_append_string(statement, vtd__dyn_def_file, file->name);
            // A file needs either a start of its own or a predecessor with a length. If the first
            // file has no length, a second with start 5000 is accepted, but one without a start is
            // refused.
            if (!length && !file->start)
                preceding_file_without_length(file);
            // Unlike a database's secondary file, the start is written just as given, even when it
            // is 0.
            DDL_append_file_start(statement, file->start);
            DDL_append_file_length(statement, file->length);
            DDL_append_code(statement, vtd__dyn_end);
            length = file->length;
        }
    }
    DDL_append_code(statement, vtd__dyn_end);
}

}  // namespace Kolvane
