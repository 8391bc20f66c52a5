// keys_fixture.h: tables written straight into the catalogue (relation,
// domain and column rows) for the tests of indices, constraints and
// referential actions, and DYN strings of key constraints.
#pragma once

// Using it:
//
//   class MyTest : public Kolvane::test::KeysTest {};
//   TEST_F(MyTest, PrimaryKey) {
//       table("T", {integer("A", true)});
//       ASSERT_EQ(ddl(key("PK", vtd__dyn_def_primary_key, "T", {"A"})), 0) << status_text();
//   }
//
// Each column has a domain of its own, named "D_<table>_<column>".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/requests/catalogue/catalogue_stores.h"
#include "tests/engine/entry/ddl/ddl_fixture.h"

namespace Kolvane::test {

class KeysTest : public DdlTest {
protected:
    // A foreign key is built at commit with the database to itself: the
    // harness's second attachment starts out of the database's list;
    // with_second_attachment() puts it back, without_... takes it out.
    KeysTest() { without_second_attachment(); }
    ~KeysTest() override {
        if (!listed(harness_.other()))
            with_second_attachment();
    }

    void with_second_attachment() {
        AttachmentRecord* other = harness_.other();
        other->next = db()->attachments;
        db()->attachments = other;
    }
    void without_second_attachment() {
        AttachmentRecord* other = harness_.other();
        for (AttachmentRecord** link = &db()->attachments; *link; link = &(*link)->next)
            if (*link == other) {
                *link = other->next;
                other->next = nullptr;
                return;
            }
    }

    struct Column {
        std::string name;
        int32_t type = 8;  // INTEGER
        int32_t length = 4;
        bool not_null = false;             // on the column
        bool domain_not_null = false;      // on its domain
        std::optional<int32_t> collation;  // on the column
        bool array = false;
        bool computed = false;
        std::vector<uint8_t> default_blr;         // the column's default
        std::vector<uint8_t> domain_default_blr;  // its domain's
    };

    static Column integer(std::string_view name, bool not_null = false) {
        Column column;
        column.name = name;
        column.not_null = not_null;
        return column;
    }
    static Column text(std::string_view name, int32_t length, int32_t type = 14) {
        Column column;
        column.name = name;
        column.type = type;
        column.length = length;
        return column;
    }

    // Stores the table's rows in a committed transaction; security_class
    // (when given) is its class and the default class of its columns, and
    // the relation gets an id, so that the engine finds it by name for
    // the access checks of catalogue changes.
    void table(std::string_view name, const std::vector<Column>& columns, bool view = false,
               std::string_view security_class = {}) {
        TransactionRecord* transaction = harness_.start();
        {
            CatalogueStore relation(
                context(), transaction, "RDB$RELATIONS",
                {"RDB$RELATION_NAME", "RDB$VIEW_BLR", "RDB$SECURITY_CLASS", "RDB$DEFAULT_CLASS", "RDB$RELATION_ID"});
            relation.set_text(0, name);
            if (view) {
                // The view selects the one row of RDB$DATABASE as context 1: a definition
                // the metadata cache can load.
                const std::string base = "RDB$DATABASE";
                std::vector<uint8_t> blr = {blr_version5, blr_rse, 1, blr_relation, static_cast<uint8_t>(base.size())};
                blr.insert(blr.end(), base.begin(), base.end());
                blr.insert(blr.end(), {1, blr_end, blr_eoc});  // context 0 is the view
                relation.set_blob(1, blr.data(), blr.size());
            }
            if (!security_class.empty()) {
                relation.set_text(2, security_class);
                relation.set_text(3, security_class);
                relation.set_number(4, next_relation_id_++);
            }
            relation.store();
        }
        int32_t position = 0;
        for (const Column& column : columns)
            store_column(transaction, name, column, position++, view);
        TRN_commit(context(), transaction, false);
    }

    // A security class with its access control list, committed.
    void security_class(std::string_view name, const std::vector<uint8_t>& acl) {
        TransactionRecord* transaction = harness_.start();
        {
            CatalogueStore store(context(), transaction, "RDB$SECURITY_CLASSES", {"RDB$SECURITY_CLASS", "RDB$ACL"});
            store.set_text(0, name);
            store.set_blob(1, acl.data(), static_cast<uint16_t>(acl.size()));
            store.store();
        }
        TRN_commit(context(), transaction, false);
    }

