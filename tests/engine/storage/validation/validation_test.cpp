// validation_test.cpp: the walk over a sound database (nothing reported),
// over databases damaged one way each (the message each gives, and what
// mending leaves: a database that validates clean with every record that
// was not damaged), the page inventory fix, and orphans of relations the
// walk did not walk.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/index/btree_insert.h"
#include "engine/storage/index/index_root.h"
#include "engine/storage/pages/btree_page_format.h"
#include "engine/storage/pages/data_page_format.h"
#include "engine/storage/pages/initial_pages.h"
#include "engine/storage/pages/page_header.h"
#include "engine/storage/pages/pointer_page_format.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/space/page_space.h"
#include "engine/storage/transactions/transaction_inventory.h"
#include "engine/storage/validation/validation.h"
#include "tests/engine/storage/blobs/blob_fixture.h"
#include "tests/engine/storage/changes/record_change_fixture.h"
#include "tests/engine/storage/index/btree_fixture.h"

using namespace Kolvane;

namespace {

constexpr uint16_t kLength = 200;
constexpr int kRecords = 14;
constexpr int kLongRecord = 5;    // its image does not fit a 1 KB page
constexpr int kModified = 3;      // has a back version

// A record image: key, then bytes that follow from it.  The long one does
// not compress to less than a page.
std::vector<uint8_t> image_of(int key, int round = 0) {
    std::vector<uint8_t> image(kLength, 0);
    std::memcpy(image.data(), &key, 4);
    std::memcpy(image.data() + 4, &round, 4);
    for (uint16_t i = 8; i < 120; ++i)
        image[i] = static_cast<uint8_t>(key * 7 + i + round);
    return image;
}

// A 3000-byte record; the long one hardly compresses, so that its image
// runs over fragment pages.
std::vector<uint8_t> record_of(int key, bool long_one) {
    std::vector<uint8_t> image(3000, 0);
    const std::vector<uint8_t> head = image_of(key);
    std::memcpy(image.data(), head.data(), head.size());
    if (long_one)
        for (size_t i = 8; i < image.size(); ++i)
            image[i] = static_cast<uint8_t>(((i + static_cast<size_t>(key)) * 2654435761u) >> 13);
    return image;
}

class ValidationTest : public ::testing::Test {
protected:
    // Long records need a format longer than a page: relation 128 gets
    // 3000-byte records.
    ValidationTest() : c(3000) {
        index_ = Kolvane::test::make_empty_index(c.context(), c.relation(), 0);
        for (int key = 0; key < kRecords; ++key) {
            const std::vector<uint8_t> image = record_of(key, key == kLongRecord);
            numbers_[key] = c.store_committed(image);
            add_key(key, numbers_[key]);
            images_[key] = image;
        }
        std::vector<uint8_t> changed = images_[kModified];
        changed[10] ^= 0x55;
        Kolvane::TransactionRecord* t = c.start();
        c.modify(t, numbers_[kModified], changed);
        c.commit(t);
        images_[kModified] = changed;
    }

    void add_key(int key, int32_t number) {
        IndexKey index_key = Kolvane::test::key_of("key" + std::to_string(100 + key));
        IndexInsertion insertion;
        insertion.number = number;
        insertion.description = &index_;
        insertion.relation = c.relation();
        insertion.key = &index_key;
        PageWindow root;
        PageGuard guard(c.context(), &root);
        ASSERT_TRUE(BTX_fetch_root(c.context(), &root, c.relation()));
        BTX_insert_key(c.context(), &root, &insertion);
    }

    // Runs a validation -> the counters by message of the run.
    std::vector<uint32_t> validate(uint32_t options) {
        bool done = false;
        EXPECT_EQ(c.error_of([&] { done = VALID_check_database(c.context(), options); }), 0);
        EXPECT_TRUE(done);
        std::vector<uint32_t> counts;
        for (int n = 0; n < kValidMessageCount; ++n)
            counts.push_back(VALID_message_count(c.h.cache.harness.attachment(), static_cast<ValidMessage>(n)));
        return counts;
    }

