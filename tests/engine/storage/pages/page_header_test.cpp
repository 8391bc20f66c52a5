// page_header_test.cpp: page checksums, clumps in a header image, the
// acceptance of a header read at attach, and pages 0 to 2 of a new database
// compared byte for byte with images built here field by field.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/storage/pages/database_file.h"
#include "engine/storage/pages/initial_pages.h"
#include "engine/storage/pages/page_header.h"
#include "tests/engine/storage_harness.h"

using namespace Kolvane;

namespace {

// A page image written by offset, little-endian, independently of the
// structs under test.
struct Image {
    // The bytes start at zero, so an expected image sets just its non-zero fields, and a
    // comparison with it also demands zero in the offsets that are not set.
    explicit Image(uint32_t size) : bytes(size, 0) {}
    // The range check of at() throws on an offset past the page, so a wrong offset in an expected
    // image fails the test instead of writing outside the vector.
    void u8(size_t offset, uint8_t value) { bytes.at(offset) = value; }
    // Low byte first: 12345 is 0x3039, so u16(2, 12345) puts 0x39 at offset 2 and 0x30 at offset
    // 3. The bytes do not depend on the host's byte order.
    void u16(size_t offset, uint16_t value) {
        u8(offset, value & 0xFF);
        u8(offset + 1, value >> 8);
    }
    // Built from two u16 writes, low half first, so 0x00000001 at offset 4 sets byte 4 to 1 and
    // bytes 5 to 7 to 0.
    void u32(size_t offset, uint32_t value) {
        u16(offset, value & 0xFFFF);
        u16(offset + 2, value >> 16);
    }
    // The tests cast this pointer to page structs. It stays valid as long as the vector is not
    // resized.
    uint8_t* data() { return bytes.data(); }
    std::vector<uint8_t> bytes;
};

// The index of the first differing byte, or -1: a failure names the field.
long first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // Images of different sizes give -2, which is neither the "equal" result nor a possible index,
    // so a size mistake is not taken for a differing field.
    if (a.size() != b.size())
        return -2;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return static_cast<long>(i);
    return -1;
}

// The clump must lie inside the page, since the result is a plain pointer difference. Callers
// assert that the search did not return null before they come here.
long offset_in(const uint8_t* page, const HeaderClump* clump) {
    return reinterpret_cast<const uint8_t*>(clump) - page;
}

// A header that passes every check; rows of the table change it.
HeaderPage good_header() {
    // Value initialization sets the remaining fields to zero, among them the sequence, which must
    // be 0 for the header to be accepted. The counters below keep 1 <= 2 <= 5, so a row can break
    // one relation at a time.
    HeaderPage header{};
    header.page.page_type = PT_HEADER;
    header.page_size = 4096;
    header.ods_version = 10;
    header.oldest_interesting = 1;
    header.next_transaction = 5;
    header.oldest_active = 2;
    return header;
}

}  // namespace

