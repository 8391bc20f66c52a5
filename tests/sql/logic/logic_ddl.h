// logic_ddl.h: the ddl record of the SQL data files: CREATE TABLE and
// CREATE INDEX texts made into DYN for qel_ddl, until the SQL layer
// generates data definition itself.
#pragma once

// What it takes, keywords in any case, names upper-cased:
//   CREATE TABLE name (column type [NOT NULL], ...)
//   CREATE [UNIQUE] [ASCENDING | DESCENDING] INDEX name ON table (column, ...)
// with the types SMALLINT, INTEGER (INT), BIGINT, DOUBLE PRECISION, FLOAT,
// CHAR(n), VARCHAR(n), NUMERIC(p, s) / DECIMAL(p, s) (held as SMALLINT,
// INTEGER or BIGINT by p, scale -s), DATE, TIME and TIMESTAMP.  Anything
// else is refused with a reason, so a file never runs on a table it did
// not describe.

#include <string>

#include "tests/support/dyn_builder.h"

namespace Kolvane::test {

struct LogicDdl {
    Dyn dyn;
    std::string error;  // why the text was refused; empty on success
};

LogicDdl logic_ddl(const std::string& text);

}  // namespace Kolvane::test
