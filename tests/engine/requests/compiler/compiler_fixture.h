// compiler_fixture.h: a database for the compiled-request tests: locks and
// the database lock (the transaction harness), the system relations, a
// stand-in catalogue with the user relation EMP (id 130) and a relation
// GONE (id 140) that the catalogue no longer has, a request of middle size
// over two system relations, and access checks that can be made to refuse.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/requests/compiler/existence_locks.h"
#include "engine/requests/compiler/request_build.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/requests/metadata/system_relations.h"
#include "common/memory/scope_guard.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/shared/base/engine_pool.h"
#include "engine/shared/base/engine_services.h"
#include "tests/engine/storage/transactions/transaction_fixture.h"

namespace Kolvane::test {

inline constexpr uint16_t kEmpId = 130;
inline constexpr uint16_t kGoneId = 140;

class CompilerCatalogue : public CatalogueReader {
public:
    bool relation_id_by_name(EngineContext*, std::string_view name, uint16_t* id) const override {
        if (name != "EMP")
            return false;
        *id = kEmpId;
        return true;
    }
    bool relation_name_by_id(EngineContext*, uint16_t id, std::string* name) const override {
        if (id != kEmpId)
            return false;
        *name = "EMP";
        return true;
    }
    void load_relation(EngineContext* context, RelationBlock* relation) const override {
        if (fail_load)
            ERRS_post_error(qel_metadata_corrupt);
        META_make_field(context, relation, 0, "ID");
        META_make_field(context, relation, 1, "NAME");
    }
    bool fail_load = false;
};

// Access checks that refuse the mask refused_mask (0: nothing) and count
// every demand.
struct AccessChecks {
    static inline uint16_t refused_mask = 0;
    static inline int demands = 0;
    static void demand(EngineContext*, const SecurityClass*, RelationBlock*, const char*, const char*, uint16_t mask,
                       const char*, const char* name) {
        ++demands;
        if (refused_mask && (mask & refused_mask))
            ERRS_post_error(qel_no_priv, {STATUS_ARG_STRING, STATUS_word("access"), STATUS_ARG_STRING,
                                          STATUS_word("object"), STATUS_ARG_STRING, STATUS_word(name)});
    }
};

// Bytes of BLR built piece by piece.
class Blr {
public:
    Blr& bytes(std::initializer_list<uint8_t> list) {
        data.insert(data.end(), list);
        return *this;
    }
    Blr& name(std::string_view text) {
        data.push_back(static_cast<uint8_t>(text.size()));
        data.insert(data.end(), text.begin(), text.end());
        return *this;
    }
    Blr& word(uint16_t value) { return bytes({static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)}); }
    Blr& field(uint8_t context, std::string_view field_name) { return bytes({blr_field, context}).name(field_name); }
    Blr& parameter(uint8_t message, uint16_t number) { return bytes({blr_parameter, message}).word(number); }
    Blr& short_literal(int16_t value) {
        return bytes({blr_literal, blr_short, 0}).word(static_cast<uint16_t>(value));
    }
    std::vector<uint8_t> data;
};

// A request over RDB$RELATIONS joined with RDB$RELATION_FIELDS that sends
// each relation name with a flag; assignments extra assignments of literals
// into the flag make it as large as wanted.
inline std::vector<uint8_t> middle_request(int assignments = 4) {
    Blr blr;
    blr.bytes({blr_version5, blr_begin});
    blr.bytes({blr_message, 0}).word(1).bytes({blr_text}).word(31);
    blr.bytes({blr_message, 1}).word(2).bytes({blr_text}).word(31).bytes({blr_short, 0});
    blr.bytes({blr_receive, 0, blr_begin});
    blr.bytes({blr_for, blr_rse, 2, blr_relation}).name("RDB$RELATIONS").bytes({0, blr_relation})
        .name("RDB$RELATION_FIELDS").bytes({1, blr_boolean, blr_eql});
    blr.field(0, "RDB$RELATION_NAME").field(1, "RDB$RELATION_NAME").bytes({blr_end});
    blr.bytes({blr_send, 1, blr_begin, blr_assignment}).field(0, "RDB$RELATION_NAME").parameter(1, 0);
    for (int i = 0; i < assignments; ++i) {
        blr.bytes({blr_assignment}).short_literal(static_cast<int16_t>(i)).parameter(1, 1);
    }
    blr.bytes({blr_end});
    blr.bytes({blr_send, 1, blr_assignment}).short_literal(0).parameter(1, 1);
    blr.bytes({blr_end, blr_end, blr_eoc});
    return blr.data;
}

class CompilerTest : public ::testing::Test {
protected:
    CompilerTest() {
        db()->ods_major = 0;
        SYSMETA_build_system_relations(context());
        db()->ods_major = 10;
        SYSMETA_fit_to_ods(context());
        META_install_catalogue_reader(&catalogue_);
        AccessChecks::refused_mask = 0;
        AccessChecks::demands = 0;
        EngineServices services = ENGSVC_installed();
        saved_services_ = services;
        services.demand_access = &AccessChecks::demand;
        ENGSVC_install(&services);
    }
    ~CompilerTest() override {
        ENGSVC_install(&saved_services_);
        // Existence locks go before the lock owners do.
        CMP_release_database_locks(context());
        META_install_catalogue_reader(nullptr);
    }

    DatabaseRecord* db() { return harness_.db(); }
    EngineContext* context() { return harness_.context(); }
    QEL_STATUS error_of(const std::function<void()>& call) { return harness_.cache.harness.error_of(call); }
    QEL_STATUS* status() { return harness_.status(); }
    RelationBlock* relation(uint16_t id) { return META_relation_block(context(), id); }
    size_t pool_count() const { return static_cast<size_t>(db_const()->pools.end - db_const()->pools.first); }
    const DatabaseRecord* db_const() const { return const_cast<TransactionHarness&>(harness_).db(); }

    KEX_REQ* compile(const std::vector<uint8_t>& blr, bool internal = false) {
        return CMP_compile2(context(), blr.data(), blr.size(), internal);
    }

    TransactionHarness harness_;
    CompilerCatalogue catalogue_;
    EngineServices saved_services_;
};

}  // namespace Kolvane::test
