// external_tables_test.cpp: relations kept in external files: rows read
// and appended through requests, a file whose tail is shorter than a
// record, paths the access rule refuses, refused changes and indices.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/config/directory_list.h"
#include "engine/requests/compiler/external_source.h"
#include "engine/requests/compiler/impure_layout.h"
#include "engine/requests/external/external_tables.h"
#include "engine/storage/index/index_builds.h"
#include "tests/common/config/config_root_fixture.h"
#include "tests/engine/requests/executor/catalogue_fixture.h"
#include "tests/support/status_codes.h"

namespace Kolvane::test {
namespace {

// Keeps integer relations in files under the ext directory of a temporary configuration root and
// checks what requests do to those files. define_external writes the catalogue rows and a format
// and returns the relation's block; the tests then compile BLR, run it in a transaction, and
// compare rows, status codes and raw file bytes. The list of allowed directories is one shared
// instance, so its entries are dropped at both ends of a test and after a configuration change,
// before the next path is resolved.
class ExternalTablesTest : public CatalogueTest {
protected:
    ExternalTablesTest() {
        std::filesystem::create_directory(root_ / "ext");
        ExternalFileDirectoryList::instance().drop_entries();
    }
    // Files are closed here because root_ is destroyed straight after this body, while the base
    // class and its context still exist.
    ~ExternalTablesTest() override {
        EXTF_close_database_files(context());
        ExternalFileDirectoryList::instance().drop_entries();
    }

    // An external relation of INTEGER fields kept in file.
    RelationBlock* define_external(const std::string& name, uint16_t id, const std::string& file,
                                   const std::vector<std::string>& fields) {
        // This object lives until the method returns, so it covers the stored rows, the format and
        // the look-up of the block.
        const CommittedDefinition committed;
        // RDB$FIELD_ID holds the number of fields here, 2 for ID and QTY, whereas in
        // RDB$RELATION_FIELDS below it is the field's own position, 0 or 1.
        store_row("RDB$RELATIONS", {{"RDB$RELATION_NAME", name},
                                    {"RDB$RELATION_ID", id},
                                    {"RDB$FORMAT", 1},
                                    {"RDB$FIELD_ID", static_cast<int32_t>(fields.size())},
                                    {"RDB$FLAGS", 0},
                                    {"RDB$EXTERNAL_FILE", file},
                                    {"RDB$RUNTIME", runtime_of(fields, {})}});
        // The format number must agree with the 1 stored in RDB$FORMAT above.
        store_format(id, 1, fields.size());
        // Positions follow the order of the vector, which is also the order of the values inside a
        // record of the file.
        for (size_t i = 0; i < fields.size(); ++i)
            store_row("RDB$RELATION_FIELDS", {{"RDB$FIELD_NAME", fields[i]},
                                              {"RDB$RELATION_NAME", name},
                                              {"RDB$FIELD_ID", static_cast<int32_t>(i)}});
        // Tests rely on this raising no error for a refused path; the refusal is expected later,
        // when a request uses the relation.
        return META_relation_block(context(), id);
    }

    // A request that stores one row of (ID, QTY) from message 0.
    static Bytes store_blr(const std::string& relation) {
        // Both parameters are longs of scale 0, and the byte after the relation name makes it
        // context 0, which the two field_of calls refer to. The two closing blr_end bytes match
        // the outer block and the block of assignments.
        return Bytes{blr_version5, blr_begin, blr_message, 0} + word_of(2) + Bytes{blr_long, 0, blr_long, 0} +
               Bytes{blr_receive, 0, blr_store, blr_relation} + name_of(relation) + Bytes{0, blr_begin} +
               assignment(parameter_of(0, 0), field_of(0, "ID")) + assignment(parameter_of(0, 1), field_of(0, "QTY")) +
               Bytes{blr_end, blr_end, blr_eoc};
    }

    // Takes exactly two values, ID then QTY, to fill message 0. Each call compiles afresh and
    // commits its own transaction, so two calls append from two separate requests.
    void store(const std::string& relation, const std::vector<int32_t>& values) {
        KEX_REQ* request = compile(store_blr(relation));
        TransactionRecord* transaction = begin();
        run_with(request, transaction, values);
        commit(transaction);
    }

