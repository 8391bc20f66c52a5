// record_version_fixture.h: a database ready for transactions with one test
// relation and its record format, and helpers that write record versions
// the way the change code does (insert, modify with a whole or differences
// back version, delete) and read them back through REC_get and REC_next.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "engine/storage/records/data_page.h"
#include "engine/storage/pages/initial_pages.h"
#include "engine/storage/space/page_space.h"
#include "engine/storage/records/record_compression.h"
#include "engine/storage/versions/record_garbage.h"
#include "engine/storage/versions/record_version.h"
#include "engine/storage/transactions/transaction.h"
#include "engine/storage/transactions/transaction_inventory.h"
#include "engine/storage/changes/transaction_end.h"
#include "tests/engine/storage/records/relation_fixture.h"
#include "tests/engine/storage/transactions/transaction_fixture.h"

namespace Kolvane::test {

class VersionHarness : public RelationHarness {
public:
    explicit VersionHarness(uint16_t record_length = 200) : RelationHarness(record_length) {}

    // A writer in the second attachment.
    Kolvane::TransactionRecord* writer(const std::vector<uint8_t>& tpb = {}) { return h.start(tpb, other()); }
    // A reader in the first attachment (snapshot by default).
    Kolvane::TransactionRecord* reader(const std::vector<uint8_t>& tpb = {}) { return h.start(tpb); }
    // A reader whose oldest snapshot lies above every transaction ended
    // before it.  A transaction's snapshot takes the lowest data of the
    // transaction locks, its own included, whose data is the database's
    // oldest active as the previous start left it; one transaction in
    // between brings that up to date.
    Kolvane::TransactionRecord* fresh_reader() {
        commit(reader());
        return reader();
    }
    // The writer ends without a trace and its state becomes dead, as a
    // rollback that could not undo leaves it.
    void kill(Kolvane::TransactionRecord* transaction) {
        const int32_t number = transaction->number;
        Kolvane::TRN_release(context_of(transaction), transaction);
        Kolvane::TIP_set_state(context(), nullptr, number, Kolvane::TS_DEAD);
    }
    // The writer prepares and its process goes: limbo with a free lock.
    void strand_in_limbo(Kolvane::TransactionRecord* transaction) {
        Kolvane::TRN_prepare(other(), transaction, 0, nullptr);
        Kolvane::TRN_release(other(), transaction);
    }

    // Stores a new record written by writer -> its number.
    int32_t insert(Kolvane::TransactionRecord* writer, const std::vector<uint8_t>& image) {
        Kolvane::RecordAccess rpb;
        rpb.relation = relation_;
        rpb.address = const_cast<uint8_t*>(image.data());
        rpb.length = static_cast<uint16_t>(image.size());
        rpb.transaction = writer->number;
        rpb.format_number = 1;
        Kolvane::DPG_store(context(), &rpb, nullptr, Kolvane::kDpgStorePrimary);
        latest_[rpb.number] = image;
        return rpb.number;
    }

    // Replaces record number with image under writer: the current version
    // is kept as a back version, whole or as the differences that turn image
    // back into it.  A delete (image empty) writes a deleted stub.
    void modify(Kolvane::TransactionRecord* writer, int32_t number, const std::vector<uint8_t>& image,
                bool as_differences = false) {
        const std::vector<uint8_t> old = latest_[number];
        Kolvane::RecordAccess current = position(number, Kolvane::kPcacheLevelRead);
        Kolvane::PCACHE_release_page(context(), &current.window);

        Kolvane::RecordAccess back;
        back.relation = relation_;
        back.number = number;
        std::vector<uint8_t> differences(1024);
        size_t length = Kolvane::kSqzNoFit;
        if (as_differences && !image.empty())
            length = Kolvane::SQZ_differences(image.data(), image.size(), old.data(), old.size(), differences.data(),
                                              differences.size());
        const bool differs = length < 1024 && length < old.size();
        back.address = differs ? differences.data() : const_cast<uint8_t*>(old.data());
        back.length = static_cast<uint16_t>(differs ? length : old.size());
        back.flags = static_cast<uint16_t>(Kolvane::RECF_OLD_VERSION | (current.flags & Kolvane::RECF_DIFFERENCES));
        back.transaction = current.transaction;
        back.back_page = current.back_page;
        back.back_line = current.back_line;
        back.format_number = 1;
        Kolvane::DPG_store(context(), &back, nullptr, Kolvane::kDpgStoreNear);

        current = position(number, Kolvane::kPcacheLevelWrite);
        Kolvane::RecordAccess replaced = current;  // its fragments go once it is rewritten
        replaced.window = Kolvane::PageWindow{};
        uint8_t none = 0;
        current.address = image.empty() ? &none : const_cast<uint8_t*>(image.data());
        current.length = static_cast<uint16_t>(image.size());
        current.transaction = writer->number;
        current.back_page = back.page;
        current.back_line = back.line;
        current.flags = image.empty() ? Kolvane::RECF_DELETED
                                      : (differs ? Kolvane::RECF_DIFFERENCES : uint16_t{0});
        current.format_number = 1;
        Kolvane::DPG_update_in_place(context(), &current, nullptr, writer->number);
        Kolvane::REC_delete_fragments(context(), &replaced, replaced.page, nullptr, nullptr);
        if (!image.empty())
            latest_[number] = image;
    }
    void erase(Kolvane::TransactionRecord* writer, int32_t number) { modify(writer, number, {}); }

