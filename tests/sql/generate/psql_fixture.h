// psql_fixture.h: procedure and trigger definitions prepared as data
// definition will prepare them (parsed, the body resolved over a real
// catalogue and written as BLR), defined in the engine through DYN, and run
// by requests the layer generates, so that bodies are checked by the engine.
#pragma once

// The catalogue: table T (A INTEGER, B VARCHAR(10)), exception E1,
// generator G1.  define() makes the procedure with the parameters its
// definition declares (INTEGER, SMALLINT, BIGINT, CHAR and VARCHAR) and
// commits, which has the engine load the body: a body the engine refuses
// fails the commit.  define_trigger() does the same for a trigger.  run()
// prepares a statement (EXECUTE PROCEDURE, a SELECT, INSERT ...) the same
// way, runs it and answers its rows of integer outputs (SMALLINT, INTEGER,
// BIGINT within 32 bits), null as nullopt.
//
// Procedure bodies that read streams are compiled as requests instead: the
// engine's check of a new procedure's dependencies keeps context 0 for a
// relation, so a body whose first stream is context 0 is refused at commit.

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/exceptions.h"
#include "engine/data/values/data_types.h"
#include "qvapi.h"
#include "sql/base/api_calls.h"
#include "sql/base/records.h"
#include "sql/base/sql_strings.h"
#include "sql/generate/blr_procedures.h"
#include "sql/generate/blr_request.h"
#include "sql/generate/blr_writer.h"
#include "sql/lexer/lexer.h"
#include "sql/parser/parser.h"
#include "sql/semantic/sem_ddl.h"
#include "sql/semantic/sem_pass.h"
#include "tests/sql/database_fixture.h"
#include "tests/sql/lexer/lexer_fixture.h"

namespace Kolvane::test {

using Bytes = std::vector<uint8_t>;
using Row = std::vector<std::optional<int32_t>>;

// The lister's lines of a BLR string (offsets dropped), or the bytes when
// the lister stops.
inline std::string blr_listing(const Bytes& blr) {
    std::string out;
    auto line = [](void* argument, QEL_LONG, const char* text) {
        *static_cast<std::string*>(argument) += std::string(text) + "\n";
    };
    if (vtd__list_blr(blr.data(), blr.size(), line, &out, 0) != 0) {
        out += "bytes";
        for (const uint8_t byte : blr)
            out += " " + std::to_string(byte);
        out += "\n";
    }
    return out;
}

// Whether part occurs in whole as consecutive bytes.
inline bool contains_bytes(const Bytes& whole, const Bytes& part) {
    return std::search(whole.begin(), whole.end(), part.begin(), part.end()) != whole.end();
}

// Runs dyn on db in a transaction of its own and commits (the commit has
// the engine read the bodies it defines): "" or the engine's refusal, the
// transaction rolled back then.
inline std::string commit_ddl(qel_db_handle db, const Dyn& dyn) {
    const std::vector<uint8_t> bytes = dyn.bytes();
    SqlOutsideEngine outside;
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    qel_tr_handle transaction = 0;
    if (qel_start_transaction(local, &transaction, 1, &db, 0, nullptr))
        return status_vector_text(local);
    if (qel_ddl(local, &db, &transaction, static_cast<int16_t>(bytes.size()),
                reinterpret_cast<const char*>(bytes.data())) ||
        qel_commit_transaction(local, &transaction)) {
        const std::string refusal = status_vector_text(local);
        QEL_STATUS ignored[QEL_STATUS_LENGTH] = {};
        qel_rollback_transaction(ignored, &transaction);
        return refusal;
    }
    return "";
}

// The DYN of a CREATE TRIGGER definition with its generated body.
inline Dyn trigger_dyn(const SqlNode* definition, const Bytes& body) {
    Dyn dyn;
    dyn.begin()
        .verb(vtd__dyn_def_trigger, definition->children()[0].as_string()->view())
        .verb(vtd__dyn_rel_name, definition->children()[1].as_string()->view());
    const SqlChild& type = definition->children()[3];
    dyn.number(vtd__dyn_trg_type,
               static_cast<uint32_t>(type.as_node() ? type.as_node()->children()[0].integer : type.integer));
    return dyn.code(vtd__dyn_sql_object).blob(vtd__dyn_trg_blr, body).end().end();
}

class PsqlTest : public SqlDatabaseTest {
protected:
    PsqlTest() {
        ddl(dyn_create_table("T", {{"A", blr_long}, {"B", blr_varying, 10}}));
        Dyn exception;
        ddl(exception.begin().verb(vtd__dyn_def_exception, "E1").text(vtd__dyn_xcp_msg, "e1 raised").end().end());
        Dyn generator;
        ddl(generator.begin().verb(vtd__dyn_def_generator, "G1").end().end());
    }