    // A request over every row that runs statement (ERASE or MODIFY) on each.
    Bytes for_each(const std::string& relation, const Bytes& statement) {
        // The single long in message 0 only gets the request started; nothing reads its value. The
        // blr_end after the context byte closes the record selection, so statement becomes the
        // loop's body and must address the row as context 0.
        return Bytes{blr_version5, blr_begin, blr_message, 0} + word_of(1) + Bytes{blr_long, 0} +
               Bytes{blr_receive, 0, blr_for, blr_rse, 1, blr_relation} + name_of(relation) +
               Bytes{0, blr_end} + statement + Bytes{blr_end, blr_eoc};
    }

    // Lays each value out low byte first: 10 becomes 0A 00 00 00 and -20 becomes EC FF FF FF. The
    // cast to unsigned makes the shift work on the plain bit pattern of a negative value.
    static Bytes integers(const std::vector<int32_t>& values) {
        Bytes bytes;
        for (int32_t value : values)
            for (int shift = 0; shift < 32; shift += 8)
                bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(value) >> shift));
        return bytes;
    }
    // Building the string from iterators keeps zero bytes, which a C string would end at.
    void write_file(const std::string& name, const Bytes& bytes) {
        root_.write(name, std::string(bytes.begin(), bytes.end()));
    }
    Bytes file_bytes(const std::string& name) {
        const std::string text = root_.read(name);
        return Bytes(text.begin(), text.end());
    }

    // Reads the current status vector, so tests call it directly after the error they are
    // checking.
    std::vector<QEL_STATUS> codes() { return test::status_codes(status()); }

    // As a member, root_ is ready before the constructor body creates ext in it. The rule allows
    // ext alone; a sibling directory is refused.
    ConfigRoot root_{"ExternalFileAccess = Restrict ext\n"};
};

TEST_F(ExternalTablesTest, RowsAreAppendedToTheFileAndReadBackInOrder) {
    define_external("EXT_ITEMS", 140, "ext/items.dat", {"ID", "QTY"});
    // The test never creates the file, so the comparison below also shows that storing a row makes
    // it.
    store("EXT_ITEMS", {1, 10});
    store("EXT_ITEMS", {2, -20});
    // The file holds the records without their null flags, one after another.
    EXPECT_EQ(file_bytes("ext/items.dat"), integers({1, 10, 2, -20}));
    EXPECT_EQ(rows_of("EXT_ITEMS", {"ID", "QTY"}), (std::vector<std::vector<int32_t>>{{1, 10}, {2, -20}}));
    // A second scan starts from the beginning again.
    EXPECT_EQ(rows_of("EXT_ITEMS", {"QTY"}), (std::vector<std::vector<int32_t>>{{10}, {-20}}));

    // A field left null is written as zero bytes (an INTEGER has no blanks).
    const Bytes id_only = Bytes{blr_version5, blr_begin, blr_message, 0} + word_of(1) + Bytes{blr_long, 0} +
                          Bytes{blr_receive, 0, blr_store, blr_relation} + name_of("EXT_ITEMS") +
                          Bytes{0} + assignment(parameter_of(0, 0), field_of(0, "ID")) + Bytes{blr_end, blr_eoc};
    KEX_REQ* request = compile(id_only);
    TransactionRecord* transaction = begin();
    run_with(request, transaction, {3});
    commit(transaction);
    // The row with the null QTY still takes a full 8 bytes, which makes the file 24 bytes for
    // three records.
    EXPECT_EQ(file_bytes("ext/items.dat"), integers({1, 10, 2, -20, 3, 0}));
}

TEST_F(ExternalTablesTest, ABareNameIsFoundInTheAllowedDirectories) {
    // The file exists only inside ext, so getting 7 and 70 back shows that the bare name was
    // looked up there and not in the root itself.
    write_file("ext/bare.dat", integers({7, 70}));
    define_external("EXT_BARE", 141, "bare.dat", {"ID", "QTY"});
    EXPECT_EQ(rows_of("EXT_BARE", {"ID", "QTY"}), (std::vector<std::vector<int32_t>>{{7, 70}}));
}