    // Each by a writer of its own that commits.
    int32_t insert_committed(const std::vector<uint8_t>& image) {
        Kolvane::TransactionRecord* inserter = writer();
        const int32_t number = insert(inserter, image);
        commit(inserter);
        return number;
    }
    void erase_committed(int32_t number) {
        Kolvane::TransactionRecord* deleter = writer();
        erase(deleter, number);
        commit(deleter);
    }

    // The record's primary version as stored (page held at level; the
    // caller releases it).
    Kolvane::RecordAccess position(int32_t number, int level = Kolvane::kPcacheLevelRead) {
        Kolvane::RecordAccess rpb;
        rpb.relation = relation_;
        rpb.number = number;
        EXPECT_TRUE(Kolvane::DPG_get_record(context(), &rpb, level)) << "record " << number;
        return rpb;
    }
    // The primary version's header (nothing held), or nothing when the
    // record has none.
    std::optional<Kolvane::RecordAccess> header(int32_t number) {
        Kolvane::RecordAccess rpb;
        rpb.relation = relation_;
        rpb.number = number;
        if (!Kolvane::DPG_get_record(context(), &rpb, Kolvane::kPcacheLevelRead))
            return std::nullopt;
        Kolvane::PCACHE_release_page(context(), &rpb.window);
        rpb.window = Kolvane::PageWindow{};
        return rpb;
    }
    // The number of versions in the record's chain.
    int chain_length(int32_t number) {
        Kolvane::RecordAccess rpb = position(number);
        int length = 1;
        while (rpb.back_page) {
            Kolvane::DPG_fetch_back_version(context(), &rpb, Kolvane::kPcacheLevelRead, 1);
            ++length;
        }
        Kolvane::PCACHE_release_page(context(), &rpb.window);
        return length;
    }

    // What transaction sees of record number through REC_get (in ctx, the
    // reader's own context by default).
    std::optional<std::vector<uint8_t>> get(Kolvane::TransactionRecord* transaction, int32_t number,
                                            Kolvane::EngineContext* in = nullptr) {
        return read_in(in ? in : context(), transaction, number);
    }

    // Every record REC_next shows transaction: number -> image.
    std::map<int32_t, std::vector<uint8_t>> scan(Kolvane::TransactionRecord* transaction, uint16_t flags = 0) {
        std::map<int32_t, std::vector<uint8_t>> seen;
        Kolvane::RecordAccess rpb;
        rpb.relation = relation_;
        while (Kolvane::REC_next(context(), &rpb, 0, transaction, db()->permanent_pool, flags))
            seen[rpb.number] = std::vector<uint8_t>(rpb.record->data(), rpb.record->data() + format_.length);
        Kolvane::BlockPool::release(rpb.record);
        return seen;
    }

    int64_t count(int kind) {
        return Kolvane::REC_operation_count(h.cache.harness.attachment(), kind, relation_id);
    }

    // Whether page number is free in space map 0.
    bool is_free(int32_t number) {
        Kolvane::PageWindow window;
        window.page_number = 1;
        const uint8_t* map = Kolvane::PCACHE_fetch_page(context(), &window, Kolvane::kPcacheLevelRead, 0);
        const bool free = (map[Kolvane::kSpaceMapBitmap + number / 8] >> (number % 8)) & 1;
        Kolvane::PCACHE_release_page(context(), &window);
        return free;
    }

private:
    std::map<int32_t, std::vector<uint8_t>> latest_;
};

}  // namespace Kolvane::test