    static std::string describe(const std::vector<uint32_t>& counts) {
        std::string text;
        for (size_t n = 0; n < counts.size(); ++n)
            if (counts[n])
                text += " [" + std::to_string(n) + "]x" + std::to_string(counts[n]);
        return text.empty() ? " nothing" : text;
    }

    void expect_clean(uint32_t options = kValidFull) {
        const std::vector<uint32_t> counts = validate(options);
        EXPECT_EQ(describe(counts), " nothing");
    }

    // Where a record's primary version is.
    std::pair<int32_t, uint16_t> place_of(int key) {
        RecordAccess rpb;
        rpb.relation = c.relation();
        rpb.number = numbers_[key];
        EXPECT_TRUE(DPG_get_record(c.context(), &rpb, kPcacheLevelRead));
        const std::pair<int32_t, uint16_t> place{rpb.page, rpb.line};
        PCACHE_release_page(c.context(), &rpb.window);
        return place;
    }

    // Changes page bytes on disk while the database is closed, then opens
    // it again as an attach after a crash does.  The checksum is stored
    // again: the damage is in the contents.
    void damage_on_disk(int32_t page, const std::function<void(uint8_t*)>& change) {
        ASSERT_EQ(c.reopen([&] {
            std::fstream file(c.h.cache.harness.database_path(), std::ios::in | std::ios::out | std::ios::binary);
            std::vector<uint8_t> bytes(c.db()->page_size);
            file.seekg(static_cast<std::streamoff>(page) * c.db()->page_size);
            file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            change(bytes.data());
            PCACHE_store_checksum(bytes.data(), c.db()->page_size, c.db()->ods_major);
            file.seekp(static_cast<std::streamoff>(page) * c.db()->page_size);
            file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }), 0);
    }

    // Changes a page through the cache (the database stays open).
    void damage(int32_t page, const std::function<void(uint8_t*)>& change) {
        ASSERT_EQ(c.error_of([&] { c.h.cache.change(page, change); }), 0);
    }

    StoredRecordHeader* header_at(uint8_t* page, uint16_t line) {
        auto* data = reinterpret_cast<RecordPage*>(page);
        return reinterpret_cast<StoredRecordHeader*>(page + data->lines()[line].offset);
    }

    // The keys whose records a new transaction reads as stored.
    std::set<int> readable() {
        std::set<int> keys;
        Kolvane::TransactionRecord* reader = c.start();
        for (const auto& [key, number] : numbers_) {
            const auto image = c.read(reader, number);
            if (image && *image == images_[key])
                keys.insert(key);
        }
        c.commit(reader);
        return keys;
    }

    std::set<int> all_but(std::set<int> lost) {
        std::set<int> keys;
        for (int key = 0; key < kRecords; ++key)
            if (!lost.count(key))
                keys.insert(key);
        return keys;
    }

    int32_t first_data_page() { return place_of(0).first; }