// Each row changes a good header in one respect, or in two where the row is about which check
// wins, and gives the verdict expected from PGSP_check_header. A refusal shows either as an error
// code or as a bugcheck number, not as both.
TEST(PageHeader, AcceptanceTable) {
    struct Row {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing. A
        // capturing lambda would not convert to it.
        void (*change)(HeaderPage&);
        int32_t error;
        int32_t bugcheck;
    };
    const Row rows[] = {
        {"as written", [](HeaderPage&) {}, 0, 0},
        {"structure version 7", [](HeaderPage& h) { h.ods_version = 7; }, qel_wrong_ods, 0},
        {"structure version 8", [](HeaderPage& h) { h.ods_version = 8; }, 0, 0},
        {"structure version 9", [](HeaderPage& h) { h.ods_version = 9; }, 0, 0},
        {"structure version 10", [](HeaderPage& h) { h.ods_version = 10; }, 0, 0},
        {"structure version 11", [](HeaderPage& h) { h.ods_version = 11; }, qel_wrong_ods, 0},
        {"page size 512", [](HeaderPage& h) { h.page_size = 512; }, qel_bad_db_format, 0},
        {"page size 1024", [](HeaderPage& h) { h.page_size = 1024; }, 0, 0},
        {"page size 16384", [](HeaderPage& h) { h.page_size = 16384; }, 0, 0},
        {"page size 32768", [](HeaderPage& h) { h.page_size = 32768; }, qel_bad_db_format, 0},
        {"page size 3000", [](HeaderPage& h) { h.page_size = 3000; }, qel_bad_db_format, 0},
        {"page size 0", [](HeaderPage& h) { h.page_size = 0; }, qel_bad_db_format, 0},
        {"type byte 5", [](HeaderPage& h) { h.page.page_type = PT_DATA; }, qel_bad_db_format, 0},
        {"sequence 1 (a continuation file)", [](HeaderPage& h) { h.sequence = 1; }, qel_bad_db_format, 0},
        // The checks run in order: type, then version, then page size.
        {"bad type and version 11",
         [](HeaderPage& h) {
             h.page.page_type = 0;
             h.ods_version = 11;
         },
         qel_bad_db_format, 0},
        {"version 11 and page size 512",
         [](HeaderPage& h) {
             h.ods_version = 11;
             h.page_size = 512;
         },
         qel_wrong_ods, 0},
        {"page size 3000 and bad counters",
         [](HeaderPage& h) {
             // Oldest active 100 is above next transaction 5 and would give bugcheck 266 by
             // itself. The expected bugcheck of 0 shows that the page size is judged before the
             // counters.
             h.page_size = 3000;
             h.oldest_active = 100;
         },
         qel_bad_db_format, 0},
        // Counter checks apply only to a non-zero next transaction.
        {"next transaction 0, counters above it",
         [](HeaderPage& h) {
             h.next_transaction = 0;
             h.oldest_active = 100;
             h.oldest_interesting = 200;
         },
         0, 0},
        {"next below oldest active",
         [](HeaderPage& h) {
             // 5 is below 6, so the oldest active check fails. Oldest interesting is still 1 from
             // the good header and plays no part.
             h.next_transaction = 5;
             h.oldest_active = 6;
         },
         0, 266},
        {"next below oldest interesting",
         [](HeaderPage& h) {
             // Oldest active equals next transaction, which is allowed, so the first counter check
             // passes and the second one, 5 against 6, decides. When both counters are too high,
             // as in the next row, 266 is reported because oldest active is checked first.
             h.next_transaction = 5;
             h.oldest_active = 5;
             h.oldest_interesting = 6;
         },
         0, 267},
        {"next below both", [](HeaderPage& h) { h.oldest_active = h.oldest_interesting = 9; }, 0, 266},
        {"next equal to both", [](HeaderPage& h) { h.oldest_active = h.oldest_interesting = 5; }, 0, 0},
    };
    for (const Row& row : rows) {
        // A fresh header for each row keeps the change of one row from leaking into the next.
        HeaderPage header = good_header();
        row.change(header);
        const HeaderVerdict verdict = PGSP_check_header(header);
        EXPECT_EQ(verdict.error, row.error) << row.what;
        EXPECT_EQ(verdict.bugcheck, row.bugcheck) << row.what;
        EXPECT_EQ(verdict.accepted(), row.error == 0 && row.bugcheck == 0) << row.what;
        // The version found is reported for refused headers too, even when the type byte was the
        // reason, so a caller can name it in a message.
        EXPECT_EQ(verdict.ods_found, header.ods_version) << row.what;
    }
}

TEST(PageHeader, ValidPageSizesArePowersOfTwoFrom1KTo16K) {
    // The range runs past 65536 on purpose: a check that cut the size to 16 bits would turn 66560
    // into 1024 and accept it.
    for (uint32_t size = 0; size <= 70000; ++size) {
        const bool expected = size == 1024 || size == 2048 || size == 4096 || size == 8192 || size == 16384;
        ASSERT_EQ(PAGE_valid_size(size), expected) << size;
    }
}

