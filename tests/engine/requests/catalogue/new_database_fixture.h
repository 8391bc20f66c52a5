// new_database_fixture.h: a new database with its catalogue populated the
// way its creation writes it, and small readers of the catalogue through
// hand-written BLR requests.
#pragma once

// Using it:
//
//   class MyTest : public Kolvane::test::NewDatabaseTest {};
//   TEST_F(MyTest, SeesTheCatalogue) {
//       ASSERT_EQ(create(), 0) << status_text();
//       EXPECT_EQ(count("RDB$RELATIONS"), 32);
//       Rows rows = select("RDB$RELATIONS", {"RDB$RELATION_ID"}, "RDB$RELATION_NAME", "RDB$ROLES");
//   }
//
// create() populates the catalogue (SYSMETA_populate_catalog) with the
// owner and character set given; reopen() closes the file as the last
// detach does and opens it again as the first attach, with the system
// relations built again and the page lists read back.  Requests compiled
// through compile() are freed by the fixture.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/data/values/conversions.h"
#include "engine/entry/engine_start.h"
#include "engine/requests/catalogue/catalogue_population.h"
#include "engine/requests/catalogue/catalogue_reader.h"
#include "engine/requests/catalogue/internal_requests.h"
#include "engine/requests/catalogue/procedure_cache.h"
#include "engine/requests/compiler/compiler_pass2.h"
#include "engine/requests/compiler/existence_locks.h"
#include "engine/requests/compiler/optimizer_seam.h"
#include "engine/requests/compiler/request_build.h"
#include "engine/requests/compiler/request_instances.h"
#include "engine/requests/executor/executor.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/requests/metadata/system_relations.h"
#include "engine/requests/optimizer/optimizer.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/transactions/transaction.h"
#include "tests/engine/requests/executor/blr_bytes.h"
#include "tests/engine/storage/transactions/transaction_fixture.h"

namespace Kolvane::test {

// Rows of texts; a null column reads kNull.
using Rows = std::vector<std::vector<std::string>>;
inline constexpr const char* kNull = "<null>";

class NewDatabaseTest : public ::testing::Test {
protected:
    NewDatabaseTest() {
        build_system_relations();
        // The engine's start-up brings the system triggers' loader with
        // the catalogue requests: the catalogue's own triggers fire while
        // it is written.
        ENG_start_engine();
    }
    ~NewDatabaseTest() override { release_requests(); }

    DatabaseRecord* db() { return harness_.db(); }
    EngineContext* context() { return harness_.context(); }
    QEL_STATUS* status() { return harness_.status(); }
    QEL_STATUS error_of(const std::function<void()>& call) { return harness_.cache.harness.error_of(call); }

    // Populates the catalogue -> 0, or the primary code of the failure.  The
    // owner is the attached user, as for the create entry point (the
    // catalogue's triggers check grants against the current user), and is
    // marked the database's owner (SYSDBA too when so named): the record
    // layer lets only them change some catalogue rows.
    QEL_STATUS create(std::string_view owner = "sysdba", std::string_view charset = "") {
        context()->attachment->user_name = owner.empty() ? nullptr : META_counted_copy(context(), owner);
        const bool sysdba = owner.size() == 6 && (owner == "sysdba" || owner == "SYSDBA");
        context()->attachment->user_flags = static_cast<uint16_t>(USR_owner | (sysdba ? USR_sysdba : 0));
        return error_of([&] { SYSMETA_populate_catalog(context(), owner, charset); });
    }

    // Closes and opens the database file again -> the close's code.
    QEL_STATUS reopen() {
        release_requests();
        const QEL_STATUS closed = harness_.reopen();
        build_system_relations();
        DPG_scan_pages(context());
        return closed;
    }

    // A client request (freed by the fixture).
    KEX_REQ* compile(const Bytes& blr) {
        KEX_REQ* request = CMP_compile2(context(), blr.data(), blr.size(), false);
        requests_.push_back(request);
        return request;
    }

    // The rows of relation a new transaction sees, counted by blr_count.
    int32_t count(std::string_view relation) {
        const Bytes blr = Bytes{blr_version5, blr_begin, blr_message, 0, 1, 0, blr_long, 0, blr_send, 0,
                                blr_assignment, blr_count, blr_rse, 1, blr_relation} +
                          name_bytes(relation) + Bytes{0, blr_end, blr_parameter, 0, 0, 0, blr_end, blr_eoc};
        KEX_REQ* request = compile(blr);
        int32_t value = -1;
        run_reading(request, [&](const std::vector<uint8_t>& message, const RecordFormat* format) {
            CONV_move_value(field(format, message, 0), CONV_describe(DT_INTEGER, 4, &value));
        });
        return value;
    }