    Kolvane::test::ChangeHarness c;
    IndexDescription index_;
    std::map<int, int32_t> numbers_;
    std::map<int, std::vector<uint8_t>> images_;
};

TEST_F(ValidationTest, SoundDatabaseReportsNothingAndChangesNothing) {
    expect_clean(0);
    expect_clean(kValidFull);
    expect_clean(kValidFull | kValidMend);
    // The same after the database is closed and opened again.
    ASSERT_EQ(c.reopen(), 0);
    expect_clean(kValidFull);
    EXPECT_EQ(readable(), all_but({}));
}

TEST_F(ValidationTest, MessagesNameThePagesAndCountPerAttachment) {
    EXPECT_STREQ(VALID_message_text(ValidMessage::wrong_type), "Page %ld wrong type (expected %d encountered %d)");
    EXPECT_STREQ(VALID_message_text(ValidMessage::index_orphan_child),
                 "Index %d has orphan child page at page %ld");
    EXPECT_EQ(VALID_report(c.context(), nullptr, ValidMessage::orphan, c.relation(), {42}), 1);
    EXPECT_EQ(VALID_message_count(c.h.cache.harness.attachment(), ValidMessage::orphan), 1u);
    // A new run clears the counters.
    expect_clean();
}

// A fetch outside a run checks the type only: nothing is recorded, so the
// same page fetched twice is no fault, and a wrong type is message 0.
TEST_F(ValidationTest, FetchingAPageWithoutARunChecksItsTypeOnly) {
    struct FetchCase {
        const char* what;
        int32_t page;
        uint8_t type;
        ValidFetch expected;
        uint32_t wrong_types;  // message 0 counted by then
    };
    const int32_t beyond =
        static_cast<int32_t>(DBIO_file_pages(c.context()->database->file, c.context()->database->page_size)) + 10;
    const FetchCase cases[] = {
        {"the header page", kHeaderPage, PT_HEADER, ValidFetch::fetched, 0},
        {"a space map", kFirstSpaceMapPage, PT_SPACE_MAP, ValidFetch::fetched, 0},
        {"the same space map again", kFirstSpaceMapPage, PT_SPACE_MAP, ValidFetch::fetched, 0},
        {"a space map taken for a pointer page", kFirstSpaceMapPage, PT_POINTER, ValidFetch::wrong_type, 1},
        {"page 0 as anything but the header", kHeaderPage, PT_DATA, ValidFetch::damaged, 1},
        {"a negative number", -4, PT_DATA, ValidFetch::damaged, 1},
        {"a page beyond the file", beyond, PT_DATA, ValidFetch::damaged, 1},
    };
    std::vector<uint8_t> image;
    for (const FetchCase& fetch : cases) {
        SCOPED_TRACE(fetch.what);
        ValidFetch got = ValidFetch::damaged;
        ASSERT_EQ(c.error_of([&] { got = VALID_fetch_page(c.context(), nullptr, fetch.page, fetch.type, image); }), 0);
        EXPECT_EQ(got, fetch.expected);
        ASSERT_EQ(image.size(), c.context()->database->page_size);
        if (got != ValidFetch::damaged) {
            EXPECT_EQ(image[0], fetch.page == kHeaderPage ? PT_HEADER : PT_SPACE_MAP);
        }
        EXPECT_EQ(VALID_message_count(c.h.cache.harness.attachment(), ValidMessage::wrong_type), fetch.wrong_types);
        EXPECT_EQ(VALID_message_count(c.h.cache.harness.attachment(), ValidMessage::doubly_allocated), 0u);
    }
}

// One damage each: the message it gives under a full check, and what a
// mending run leaves.
struct DamageCase {
    const char* name;
    ValidMessage message;
    // Damages the database; -> the keys whose records the damage loses.
    std::function<std::set<int>(ValidationTest*)> apply;
    // What a broken chain leaves behind: back versions no chain reaches.
    bool leaves_back_versions = false;
};

class ValidationDamage : public ValidationTest, public ::testing::WithParamInterface<int> {
public:
    static std::vector<DamageCase> cases();