TEST(PageHeader, ChecksumOfVersion8SumsTheWordsWithoutTheChecksumField) {
    // A vector of 32-bit words gives the alignment the checksum works on. 1024 bytes are 256
    // words, so index 255 is the last word of the page.
    std::vector<uint32_t> page(1024 / 4, 0);
    // All zero: the constant, whatever the checksum field holds.
    EXPECT_EQ(PCACHE_page_checksum(page.data(), 1024, 8), 12345);
    // This is the case that shows the field being skipped. If it counted, the page would no longer
    // be all zero and the constant would not be due.
    page[0] = 0xABCD0000u;  // only the checksum field (bytes 2 and 3)
    EXPECT_EQ(PCACHE_page_checksum(page.data(), 1024, 8), 12345);

    // A non-zero page whose words add up to 2^32: 0.
    page[0] = 0x00000001u;
    // 1 + 0xFFFFFFFF wraps to 0. The constant belongs to pages whose words are all zero, not to
    // pages whose sum is zero, so the expected result is 0 and not 12345.
    page[100] = 0xFFFFFFFFu;
    EXPECT_EQ(PCACHE_page_checksum(page.data(), 1024, 8), 0);

    // The low 16 bits of the wrapping sum; the old checksum is left out.
    page[0] = 0x77770005u;  // type 5, checksum 0x7777
    page[100] = 0x00020003u;
    page[255] = 0xFFFF0010u;
    // 0x00000005 + 0x00020003 is 0x00020008, and adding 0xFFFF0010 gives 0x100010018. It wraps to
    // 0x00010018, so the checksum is 0x0018.
    const uint32_t sum = 0x00000005u + 0x00020003u + 0xFFFF0010u;
    EXPECT_EQ(PCACHE_page_checksum(page.data(), 1024, 8), sum & 0xFFFF);
    EXPECT_EQ(page[0], 0x77770005u) << "the page is not changed";

    // Stored and computed again, it stays the same: the field is not counted.
    PCACHE_store_checksum(page.data(), 1024, 8);
    // Storing must replace just the upper half of the first word. The lower half, which holds the
    // page type, keeps its 5.
    EXPECT_EQ(page[0] & 0xFFFF, 0x0005u);
    EXPECT_EQ(page[0] >> 16, sum & 0xFFFF);
    EXPECT_EQ(PCACHE_page_checksum(page.data(), 1024, 8), sum & 0xFFFF);

    // The whole page counts, up to its last word (16384 bytes).
    std::vector<uint32_t> large(16384 / 4, 0);
    // Only the last word is non-zero, so its low half, 0x5678, is the whole result. With a length
    // of 16380 bytes the sum stops one word earlier, sees zeros alone and gives the constant.
    large.back() = 0x12345678u;
    EXPECT_EQ(PCACHE_page_checksum(large.data(), 16384, 8), 0x5678);
    EXPECT_EQ(PCACHE_page_checksum(large.data(), 16380, 8), 12345) << "last word outside";
}

TEST(PageHeader, ChecksumFromVersion9IsTheConstant) {
    std::vector<uint32_t> page(1024 / 4, 0);
    // The page is not cleared between the rounds. Version 10 therefore starts on the non-zero page
    // that version 9 left behind, with a stored checksum in it, and must still give the constant.
    for (uint16_t ods : {9, 10}) {
        EXPECT_EQ(PCACHE_page_checksum(page.data(), 1024, ods), 12345) << ods;
        page[7] = 0xDEADBEEFu;
        EXPECT_EQ(PCACHE_page_checksum(page.data(), 1024, ods), 12345) << ods;
        page[0] = 0x00000001u;
        page[100] = 0xFFFFFFFFu;
        EXPECT_EQ(PCACHE_page_checksum(page.data(), 1024, ods), 12345) << ods;
        // The constant is stored into the field as well: the first word becomes 0x30390001, since
        // 12345 is 0x3039.
        PCACHE_store_checksum(page.data(), 1024, ods);
        EXPECT_EQ(page[0] >> 16, 12345u) << ods;
    }
}