TEST_F(ExternalTablesTest, ATailShorterThanARecordEndsTheRows) {
    Bytes bytes = integers({1, 10, 2, 20});
    bytes.insert(bytes.end(), {3, 0, 0, 0, 30});  // a record cut after 5 of its 8 bytes
    write_file("ext/cut.dat", bytes);
    define_external("EXT_CUT", 142, "ext/cut.dat", {"ID", "QTY"});
    // The file has 21 bytes: two records of 8 and 5 left over. Those 5 include a complete ID of 3,
    // so a third row would be noticed if the short record were delivered.
    EXPECT_EQ(rows_of("EXT_CUT", {"ID", "QTY"}), (std::vector<std::vector<int32_t>>{{1, 10}, {2, 20}}));
}

TEST_F(ExternalTablesTest, PathsTheAccessRuleRefusesAreNeverOpened) {
    // The directory really exists, so a file could be created in it and a failed open cannot be
    // put down to a missing folder.
    std::filesystem::create_directory(root_ / "other");
    struct Case {
        const char* file;
        const char* created;  // where the file would have been made
    };
    // Case keeps only the pointer from c_str, so this string has to outlive the loop.
    const std::string outside = root_ / "other/out.dat";
    uint16_t id = 150;
    // The three cases are an absolute path, a relative path beside ext, and one that starts in ext
    // but climbs out of it through "..".
    for (const Case& c : {Case{outside.c_str(), "other/out.dat"}, Case{"other/rel.dat", "other/rel.dat"},
                          Case{"ext/../other/up.dat", "other/up.dat"}}) {
        SCOPED_TRACE(c.file);
        const std::string name = "EXT_OUT" + std::to_string(id);
        // The name was built from id before this increment, so each case gets a relation name and
        // number of its own: EXT_OUT150 with 150, then EXT_OUT151 with 151.
        define_external(name, id++, c.file, {"ID", "QTY"});
        // Refused when a request naming the relation is compiled.
        EXPECT_EQ(error_of([&] { compile(store_blr(name)); }), qel_io_error);
        EXPECT_EQ(codes(), (std::vector<QEL_STATUS>{qel_io_error, qel_io_open_err}));
        EXPECT_FALSE(std::filesystem::exists(root_ / c.created));
    }
    // With the default rule ("None") even the allowed directory is closed.
    root_.configure("");
    // Without this, entries read under the earlier rule could still allow ext.
    ExternalFileDirectoryList::instance().drop_entries();
    define_external("EXT_NONE", 160, "ext/none.dat", {"ID", "QTY"});
    EXPECT_EQ(error_of([&] { rows_of("EXT_NONE", {"ID"}); }), qel_io_error);
    EXPECT_FALSE(std::filesystem::exists(root_ / "ext/none.dat"));
}

// A FOR over an external relation reads it through a source of its own,
// whose impure space (flags, count, 64-bit position) lies in the request.
TEST_F(ExternalTablesTest, ALoopReadsTheFileThroughAnExternalSource) {
    write_file("ext/loop.dat", integers({1, 10, 2, 20}));
    RelationBlock* relation = define_external("EXT_LOOP", 146, "ext/loop.dat", {"ID", "QTY"});
    // The body is an empty block, since the request is only compiled and inspected, never run.
    KEX_REQ* request = compile(for_each("EXT_LOOP", Bytes{blr_begin, blr_end}));
    ASSERT_NE(request->loop_sources, nullptr);
    const StreamBlock* source = nullptr;
    // Slots of the list may be null and are skipped; the request has one loop, so the last source
    // found is the one wanted.
    for (uint32_t i = 0; i < request->loop_sources->count; ++i)
        if (const StreamBlock* item = request->loop_sources->items[i])
            source = item;
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->kind, StreamKind::external_file);
    EXPECT_EQ(source->relation, relation);
    // Stream 0 corresponds to context 0 in the BLR from for_each.
    EXPECT_EQ(source->stream, 0);
    EXPECT_EQ(source->argument_count, 0);
    // The offset must suit the 64-bit position kept there, and the whole area must end within the
    // request's impure space.
    EXPECT_EQ(source->impure_offset % kImpureRecordAlignment, 0u);
    EXPECT_LE(source->impure_offset + kExternalImpureSize, request->impure_size);
}

