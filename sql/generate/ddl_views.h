// ddl_views.h: views defined from SQL: the view verb, its base relations
// and columns, its selection as embedded BLR, and the triggers of WITH
// CHECK OPTION.
#pragma once

#include "sql/base/nodes.h"

namespace Kolvane {

struct SqlStatement;

// CREATE VIEW and RECREATE VIEW (which drops an existing view of the name
// first, in the same DYN string).  A select-list expression without a
// name is -607 specify_field_err; a column list of another length than
// the select list -607 num_field_err; WITH CHECK OPTION over anything but
// plain columns of one table with a WHERE and no sub-query, DISTINCT,
// GROUP BY or HAVING is -607 with the code that names the rule broken.
void DDL_emit_view(SqlStatement* statement, SqlNode* node);

}  // namespace Kolvane