    // Helpers the cases reach.
    using ValidationTest::damage;
    using ValidationTest::damage_on_disk;
    using ValidationTest::header_at;
    using ValidationTest::place_of;
    using ValidationTest::c;
    using ValidationTest::numbers_;
};

std::vector<DamageCase> ValidationDamage::cases() {
    return {
        {"data page of another type", ValidMessage::wrong_type,
         [](ValidationTest* self) {
             // A second relation's one data page: its records go with it,
             // the first relation keeps all of its own.
             auto* t = static_cast<ValidationDamage*>(self);
             RelationBlock* other = t->c.make_relation(129);
             int32_t number = 0;
             for (int key = 0; key < 3; ++key)
                 number = t->c.store_committed(record_of(key, false), other);
             RecordAccess rpb;
             rpb.relation = other;
             rpb.number = number;
             EXPECT_TRUE(DPG_get_record(t->c.context(), &rpb, kPcacheLevelRead));
             const int32_t page = rpb.page;
             PCACHE_release_page(t->c.context(), &rpb.window);
             t->damage_on_disk(page, [](uint8_t* bytes) { bytes[0] = PT_BLOB; });
             t->c.open_relation(129);
             return std::set<int>{};
         }},
        {"broken back-version chain", ValidMessage::chain_broken,
         [](ValidationTest* self) {
             auto* t = static_cast<ValidationDamage*>(self);
             const auto [page, line] = t->place_of(kModified);
             t->damage_on_disk(page, [&, line = line](uint8_t* bytes) { t->header_at(bytes, line)->back_line = 77; });
             return std::set<int>{kModified};
         },
         true},
        {"lost fragment", ValidMessage::fragment_corrupt,
         [](ValidationTest* self) {
             auto* t = static_cast<ValidationDamage*>(self);
             const auto [page, line] = t->place_of(kLongRecord);
             t->damage_on_disk(page, [&, line = line](uint8_t* bytes) {
                 auto* head = reinterpret_cast<StoredContinuedHeader*>(t->header_at(bytes, line));
                 head->fragment_line = static_cast<uint16_t>(head->fragment_line + 40);
             });
             return std::set<int>{kLongRecord};
         }},
        {"writer beyond the next transaction", ValidMessage::bad_transaction,
         [](ValidationTest* self) {
             auto* t = static_cast<ValidationDamage*>(self);
             const auto [page, line] = t->place_of(1);
             t->damage(page, [&, line = line](uint8_t* bytes) { t->header_at(bytes, line)->transaction = 1000000; });
             return std::set<int>{1};
         }},
    };
}

TEST_P(ValidationDamage, GivesItsMessageAndMendsToACleanDatabase) {
    const DamageCase kase = cases()[static_cast<size_t>(GetParam())];
    SCOPED_TRACE(kase.name);
    const std::set<int> lost = kase.apply(this);
    const std::vector<uint32_t> found = validate(kValidFull);
    EXPECT_GE(found[static_cast<size_t>(kase.message)], 1u) << describe(found);

    if (kase.message == ValidMessage::bad_transaction)
        return;  // the record is not marked: the header's number may be what is wrong
    validate(kValidFull | kValidMend);
    // What mending leaves: a version marked damaged stays so and is
    // reported as such (without holding back the inventory fix); a page
    // dropped from its pointer page, or fragments no longer reached, are
    // orphans once, freed by the next run.
    std::set<size_t> marked{static_cast<size_t>(ValidMessage::record_damaged)};
    if (kase.leaves_back_versions)
        marked.insert(static_cast<size_t>(ValidMessage::orphan_back_versions));
    const std::vector<uint32_t> after = validate(kValidFull);
    for (size_t n = 0; n < after.size(); ++n) {
        if (n != static_cast<size_t>(ValidMessage::orphan) && !marked.count(n)) {
            EXPECT_EQ(after[n], 0u) << "message " << n << describe(after);
        }
    }
    const std::vector<uint32_t> last = validate(kValidFull | kValidNoUpdate);

    for (size_t n = 0; n < last.size(); ++n) {
        if (!marked.count(n)) {
            EXPECT_EQ(last[n], 0u) << "message " << n << describe(last);
        }
    }
    EXPECT_EQ(readable(), all_but(lost));
}

INSTANTIATE_TEST_SUITE_P(Cases, ValidationDamage, ::testing::Range(0, 4));

TEST_F(ValidationTest, DamagedIndexPageIsReported) {
    IndexDescription description;
    ASSERT_EQ(BTX_lookup_description(c.context(), c.relation(), 0, &description), IndexLookup::found);
    damage(description.root, [](uint8_t* bytes) {
        // Two keys out of order: the first key's last byte raised above the
        // next one's.
        auto* node = reinterpret_cast<IndexNodeHeader*>(bytes + kBtreeNodes);
        bytes[kBtreeNodes + kBtreeNodeHeader + node->length - 1] = 0xFF;
    });
    const std::vector<uint32_t> found = validate(kValidFull);
    EXPECT_GE(found[static_cast<size_t>(ValidMessage::index_corrupt)], 1u) << describe(found);
    // The records stay readable; nothing is mended in an index.
    EXPECT_EQ(readable(), all_but({}));
}

TEST_F(ValidationTest, UsedPageMarkedFreeIsMarkedInUseUnlessAnotherFaultIsFound) {
    const int32_t page = first_data_page();
    auto mark_free = [&] {
        damage(c.db()->page_space->first_map_page, [&](uint8_t* bytes) {
            bytes[kSpaceMapBitmap + page / 8] |= static_cast<uint8_t>(1u << (page % 8));
        });
    };
    mark_free();
    // Without updates the bit stays.
    EXPECT_EQ(validate(kValidNoUpdate)[static_cast<size_t>(ValidMessage::used_but_free)], 1u);
    // With another fault in the same run it stays too.
    const auto [other_page, line] = place_of(kModified);
    std::vector<uint8_t> saved;
    damage(other_page, [&, line = line](uint8_t* bytes) {
        saved.assign(bytes, bytes + c.db()->page_size);
        header_at(bytes, line)->back_line = 77;
    });
    const std::vector<uint32_t> both = validate(kValidFull);
    EXPECT_EQ(both[static_cast<size_t>(ValidMessage::used_but_free)], 1u) << describe(both);
    EXPECT_EQ(both[static_cast<size_t>(ValidMessage::chain_broken)], 1u) << describe(both);
    damage(other_page, [&](uint8_t* bytes) { std::memcpy(bytes, saved.data(), saved.size()); });
    // Alone, it is fixed, and the next run is clean.
    EXPECT_EQ(validate(0)[static_cast<size_t>(ValidMessage::used_but_free)], 1u);
    expect_clean();
    EXPECT_EQ(readable(), all_but({}));
}

// A page marked in use that nothing names.
class ValidationOrphans : public ValidationTest {
protected:
    // A new page that names relation id (a data page), or none (an
    // unformatted page), marked in use and listed nowhere.
    int32_t orphan(int32_t relation_id) {
        int32_t page = 0;
        EXPECT_EQ(c.error_of([&] {
            PageWindow window;
            PageGuard guard(c.context(), &window);
            PGSP_take_free_page(c.context(), &window);
            if (relation_id >= 0) {
                auto* data = reinterpret_cast<RecordPage*>(window.page);
                data->page.page_type = PT_DATA;
                data->relation = static_cast<uint16_t>(relation_id);
            }
            page = window.page_number;
            guard.release();
        }), 0);
        // A long record's pages above it keep it below the highest page
        // walked.
        add_key(900 + page, c.store_committed(record_of(900 + page, true)));
        return page;
    }

