// query_context.h: the records the semantic pass keeps for each stream a
// statement reads (SqlQueryContext) and for the expressions an aggregate
// or union level maps (SqlMapEntry), shared with the result types.
#pragma once

// Both live in the statement's pool.  A context is made when the pass meets
// a table, view or selectable procedure in a FROM clause, or an aggregate
// or union level; its number becomes the stream number of the request.

#include <cstdint>

namespace Kolvane {

struct SqlNode;
struct SqlStatement;
struct SqlRelation;
struct SqlProcedure;
struct SqlString;

// Block type 3: one expression an aggregate or union context maps.
struct SqlMapEntry {
    SqlMapEntry* next;
    SqlNode* expression;
    uint16_t position;  // 0, 1, 2 ... in order of creation
};

// SqlQueryContext flags.
inline constexpr uint16_t SQL_CONTEXT_OUTER_NULLS = 0x1;  // null-supplying side of an outer join

// Block type 1: one stream.
struct SqlQueryContext {
    SqlStatement* statement;
    SqlRelation* relation;    // or null
    SqlProcedure* procedure;  // or null (both null: aggregate or union level)
    SqlNode* procedure_inputs;
    SqlString* alias;
    uint16_t number;       // the stream number
    uint16_t scope_level;  // 1 the outer query, one more per nested query
    uint16_t flags;        // SQL_CONTEXT_*
    SqlMapEntry* map;
    SqlQueryContext* parent;  // a stream of an aggregated query: the aggregate's context
};

}  // namespace Kolvane