// Follows one header image through a put with data, a put without data, a refused duplicate, a
// search and an oversized put. Each step builds on the clump end left by the one before, so their
// order matters.
TEST(PageHeader, ClumpsAreAppendedOnceAndAlwaysFitThePage) {
    Image image(1024);
    auto* header = reinterpret_cast<HeaderPage*>(image.data());
    PGSP_format_new_header(header, 1024, 1, QEL_TIMESTAMP{});

    const char name[] = "/data/next.kdb";
    // The length of 14 counts the characters of the path without the terminating zero of the C
    // string. A reader must use the length byte to find where the name ends.
    ASSERT_EQ(PGSP_put_clump_in_image(header, HCLUMP_CONTINUATION_FILE, 14, name), ClumpPut::stored);
    // A clump is one type byte, one length byte and the data. The first one starts at 96, so the
    // next free offset is 96 + 2 + 14 = 112, and the zero checked there below ends the list.
    EXPECT_EQ(header->clump_end, 96 + 2 + 14);
    EXPECT_EQ(image.bytes[96], HCLUMP_CONTINUATION_FILE);
    EXPECT_EQ(image.bytes[97], 14);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(image.data()) + 98, 14), name);
    EXPECT_EQ(image.bytes[112], 0);

    // No data: that many zero bytes.
    image.bytes[112 + 2] = 0xEE;
    // The clump takes bytes 112 to 117: type, length and four data bytes. The 0xEE planted at byte
    // 114 has to disappear, which shows that the zeros are written and not just assumed to be
    // there.
    ASSERT_EQ(PGSP_put_clump_in_image(header, HCLUMP_LAST_LOGICAL_PAGE, 4, nullptr), ClumpPut::stored);
    EXPECT_EQ(header->clump_end, 118);
    EXPECT_EQ(image.bytes[112], HCLUMP_LAST_LOGICAL_PAGE);
    EXPECT_EQ(image.bytes[114], 0);
    EXPECT_EQ(image.bytes[118], 0);

    // A type already there: nothing changes.
    const std::vector<uint8_t> before = image.bytes;
    // A second put of the same type neither replaces the data nor adds a clump, even though its
    // length and content differ. Code that wants to change a value cannot rely on this call.
    EXPECT_EQ(PGSP_put_clump_in_image(header, HCLUMP_CONTINUATION_FILE, 3, "abc"), ClumpPut::present);
    EXPECT_EQ(image.bytes, before);

    // The result points at the type byte inside the image itself, not at a copy, so its offset can
    // be compared with 96.
    const HeaderClump* clump =
        PGSP_find_clump_in_image(header, 1024, kHeaderClumps, header->clump_end, HCLUMP_CONTINUATION_FILE);
    ASSERT_NE(clump, nullptr);
    EXPECT_EQ(offset_in(image.data(), clump), 96);
    EXPECT_EQ(clump->length, 14);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(clump->data()), clump->length), name);
    EXPECT_EQ(PGSP_find_clump_in_image(header, 1024, kHeaderClumps, header->clump_end, HCLUMP_SWEEP_INTERVAL), nullptr);

    // A clump longer than its length byte can say is refused, though the
    // page has room for it.
    const std::vector<uint8_t> full = image.bytes;
    // From 118 the clump would end at 118 + 2 + 256 = 376, well inside the page. The limit met
    // here is the single length byte, which holds at most 255.
    EXPECT_EQ(PGSP_put_clump_in_image(header, HCLUMP_JOURNAL_INFO, 256, nullptr), ClumpPut::no_room);
    EXPECT_EQ(image.bytes, full);
}

// A clump needs its data, its two leading bytes and one terminating zero behind it. The two cases
// differ by one byte on either side of that limit.
TEST(PageHeader, ClumpRoomIsCheckedAtTheLastByteOfThePage) {
    Image image(1024);
    auto* header = reinterpret_cast<HeaderPage*>(image.data());
    PGSP_format_new_header(header, 1024, 1, QEL_TIMESTAMP{});
    header->clump_end = 1024 - 255 - 2;  // 767: 255 + 2 is not below 257
    const std::vector<uint8_t> before = image.bytes;
    // The clump would end at 767 + 257 = 1024, which leaves the terminator no byte in the page. A
    // refused put must leave the image as it was.
    EXPECT_EQ(PGSP_put_clump_in_image(header, HCLUMP_JOURNAL_INFO, 255, nullptr), ClumpPut::no_room);
    EXPECT_EQ(image.bytes, before);
    header->clump_end = 766;  // 257 < 258: fits, the terminator in the last byte
    EXPECT_EQ(PGSP_put_clump_in_image(header, HCLUMP_JOURNAL_INFO, 255, nullptr), ClumpPut::stored);
    EXPECT_EQ(header->clump_end, 1023);
    header->clump_end = 1024;  // damaged: beyond the page
    // No byte is left at 1024, and even a clump without data needs two bytes and the terminator.
    EXPECT_EQ(PGSP_put_clump_in_image(header, HCLUMP_SWEEP_INTERVAL, 0, nullptr), ClumpPut::no_room);
}

