// ddl_fixture.h: a new database with its catalogue in which tests run DYN
// strings through DYN_ddl as a chosen user, a builder of DYN strings by
// verb and clause, and the texts of DDL errors.
#pragma once

// Using it:
//
//   class MyTest : public Kolvane::test::DdlTest {};
//   TEST_F(MyTest, DefinesATable) {
//       Dyn dyn;
//       dyn.begin().verb(vtd__dyn_def_rel, "T")
//          .verb(vtd__dyn_def_sql_fld, "A").number(vtd__dyn_fld_type, 8).end()
//          .end().end();
//       ASSERT_EQ(ddl(dyn), 0) << status_text();
//       EXPECT_EQ(select("RDB$RELATION_FIELDS", {"RDB$FIELD_NAME"}, "RDB$RELATION_NAME", "T"), (Rows{{"A"}}));
//   }
//
// The catalogue is created by SYSDBA, the database's owner; as_user()
// changes who runs the next strings.  ddl() runs one string in a new
// transaction and commits it when it succeeds (rolls it back otherwise);
// ddl_in() runs one in a transaction the test holds.  Both answer 0 or the
// failure's primary code, the vector left in status().  select() and
// count() (NewDatabaseTest) read committed rows in a new transaction.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/errors/message_format.h"
#include "engine/entry/ddl/ddl_executor.h"
#include "engine/entry/ddl/deferred_tasks.h"
#include "engine/requests/catalogue/catalogue_stores.h"
#include "engine/storage/changes/transaction_end.h"
#include "tests/engine/requests/catalogue/new_database_fixture.h"
#include "tests/support/dyn_builder.h"

namespace Kolvane::test {

class DdlTest : public NewDatabaseTest {
protected:
    DdlTest() {
        EXPECT_EQ(create(), 0) << status_text();
        as_user("SYSDBA", USR_sysdba | USR_owner);
        use_file_tasks(false);
    }
    ~DdlTest() override { use_file_tasks(true); }

    // The commit-time work of file, shadow and log file rows makes real
    // files and waits for exclusive use of the database, which the
    // fixture's second attachment never gives up: it is off unless a test
    // turns it on (and makes its files in a scratch folder).  Off, the
    // rows commit as rows alone.
    static void use_file_tasks(bool on) {
        uint32_t count = 0;
        const DeferredTaskRow* rows = DDL_deferred_task_rows(&count);
        std::vector<DeferredTaskRow> table(rows, rows + count);
        for (DeferredTaskRow& row : table)
            if (!on && (row.type == WORK_ADD_FILE || row.type == WORK_ADD_SHADOW || row.type == WORK_DELETE_SHADOW ||
                        row.type == WORK_ADD_LOG || row.type == WORK_DELETE_LOG))
                row.task = nullptr;
        DEFER_install_tasks(table.data(), count);
    }

    // A work type no catalogue change posts, for a task that fails on
    // purpose: installs the ddl level's table with one more row, whose task
    // fails in phase 4 after every other task's phase 4 has run.  A test
    // queues kFailingWork on the transaction whose commit must fail.
    static constexpr int32_t kFailingWork = 99;
    static void install_failing_task() {
        uint32_t count = 0;
        const DeferredTaskRow* rows = DDL_deferred_task_rows(&count);
        std::vector<DeferredTaskRow> table(rows, rows + count);
        table.push_back({kFailingWork,
                         [](EngineContext*, DeferredWorkPhase phase, DeferredWork*, TransactionRecord*) -> TaskAnswer {
                             if (phase == 4)
                                 ERRS_post_error(qel_no_meta_update, {STATUS_ARG_CODE, qel_random});
                             return phase >= 1 && phase < 4 ? TaskAnswer::again : TaskAnswer::done;
                         }});
        DEFER_install_tasks(table.data(), static_cast<uint32_t>(table.size()));
    }

    // Who runs the next strings: the name (upper-cased as an identity
    // holds it) and the USR_ flags (USR_sysdba, USR_owner).
    void as_user(std::string_view name, uint16_t flags = 0) {
        identity_ = UserIdentity{};
        std::string upper(name);
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        upper.copy(identity_.name, sizeof identity_.name - 1);
        std::string_view("NONE").copy(identity_.role, sizeof identity_.role - 1);
        identity_.flags = flags;
        AttachmentRecord* attachment = context()->attachment;
        attachment->user_identity = &identity_;
        attachment->user_flags = flags;
        attachment->user_name = META_counted_copy(context(), upper);
        attachment->security_classes = nullptr;
    }

