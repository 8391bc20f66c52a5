// sql_start.cpp: installing the SQL layer's routines in the dispatcher.
#include "sql/sql_start.h"

#include <new>

#include "dispatch/api/statement_calls.h"
#include "qvapi_sqlda.h"
#include "sql/statements/create_database.h"
#include "sql/statements/sql_entries.h"
#include "sql/statements/sqlda.h"

namespace Kolvane {

namespace {

int create_database(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction, uint16_t length,
                    const char* text, bool* consumed, uint16_t dialect) {
    return DSQL_create_database_statement(status, database, transaction, length, text, consumed, dialect) ==
                   SqlCreateDatabase::handled
               ? 1
               : 0;
}

void* new_descriptor_state(int16_t dialect) {
    auto* state = new (std::nothrow) SqlDescriptorState();
    if (state)
        state->dialect = dialect;
    return state;
}

void free_descriptor_state(void* state) {
    auto* kept = static_cast<SqlDescriptorState*>(state);
    if (!kept)
        return;
    DSQL_free_descriptor_state(kept);
    delete kept;
}

QEL_STATUS move_sqlda(QEL_STATUS* status, void* state, uint16_t* blr_length, uint16_t* message_type,
                      uint16_t* message_length, int dialect, void* area, int clause) {
    return DSQL_move_sqlda(status, static_cast<SqlDescriptorState*>(state), blr_length, message_type, message_length,
                           dialect, area, clause);
}

void descriptor_half(void* state, int clause, const uint8_t** blr, uint8_t** message) {
    const SqlDescriptorHalf& half = static_cast<SqlDescriptorState*>(state)->halves[clause ? 1 : 0];
    *blr = half.blr;
    *message = half.message;
}

// The layer installs itself when its library is part of the program: the
// linker keeps this module because ko_sql asks for the symbol below.
struct InstallAtStart {
    InstallAtStart() { DSQL_install_layer(); }
};
const InstallAtStart install_at_start;

}  // namespace

void DSQL_install_layer() {
    DispatchSqlLayer layer = DISP_sql_layer();
    layer.allocate = &DSQL_allocate_sql_statement;
    layer.prepare = &DSQL_prepare_sql;
    layer.execute = &DSQL_execute_sql;
    layer.execute_immediate = &DSQL_execute_sql_immediate;
    layer.fetch = &DSQL_fetch_sql;
    layer.insert = &DSQL_insert_sql;
    layer.free = &DSQL_free_sql_statement;
    layer.set_cursor = &DSQL_set_sql_cursor;
    layer.statement_info = &DSQL_sql_statement_info;
    layer.create_database = &create_database;
    layer.new_descriptor_state = &new_descriptor_state;
    layer.free_descriptor_state = &free_descriptor_state;
    layer.move_sqlda = &move_sqlda;
    layer.descriptor_half = &descriptor_half;
    layer.fill_sqlda = &DSQL_fill_sqlda_from_info;
    DISP_install_sql_layer(layer);
}

}  // namespace Kolvane

// What ko_sql's users ask the linker for, so that this module (and its
// install at start) is always part of a program that links the layer.
extern "C" const int kolvane_sql_layer_linked = 1;