TEST(PageHeader, FindTakesTheLastClumpAndStaysInsideADamagedArea) {
    Image image(1024);
    // Two clumps of type 6, then one whose length runs past the clump end.
    const uint8_t clumps[] = {6, 1, 'a', 3, 2, 'x', 'y', 6, 1, 'b', 4, 200, 1, 2};
    // The clumps start at 96, 99, 103 and 106, and the area ends at 110. The last one claims 200
    // data bytes from 108 on, far past that end.
    std::memcpy(image.data() + 96, clumps, sizeof clumps);
    // Both type 6 clumps match, at 96 and at 103. The search goes on after the first hit and
    // returns the later one, so the expected data is 'b'.
    const HeaderClump* clump = PGSP_find_clump_in_image(image.data(), 1024, 96, 96 + sizeof clumps, 6);
    ASSERT_NE(clump, nullptr);
    EXPECT_EQ(offset_in(image.data(), clump), 96 + 7);
    EXPECT_EQ(clump->data()[0], 'b');
    // The type byte matches, but the claimed length leaves the area, so the clump counts as not
    // found. A caller may therefore read all the bytes of a clump it is given.
    EXPECT_EQ(PGSP_find_clump_in_image(image.data(), 1024, 96, 96 + sizeof clumps, 4), nullptr);

    // An end offset past the page is held to the page; a clump running off
    // the page's last byte is not read.
    image.u8(1021, 9);
    // The data would start at 1023 and run 50 bytes on, past the page's last byte. The end offset
    // of 60000 must not make this look valid.
    image.u8(1022, 50);
    image.u8(96, 0);
    EXPECT_EQ(PGSP_find_clump_in_image(image.data(), 1024, 1021, 60000, 9), nullptr);
}

// ---- pages 0 to 2 of a new database, field by field ----

namespace {

// Offsets and values are written as literals instead of being taken from the page structs, so a
// moved or resized field shows up as a difference at its old offset.
Image expected_header(uint32_t page_size, uint16_t flags, const QEL_TIMESTAMP& date) {
    Image e(page_size);
    e.u8(0, 1);          // type: header
    e.u16(2, 12345);     // checksum of structure version 10
    e.u32(4, 1);         // written once
    e.u16(16, static_cast<uint16_t>(page_size));
    e.u16(18, 10);       // structure version
    e.u32(28, 1);        // oldest interesting transaction
    e.u16(42, flags);
    e.u32(44, static_cast<uint32_t>(date.timestamp_date));
    e.u32(48, date.timestamp_time);
    e.u16(60, 16);       // implementation
    e.u16(62, 1);        // minor version
    e.u16(64, 1);        // minor version at creation
    e.u16(66, 96);       // end of clumps, no clumps
    e.u32(72, 1);        // transaction reserved in the log
    return e;            // byte 96 (the terminator) and the rest: zero
}

Image expected_space_map(uint32_t page_size) {
    Image e(page_size);
    e.u8(0, 2);
    e.u16(2, 12345);
    e.u32(4, 1);
    e.u32(16, 4);        // lowest bit that may be free
    // A set bit means a free page, and the bits start at byte 20, right behind the fields. The
    // fill goes to the end of the page, so the last bytes are compared too.
    for (uint32_t offset = 20; offset < page_size; ++offset)
        e.u8(offset, 0xFF);
    // 0xF8 is 11111000 in binary: bits 0, 1 and 2 are clear and the other five stay set.
    e.u8(20, 0xF8);      // pages 0, 1 and 2 in use
    return e;
}

Image expected_log_page(uint32_t page_size) {
    Image e(page_size);
    e.u8(0, 10);
    e.u16(2, 12345);
    e.u32(4, 1);
    e.u32(16, 0x02);     // no write-ahead log
    // Each name clump takes 2 + 255 = 257 bytes, so the three begin at 106, 363 and 620, and the
    // list ends at 877. The full length is reserved even though the names are empty.
    e.u8(106, 1);        // control point 1 name: 255 zero bytes
    e.u8(107, 255);
    e.u8(363, 2);        // control point 2 name
    e.u8(364, 255);
    e.u8(620, 3);        // current file name
    e.u8(621, 255);
    e.u16(104, 877);     // end of clumps; byte 877 is the terminating zero
    return e;
}

}  // namespace