    bool marked_free(int32_t page) {
        PageGuard guard(c.context(), c.db()->page_space->first_map_page);
        const uint8_t* bytes = guard.fetch(kPcacheLevelRead, PT_SPACE_MAP);
        const bool free = (bytes[kSpaceMapBitmap + page / 8] >> (page % 8)) & 1;
        guard.release();
        return free;
    }

    static std::vector<uint16_t> catalogue_ids;
    static std::vector<uint16_t> listed(EngineContext*) { return catalogue_ids; }

    void TearDown() override { VALID_install_catalogue(nullptr); }
};

std::vector<uint16_t> ValidationOrphans::catalogue_ids;

TEST_F(ValidationOrphans, OfAWalkedRelationOrOfNoneAreFreed) {
    const int32_t ours = orphan(Kolvane::test::RelationHarness::relation_id);
    const int32_t blank = orphan(-1);
    const std::vector<uint32_t> found = validate(kValidFull);
    EXPECT_EQ(found[static_cast<size_t>(ValidMessage::orphan)], 2u) << describe(found);
    EXPECT_TRUE(marked_free(ours));
    EXPECT_TRUE(marked_free(blank));
    expect_clean();
    // Only a full check looks for orphans; a plain run never frees one.
    const int32_t later = orphan(-1);
    expect_clean(0);
    EXPECT_FALSE(marked_free(later));
}

TEST_F(ValidationOrphans, OfARelationNotWalkedAreFreedOnlyWhenTheCatalogueSaysItWasDropped) {
    const int32_t page = orphan(300);
    // Without a catalogue the relation may exist: reported, kept.
    EXPECT_EQ(validate(kValidFull)[static_cast<size_t>(ValidMessage::orphan)], 1u);
    EXPECT_FALSE(marked_free(page));
    // The catalogue says relation 300 exists (it was not loaded): kept, and
    // so is a page that names no relation.
    ValidationCatalogue catalogue;
    catalogue.stored_relations = &listed;
    VALID_install_catalogue(&catalogue);
    catalogue_ids = {0, Kolvane::test::RelationHarness::relation_id, 300};
    const int32_t blank = orphan(-1);
    EXPECT_EQ(validate(kValidFull)[static_cast<size_t>(ValidMessage::orphan)], 2u);
    EXPECT_FALSE(marked_free(page));
    EXPECT_FALSE(marked_free(blank));
    // Dropped: both go.
    catalogue_ids = {0, Kolvane::test::RelationHarness::relation_id};
    EXPECT_EQ(validate(kValidFull)[static_cast<size_t>(ValidMessage::orphan)], 2u);
    EXPECT_TRUE(marked_free(page));
    EXPECT_TRUE(marked_free(blank));
    expect_clean();
}

TEST_F(ValidationTest, InventoryShortOfTheNextTransactionIsMadeAgain) {
    const int32_t per_page = c.h.per_page();
    const int32_t next = 2 * per_page + 5;
    c.h.set_header(next, c.db()->oldest_interesting, c.db()->oldest_active);
    const std::vector<uint32_t> found = validate(kValidFull);
    EXPECT_EQ(found[static_cast<size_t>(ValidMessage::inventory_page_lost)], 2u) << describe(found);
    validate(kValidFull | kValidMend);
    EXPECT_NE(DPG_page_vector_get(c.db()->inventory_pages, 2), 0);
    expect_clean();
    EXPECT_EQ(readable(), all_but({}));
}

TEST_F(ValidationTest, PointerPageReachedTwiceIsDoublyAllocated) {
    // A second relation whose pointer page links on to the first one's.
    RelationBlock* other = c.make_relation(129);
    const int32_t own = DPG_page_vector_get(other->pointer_pages, 0);
    const int32_t first = DPG_page_vector_get(c.relation()->pointer_pages, 0);
    std::vector<uint8_t> saved;
    damage(own, [&](uint8_t* bytes) {
        saved.assign(bytes, bytes + c.db()->page_size);
        auto* pointer = reinterpret_cast<RelationPointerPage*>(bytes);
        pointer->page.page_flags &= static_cast<uint8_t>(~kDpgLastPointer);
        pointer->next = first;
    });
    const std::vector<uint32_t> found = validate(kValidNoUpdate);
    EXPECT_EQ(found[static_cast<size_t>(ValidMessage::doubly_allocated)], 1u) << describe(found);
    damage(own, [&](uint8_t* bytes) { std::memcpy(bytes, saved.data(), saved.size()); });
    expect_clean();
}

}  // namespace

