// fuzz_damaged_file.cpp: a database file damaged on disk is opened again and
// used: a scan both ways, stores (one of them a record over several pages)
// and erases must each end with success or a status error, never a crash,
// a read outside a page or buffer, or a wait for ever.
//
// Input: groups {page, offset low, offset high, count, count bytes}, each
// writing the bytes over the file of a small sound database (page taken
// modulo its page count, offset modulo the page size, the bytes cut at the
// page's end).  The checksum of a changed page is stored again unless the
// group's page byte has its top bit set.  The database has RDB$PAGES, a
// relation over several data pages with short records, a big record on
// fragment pages, a back version and a second relation.

#include <algorithm>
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
#include "engine/storage/pages/database_file.h"
#include "engine/storage/pages/initial_pages.h"
#include "engine/storage/pages/page_header.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/space/page_space.h"
#include "fuzz/fuzz_database_file.h"

using namespace Kolvane;

namespace {

constexpr uint32_t kPageSize = 1024;
constexpr uint16_t kRelationId = 128;
constexpr uint16_t kOtherRelationId = 129;
constexpr int kRecords = 40;
// Bounds of one input's work.
constexpr int kScanSteps = 2000;
constexpr int kErased = 4;
constexpr int kChainSteps = 64;
constexpr size_t kMaxChanges = 64;

std::string database_path;
std::vector<uint8_t> base;  // the sound database, page after page

// One attachment of the database file for the length of a scope.
class Session : public Kolvane::fuzz::FileSession {
public:
    Session() : FileSession(database_path, kPageSize) {}
};

// A record image of length bytes that compresses little.
std::vector<uint8_t> image_of(size_t length, int seed) {
    std::vector<uint8_t> image(length);
    for (size_t b = 0; b < length; ++b)
        image[b] = static_cast<uint8_t>(((b + static_cast<size_t>(seed) * 31) * 2654435761u) >> 13);
    return image;
}

// Stores one version -> its place.
RecordAccess store(EngineContext* context, RelationBlock* relation, const std::vector<uint8_t>& image, uint16_t flags,
                   const RecordAccess* back) {
    RecordAccess rpb;
    rpb.relation = relation;
    rpb.address = const_cast<uint8_t*>(image.data());
    rpb.length = static_cast<uint16_t>(image.size());
    rpb.transaction = 1;
    rpb.format_number = 1;
    rpb.flags = flags;
    if (back) {
        rpb.back_page = back->page;
        rpb.back_line = back->line;
    }
    DPG_store(context, &rpb, nullptr, (flags & RECF_OLD_VERSION) ? kDpgStoreOther : kDpgStorePrimary);
    return rpb;
}

void make_base() {
    {
        Session session;
        session.open(true);
        EngineContext* context = session.context();
        DPG_create_relation_pages(context, DPG_relation(context, 0));
        RelationBlock* relation = DPG_relation(context, kRelationId);
        DPG_create_relation_pages(context, relation);
        RelationBlock* other = DPG_relation(context, kOtherRelationId);
        DPG_create_relation_pages(context, other);
        for (int i = 0; i < kRecords; ++i) {
            const std::vector<uint8_t> image = image_of(i == 7 ? 2600 : 150, i);
            if (i % 9 == 4) {
                const RecordAccess back = store(context, relation, image_of(150, i + 100), RECF_OLD_VERSION, nullptr);
                store(context, relation, image, 0, &back);
            } else {
                store(context, relation, image, 0, nullptr);
            }
        }
        store(context, other, image_of(150, 999), 0, nullptr);
        PCACHE_write_dirty(context, kPcacheWriteAllNotOnDisk, 0);
    }
    base = Kolvane::fuzz::fuzz_read_base(database_path, kPageSize);
}

// Runs one use of the reopened database; an error it raises is a status,
// which is all a damaged file may give.
template <typename Use>
void attempt(Use use) {
    try {
        use();
    } catch (const status_exception&) {
    }
}

// Follows the record's back versions and then its fragments, as reading
// it whole does, a bounded number of steps each.
void follow_chains(EngineContext* context, const RecordAccess& record) {
    for (const bool fragments : {false, true}) {
        RecordAccess chain;
        PageGuard guard(context, &chain.window);
        chain.relation = record.relation;
        chain.number = record.number;
        chain.page = record.page;
        chain.line = record.line;
        if (!DPG_fetch_record_at(context, &chain, kPcacheLevelRead))
            return;
        for (int step = 0; step < kChainSteps; ++step) {
            if (fragments ? !(chain.flags & RECF_CONTINUED) : !chain.back_page)
                break;
            if (fragments)
                DPG_fetch_fragment(context, &chain, kPcacheLevelRead);
            else if (!DPG_fetch_back_version(context, &chain, kPcacheLevelRead, 1))
                break;
        }
    }
}

// Walks the relation's records forward or back, a bounded number of steps.
void scan(EngineContext* context, bool backward) {
    RecordAccess rpb;
    PageGuard guard(context, &rpb.window);
    rpb.relation = DPG_relation(context, kRelationId);
    for (int step = 0; step < kScanSteps; ++step) {
        if (!DPG_next_record(context, &rpb, kPcacheLevelRead, backward, false))
            break;
        guard.release();
        follow_chains(context, rpb);
    }
}

// Erases the first records a forward walk meets.
void erase(EngineContext* context) {
    std::vector<int32_t> numbers;
    {
        RecordAccess rpb;
        PageGuard guard(context, &rpb.window);
        rpb.relation = DPG_relation(context, kRelationId);
        while (numbers.size() < kErased && DPG_next_record(context, &rpb, kPcacheLevelRead, false, false)) {
            numbers.push_back(rpb.number);
            guard.release();
        }
    }
    for (const int32_t number : numbers) {
        attempt([&] {
            RecordAccess rpb;
            PageGuard guard(context, &rpb.window);
            rpb.relation = DPG_relation(context, kRelationId);
            rpb.number = number;
            if (DPG_get_record(context, &rpb, kPcacheLevelWrite))
                DPG_delete_record(context, &rpb, 0);
        });
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    database_path = Kolvane::fuzz::fuzz_scratch_root("fuzz_damaged") + "/base.kdb";
    try {
        make_base();
    } catch (const status_exception&) {
        std::fprintf(stderr, "fuzz_damaged_file: the base database cannot be made\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (base.empty())
        return 0;
    std::vector<uint8_t> image = base;
    const size_t pages = image.size() / kPageSize;
    size_t at = 0;
    for (size_t change = 0; change < kMaxChanges && at + 4 <= size; ++change) {
        const size_t page = (data[at] & 0x7F) % pages;
        const size_t offset = (data[at + 1] | static_cast<size_t>(data[at + 2]) << 8) % kPageSize;
        const size_t count = std::min<size_t>({data[at + 3], size - at - 4, kPageSize - offset});
        std::memcpy(image.data() + page * kPageSize + offset, data + at + 4, count);
        if (!(data[at] & 0x80))
            PCACHE_store_checksum(image.data() + page * kPageSize, kPageSize, kOdsVersion);
        at += 4 + count;
    }
    Kolvane::fuzz::fuzz_write_file(database_path, image);
    Session session;
    try {
        // Opening may refuse a damaged header: that is a status too.
        session.open(false);
    } catch (const status_exception&) {
        return 0;
    }
    EngineContext* context = session.context();
    attempt([&] { DPG_scan_pages(context); });
    attempt([&] { scan(context, false); });
    attempt([&] { scan(context, true); });
    attempt([&] { erase(context); });
    for (int i = 0; i < 3; ++i)
        attempt([&] {
            const std::vector<uint8_t> record = image_of(i == 1 ? 2400 : 300, 500 + i);
            store(context, DPG_relation(context, kRelationId), record, 0, nullptr);
        });
    attempt([&] { scan(context, false); });
    return 0;
}
