// sem_blobs_test.cpp: GET SEGMENT and PUT SEGMENT resolved over a table
// with blob columns: where the segment and the blob id travel, the types
// of the filter's sub-types, and the refusal of a column that is no BLOB
// (no SQL text makes these statements, so the trees are built here); and
// the names a parameter for a whole array column records.
#include <gtest/gtest.h>

#include "tests/sql/semantic/semantic_fixture.h"

namespace Kolvane::test {
namespace {

// BL (ID INTEGER, M BLOB SEGMENT SIZE 100, N BLOB with no recorded
// segment size, V INTEGER[3]), with the fixture's catalogue for the rest.
class BlobTable {
public:
    BlobTable() {
        relation_.name = SQLSTR_from_text("BL");
        column(&id_, "ID", DT_INTEGER, 4, 0);
        column(&m_, "M", DT_BLOB, 8, 100);
        column(&n_, "N", DT_BLOB, 8, 0);
        column(&v_, "V", DT_ARRAY, 8, 0);
        v_.element_dtype = DT_INTEGER;
        v_.element_length = 4;
        v_.dimensions = 1;
        relation_.fields = &id_;
        id_.next = &m_;
        m_.next = &n_;
        n_.next = &v_;
        current_ = this;
        replaced_ = CATALOG_install_lookups({&find, nullptr, nullptr, nullptr, nullptr, nullptr});
    }
    ~BlobTable() {
        CATALOG_install_lookups(replaced_);
        current_ = nullptr;
    }
    BlobTable(const BlobTable&) = delete;
    BlobTable& operator=(const BlobTable&) = delete;

private:
    void column(SqlField* field, const char* name, uint16_t dtype, uint16_t length, int16_t segment) {
        field->name = SQLSTR_from_text(name);
        field->dtype = dtype;
        field->length = length;
        field->segment_length = segment;
        field->relation = &relation_;
        field->flags = SQL_FIELD_NULLABLE;
    }
    static SqlRelation* find(SqlStatement* statement, std::string_view name) {
        if (name == "BL")
            return &current_->relation_;
        return current_->replaced_.relation(statement, name);
    }

    static inline BlobTable* current_ = nullptr;
    SqlRelation relation_{};
    SqlField id_{}, m_{}, n_{}, v_{};
    SqlCatalogLookups replaced_{};
};

SqlNode* parameter_marker(int64_t number) {
    SqlNode* marker = NODE_new(SqlNodeKind::node_parameter, 1);
    marker->set_integer(0, number);
    return marker;
}

// GET SEGMENT (or PUT) of column from table, with FROM and TO sub-types.
SqlNode* blob_statement(SqlNodeKind kind, const char* column, const char* table, SqlNode* from, SqlNode* to) {
    SqlNode* name = NODE_new(SqlNodeKind::node_field_name, 2);
    name->set_string(1, SQLSTR_from_text(column));
    SqlNode* relation = NODE_new(SqlNodeKind::node_relation_name, 2);
    relation->set_string(0, SQLSTR_from_text(table));
    SqlNode* node = NODE_new(kind, 4);
    node->set_node(0, name);
    node->set_node(1, relation);
    node->set_node(2, from);
    node->set_node(3, to);
    return node;
}

size_t parameter_count(const SqlMessage* message) {
    size_t count = 0;
    for (const SqlParameter* parameter = message ? message->parameters : nullptr; parameter;
         parameter = parameter->next)
        ++count;
    return count;
}

class SemanticBlobs : public ::testing::Test {
protected:
    SqlLayerScope layer;
    SemanticCatalogue catalogue;
    BlobTable table;
    SqlStatement statement{};

