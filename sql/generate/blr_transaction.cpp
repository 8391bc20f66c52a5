// blr_transaction.cpp: the transaction parameter block of SET TRANSACTION.
#include "sql/generate/blr_transaction.h"

#include "common/errors/status_vector.h"
#include "sql/base/nodes.h"
#include "sql/base/sql_errors.h"
#include "sql/base/sql_strings.h"
#include "sql/generate/blr_statements.h"
#include "sql/generate/blr_writer.h"

namespace Kolvane {

namespace {

// Builds the transaction parameter block as a run of bytes at the end of the statement's buffer.
// BLR_emit_transaction_options has check_options vet the whole option list first, which lets the
// later steps use each option without a null test. It then settles the default lock level from the
// isolation option, writes the version byte and passes the options to append_option from last to
// first. Errors are raised through DSQL_post_sql_error, which does not return.
void append_item(SqlStatement* statement, TpbItem item) { BLR_append_byte(statement, static_cast<uint8_t>(item)); }

// Each kind of option may be given once, and each must be one the block
// has items for: checked before anything is written.
void check_options(const SqlNode* options) {
    // Indexed by the kind number given below, 0 to 3. A second isolation option, for example,
    // finds seen[2] already set and is refused as a duplicate.
    bool seen[4] = {};
    for (const SqlChild& slot : options->slots()) {
        const SqlNode* option = slot.as_node();
        int kind = -1;
        // An empty slot is treated as node_null and so lands in the default case. That case must
        // raise, because kind is still -1 there and would index outside seen.
        switch (option ? option->kind : SqlNodeKind::node_null) {
        case SqlNodeKind::node_access_mode:
            kind = 0;
            break;
        case SqlNodeKind::node_wait_mode:
            kind = 1;
            break;
        case SqlNodeKind::node_isolation:
            if (option->flags != kTpbSnapshot && option->flags != kTpbTableStability &&
                option->flags != kTpbReadCommitted)
                DSQL_post_sql_error(-104, qel_dsql_tran_err);
            kind = 2;
            break;
        case SqlNodeKind::node_reserving:
            kind = 3;
            break;
        default:
            DSQL_post_sql_error(-104, qel_dsql_tran_err);
        }
        if (seen[kind])
            DSQL_post_sql_error(-104, qel_dsql_dup_option);
        seen[kind] = true;
    }
}

// The lock level of a reserved table without its own SHARED or PROTECTED:
// protected under table stability, shared otherwise.
TpbItem default_lock_level(const SqlNode* options) {
    // The whole list is searched up front because the block is written backwards: RESERVING may be
    // written before the isolation option that decides its default.
    for (const SqlChild& slot : options->slots()) {
        const SqlNode* option = slot.as_node();
        if (option->kind == SqlNodeKind::node_isolation && option->flags == kTpbTableStability)
            return TpbItem::protected_;
    }
    return TpbItem::shared;
}

void append_isolation(SqlStatement* statement, const SqlNode* isolation) {
    switch (isolation->flags) {
    case kTpbSnapshot:
        append_item(statement, TpbItem::concurrency);
        return;
    case kTpbTableStability:
        append_item(statement, TpbItem::consistency);
        return;
    case kTpbReadCommitted: {
        append_item(statement, TpbItem::read_committed);
        // The version choice is an optional child. READ COMMITTED without one gives the two items
        // 15 and 18, the same as an explicit NO RECORD_VERSION.
        const SqlNode* version = isolation->count ? isolation->children()[0].as_node() : nullptr;
        append_item(statement, version && version->flags == kTpbRecordVersion ? TpbItem::record_version
                                                                              : TpbItem::no_record_version);
        return;
    }
    default:
        DSQL_post_sql_error(-104, qel_dsql_tran_err);
    }
}

// RESERVING: each table of each reservation, read or write, with the
// reservation's own level or the default.
void append_reserving(SqlStatement* statement, const SqlNode* reserving, TpbItem default_level) {
    const SqlNode* reservations = reserving->children()[0].as_node();
    for (size_t i = 0; reservations && i < reservations->count; ++i) {
        const SqlNode* reservation = reservations->children()[i].as_node();
        // check_options looks only at the kind of each option, so the contents of a reservation
        // are first checked here, after the version byte is in the buffer.
        if (!reservation || reservation->kind != SqlNodeKind::node_table_lock)
            DSQL_post_sql_error(-104, qel_dsql_tran_err);
        const SqlNode* tables = reservation->children()[0].as_node();
        const SqlNode* mode = reservation->children()[1].as_node();
        const uint16_t flags = mode ? mode->flags : 0;
        // PROTECTED wins if both level bits are set. With flags 10 (8 + 2) each table gets
        // lock_write, its name and protected_; with no mode node, flags are 0 and it gets
        // lock_read, its name and the default level.
        const TpbItem level = (flags & kTpbLockProtected) ? TpbItem::protected_
                              : (flags & kTpbLockShared)  ? TpbItem::shared
                                                          : default_level;
        for (size_t t = 0; tables && t < tables->count; ++t) {
            const SqlString* name = tables->children()[t].as_string();
            if (!name)
                DSQL_post_sql_error(-104, qel_dsql_tran_err);
            append_item(statement, (flags & kTpbLockWrite) ? TpbItem::lock_write : TpbItem::lock_read);
            BLR_append_name(statement, name->view());
            append_item(statement, level);
        }
    }
}

void append_option(SqlStatement* statement, const SqlNode* option, TpbItem default_level) {
    switch (option->kind) {
    case SqlNodeKind::node_access_mode:
        // Only the exact READ ONLY value selects read; any other flags mean write. The wait mode
        // below works alike, with wait as the fallback.
        append_item(statement, option->flags == kTpbReadOnly ? TpbItem::read : TpbItem::write);
        return;
    case SqlNodeKind::node_wait_mode:
        append_item(statement, option->flags == kTpbNoWait ? TpbItem::nowait : TpbItem::wait);
        return;
    case SqlNodeKind::node_isolation:
        append_isolation(statement, option);
        return;
    case SqlNodeKind::node_reserving:
        append_reserving(statement, option, default_level);
        return;
    default:
        DSQL_post_sql_error(-104, qel_dsql_tran_err);
    }
}

}  // namespace

void BLR_emit_transaction_options(SqlStatement* statement, SqlNode* node) {
    const SqlNode* options = node && node->count ? node->children()[0].as_node() : nullptr;
    if (!options || options->count == 0)
        return;
    check_options(options);
    const TpbItem default_level = default_lock_level(options);
    // Must come first: version1 and consistency share the value 1, so only the position tells them
    // apart.
    append_item(statement, TpbItem::version1);
    // The test comes before the decrement, so the unsigned index stops at 0 without wrapping. READ
    // ONLY followed by WAIT gives the bytes 1, 6, 8.
    for (size_t i = options->count; i-- > 0;)
        append_option(statement, options->children()[i].as_node(), default_level);
}

}  // namespace Kolvane