    // Stores one row of a catalogue relation as the current user, in a new
    // transaction committed on success -> 0 or the primary code.  Values
    // are texts, numbers or blobs (one segment) by field name.
    using FieldValue = std::variant<int32_t, std::string, std::vector<uint8_t>>;
    QEL_STATUS put_row(std::string_view relation, const std::vector<std::pair<std::string, FieldValue>>& values) {
        TransactionRecord* transaction = harness_.start();
        const QEL_STATUS code = error_of([&] {
            std::vector<std::string_view> names;
            for (const auto& value : values)
                names.push_back(value.first);
            CatalogueStore store(context(), transaction, relation, names);
            for (size_t i = 0; i < values.size(); ++i) {
                const auto column = static_cast<uint16_t>(i);
                if (const int32_t* number = std::get_if<int32_t>(&values[i].second))
                    store.set_number(column, *number);
                else if (const std::string* text = std::get_if<std::string>(&values[i].second))
                    store.set_text(column, *text);
                else
                    store.set_blob(column, {std::get<std::vector<uint8_t>>(values[i].second)});
            }
            store.store();
        });
        std::vector<QEL_STATUS> failure(status(), status() + QEL_STATUS_LENGTH);
        error_of([&] {
            if (code)
                TRN_rollback(context(), transaction, false);
            else
                TRN_commit(context(), transaction, false);
        });
        std::copy(failure.begin(), failure.end(), status());
        return code;
    }

    // Runs dyn in a new transaction, committed on success, rolled back on
    // failure -> 0 or the primary code.
    QEL_STATUS ddl(const std::vector<uint8_t>& dyn) {
        TransactionRecord* transaction = harness_.start();
        const QEL_STATUS code = ddl_in(transaction, dyn);
        // The failure's vector is kept over the rollback.
        std::vector<QEL_STATUS> failure(status(), status() + QEL_STATUS_LENGTH);
        const QEL_STATUS ended = error_of([&] {
            if (code)
                TRN_rollback(context(), transaction, false);
            else
                TRN_commit(context(), transaction, false);
        });
        if (code)
            std::copy(failure.begin(), failure.end(), status());
        return code ? code : ended;
    }
    QEL_STATUS ddl(const Dyn& dyn) { return ddl(dyn.bytes()); }

    // Runs dyn in transaction -> 0 or the primary code.
    QEL_STATUS ddl_in(TransactionRecord* transaction, const std::vector<uint8_t>& dyn) {
        return error_of([&] { DYN_ddl(context(), transaction, static_cast<uint16_t>(dyn.size()), dyn.data()); });
    }
    QEL_STATUS ddl_in(TransactionRecord* transaction, const Dyn& dyn) { return ddl_in(transaction, dyn.bytes()); }

    // The text of DDL message number with its arguments, as the message
    // file gives it.
    static std::string ddl_message(uint16_t number, std::initializer_list<QEL_MSG_ARG> arguments = {}) {
        QEL_MSG_ARG args[QEL_MSG_ARGS] = {};
        size_t i = 0;
        for (const QEL_MSG_ARG& argument : arguments)
            if (i < QEL_MSG_ARGS)
                args[i++] = argument;
        char text[512];
        vtd__format_message(nullptr, 8, number, sizeof text, text, args);
        return text;
    }

    // The DDL message of the vector after a DDL failure ({1,
    // no_meta_update, 1, random, 2, text, ...}), empty when it has none.
    std::string ddl_text() const {
        const QEL_STATUS* vector = const_cast<DdlTest*>(this)->status();
        if (vector[1] != qel_no_meta_update || vector[2] != STATUS_ARG_CODE || vector[3] != qel_random)
            return {};
        return reinterpret_cast<const char*>(vector[5]);
    }
    // Whether the vector is the DDL error of message number.
    bool ddl_failed_with(uint16_t number, std::initializer_list<QEL_MSG_ARG> arguments = {}) const {
        return status()[1] == qel_no_meta_update && ddl_text() == ddl_message(number, arguments);
    }

    // The codes of the vector's errors, in order.
    std::vector<QEL_STATUS> status_codes() const {
        std::vector<QEL_STATUS> codes;
        const QEL_STATUS* vector = const_cast<DdlTest*>(this)->status();
        for (int i = 0; i < QEL_STATUS_LENGTH && vector[i] != STATUS_ARG_END;) {
            if (vector[i] == STATUS_ARG_CODE)
                codes.push_back(vector[i + 1]);
            i += vector[i] == STATUS_ARG_COUNTED ? 3 : 2;
        }
        return codes;
    }

    // The whole vector as text, one line per error.
    std::string status_text() const {
        std::string text;
        const QEL_STATUS* cursor = const_cast<DdlTest*>(this)->status();
        char line[512];
        while (vtd__status_text(line, sizeof line, &cursor) > 0)
            text += std::string(line) + "\n";
        return text;
    }

    const QEL_STATUS* status() const { return const_cast<DdlTest*>(this)->harness_.status(); }
    QEL_STATUS* status() { return harness_.status(); }

private:
    UserIdentity identity_;
};

}  // namespace Kolvane::test