    // A statement on the database, ready for a client of dialect 3.
    SqlStatement* new_statement() {
        SqlStatement* statement = statement_on(db_);
        DSQL_use_statement(statement);
        statement->client_dialect = 3;
        statement->flags |= SQL_STMT_BLR_V5;
        statement->type = -1;
        return statement;
    }

    static SqlNode* parse(std::string_view text) {
        SqlLexState state;
        SQLP_init_lexer(&state, text.data(), text.size(), 0);
        SqlParseOptions options;
        SqlParseResult parsed;
        SQLP_parse(&state, options, &parsed);
        return parsed.root;
    }

    // The BLR of a CREATE PROCEDURE's body; the statement keeps the
    // definition (ddl_node).  Throws what a step posts.
    Bytes procedure_blr(std::string_view text, SqlStatement** out = nullptr) {
        SqlStatement* statement = new_statement();
        SEM_statement(statement, parse(text), false);
        SqlNode* body = SEM_statement(statement, statement->ddl_node->children()[4].as_node(), true);
        BLR_open_buffer(statement, statement->pool);
        BLR_emit_procedure_body(statement, body);
        const std::span<const uint8_t> bytes = BLR_finish_buffer(statement);
        if (out)
            *out = statement;
        return Bytes(bytes.begin(), bytes.end());
    }

    // The error clusters a step posted while the body of text was written,
    // or "" when it was written.
    std::string procedure_error(std::string_view text) {
        clear_status();
        try {
            procedure_blr(text);
        } catch (const status_exception&) {
            return status_clusters(status_);
        }
        return "";
    }

    // Defines the procedure of text with its generated body and commits:
    // -> "" or the engine's refusal.
    std::string define(std::string_view text) {
        SqlStatement* statement = nullptr;
        Bytes blr;
        try {
            blr = procedure_blr(text, &statement);
        } catch (const status_exception&) {
            return "generation failed: " + status_clusters(status_);
        }
        const SqlNode* definition = statement->ddl_node;
        Dyn dyn;
        dyn.begin().verb(vtd__dyn_def_procedure, definition->children()[0].as_string()->view());
        const SqlNode* inputs = definition->children()[1].as_node();
        const SqlNode* outputs = definition->children()[2].as_node();
        dyn.number(vtd__dyn_prc_inputs, inputs ? inputs->count : 0);
        dyn.number(vtd__dyn_prc_outputs, outputs ? outputs->count : 0);
        dyn.blob(vtd__dyn_prc_blr, blr);
        add_parameters(dyn, inputs, 0);
        add_parameters(dyn, outputs, 1);
        dyn.end().end();
        return commit_ddl(db_, dyn);
    }

    // Defines the trigger of text (CREATE TRIGGER) with its generated body
    // and commits: "" or the refusal.
    std::string define_trigger(std::string_view text) {
        SqlStatement* statement = new_statement();
        Bytes blr;
        SqlNode* definition = nullptr;
        try {
            definition = parse(text);
            BLR_open_buffer(statement, statement->pool);
            BLR_emit_trigger_body(statement, SEM_trigger_body(statement, definition, nullptr));
            const std::span<const uint8_t> bytes = BLR_finish_buffer(statement);
            blr.assign(bytes.begin(), bytes.end());
        } catch (const status_exception&) {
            return "generation failed: " + status_clusters(status_);
        }
        return commit_ddl(db_, trigger_dyn(definition, blr));
    }

    // "" when the engine compiles blr as a request, else its refusal.
    std::string compile(const Bytes& blr) {
        SqlOutsideEngine outside;
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        qel_req_handle request = 0;
        if (qel_compile_request(local, &db_, &request, static_cast<uint16_t>(blr.size()),
                                reinterpret_cast<const char*>(blr.data())))
            return status_vector_text(local);
        qel_release_request(local, &request);
        return "";
    }

    // The statement prepared (parsed, resolved, its request generated and
    // compiled) and run in the transaction given, else one of its own: its
    // rows, each the integer outputs in the order the statement names them.
    std::vector<Row> run(std::string_view text, qel_tr_handle* in = nullptr) {
        std::vector<Row> rows;
        const std::string error = execute(text, in, &rows);
        EXPECT_EQ(error, "") << text;
        return rows;
    }