    // A key constraint of table: kind vtd__dyn_def_primary_key, _unique or
    // _foreign_key, its index unnamed (and unique for the first two), then
    // the columns; tail holds the further clauses (the referenced table and
    // columns, the actions).
    static Dyn key(std::string_view constraint, uint8_t kind, std::string_view relation,
                   const std::vector<std::string>& columns, const Dyn& tail = Dyn()) {
        Dyn dyn;
        dyn.verb(vtd__dyn_rel_constraint, constraint).verb(kind, "").verb(vtd__dyn_rel_name, relation);
        if (kind != vtd__dyn_def_foreign_key)
            dyn.number(vtd__dyn_idx_unique, 1);
        for (const std::string& column : columns)
            dyn.verb(vtd__dyn_fld_name, column);
        for (size_t i = 1; i < tail.body().size(); ++i)
            dyn.code(tail.body()[i]);
        return dyn.end();
    }
    // The clauses of a foreign key's reference.
    static Dyn references(std::string_view relation, const std::vector<std::string>& columns) {
        Dyn dyn;
        dyn.verb(vtd__dyn_idx_foreign_key, relation);
        for (const std::string& column : columns)
            dyn.verb(vtd__dyn_idx_ref_column, column);
        return dyn;
    }

    // The index of a constraint.
    std::string index_of(std::string_view constraint) {
        const Rows rows = select("RDB$RELATION_CONSTRAINTS", {"RDB$INDEX_NAME"}, "RDB$CONSTRAINT_NAME", constraint);
        return rows.size() == 1 ? rows[0][0] : std::string();
    }

private:
    int32_t next_relation_id_ = 200;

    bool listed(const AttachmentRecord* attachment) {
        for (const AttachmentRecord* a = db()->attachments; a; a = a->next)
            if (a == attachment)
                return true;
        return false;
    }

    // A view's column reads RDB$RELATION_ID of its context 1.
    void store_column(TransactionRecord* transaction, std::string_view relation, const Column& column, int32_t position,
                      bool view) {
        const std::string domain = "D_" + std::string(relation) + "_" + column.name;
        {
            CatalogueStore store(context(), transaction, "RDB$FIELDS",
                                 {"RDB$FIELD_NAME", "RDB$FIELD_TYPE", "RDB$FIELD_LENGTH", "RDB$NULL_FLAG",
                                  "RDB$DIMENSIONS", "RDB$COMPUTED_BLR", "RDB$DEFAULT_VALUE"});
            store.set_text(0, domain);
            store.set_number(1, column.type);
            store.set_number(2, column.length);
            if (column.domain_not_null)
                store.set_number(3, 1);
            if (column.array)
                store.set_number(4, 1);
            if (column.computed) {
                const uint8_t blr[] = {blr_version5, blr_literal, blr_long, 0, 1, 0, 0, 0, blr_eoc};
                store.set_blob(5, blr, sizeof blr);
            }
            if (!column.domain_default_blr.empty())
                store.set_blob(6, column.domain_default_blr.data(),
                               static_cast<uint16_t>(column.domain_default_blr.size()));
            store.store();
        }
        if (column.array) {
            // An array's one dimension, [1:4]: a domain of dimensions has them.
            CatalogueStore dimension(context(), transaction, "RDB$FIELD_DIMENSIONS",
                                     {"RDB$FIELD_NAME", "RDB$DIMENSION", "RDB$LOWER_BOUND", "RDB$UPPER_BOUND"});
            dimension.set_text(0, domain);
            dimension.set_number(1, 0);
            dimension.set_number(2, 1);
            dimension.set_number(3, 4);
            dimension.store();
        }
        CatalogueStore store(
            context(), transaction, "RDB$RELATION_FIELDS",
            {"RDB$FIELD_NAME", "RDB$RELATION_NAME", "RDB$FIELD_SOURCE", "RDB$FIELD_POSITION", "RDB$NULL_FLAG",
             "RDB$COLLATION_ID", "RDB$DEFAULT_VALUE", "RDB$VIEW_CONTEXT", "RDB$BASE_FIELD"});
        store.set_text(0, column.name);
        store.set_text(1, relation);
        store.set_text(2, domain);
        store.set_number(3, position);
        if (column.not_null)
            store.set_number(4, 1);
        if (column.collation)
            store.set_number(5, *column.collation);
        if (!column.default_blr.empty())
            store.set_blob(6, column.default_blr.data(), static_cast<uint16_t>(column.default_blr.size()));
        if (view) {
            store.set_number(7, 1);
            store.set_text(8, "RDB$RELATION_ID");
        }
        store.store();
    }
};

}  // namespace Kolvane::test