    void SetUp() override { statement.client_dialect = 3; }
};

TEST_F(SemanticBlobs, GetSegmentReadsTheIdItIsSent) {
    const SqlNode* resolved =
        SEM_statement(&statement, blob_statement(SqlNodeKind::node_get_segment, "M", "BL", nullptr, nullptr), false);
    EXPECT_EQ(statement.type, static_cast<int32_t>(SqlStatementType::STMT_GET_SEGMENT));
    ASSERT_NE(statement.blob, nullptr);
    const SqlBlobStatement& blob = *statement.blob;
    // The blob id, a quad, is the one value the client sends.
    ASSERT_NE(blob.blob_id, nullptr);
    EXPECT_EQ(blob.blob_id->message, statement.send);
    EXPECT_EQ(blob.blob_id->internal.dtype, DT_QUAD);
    EXPECT_EQ(blob.blob_id->internal.length, 8);
    EXPECT_EQ(blob.open_in, statement.send);
    EXPECT_EQ(blob.open_out, nullptr);
    EXPECT_EQ(parameter_count(statement.send), 2u);  // the id and its null indicator
    // Segments come back in the receive message as CHAR of the column's
    // segment size; the null indicator carries each segment's length.
    ASSERT_NE(blob.segment, nullptr);
    EXPECT_EQ(blob.segment->message, statement.receive);
    EXPECT_EQ(blob.segment_message, statement.receive);
    EXPECT_EQ(blob.segment->internal.dtype, DT_CHAR);
    EXPECT_EQ(blob.segment->internal.length, 100);
    EXPECT_NE(blob.segment->null_indicator, nullptr);
    EXPECT_EQ(blob.segment->field_name->view(), "M");
    // No filter: both sub-types are the integer 0.
    EXPECT_EQ(resolved_text(blob.from_sub_type), "0");
    EXPECT_EQ(resolved_text(blob.to_sub_type), "0");
    EXPECT_EQ(resolved_text(resolved), "(get_segment BL#0.M~ (stream BL#0) 0 0)");
}

TEST_F(SemanticBlobs, PutSegmentReturnsTheNewIdInAMessageOfItsOwn) {
    SEM_statement(&statement, blob_statement(SqlNodeKind::node_put_segment, "M", "BL", nullptr, parameter_marker(1)),
                  false);
    EXPECT_EQ(statement.type, static_cast<int32_t>(SqlStatementType::STMT_PUT_SEGMENT));
    const SqlBlobStatement& blob = *statement.blob;
    ASSERT_NE(blob.open_out, nullptr);
    EXPECT_EQ(blob.blob_id->message, blob.open_out);
    EXPECT_NE(blob.open_out, statement.send);
    EXPECT_NE(blob.open_out, statement.receive);
    EXPECT_EQ(blob.blob_id->internal.dtype, DT_QUAD);
    EXPECT_EQ(blob.segment->message, statement.receive);
    // The TO sub-type the client sends is the send message's only value,
    // and a SMALLINT like every sub-type.
    EXPECT_EQ(blob.open_in, statement.send);
    ASSERT_NE(statement.send, nullptr);
    EXPECT_EQ(parameter_count(statement.send), 2u);
    for (const SqlParameter* parameter = statement.send->parameters; parameter; parameter = parameter->next)
        EXPECT_EQ(parameter->internal.dtype, DT_SMALLINT);
    EXPECT_EQ(blob.to_sub_type->kind, SqlNodeKind::node_parameter);
    EXPECT_EQ(blob.to_sub_type->descriptor.dtype, DT_SMALLINT);
    EXPECT_EQ(resolved_text(blob.from_sub_type), "0");
}

TEST_F(SemanticBlobs, SubTypesSentWithTheIdAreSmallints) {
    SEM_statement(&statement,
                  blob_statement(SqlNodeKind::node_get_segment, "N", "BL", parameter_marker(1), parameter_marker(2)),
                  false);
    const SqlBlobStatement& blob = *statement.blob;
    EXPECT_EQ(parameter_count(statement.send), 6u);  // id, FROM, TO, each with its null indicator
    for (const SqlParameter* parameter = statement.send->parameters; parameter; parameter = parameter->next) {
        if (parameter == blob.blob_id)
            EXPECT_EQ(parameter->internal.dtype, DT_QUAD);
        else
            EXPECT_EQ(parameter->internal.dtype, DT_SMALLINT) << parameter->number;
    }
    // The markers keep their numbers; the id comes after them.
    EXPECT_EQ(blob.from_sub_type->children()[0].integer, 1);
    EXPECT_EQ(blob.to_sub_type->children()[0].integer, 2);
    EXPECT_EQ(blob.blob_id->index, 3);
    EXPECT_EQ(blob.blob_id->number, 0);
    EXPECT_EQ(blob.from_sub_type->descriptor.dtype, DT_SMALLINT);
    EXPECT_EQ(blob.to_sub_type->descriptor.dtype, DT_SMALLINT);
    // A column that records no segment size reads segments of 80 bytes,
    // never of 0 (which would return nothing, forever).
    EXPECT_EQ(blob.segment->internal.length, 80);
}

TEST_F(SemanticBlobs, RefusesWhatIsNoBlobColumn) {
    struct Case {
        SqlNodeKind kind;
        const char* column;
        const char* table;
        const char* error;
    };
    const Case cases[] = {
        {SqlNodeKind::node_get_segment, "ID", "BL", "ERROR[sqlerr -206 dsql_blob_err]"},
        {SqlNodeKind::node_put_segment, "ID", "BL", "ERROR[sqlerr -206 dsql_blob_err]"},
        {SqlNodeKind::node_get_segment, "X", "BL",
         "ERROR[sqlerr -206 dsql_field_err X random At\\x20unknown\\x20line\\x20and\\x20column.]"},
        {SqlNodeKind::node_put_segment, "M", "NOSUCH",
         "ERROR[sqlerr -204 dsql_relation_err NOSUCH random At\\x20unknown\\x20line\\x20and\\x20column.]"},
    };
    for (const Case& one : cases) {
        for (QEL_STATUS& word : layer.status)
            word = 0;
        SqlStatement fresh{};
        fresh.client_dialect = 3;
        std::string got;
        try {
            SEM_statement(&fresh, blob_statement(one.kind, one.column, one.table, nullptr, nullptr), false);
            got = "resolved";
        } catch (const status_exception&) {
            got = "ERROR[" + status_clusters(layer.status) + "]";
        }
        EXPECT_EQ(got, one.error) << one.column << " " << one.table;
    }
}

// A "?" stored into a whole array column is sent as a slice, whose
// description names the column and its relation; a "?" for one element
// or for another column names nothing.
TEST_F(SemanticBlobs, ArrayParameterNamesItsColumn) {
    struct Case {
        const char* text;
        const char* named;  // "column relation" of each marker in order, "-" for none
    };
    const Case cases[] = {
        {"INSERT INTO BL (ID, V) VALUES (?, ?)", "- V.BL"},
        {"UPDATE BL SET V = ?, ID = ? WHERE ID = ?", "V.BL - -"},
        {"SELECT ID FROM BL WHERE V[1] = ?", "-"},
    };
    for (const Case& one : cases) {
        SqlStatement fresh{};
        fresh.client_dialect = 3;
        try {
            resolve_into(&fresh, one.text, 3);
        } catch (const status_exception&) {
            ADD_FAILURE() << one.text << ": " << status_clusters(layer.status);
            continue;
        }
        std::string got;
        for (const SqlParameter* parameter = fresh.send->first; parameter; parameter = parameter->next_ordered) {
            if (!parameter->index)
                continue;  // a null indicator
            if (!got.empty())
                got += " ";
            got += parameter->field_name ? std::string(parameter->field_name->view()) + "." +
                                               std::string(parameter->relation_name->view())
                                         : "-";
        }
        EXPECT_EQ(got, one.named) << one.text;
    }
}

}  // namespace
}  // namespace Kolvane::test