    // The engine's refusal of running the statement ("" when it ran).
    std::string run_error(std::string_view text, qel_tr_handle* in = nullptr) {
        std::vector<Row> rows;
        return execute(text, in, &rows);
    }

    void clear_status() {
        for (QEL_STATUS& word : status_)
            word = 0;
    }

private:
    std::string execute(std::string_view text, qel_tr_handle* in, std::vector<Row>* rows) {
        SqlStatement* statement = new_statement();
        if (in)
            statement->transaction = *in;
        SqlNode* resolved = SEM_statement(statement, parse(text), false);
        BLR_open_buffer(statement, statement->pool);
        BLR_emit_request(statement, resolved);
        const std::span<const uint8_t> bytes = BLR_finish_buffer(statement);
        SqlOutsideEngine outside;
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        qel_req_handle request = 0;
        if (qel_compile_request(local, &db_, &request, static_cast<uint16_t>(bytes.size()),
                                reinterpret_cast<const char*>(bytes.data())))
            return "compile: " + status_vector_text(local) + "\n" + blr_listing(Bytes(bytes.begin(), bytes.end()));
        std::string error;
        SqlMessage* out = statement->receive;
        const bool selection = statement->end_of_rows != nullptr;
        if (qel_start_request(local, &request, &statement->transaction, 0))
            error = status_vector_text(local);
        for (int guard = 0; error.empty() && out && guard < 100; ++guard) {
            if (qel_receive(local, &request, out->number, out->length, out->buffer, 0)) {
                error = "receive: " + status_vector_text(local);
                break;
            }
            if (selection && *static_cast<int16_t*>(static_cast<void*>(statement->end_of_rows->internal.address)) == 0)
                break;
            rows->push_back(row_of(out, statement));
            if (!selection)
                break;
        }
        qel_release_request(local, &request);
        return error;
    }

    static void add_parameters(Dyn& dyn, const SqlNode* list, uint32_t type) {
        for (size_t i = 0; list && i < list->count; ++i) {
            const SqlField* field = list->children()[i].as_node()->children()[0].field;
            dyn.verb(vtd__dyn_def_parameter, field->name->view())
                .number(vtd__dyn_prm_number, static_cast<uint32_t>(i))
                .number(vtd__dyn_prm_type, type);
            switch (field->dtype) {
            case DT_SMALLINT:
                dyn.number(vtd__dyn_fld_type, blr_short);
                break;
            case DT_BIGINT:
                dyn.number(vtd__dyn_fld_type, blr_int64);
                break;
            case DT_CHAR:
                dyn.number(vtd__dyn_fld_type, blr_text).number(vtd__dyn_fld_length, field->length);
                break;
            case DT_VARCHAR:
                dyn.number(vtd__dyn_fld_type, blr_varying).number(vtd__dyn_fld_length, field->length - 2u);
                break;
            default:
                dyn.number(vtd__dyn_fld_type, blr_long);
                break;
            }
            dyn.end();
        }
    }

    // The described parameters of the message in the order of their SQLDA
    // index, as integers.
    static Row row_of(const SqlMessage* message, const SqlStatement* statement) {
        std::vector<const SqlParameter*> described(message->index_count + 1u, nullptr);
        for (const SqlParameter* p = message->parameters; p; p = p->next) {
            if (p->index && p->index <= message->index_count && p != statement->end_of_rows)
                described[p->index] = p;
        }
        Row row;
        for (size_t i = 1; i < described.size(); ++i) {
            const SqlParameter* p = described[i];
            if (!p)
                continue;
            const auto* flag = p->null_indicator ? static_cast<const int16_t*>(
                                                       static_cast<const void*>(p->null_indicator->internal.address))
                                                 : nullptr;
            if (flag && *flag)
                row.emplace_back(std::nullopt);
            else if (p->internal.dtype == DT_SMALLINT)
                row.emplace_back(*static_cast<const int16_t*>(static_cast<const void*>(p->internal.address)));
            else if (p->internal.dtype == DT_BIGINT)
                row.emplace_back(
                    static_cast<int32_t>(*static_cast<const int64_t*>(static_cast<const void*>(p->internal.address))));
            else
                row.emplace_back(*static_cast<const int32_t*>(static_cast<const void*>(p->internal.address)));
        }
        return row;
    }
};

}  // namespace Kolvane::test