    // The fields (as texts) of every row of relation, or of the rows whose
    // where_field equals where_value when one is given.
    Rows select(std::string_view relation, const std::vector<std::string>& fields, std::string_view where_field = {},
                std::string_view where_value = {}) {
        return read_rows(compile(select_blr(relation, fields, where_field, where_value)), fields.size());
    }

    // The BLR of select(): message 0 is a row flag, then per field a text
    // of 64 bytes and its null flag.
    static Bytes select_blr(std::string_view relation, const std::vector<std::string>& fields,
                            std::string_view where_field, std::string_view where_value) {
        Bytes b = Bytes{blr_version5, blr_begin, blr_message, 0} + word_bytes(static_cast<int>(1 + 2 * fields.size())) +
                  Bytes{blr_short, 0};
        for (size_t i = 0; i < fields.size(); ++i)
            b = b + Bytes{blr_cstring2, 3, 0, 64, 0, blr_short, 0};
        b = b + Bytes{blr_for, blr_rse, 1, blr_relation} + name_bytes(relation) + Bytes{0};
        if (!where_field.empty())
            b = b + Bytes{blr_boolean, blr_eql, blr_field, 0} + name_bytes(where_field) + text_literal(where_value);
        b = b + Bytes{blr_end, blr_send, 0, blr_begin} + assign(int_literal(1), Bytes{blr_parameter, 0, 0, 0});
        for (size_t i = 0; i < fields.size(); ++i)
            b = b + assign(Bytes{blr_field, 0} + name_bytes(fields[i]),
                           Bytes{blr_parameter2, 0} + word_bytes(static_cast<int>(1 + 2 * i)) +
                               word_bytes(static_cast<int>(2 + 2 * i)));
        return b + Bytes{blr_end, blr_send, 0} + assign(int_literal(0), Bytes{blr_parameter, 0, 0, 0}) +
               Bytes{blr_end, blr_eoc};
    }

    static Bytes text_literal(std::string_view text) {
        return Bytes{blr_literal, blr_text2, 3, 0} + word_bytes(static_cast<int>(text.size())) +
               Bytes(text.begin(), text.end());
    }
    static Bytes assign(const Bytes& value, const Bytes& target) { return Bytes{blr_assignment} + value + target; }

    TransactionHarness harness_;

private:
    void build_system_relations() {
        DPG_relation(context(), 0);
        db()->ods_major = 0;
        SYSMETA_build_system_relations(context());
        db()->ods_major = 10;
        SYSMETA_fit_to_ods(context());
    }

    void release_requests() {
        context()->request = nullptr;
        for (KEX_REQ* request : requests_)
            CMP_free_request(context(), request);
        requests_.clear();
        META_release_triggers(context());
        META_release_procedures(context());
        META_release_internal_requests(context());
        CMP_release_database_locks(context());
    }

    static ValueDescriptor field(const RecordFormat* format, const std::vector<uint8_t>& message, uint16_t n) {
        ValueDescriptor d = format->fields[n];
        d.address = const_cast<uint8_t*>(message.data()) + reinterpret_cast<uintptr_t>(d.address);
        return d;
    }

    // Starts request in a new transaction and hands each message 0 to
    // take, up to the one whose first field is 0 (a count sends one).
    template <typename Take>
    void run_reading(KEX_REQ* request, Take take, bool rows = false) {
        const RecordFormat* format = static_cast<const RecordFormat*>(
            CMP_find_message(request->top_node, 0)->object(1));
        std::vector<uint8_t> message(format->length);
        TransactionRecord* reader = harness_.start();
        EXE_start(context(), request, reader);
        for (;;) {
            EXE_receive(context(), request, 0, format->length, message.data());
            if (!rows) {
                take(message, format);
                break;
            }
            int32_t flag = 0;
            CONV_move_value(field(format, message, 0), CONV_describe(DT_INTEGER, 4, &flag));
            if (!flag)
                break;
            take(message, format);
        }
        TRN_commit(context(), reader, false);
    }

    Rows read_rows(KEX_REQ* request, size_t columns) {
        Rows result;
        run_reading(
            request,
            [&](const std::vector<uint8_t>& message, const RecordFormat* format) {
                std::vector<std::string> row;
                for (size_t i = 0; i < columns; ++i) {
                    int32_t null = 0;
                    CONV_move_value(field(format, message, static_cast<uint16_t>(2 + 2 * i)),
                                    CONV_describe(DT_INTEGER, 4, &null));
                    const ValueDescriptor text = field(format, message, static_cast<uint16_t>(1 + 2 * i));
                    std::string value(reinterpret_cast<const char*>(text.address),
                                      strnlen(reinterpret_cast<const char*>(text.address), text.length));
                    while (!value.empty() && value.back() == ' ')
                        value.pop_back();
                    row.push_back(null ? kNull : value);
                }
                result.push_back(row);
            },
            true);
        return result;
    }

    std::vector<KEX_REQ*> requests_;
};

}  // namespace Kolvane::test