TEST_F(ExternalTablesTest, RowsCannotBeChangedOrErased) {
    // One record is needed so that the loop reaches its body, where the refusal is raised.
    write_file("ext/fixed.dat", integers({1, 10}));
    define_external("EXT_FIXED", 143, "ext/fixed.dat", {"ID", "QTY"});
    const Bytes erase = for_each("EXT_FIXED", Bytes{blr_erase, 0});
    // Modify names two contexts, 0 for the row as read and 1 for its new version, so the
    // assignment targets context 1.
    const Bytes modify = for_each("EXT_FIXED", Bytes{blr_modify, 0, 1, blr_begin} +
                                                   assignment(long_literal(5), field_of(1, "QTY")) +
                                                   Bytes{blr_end});
    // Both requests compile without error; the refusal comes when they run, with a different code
    // for each operation.
    for (const auto& [blr, code] : {std::pair{erase, qel_ext_file_delete}, std::pair{modify, qel_ext_file_modify}}) {
        KEX_REQ* request = compile(blr);
        TransactionRecord* transaction = begin();
        EXPECT_EQ(error_of([&] { run_with(request, transaction, {0}); }), code);
        // After the failed run the request is unwound, and that must not raise an error of its
        // own.
        EXPECT_EQ(error_of([&] { EXE_unwind(context(), request); }), 0);
    }
    EXPECT_EQ(file_bytes("ext/fixed.dat"), integers({1, 10}));
}

TEST_F(ExternalTablesTest, OnAReadOnlyDatabaseTheFileIsReadButNotAppended) {
    write_file("ext/ro.dat", integers({4, 40}));
    RelationBlock* relation = define_external("EXT_RO", 145, "ext/ro.dat", {"ID", "QTY"});
    // Set only after define_external has stored its catalogue rows, and before the first scan
    // opens the file.
    db()->flags |= DBB_read_only;
    EXPECT_EQ(rows_of("EXT_RO", {"ID", "QTY"}), (std::vector<std::vector<int32_t>>{{4, 40}}));
    ASSERT_NE(relation->external_file, nullptr);
    // The flag is looked at after rows_of, because that scan is what gives the relation its
    // external_file.
    EXPECT_TRUE(relation->external_file->flags & kExternalReadOnly);
    KEX_REQ* request = compile(store_blr("EXT_RO"));
    TransactionRecord* transaction = begin();
    EXPECT_EQ(error_of([&] { run_with(request, transaction, {5, 50}); }), qel_read_only_database);
    // Restored so that the fixture is torn down with the database in its usual state.
    db()->flags &= ~DBB_read_only;
    EXPECT_EQ(file_bytes("ext/ro.dat"), integers({4, 40}));
}

TEST_F(ExternalTablesTest, AnIndexOnAnExternalRelationIsRefused) {
    RelationBlock* relation = define_external("EXT_IDX", 144, "ext/idx.dat", {"ID", "QTY"});
    rows_of("EXT_IDX", {"ID"});  // loads it, opening the file
    ASSERT_NE(relation->external_file, nullptr);
    IndexDescription description;
    description.segment_count = 1;
    uint8_t id = 0;
    float selectivity = 0;
    TransactionRecord* transaction = begin();
    // The general code comes first in the status and the one about external files second, so both
    // are checked.
    EXPECT_EQ(error_of([&] {
                  IDXM_build_index(context(), relation, &description, "EXT_IDX_ID", &id, transaction, &selectivity);
              }),
              qel_no_meta_update);
    EXPECT_EQ(codes(), (std::vector<QEL_STATUS>{qel_no_meta_update, qel_extfile_uns_op}));
}

}  // namespace
}  // namespace Kolvane::test