TEST(PageHeader, InitialPagesAreByteExact) {
    // Fixed and clearly different values for date and time let the comparison notice if the two
    // were swapped or written to the wrong offset.
    const QEL_TIMESTAMP date{60000, 123456789};
    for (uint32_t page_size : {1024u, 4096u, 16384u}) {
        for (int dialect : {1, 3}) {
            Image page(page_size);
            std::memset(page.data(), 0xA5, page_size);  // nothing of the old bytes may stay
            PGSP_initial_page_image(0, page.data(), page_size, dialect, date);
            // Dialect 3 adds the bit 0x0100 to the flags; the bit 0x0002 is there for both
            // dialects.
            const uint16_t flags = dialect == 3 ? 0x0102 : 0x0002;
            EXPECT_EQ(first_difference(page.bytes, expected_header(page_size, flags, date).bytes), -1)
                << "header, page size " << page_size << ", dialect " << dialect;
        }
        Image map(page_size);
        std::memset(map.data(), 0xA5, page_size);
        PGSP_initial_page_image(1, map.data(), page_size, 1, date);
        EXPECT_EQ(first_difference(map.bytes, expected_space_map(page_size).bytes), -1)
            << "space map, page size " << page_size;

        Image log(page_size);
        std::memset(log.data(), 0xA5, page_size);
        PGSP_initial_page_image(2, log.data(), page_size, 1, date);
        EXPECT_EQ(first_difference(log.bytes, expected_log_page(page_size).bytes), -1)
            << "log page, page size " << page_size;
    }
}

// Checks that the pages agree with the functions that read them back, where the byte comparison
// checks them against fixed images.
TEST(PageHeader, InitialPagesPassTheirOwnReaders) {
    const QEL_TIMESTAMP date = PGSP_now();
    Image page(1024);
    PGSP_initial_page_image(0, page.data(), 1024, 3, date);
    const auto* header = reinterpret_cast<const HeaderPage*>(page.data());
    // A new header has an oldest interesting transaction of 1 while its next transaction is still
    // 0. It is accepted because the counter checks are skipped for a next transaction of 0.
    EXPECT_TRUE(PGSP_check_header(*header).accepted());
    EXPECT_EQ(PCACHE_page_checksum(page.data(), 1024, header->ods_version), header->page.checksum);

    // The three name clumps of the log page are found where they were put.
    Image log(1024);
    PGSP_initial_page_image(2, log.data(), 1024, 1, date);
    const auto* control = reinterpret_cast<const LogControlPage*>(log.data());
    const long offsets[] = {106, 363, 620};
    // The types 1 to 3 serve as index into the offsets, shifted by one.
    for (uint8_t type = 1; type <= 3; ++type) {
        const HeaderClump* clump = PGSP_find_clump_in_image(log.data(), 1024, kLogPageClumps, control->clump_end, type);
        ASSERT_NE(clump, nullptr);
        EXPECT_EQ(offset_in(log.data(), clump), offsets[type - 1]);
        EXPECT_EQ(clump->length, 255);
    }
    // Pages per space map of the smallest page.
    EXPECT_EQ(PGSP_pages_per_map(1024), 8032u);
    // Each byte behind the first 20 maps eight pages: (1024 - 20) * 8 = 8032 and (4096 - 20) * 8 =
    // 32608.
    EXPECT_EQ(PGSP_pages_per_map(4096), 32608u);
}

TEST(PageHeader, LogPageFormatKeepsTheCurrentSequenceAndTheRestOfThePage) {
    Image log(1024);
    // The fill makes untouched bytes recognizable: what is still 0x5A afterwards was not written
    // by the formatting.
    std::memset(log.data(), 0x5A, 1024);
    // The sequence given here goes to the current file entry, while control point 2 is reset to 0.
    // The caller has to fill in the page header itself, as the unchanged first byte shows.
    LOGC_format_log_page(log.data(), 77);
    const auto* control = reinterpret_cast<const LogControlPage*>(log.data());
    EXPECT_EQ(control->log_flags, kLogNoWal);
    EXPECT_EQ(control->current_file.sequence, 77u);
    EXPECT_EQ(control->control_point_2.sequence, 0u);
    EXPECT_EQ(control->clump_end, 877);
    EXPECT_EQ(log.bytes[0], 0x5A) << "the page header is the caller's";
    EXPECT_EQ(log.bytes[877], 0);
    EXPECT_EQ(log.bytes[878], 0x5A) << "behind the clumps nothing is touched";
}

// ---- the header read at attach ----

