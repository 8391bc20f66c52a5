// fuzz_validation.cpp: validation walks a database whose pages come from
// disk; over copies of a small database with bytes flipped in random pages
// it must end (reporting, mending or raising) without reading outside a
// page or a buffer.
//
// Input: byte 0 picks the options (bit 0 full check, bit 1 no inventory
// update, bit 2 mend); then groups of 4 bytes {page, offset low, offset
// high, xor}, each flipping one byte of the base database (page taken
// modulo its page count, offset modulo the page size).  The checksum of a
// changed page is stored again unless the group's page byte has its top
// bit set, so that both damaged contents and bad checksums are met.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/errors/exceptions.h"
#include "common/memory/memory_pool.h"
#include "engine/entry/context/engine_context.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/index/btree_insert.h"
#include "engine/storage/index/btree_nodes.h"
#include "engine/storage/index/index_root.h"
#include "engine/storage/pages/btree_page_format.h"
#include "engine/storage/pages/database_file.h"
#include "engine/storage/pages/initial_pages.h"
#include "engine/storage/pages/page_header.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/space/page_space.h"
#include "fuzz/fuzz_database_file.h"
#include "engine/storage/transactions/transaction_inventory.h"
#include "engine/storage/validation/validation.h"

using namespace Kolvane;

namespace {

constexpr uint32_t kPageSize = 1024;
constexpr uint16_t kRelationId = 128;
constexpr uint16_t kRecordLength = 3000;
constexpr int kRecords = 24;
constexpr int32_t kNextTransaction = 12;

std::string database_path;
std::vector<uint8_t> base;  // the sound database, page after page

RecordFormat record_format;
RecordFormat* formats[2] = {nullptr, &record_format};

// One attachment of the database file for the length of a scope.
class Session : public Kolvane::fuzz::FileSession {
public:
    Session() : FileSession(database_path, kPageSize) {}
};

RelationBlock* test_relation(EngineContext* context) {
    RelationBlock* relation = DPG_relation(context, kRelationId);
    relation->formats = formats;
    relation->format_count = 2;
    relation->current_format = &record_format;
    relation->current_format_number = 1;
    return relation;
}

// Stores one version -> its place.
RecordAccess store(EngineContext* context, RelationBlock* relation, const std::vector<uint8_t>& image,
                   int32_t transaction, uint16_t flags, const RecordAccess* back) {
    RecordAccess rpb;
    rpb.relation = relation;
    rpb.address = const_cast<uint8_t*>(image.data());
    rpb.length = static_cast<uint16_t>(image.size());
    rpb.transaction = transaction;
    rpb.format_number = 1;
    rpb.flags = flags;
    if (back) {
        rpb.back_page = back->page;
        rpb.back_line = back->line;
    }
    DPG_store(context, &rpb, nullptr, back || !(flags & RECF_OLD_VERSION) ? kDpgStorePrimary : kDpgStoreOther);
    return rpb;
}

// The inventory: one page, transactions 1 .. next - 1 committed.
void make_inventory(EngineContext* context) {
    PageGuard header(context, kHeaderPage);
    auto* page = reinterpret_cast<HeaderPage*>(header.fetch(kPcacheLevelWrite, PT_HEADER));
    const int32_t inventory = TIP_extend(context, 0, header.window());
    PCACHE_write_after(context, header.window(), inventory);
    PCACHE_mark_page(context, header.window());
    page->next_transaction = kNextTransaction;
    header.release();
    context->database->next_transaction = kNextTransaction;
    PageGuard states(context, inventory);
    auto* bytes = states.fetch(kPcacheLevelWrite, PT_TX_INVENTORY);
    PCACHE_mark_page(context, states.window());
    for (int32_t number = 1; number < kNextTransaction; ++number)
        TIP_put_bits(bytes + kTipStatesOffset, number, TS_COMMITTED);
    states.release();
}

// An index on the records' first bytes: an empty leaf, then the keys.
void make_index(EngineContext* context, RelationBlock* relation, const std::vector<int32_t>& numbers) {
    IndexDescription description;
    description.segment_count = 1;
    description.segments[0] = {1, KT_BYTES};
    BTX_reserve_slot(context, relation, 0, &description);
    PageWindow window;
    PageGuard guard(context, &window);
    auto* page = reinterpret_cast<IndexTreePage*>(DPG_allocate_page(context, &window));
    page->page.page_type = PT_INDEX_TREE;
    page->relation_id = relation->id;
    page->index_id = description.id;
    BTX_set_node_number(reinterpret_cast<IndexNodeHeader*>(window.page + kBtreeNodes), kBtreeEndLevel);
    page->length = kBtreeNodes + kBtreeNodeHeader;
    const int32_t root = window.page_number;
    guard.release();
    BTX_store_root(context, relation, description.id, root, 0.0f);
    description.root = root;
    for (size_t i = 0; i < numbers.size(); ++i) {
        IndexKey key;
        const std::string text = "key" + std::to_string(1000 + i * 7) + std::string(i % 40, 'k');
        key.length = static_cast<uint16_t>(text.size());
        std::memcpy(key.data, text.data(), text.size());
        IndexInsertion insertion;
        insertion.number = numbers[i];
        insertion.description = &description;
        insertion.relation = relation;
        insertion.key = &key;
        PageWindow root_window;
        PageGuard root_guard(context, &root_window);
        BTX_fetch_root(context, &root_window, relation);
        BTX_insert_key(context, &root_window, &insertion);
    }
}

// The base database: RDB$PAGES, an inventory page, a relation with short
// and long records (fragments), back versions and an index.
void make_base() {
    {
        Session session;
        session.open(true);
        EngineContext* context = session.context();
        DPG_create_relation_pages(context, DPG_relation(context, 0));
        make_inventory(context);
        RelationBlock* relation = test_relation(context);
        DPG_create_relation_pages(context, relation);
        std::vector<int32_t> numbers;
        for (int i = 0; i < kRecords; ++i) {
            std::vector<uint8_t> image(kRecordLength, 0);
            for (size_t b = 0; b < (i % 6 == 0 ? image.size() : 100); ++b)
                image[b] = static_cast<uint8_t>(((b + static_cast<size_t>(i)) * 2654435761u) >> 13);
            const int32_t writer = 1 + i % (kNextTransaction - 2);
            if (i % 5 == 1) {
                // A back version first, then the primary that points to it.
                std::vector<uint8_t> older = image;
                older[3] ^= 0x5A;
                const RecordAccess back = store(context, relation, older, writer, RECF_OLD_VERSION, nullptr);
                numbers.push_back(store(context, relation, image, writer + 1, 0, &back).number);
            } else {
                numbers.push_back(store(context, relation, image, writer, 0, nullptr).number);
            }
        }
        make_index(context, relation, numbers);
        PCACHE_write_dirty(context, kPcacheWriteAllNotOnDisk, 0);
    }
    base = Kolvane::fuzz::fuzz_read_base(database_path, kPageSize);
}


}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    database_path = Kolvane::fuzz::fuzz_scratch_root("fuzz_validation") + "/base.kdb";
    record_format.length = kRecordLength;
    record_format.version = 1;
    try {
        make_base();
    } catch (const status_exception&) {
        std::fprintf(stderr, "fuzz_validation: the base database cannot be made\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || base.empty())
        return 0;
    std::vector<uint8_t> image = base;
    const size_t pages = image.size() / kPageSize;
    for (size_t i = 1; i + 4 <= size; i += 4) {
        const size_t page = (data[i] & 0x7F) % pages;
        const size_t offset = (data[i + 1] | static_cast<size_t>(data[i + 2]) << 8) % kPageSize;
        image[page * kPageSize + offset] ^= data[i + 3];
        if (!(data[i] & 0x80))
            PCACHE_store_checksum(image.data() + page * kPageSize, kPageSize, kOdsVersion);
    }
    Kolvane::fuzz::fuzz_write_file(database_path, image);
    uint32_t options = 0;
    if (data[0] & 1)
        options |= kValidFull;
    if (data[0] & 2)
        options |= kValidNoUpdate;
    if (data[0] & 4)
        options |= kValidMend;
    Session session;
    try {
        // Opening may refuse a damaged header: that is not validation's.
        session.open(false);
        VALID_check_database(session.context(), options);
    } catch (const status_exception&) {
    }
    return 0;
}