namespace {

// Copies of the database with bytes flipped in random pages (contents
// damaged with the checksum stored again, or the checksum left wrong),
// each opened as after a crash and validated with random options: every
// run ends, with a finding or an error, never outside a page (the
// sanitizers watch).  A copy whose header the attach refuses is skipped.
TEST_F(ValidationTest, RandomlyDamagedCopiesNeverCrash) {
    ASSERT_EQ(c.reopen(), 0);
    const uint32_t page_size = c.db()->page_size;
    const std::vector<uint8_t> sound = Kolvane::test::StorageHarness::file_bytes(c.h.cache.harness.database_path());
    const size_t pages = sound.size() / page_size;
    ASSERT_GT(pages, 8u);
    const char* seed = std::getenv("KO_VALIDATION_FUZZ_SEED");
    std::mt19937 random(seed ? static_cast<uint32_t>(std::atoi(seed)) : 20261227u);
    int walked = 0;
    int refused = 0;
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> copy = sound;
        const int flips = 1 + static_cast<int>(random() % 12);
        for (int i = 0; i < flips; ++i) {
            const size_t page = random() % pages;
            const size_t offset = random() % page_size;
            copy[page * page_size + offset] ^= static_cast<uint8_t>(1 + random() % 255);
            if (random() % 4)
                PCACHE_store_checksum(copy.data() + page * page_size, page_size, c.db()->ods_major);
        }
        const uint32_t options = static_cast<uint32_t>(random() % 8) * 2 & (kValidFull | kValidNoUpdate | kValidMend);
        const QEL_STATUS opened = c.error_of([&] {
            c.reopen([&] {
                std::ofstream out(c.h.cache.harness.database_path(), std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(copy.data()), static_cast<std::streamsize>(copy.size()));
            });
        });
        if (opened) {
            ++refused;
        } else {
            c.error_of([&] { VALID_check_database(c.context(), options); });
            ++walked;
        }
        // Back to the sound file for the next round.
        ASSERT_EQ(c.error_of([&] {
            c.reopen([&] {
                std::ofstream out(c.h.cache.harness.database_path(), std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(sound.data()), static_cast<std::streamsize>(sound.size()));
            });
        }), 0) << "round " << round;
    }
    std::printf("damaged copies: %d validated, %d refused at attach\n", walked, refused);
    EXPECT_GT(walked, 0);
}

}  // namespace