namespace {

// Rewrites page 0 of the harness's database with change applied, then
// attaches again; -> the primary code of the attach (0 when it passed).
template <typename Change>
QEL_STATUS attach_with(Kolvane::test::StorageHarness& harness, Change change) {
    // Each call starts from the initial image again, so a change made for one case does not carry
    // over to the next one.
    std::vector<uint8_t> page = harness.initial_page(0);
    change(*reinterpret_cast<HeaderPage*>(page.data()));
    harness.write_page(0, page.data());
    return harness.error_of([&] { harness.reattach(); });
}

}  // namespace

TEST(PageHeaderLoad, RefusalsNameTheFile) {
    Kolvane::test::StorageHarness harness;
    const std::string name = harness.database_path();
    // The pointer is taken once and read after each attach, so the checks below see the result of
    // the latest call. Values needed later must be compared before the next attach.
    const QEL_STATUS* status = harness.status();

    EXPECT_EQ(attach_with(harness, [](HeaderPage& h) { h.ods_version = 11; }), qel_wrong_ods);
    // The arguments follow as pairs of kind and value: the file name, then the version found, then
    // version 10. A zero in place of the next kind ends the list.
    EXPECT_EQ(status[2], STATUS_ARG_STRING);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(status[3])), name);
    EXPECT_EQ(status[4], STATUS_ARG_NUMBER);
    EXPECT_EQ(status[5], 11);
    EXPECT_EQ(status[6], STATUS_ARG_NUMBER);
    EXPECT_EQ(status[7], 10);
    EXPECT_EQ(status[8], 0);

    EXPECT_EQ(attach_with(harness, [](HeaderPage& h) { h.ods_version = 7; }), qel_wrong_ods);
    EXPECT_EQ(attach_with(harness, [](HeaderPage& h) { h.page_size = 3000; }), qel_bad_db_format);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(status[3])), name);
    // This error carries the file name alone, so the list ends right after the first pair.
    EXPECT_EQ(status[4], 0);
    EXPECT_EQ(attach_with(harness, [](HeaderPage& h) { h.page_size = 32768; }), qel_bad_db_format);
    EXPECT_EQ(attach_with(harness, [](HeaderPage& h) { h.page.page_type = PT_DATA; }), qel_bad_db_format);
    EXPECT_EQ(attach_with(harness, [](HeaderPage& h) { h.sequence = 2; }), qel_bad_db_format);
    // Refusing a file with an error code leaves the database record unmarked. Bad counters are
    // handled differently: they raise a bugcheck, which sets the flag, as the next case shows.
    EXPECT_EQ(harness.database()->flags & DBB_bugchecked, 0u);

    EXPECT_EQ(attach_with(harness, [](HeaderPage& h) {
                  h.next_transaction = 10;
                  h.oldest_active = 11;
              }),
              qel_bug_check);
    EXPECT_NE(std::string(reinterpret_cast<const char*>(status[3])).find("(266)"), std::string::npos);
    EXPECT_NE(harness.database()->flags & DBB_bugchecked, 0u);
    // The bugcheck leaves two marks in the record, a flag bit and a separate bool. Both are reset
    // by hand so that the next case starts from an unmarked record.
    harness.database()->flags &= ~DBB_bugchecked;
    harness.database()->bugchecked = false;
    EXPECT_EQ(attach_with(harness, [](HeaderPage& h) {
                  h.next_transaction = 10;
                  // Oldest active equals next transaction and passes, so the bugcheck must come
                  // from oldest interesting, 12 against 10.
                  h.oldest_active = 10;
                  h.oldest_interesting = 12;
              }),
              qel_bug_check);
    EXPECT_NE(std::string(reinterpret_cast<const char*>(status[3])).find("(267)"), std::string::npos);
    harness.database()->flags &= ~DBB_bugchecked;
    harness.database()->bugchecked = false;
}

TEST(PageHeaderLoad, AFileShorterThanTheHeaderReadIsAReadError) {
    Kolvane::test::StorageHarness harness;
    // 1000 bytes are less than the smallest valid page of 1024. The attach must report the short
    // read and not judge a header that was filled only in part.
    ASSERT_EQ(::truncate(harness.database_path().c_str(), 1000), 0);
    EXPECT_EQ(harness.error_of([&] { harness.reattach(); }), qel_io_error);
    EXPECT_STREQ(reinterpret_cast<const char*>(harness.status()[3]), "ReadFile");
    EXPECT_EQ(harness.status()[7], qel_io_read_err);
}

