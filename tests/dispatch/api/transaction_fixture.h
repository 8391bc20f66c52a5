// transaction_fixture.h: what the transaction tests share: databases of the
// scripted image VTD_D and of the engine, the state the engine keeps of a
// transaction, its limbo rows, and the ids a transaction information reply
// lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dispatch/api/transaction_chain.h"
#include "engine/requests/catalogue/limbo_transactions.h"
#include "engine/storage/transactions/transaction_inventory.h"
#include "tests/dispatch/api/dispatch_fixture.h"

namespace Kolvane::test {

class TransactionTest : public DispatchTest {
protected:
    ~TransactionTest() override { DISP_set_prepare_info_fault(nullptr); }

    // A database that VTD_D serves, under the given name (no file).
    qel_db_handle image_database(const std::string& name) {
        images().scripts[3].attach_code = 0;
        DISP_reset_enable_mask();
        vtd__enable_image("VTD_D");
        qel_db_handle db = 0;
        EXPECT_EQ(qel_attach_database(status(), 0, name.c_str(), &db, 0, nullptr), 0) << name;
        DISP_reset_enable_mask();
        images().calls.clear();
        return db;
    }

    // A new database of the engine in the root.
    qel_db_handle engine_database(const std::string& name) {
        qel_db_handle db = 0;
        EXPECT_EQ(api_create(name, &db), 0) << name << " " << status()[1];
        return db;
    }

    static EngineHandle engine_of(qel_db_handle db) {
        const DispatchHandle* handle = DISP_handle(db, DispatchKind::database);
        return handle ? handle->implementation_handle : 0;
    }
    static std::string name_of(qel_db_handle db) {
        const DispatchHandle* handle = DISP_handle(db, DispatchKind::database);
        return handle && handle->name ? handle->name : "";
    }

    // The state the engine's inventory holds for a transaction of db.
    int state(qel_db_handle db, uint32_t number) {
        int found = -1;
        EXPECT_EQ(in_attachment(
                      engine_of(db),
                      [&](EngineContext* context) { found = TIP_read_state(context, static_cast<int32_t>(number)); }),
                  0);
        return found;
    }

    // The RDB$TRANSACTIONS rows of db in that state.
    std::vector<LimboTransaction> limbo(qel_db_handle db, LimboState which = LimboState::limbo) {
        std::vector<LimboTransaction> rows;
        EXPECT_EQ(in_attachment(engine_of(db),
                                [&](EngineContext* context) { rows = META_limbo_transactions(context, which); }),
                  0);
        return rows;
    }

    // The ids {4, 2-byte length, id} of an information reply, up to its
    // first other byte, and that byte (-1: the reply filled the buffer).
    struct IdReply {
        std::vector<uint32_t> ids;
        int stop = -1;
    };
    static IdReply read_ids(const std::vector<uint8_t>& reply) {
        IdReply found;
        size_t at = 0;
        while (at < reply.size() && reply[at] == 4 && at + 3 <= reply.size()) {
            const size_t length = reply[at + 1] | (reply[at + 2] << 8);
            uint32_t id = 0;
            for (size_t i = 0; i < length && i < 4 && at + 3 + i < reply.size(); ++i)
                id |= static_cast<uint32_t>(reply[at + 3 + i]) << (8 * i);
            found.ids.push_back(id);
            at += 3 + length;
        }
        if (at < reply.size())
            found.stop = reply[at];
        return found;
    }
    IdReply ids(qel_tr_handle* tr, uint16_t size = 64) {
        std::vector<uint8_t> reply(size, 0xEE);
        const char items[] = {4, 1};
        EXPECT_EQ(qel_transaction_info(status(), tr, sizeof items, items, size, reinterpret_cast<char*>(reply.data())),
                  0)
            << status()[1];
        return read_ids(reply);
    }
};

}  // namespace Kolvane::test