namespace {

// An RDB$PAGES row whose sequence no list can reach (damage) is refused as
// corruption before any list is grown to it: the attach, or validation,
// gets an error, not an exhausted memory.
TEST_F(ValidationTest, PageRowBeyondAnyListIsCorruption) {
    ASSERT_EQ(c.error_of([&] {
        DPG_store_page_row(c.context(), Kolvane::test::RelationHarness::relation_id, kDpgRowPointerPage,
                           1 << 30, DPG_page_vector_get(c.relation()->pointer_pages, 0));
    }), 0);
    EXPECT_EQ(c.error_of([&] { DPG_scan_pages(c.context()); }), qel_db_corrupt);
    bool done = true;
    EXPECT_EQ(c.error_of([&] { done = VALID_check_database(c.context(), kValidFull); }), 0);
    EXPECT_FALSE(done);
    EXPECT_EQ(c.status()[1], qel_db_corrupt);
}

}  // namespace

namespace {

// A blob over several pages whose record lost the last page of its list.
TEST(ValidationBlobs, MissingLastPageIsTruncated) {
    Kolvane::test::BlobHarness h;
    Kolvane::TransactionRecord* t = h.start();
    const BlobId id = h.make_blob(t, {Kolvane::test::blob_bytes(5000, 3)});
    BlobId stored[2];
    h.store_with_blobs(t, 1, id, {}, stored);
    h.commit(t);
    auto run = [&] {
        bool done = false;
        EXPECT_EQ(h.error_of([&] { done = VALID_check_database(h.context(), kValidFull); }), 0);
        EXPECT_TRUE(done);
        return VALID_fault_count(h.h.cache.harness.attachment());
    };
    EXPECT_EQ(run(), 0u);

    BlobDescriptor blob;
    blob.relation = h.relation();
    ASSERT_EQ(h.error_of([&] { DPG_get_blob(h.context(), &blob, static_cast<int32_t>(stored[0].number), false, 0); }),
              0);
    ASSERT_EQ(blob.level, 1);
    const auto line = static_cast<uint16_t>(stored[0].number % h.db()->records_per_page);
    ASSERT_EQ(h.error_of([&] {
        h.h.cache.change(blob.record_page, [&](uint8_t* page) {
            reinterpret_cast<RecordPage*>(page)->lines()[line].length -= 4;
        });
    }), 0);
    run();
    EXPECT_EQ(VALID_message_count(h.h.cache.harness.attachment(), ValidMessage::blob_truncated), 1u);
}

}  // namespace
