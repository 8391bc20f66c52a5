// statement_prepare.h: the text of a statement turned into a prepared
// statement: cut, parsed, resolved, and written as BLR that the engine
// compiles (or a transaction parameter block, or blob messages).
#pragma once

// What a prepared statement holds by its type:
//   COMMIT, ROLLBACK, COMMIT RETAINING    nothing more
//   GET SEGMENT, PUT SEGMENT              its blob messages, laid out
//   SET TRANSACTION                       the parameter block in its BLR buffer
//   EXECUTE PROCEDURE                     the request's BLR (run by transact)
//   every other type                      the compiled engine request
// Data definition is refused until its generation exists (-901 wish_list).

#include <cstdint>

namespace Kolvane {

struct SqlNode;
struct SqlStatement;

// Prepares the text (length bytes; a last non-blank ";" and the blanks
// after it are not part of it) on a new statement, which the caller
// releases on a failure.  A client dialect above 3: -901 wish_list.  A
// data definition whose meaning depends on the dialect, prepared in a
// client dialect other than the database's: -817.  -> the parse tree's root.
SqlNode* prepare_text(SqlStatement* statement, uint32_t length, const char* text, uint16_t client_dialect,
                      uint16_t parser_version);

// The length of the text without a last non-blank ";" and what follows it.
uint32_t DSQL_cut_terminator(const char* text, uint32_t length);

}  // namespace Kolvane