TEST(PageHeaderLoad, TheRecordTakesTheHeadersCountersAndFlags) {
    Kolvane::test::StorageHarness harness;
    // The record is fetched before the attach and read after it, so this also relies on
    // reattaching filling the same object.
    DatabaseRecord* database = harness.database();
    EXPECT_EQ(attach_with(harness, [](HeaderPage& h) {
                  // Nearly every field gets a value of its own, so a value copied from the wrong
                  // field shows. The counters keep 20 <= 30 <= 40, as the header check demands.
                  h.ods_version = 8;
                  h.ods_minor = 2;
                  h.ods_minor_original = 0;
                  h.page_size = 2048;
                  h.page_buffers = 75;
                  h.next_transaction = 40;
                  h.oldest_active = 30;
                  h.oldest_interesting = 20;
                  h.oldest_snapshot = 31;
                  h.attachment_id = 17;
                  h.flags = HDR_NO_RESERVE | HDR_SHUTDOWN;  // dialect 1, no forced writes
              }),
              0);
    EXPECT_EQ(database->ods_major, 8);
    EXPECT_EQ(database->ods_minor, 2);
    EXPECT_EQ(database->ods_minor_original, 0);
    EXPECT_EQ(database->page_size, 2048);
    EXPECT_EQ(database->page_buffers, 75u);
    EXPECT_EQ(database->next_transaction, 40);
    EXPECT_EQ(database->oldest_active, 30);
    EXPECT_EQ(database->oldest_interesting, 20);
    EXPECT_EQ(database->oldest_snapshot, 31);
    EXPECT_EQ(database->last_attachment_id, 17);
    // Masking the three bits together checks that none of them is set, whatever other flags the
    // record carries. The two flags that the header does set are checked separately, one in flags
    // and one in state.
    EXPECT_EQ(database->flags & (DBB_sql_dialect_3 | DBB_forced_writes | DBB_read_only), 0u);
    EXPECT_NE(database->flags & DBB_no_reserve, 0u);
    EXPECT_NE(database->state & DBB_state_shut, 0u);
    EXPECT_EQ(database->file->flags & FILE_FORCED_WRITE, 0);
}

TEST(PageHeaderLoad, PutHeaderClumpRefusesReadOnlyAndRaisesWhenFull) {
    Kolvane::test::StorageHarness harness;
    // The clumps go into this copy in memory, so the test can look at the exact bytes afterwards.
    std::vector<uint8_t> page = harness.initial_page(0);
    auto* header = reinterpret_cast<HeaderPage*>(page.data());
    bool stored = false;
    const uint8_t interval[4] = {0x10, 0x27, 0, 0};
    EXPECT_EQ(harness.error_of([&] { stored = PGSP_put_header_clump(header, HCLUMP_SWEEP_INTERVAL, 4, interval); }),
              0);
    EXPECT_TRUE(stored);
    // A type that is already there is no error: the call returns false and raises nothing. Only
    // the return value tells the caller that its data was not taken.
    EXPECT_EQ(harness.error_of([&] { stored = PGSP_put_header_clump(header, HCLUMP_SWEEP_INTERVAL, 4, nullptr); }), 0);
    EXPECT_FALSE(stored);
    // Here the lack of room does raise. PGSP_put_clump_in_image reports it as a result, while this
    // function turns it into bugcheck 251.
    EXPECT_EQ(harness.error_of([&] { PGSP_put_header_clump(header, HCLUMP_JOURNAL_INFO, 1024, nullptr); }),
              qel_bug_check);
    EXPECT_NE(std::string(reinterpret_cast<const char*>(harness.status()[3])).find("(251)"), std::string::npos);
    harness.database()->flags &= ~DBB_bugchecked;
    harness.database()->bugchecked = false;

    harness.database()->flags |= DBB_read_only;
    const std::vector<uint8_t> before = page;
    // This type is not in the header yet and four bytes would fit, so the read-only flag is what
    // stops the call. The image must stay unchanged, which means the flag is checked before
    // anything is written.
    EXPECT_EQ(harness.error_of([&] { PGSP_put_header_clump(header, HCLUMP_LAST_LOGICAL_PAGE, 4, nullptr); }),
              qel_read_only_database);
    EXPECT_EQ(page, before);
}
