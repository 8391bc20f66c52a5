// validation.cpp: the walk of a database's pages, the messages it reports,
// the page inventory check with its fix, and the mending of pointer page
// slots, record versions and inventory pages.
#include "engine/storage/validation/validation.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/errors/exceptions.h"
#include "common/memory/scope_guard.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_pool.h"
#include "engine/shared/base/engine_services.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/cache/page_buffer.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/index/btree_check.h"
#include "engine/storage/index/index_root.h"
#include "engine/storage/pages/blob_page_format.h"
#include "engine/storage/pages/btree_page_format.h"
#include "engine/storage/pages/data_page_format.h"
#include "engine/storage/pages/database_file.h"
#include "engine/storage/pages/initial_pages.h"
#include "engine/storage/pages/page_header.h"
#include "engine/storage/pages/pointer_page_format.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/space/page_space.h"
#include "engine/storage/transactions/transaction_inventory.h"

namespace Kolvane {

namespace {

// Indexed by the numeric value of ValidMessage, so the order must match that enum. The reports
// pass their numbers in the order of the placeholders. A new message needs kValidMessageCount
// raised: too many texts do not compile, while too few leave null pointers at the end.
constexpr const char* kMessageTexts[kValidMessageCount] = {
    "Page %ld wrong type (expected %d encountered %d)",
    "Checksum error on page %ld",
    "Page %ld doubly allocated",
    "Page %ld is use but marked free",
    "Page %ld is an orphan",
    "Warning: blob %ld appears inconsistent",
    "Blob %ld is corrupt",
    "Blob %ld is truncated",
    "Chain for record %ld is broken",
    "Data page %ld (sequence %ld) is confused",
    "Data page %ld (sequence %ld), line %ld is bad",
    "Index %d is corrupt on page %ld",
    "Pointer page (sequence %ld) lost",
    "Pointer page (sequence %ld) inconsistent",
    "Record %ld is marked as damaged",
    "Record %ld has bad transaction %ld",
    "Fragmented record %ld is corrupt",
    "Record %ld is wrong length",
    "Missing index root page",
    "Transaction inventory pages lost",
    "Transaction inventory page lost, sequence %ld",
    "Transaction inventory pages confused, sequence %ld",
    "Relation has %ld orphan backversions (%ld in use)",
    "Index %d is corrupt (missing entries)",
    "Index %d has orphan child page at page %ld",
};

// Work steps given back to the reschedule point when the quantum runs out.
constexpr int16_t kValidQuantum = 100;
// Steps along one chain (versions, fragments) before it counts as broken:
// more than any page could hold, far fewer than a loop would take.
constexpr int kChainStepLimit = 100000;
// Missing inventory sequences reported before the walk gives up on them
// (a damaged next transaction could name half a million).
constexpr int kMissingInventoryReports = 16;
// Findings of one index tree reported one by one.
constexpr size_t kIndexFindingReports = 16;

// Shared by all runs. Both hooks may be empty, so walk_relations and may_free test them before
// calling.
ValidationCatalogue installed_catalogue;

// Fills the "%ld" and "%d" placeholders of a message from typed numbers;
// the text never goes through a printf format.
std::string fill_message(const char* text, std::initializer_list<int64_t> args) {
    // The first text with {7, 5, 4} becomes "Page 7 wrong type (expected 5 encountered 4)". A
    // placeholder without a number becomes "?", and surplus numbers are ignored. The skip of 2 or
    // 1 plus the loop's own step passes the whole placeholder.
    std::string out;
    auto arg = args.begin();
    for (const char* p = text; *p; ++p) {
        const bool long_number = p[0] == '%' && p[1] == 'l' && p[2] == 'd';
        if (long_number || (p[0] == '%' && p[1] == 'd')) {
            out += arg != args.end() ? std::to_string(*arg++) : std::string("?");
            p += long_number ? 2 : 1;
            continue;
        }
        out += *p;
    }
    return out;
}

// Null without an attachment, so callers must test the result. The counts are allocated on first
// use from the permanent pool, not the context's default, because VALID_check_database puts a
// temporary pool there and deletes it when the run ends, while the counts are read afterwards.
uint32_t* attachment_counts(EngineContext* context) {
    AttachmentRecord* attachment = context->attachment;
    if (!attachment)
        return nullptr;
    if (!attachment->validation_counts) {
        BlockPool* pool = context->database->permanent_pool;
        auto* counts = static_cast<uint32_t*>(pool->allocate(sizeof(uint32_t) * kValidMessageCount, 0));
        std::fill(counts, counts + kValidMessageCount, 0u);
        attachment->validation_counts = counts;
    }
    return attachment->validation_counts;
}

// The relation a page of these types names, or -1 for pages that name none.
int32_t page_owner(const uint8_t* page) {
    // Ids are 16 bits and are returned widened, so -1 cannot be mistaken for a relation.
    uint16_t id = 0;
    switch (page[0]) {
        case PT_DATA:
            std::memcpy(&id, page + offsetof(RecordPage, relation), 2);
            return id;
        case PT_POINTER:
            std::memcpy(&id, page + offsetof(RelationPointerPage, relation), 2);
            return id;
        case PT_INDEX_ROOT:
            std::memcpy(&id, page + offsetof(IndexDirectoryPage, relation_id), 2);
            return id;
        case PT_INDEX_TREE:
            std::memcpy(&id, page + offsetof(IndexTreePage, relation_id), 2);
            return id;
        default:
            return -1;
    }
}

// Adds up the bytes a compressed run list stands for -> false when a run
// reaches past its end.
bool add_runs(const uint8_t* data, size_t length, uint32_t* total) {
    // A positive control byte n is followed by n literal bytes, a negative one by a single byte
    // repeated -n times, and zero stands for nothing. The bytes 3 a b c -5 x add 3 + 5 = 8. *total
    // is added to, not reset, so that a record's fragments can be summed across calls.
    for (size_t i = 0; i < length;) {
        const auto control = static_cast<int8_t>(data[i++]);
        if (control > 0) {
            if (i + static_cast<size_t>(control) > length)
                return false;
            i += static_cast<size_t>(control);
            *total += static_cast<uint32_t>(control);
        } else if (control < 0) {
            if (i >= length)
                return false;
            ++i;
            *total += static_cast<uint32_t>(-control);
        }
    }
    return true;
}

// The page number a finding of the tree check names ("page <n>: ..."), or
// fallback.
int32_t finding_page(const std::string& text, int32_t fallback) {
    // "page 12: ..." gives 12, while "page x" or a number at or over the limit gives the fallback.
    // The loop stops as soon as the number reaches the limit, so a long row of digits cannot
    // overflow it.
    if (text.rfind("page ", 0) != 0)
        return fallback;
    int64_t number = 0;
    size_t i = 5;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && number < kPageNumberLimit; ++i)
        number = number * 10 + (text[i] - '0');
    return i > 5 && number < kPageNumberLimit ? static_cast<int32_t>(number) : fallback;
}

}  // namespace

// ---- the state of a run ----

struct ValidationState {
    uint16_t flags = 0;
    // Reports made with this state. Any count above zero keeps run() from changing the page
    // inventory.
    uint32_t errors = 0;
    // Set by walk_header. It sizes the walk of the transaction inventory and is the upper bound
    // for a believable writer.
    int32_t next_transaction = 0;
    int32_t oldest_interesting = 0;
    // The upper end of the comparison with the space maps: pages above it are not looked at.
    int32_t highest_visited = -1;
    // Pages that something in the database names. A second claim on a page that is not a data page
    // is reported as double allocation, and a page absent from the set may be an orphan.
    std::unordered_set<int32_t> visited;
    // Per relation.
    int32_t back_seen = 0;
    // back_seen counts back versions met on data pages, this one those met by following chains;
    // the difference is reported as orphans.
    int32_t back_reached = 0;
    std::set<int32_t> records;  // numbers every index of the relation must hold
    // Inventory page images by sequence, for the states of writers.
    std::map<uint32_t, std::vector<uint8_t>> inventory;
    // Space maps walked, by map number.
    std::vector<int32_t> maps;
    // Ids of relations whose walk has begun. may_free uses them to decide whether an unclaimed
    // page can still belong to somebody.
    std::set<uint16_t> walked;
};

const char* VALID_message_text(ValidMessage message) {
    const auto n = static_cast<size_t>(message);
    return n < static_cast<size_t>(kValidMessageCount) ? kMessageTexts[n] : "";
}

void VALID_install_catalogue(const ValidationCatalogue* catalogue) {
    // A null catalogue removes the installed one.
    installed_catalogue = catalogue ? *catalogue : ValidationCatalogue{};
}

// Counts the message for the attachment, writes it to the log and adds to the run's errors. With a
// null state the last step is left out: walk_record uses that for records marked damaged earlier,
// which are mentioned but do not hold back changes to the page inventory.
int VALID_report(EngineContext* context, ValidationState* state, ValidMessage message, const RelationBlock* relation,
                 std::initializer_list<int64_t> args) {
    const auto n = static_cast<size_t>(message);
    if (uint32_t* counts = attachment_counts(context); counts && n < static_cast<size_t>(kValidMessageCount))
        ++counts[n];
    const DatabaseRecord* database = context->database;
    std::string text = "Database: ";
    if (database->file_name)
        text += std::string(database->file_name->view());
    text += "\n\t" + fill_message(VALID_message_text(message), args);
    if (relation) {
        text += " in table ";
        if (relation->name)
            text += std::string(relation->name, relation->name_length);
        text += " (" + std::to_string(relation->id) + ")\n";
    }
    // The text goes through "%s" because file and table names may contain percent signs.
    vtd__write_log("%s", text.c_str());
    if (state)
        ++state->errors;
    return 1;
}

uint32_t VALID_message_count(const AttachmentRecord* attachment, ValidMessage message) {
    const auto n = static_cast<size_t>(message);
    if (!attachment || !attachment->validation_counts || n >= static_cast<size_t>(kValidMessageCount))
        return 0;
    return attachment->validation_counts[n];
}

// Sums every message, including those reported without a state, so the result can be above zero
// although the run counted no errors.
uint32_t VALID_fault_count(const AttachmentRecord* attachment) {
    uint32_t total = 0;
    for (int n = 0; n < kValidMessageCount; ++n)
        total += VALID_message_count(attachment, static_cast<ValidMessage>(n));
    return total;
}

namespace {

// What the walk of a data page found.
enum class PageVerdict : uint8_t {
    sound,     // nothing, or faults of record versions only
    unusable,  // not the relation's page of that sequence, or a broken line array
};

using Image = std::vector<uint8_t>;

class Walker {
public:
    // The walker borrows context and state, which must outlive it. page_size_ is read through
    // database_, so database_ has to stay declared before it.
    Walker(EngineContext* context, ValidationState* state)
        : context_(context), database_(context->database), state_(state), page_size_(database_->page_size) {}

    void run();

private:
    bool flag(uint16_t which) const { return (state_->flags & which) != 0; }
    int report(ValidMessage message, const RelationBlock* relation, std::initializer_list<int64_t> args) {
        return VALID_report(context_, state_, message, relation, args);
    }

    void walk_header();
    void walk_log_pages();
    void walk_space_maps();
    void walk_inventory();
    bool make_inventory_page(uint32_t sequence);
    void walk_generators();
    void walk_relations();
    void walk_relation(RelationBlock* relation);
    void walk_pointer_pages(RelationBlock* relation);
    void clear_slot(int32_t pointer_page, uint16_t slot, int32_t data_page, RelationBlock* relation);
    PageVerdict walk_data_page(RelationBlock* relation, int32_t page, uint32_t sequence);
    void note_record(const StoredRecordHeader* header, int32_t number);
    void mark_damaged(int32_t page, uint16_t line);
    bool walk_record(RelationBlock* relation, const uint8_t* image, const RecordPageLine& entry, int32_t number,
                     bool difference);
    bool walk_fragments(RelationBlock* relation, const StoredContinuedHeader* head, int32_t number, uint32_t* total);
    bool walk_chain(RelationBlock* relation, const StoredRecordHeader* primary, int32_t number);
    bool copy_page(int32_t page, Image& image);
    bool quiet_fetch(int32_t page, const RelationBlock* relation, uint16_t line, Image& image,
                     RecordPageLine* entry);
    void claim_fragments(const RelationBlock* relation, const StoredRecordHeader* header);
    void claim_version_pages(const RelationBlock* relation, const StoredRecordHeader* header);
    bool walk_blob(RelationBlock* relation, const uint8_t* image, const RecordPageLine& entry, int32_t number);
    bool blob_page(const RelationBlock* relation, int32_t page, int32_t lead, int32_t number, int32_t* sequence);
    void walk_indices(RelationBlock* relation);
    void walk_index(RelationBlock* relation, uint8_t n, const IndexDescription& description);

    bool line_of(const uint8_t* image, uint16_t line, RecordPageLine* entry) const;
    int state_of(int32_t transaction) const;

    void check_inventory(bool fix);
    bool may_free(int32_t page);
    void set_map_bit(int32_t map_page, uint32_t bit, bool free);

    EngineContext* context_;
    DatabaseRecord* database_;
    ValidationState* state_;
    uint32_t page_size_;
};

// One step is charged per page fetched and per index tree checked. A quantum already at or below
// zero goes straight to the reschedule point.
void count_quantum(EngineContext* context) {
    if (context->quantum > 0)
        --context->quantum;
    if (context->quantum <= 0)
        ENGSVC_reschedule_point(context, kValidQuantum, true);
}

// A page the cache refused, read straight from the file to tell a wrong
// type from a damaged page of the right one.
ValidFetch refused_page(EngineContext* context, ValidationState* state, int32_t page, uint8_t type, Image& image) {
    // damaged tells the caller that no message has been given yet. wrong_type and bad_sum have
    // been reported here, so a caller must not report them again.
    DatabaseRecord* database = context->database;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    // A page that cannot be read is not entered as visited, unlike one that is readable but wrong.
    if (!DBIO_read_page(database->file, database, static_cast<uint32_t>(page), image.data(), status))
        return ValidFetch::damaged;  // beyond the files, or a read error
    if (state) {
        // The page is named by something: it counts as in use.
        state->visited.insert(page);
        state->highest_visited = std::max(state->highest_visited, page);
    }
    if (image[0] != type) {
        VALID_report(context, state, ValidMessage::wrong_type, nullptr, {page, type, image[0]});
        return ValidFetch::wrong_type;
    }
    if (!state)
        return ValidFetch::damaged;
    if (image[0] && reinterpret_cast<const PageHeader*>(image.data())->checksum !=
                        PCACHE_page_checksum(image.data(), database->page_size, database->ods_major)) {
        VALID_report(context, state, ValidMessage::checksum, nullptr, {page});
        return ValidFetch::bad_sum;
    }
    return ValidFetch::damaged;
}

}  // namespace

// The page is fetched with no type asked of the cache, so that a page of
// another type is a message rather than an error.
ValidFetch VALID_fetch_page(EngineContext* context, ValidationState* state, int32_t page, uint8_t type,
                            std::vector<uint8_t>& image) {
    // Fetches a page, checks type and checksum, claims it for the run and hands back a copy. Every
    // result but fetched and damaged has been reported already; for damaged the caller chooses the
    // message that suits its own structure. With a null state nothing is claimed and no checksum
    // message is given.
    count_quantum(context);
    DatabaseRecord* database = context->database;
    const uint32_t page_size = database->page_size;
    image.assign(page_size, 0);
    // Page 0 is accepted only as the header; elsewhere a zero is an empty link.
    if (page < 0 || (page == 0 && type != PT_HEADER))
        return ValidFetch::damaged;
    bool sum_differs = false;
    try {
        PageWindow window;
        PageGuard guard(context, &window);
        window.page_number = page;
        const uint8_t* bytes = PCACHE_fetch_page(context, &window, kPcacheLevelRead, 0, kPcacheChecksumTyped);
        // Callers work on this copy and hold no page meanwhile, so they can fetch fragments,
        // chains and blob pages in the middle of a data page.
        std::memcpy(image.data(), bytes, page_size);
        // A dirty buffer's checksum is stored only when it is written.
        if (image[0] && !(window.buffer->flags & BUF_DIRTY))
            sum_differs = reinterpret_cast<const PageHeader*>(bytes)->checksum !=
                          PCACHE_page_checksum(bytes, page_size, database->ods_major);
        guard.release();
    } catch (const status_exception&) {
        // The refusal becomes a finding of the run, so its error must not stay behind in the
        // status vector.
        std::fill(context->status_vector, context->status_vector + QEL_STATUS_LENGTH, QEL_STATUS{0});
        return refused_page(context, state, page, type, image);
    }
    if (image[0] != type) {
        VALID_report(context, state, ValidMessage::wrong_type, nullptr, {page, type, image[0]});
        return ValidFetch::wrong_type;
    }
    if (!state)
        return ValidFetch::fetched;
    if (sum_differs) {
        // Only a database opened to tolerate damage gets here.
        VALID_report(context, state, ValidMessage::checksum, nullptr, {page});
        // Marking the page is enough to mend it: it becomes dirty, and a dirty page gets its
        // checksum when it is written.
        if (state->flags & VAL_MEND) {
            PageGuard guard(context, page);
            guard.fetch(kPcacheLevelWrite, 0);
            PCACHE_mark_page(context, guard.window());
            guard.release();
        }
    }
    state->highest_visited = std::max(state->highest_visited, page);
    // Data pages are exempt because they are fetched many times: once through their slot and again
    // for each fragment or back version that lies on them.
    if (type != PT_DATA && state->visited.count(page)) {
        VALID_report(context, state, ValidMessage::doubly_allocated, nullptr, {page});
        return ValidFetch::visited;
    }
    state->visited.insert(page);
    return ValidFetch::fetched;
}

namespace {

// ---- header, log, space maps, inventory, generators ----

void Walker::walk_header() {
    Image image;
    // The database block's numbers serve as a fallback, so the later walks have values to work
    // with when the header page cannot be read.
    state_->next_transaction = database_->next_transaction;
    state_->oldest_interesting = database_->oldest_interesting;
    if (VALID_fetch_page(context_, state_, kHeaderPage, PT_HEADER, image) != ValidFetch::fetched)
        return;
    const auto* header = reinterpret_cast<const HeaderPage*>(image.data());
    state_->next_transaction = header->next_transaction;
    state_->oldest_interesting = header->oldest_interesting;
    // Header pages are claimed like others, so a chain that loops back comes out as visited and
    // ends the walk. The limit keeps the cast to int32_t in range.
    for (uint32_t next = header->next_header_page; next && next < kPageNumberLimit;) {
        if (VALID_fetch_page(context_, state_, static_cast<int32_t>(next), PT_HEADER, image) != ValidFetch::fetched)
            return;
        next = reinterpret_cast<const HeaderPage*>(image.data())->next_header_page;
    }
}

void Walker::walk_log_pages() {
    Image image;
    // A chain leading back to an earlier log page ends too, as that page is then reported as
    // doubly allocated.
    for (uint32_t page = kLogPage; page && page < kPageNumberLimit;) {
        const ValidFetch got = VALID_fetch_page(context_, state_, static_cast<int32_t>(page), PT_LOG, image);
        if (got == ValidFetch::damaged)
            report(ValidMessage::wrong_type, nullptr, {static_cast<int64_t>(page), PT_LOG, image[0]});
        if (got != ValidFetch::fetched)
            return;
        page = reinterpret_cast<const LogControlPage*>(image.data())->next_log_page;
    }
}

// Map 0 up to the first map whose last bit is free: that bit is the next
// map's page, so no map follows.
void Walker::walk_space_maps() {
    Image image;
    const PageSpaceControl* space = database_->page_space;
    const uint32_t per_map = static_cast<uint32_t>(space->pages_per_map);
    for (int32_t map = 0;; ++map) {
        // With 1000 pages per map, map 1 lies on page 999 and map 2 on page 1999, each being the
        // last page its predecessor describes. Only map 0 has a place of its own.
        const int64_t page = map == 0 ? space->first_map_page : int64_t{map} * per_map - 1;
        if (page >= kPageNumberLimit)
            return;
        const ValidFetch got = VALID_fetch_page(context_, state_, static_cast<int32_t>(page), PT_SPACE_MAP, image);
        if (got == ValidFetch::damaged)
            report(ValidMessage::wrong_type, nullptr, {page, PT_SPACE_MAP, image[0]});
        if (got != ValidFetch::fetched)
            return;
        // The walk stops at the first map it cannot use, so the position in maps equals the map
        // number; check_inventory relies on that to compute page numbers.
        state_->maps.push_back(static_cast<int32_t>(page));
        const uint32_t last = per_map - 1;
        if ((image[kSpaceMapBitmap + last / 8] >> (last % 8)) & 1)
            return;
    }
}

void Walker::walk_inventory() {
    const int32_t per_page = TIP_transactions_per_page(page_size_);
    if (!database_->inventory_pages) {
        report(ValidMessage::inventory_lost, nullptr, {});
        return;
    }
    // With 4000 transactions per page and next transaction 9000, last is 2 and the sequences 0 to
    // 2 must exist. A negative number counts as 0, since the unsigned cast would turn it into a
    // huge sequence.
    const uint32_t last = static_cast<uint32_t>(std::max(state_->next_transaction, 0) / per_page);
    // The file could hold a page of every sequence (else the header's
    // number is what is damaged, and no pages are made for it).
    const bool may_make = flag(VAL_MEND) && last < DBIO_file_pages(database_->file, page_size_);
    int missing = 0;
    Image image;
    for (uint32_t sequence = 0; sequence <= last; ++sequence) {
        // A sequence without a page is reported and, when mending, made again and then checked
        // like the others. One that stays absent counts towards kMissingInventoryReports.
        int32_t page = DPG_page_vector_get(database_->inventory_pages, sequence);
        if (!page) {
            report(ValidMessage::inventory_page_lost, nullptr, {sequence});
            if (!may_make || !make_inventory_page(sequence)) {
                if (++missing >= kMissingInventoryReports)
                    return;
                continue;
            }
            page = DPG_page_vector_get(database_->inventory_pages, sequence);
        }
        const ValidFetch got = VALID_fetch_page(context_, state_, page, PT_TX_INVENTORY, image);
        if (got == ValidFetch::damaged)
            report(ValidMessage::inventory_confused, nullptr, {sequence});
        if (got != ValidFetch::fetched)
            continue;
        const uint32_t next = reinterpret_cast<const TransactionStatePage*>(image.data())->next_page;
        // A page's own link must agree with the list. A zero link is accepted here even when the
        // list has a following page.
        if (next && static_cast<int32_t>(next) != DPG_page_vector_get(database_->inventory_pages, sequence + 1))
            report(ValidMessage::inventory_confused, nullptr, {sequence});
        // Kept for state_of, which note_record calls during the walk of the relations; this walk
        // must therefore come first.
        state_->inventory[sequence] = image;
    }
    // Pages listed beyond the header's next transaction: made before a
    // header that counts them reached the disk.  They are in use.
    const PageNumberVector* pages = database_->inventory_pages;
    for (uint32_t sequence = last + 1; sequence < pages->count; ++sequence)
        if (const int32_t page = DPG_page_vector_get(pages, sequence))
            VALID_fetch_page(context_, state_, page, PT_TX_INVENTORY, image);
}

// The page of an inventory sequence made again (all active), linked from
// the one before; false when the one before is not there to link it from.
bool Walker::make_inventory_page(uint32_t sequence) {
    // For sequence 0 there is no page before it to link from. Because sequences are tried in
    // ascending order, a page made for one lets the next be made as well.
    if (sequence > 0 && !DPG_page_vector_get(database_->inventory_pages, sequence - 1))
        return false;
    // The header stays held for writing while the page is made and the write order between the two
    // is set.
    PageGuard header(context_, kHeaderPage);
    header.fetch(kPcacheLevelWrite, PT_HEADER);
    const int32_t page = TIP_extend(context_, sequence, header.window());
    PCACHE_write_after(context_, header.window(), page);
    header.release();
    return true;
}

void Walker::walk_generators() {
    const PageNumberVector* pages = database_->generator_pages;
    // Having no list is no fault here, in contrast to the transaction inventory, which must always
    // have one.
    if (!pages)
        return;
    Image image;
    for (uint32_t sequence = 0; sequence < pages->count; ++sequence) {
        const int32_t page = DPG_page_vector_get(pages, sequence);
        if (page && VALID_fetch_page(context_, state_, page, PT_GENERATOR, image) == ValidFetch::damaged)
            report(ValidMessage::wrong_type, nullptr, {page, PT_GENERATOR, image[0]});
    }
}

// ---- relations ----

void Walker::walk_relations() {
    const RelationVector* relations = database_->relations;
    if (!relations)
        return;
    for (uint32_t id = 0; id < relations->count; ++id) {
        RelationBlock* relation = relations->relations[id];
        // Views store nothing; a slot with nothing listed is not a relation
        // of the page lists.
        if (!relation || relation->view_rse ||
            (!DPG_page_vector_get(relation->pointer_pages, 0) && !relation->index_root))
            continue;
        // The hook runs before the walk because walk_record looks up relation->formats to judge
        // record lengths.
        if (installed_catalogue.load_relation)
            installed_catalogue.load_relation(context_, relation);
        try {
            walk_relation(relation);
        } catch (const status_exception&) {
            if (relation->name)
                vtd__write_log("bugcheck during scan of table %d (%.*s)", relation->id,
                               static_cast<int>(relation->name_length), relation->name);
            else
                vtd__write_log("bugcheck during scan of table %d", relation->id);
            // The error is only named here and then passed on. It ends the whole run, so neither
            // the remaining relations nor the page inventory are checked, and VALID_check_database
            // returns false.
            throw;
        }
    }
}

void Walker::walk_relation(RelationBlock* relation) {
    state_->back_seen = 0;
    state_->back_reached = 0;
    state_->records.clear();
    state_->walked.insert(relation->id);
    // Data pages come before indices: their walk fills records, which walk_index then looks for in
    // each tree.
    walk_pointer_pages(relation);
    walk_indices(relation);
    // Only a full run follows the chains of every record; otherwise the two counts would differ
    // without a fault. With 12 seen and 10 reached, the message says 2 orphans and 10 in use.
    if (flag(VAL_FULL) && state_->back_seen != state_->back_reached)
        report(ValidMessage::orphan_back_versions, relation,
               {state_->back_seen - state_->back_reached, state_->back_reached});
}

void Walker::walk_pointer_pages(RelationBlock* relation) {
    const uint16_t per_pointer = database_->pages_per_pointer_page;
    Image image;
    int32_t linked = 0;  // the next-page link of the page before
    for (uint32_t sequence = 0;; ++sequence) {
        // The relation's list comes first, then the link of the page before. If neither has a
        // page, the chain ends without a page flagged as last and the pointer page is reported
        // lost.
        int32_t page = DPG_page_vector_get(relation->pointer_pages, sequence);
        if (!page)
            page = linked;
        if (!page) {
            report(ValidMessage::pointer_lost, relation, {sequence});
            return;
        }
        const ValidFetch got = VALID_fetch_page(context_, state_, page, PT_POINTER, image);
        if (got == ValidFetch::damaged)
            report(ValidMessage::pointer_inconsistent, relation, {sequence});
        if (got != ValidFetch::fetched)
            return;
        const auto* pointer = reinterpret_cast<const RelationPointerPage*>(image.data());
        if (pointer->relation != relation->id || pointer->sequence != sequence) {
            report(ValidMessage::pointer_inconsistent, relation, {sequence});
            return;
        }
        // A damaged count could exceed what the page holds, so it is cut to the slots that exist.
        const uint16_t count = std::min(pointer->count, per_pointer);
        for (uint16_t slot = 0; slot < count; ++slot) {
            const int32_t data_page = pointer->slots()[slot];
            // The slot's position gives the sequence the data page must carry: with 100 slots per
            // page, slot 5 of pointer page 2 stands for sequence 205.
            if (data_page &&
                walk_data_page(relation, data_page, sequence * per_pointer + slot) == PageVerdict::unusable &&
                flag(VAL_MEND))
                clear_slot(page, slot, data_page, relation);
        }
        if (pointer->page.page_flags & kDpgLastPointer)
            return;
        linked = pointer->next;
        const int32_t listed = DPG_page_vector_get(relation->pointer_pages, sequence + 1);
        // A disagreement is reported, but the walk goes on with the listed page, which the next
        // round prefers to the link.
        if (linked && listed && linked != listed)
            report(ValidMessage::pointer_inconsistent, relation, {sequence + 1});
    }
}

// A data page that is not the relation's leaves its slot; the page itself
// is left alone (something else may own it).
void Walker::clear_slot(int32_t pointer_page, uint16_t slot, int32_t data_page, RelationBlock* relation) {
    const uint16_t per_pointer = database_->pages_per_pointer_page;
    PageGuard guard(context_, pointer_page);
    auto* pointer = reinterpret_cast<RelationPointerPage*>(guard.fetch(kPcacheLevelWrite, PT_POINTER));
    // The slot was read from a copy, so it is compared again while the page is held for writing. A
    // slot that has since changed is left as it is.
    if (slot < per_pointer && pointer->slots()[slot] == data_page) {
        PCACHE_mark_page(context_, guard.window());
        pointer->slots()[slot] = 0;
        DPG_set_slot_bits(pointer, per_pointer, slot, 0);
        relation->data_page_count = 0;
    }
    guard.release();
}

// False for a line beyond the array, an unused one, or one that fails the soundness test. In the
// last two cases *entry has been written all the same, so callers must test the result before
// using it.
bool Walker::line_of(const uint8_t* image, uint16_t line, RecordPageLine* entry) const {
    const auto* page = reinterpret_cast<const RecordPage*>(image);
    const uint32_t lines_end = kDpgLineArray + 4u * page->count;
    if (lines_end > page_size_ || line >= page->count)
        return false;
    *entry = page->lines()[line];
    return entry->length && DPG_line_sound(image, page_size_, lines_end, *entry);
}

// Returns -1 when the state is unknown: a number out of range, or an inventory page that could not
// be read. With 4000 transactions per page, transaction 9001 is entry 1001 of sequence 2.
int Walker::state_of(int32_t transaction) const {
    const int32_t per_page = TIP_transactions_per_page(page_size_);
    if (transaction < 0 || transaction > state_->next_transaction)
        return -1;
    const auto found = state_->inventory.find(static_cast<uint32_t>(transaction / per_page));
    if (found == state_->inventory.end())
        return -1;
    return TIP_get_bits(found->second.data() + kTipStatesOffset, transaction % per_page);
}

PageVerdict Walker::walk_data_page(RelationBlock* relation, int32_t page, uint32_t sequence) {
    Image image;
    const ValidFetch got = VALID_fetch_page(context_, state_, page, PT_DATA, image);
    const auto* data = reinterpret_cast<const RecordPage*>(image.data());
    // The page must name this relation and the sequence its slot implies, must not be a fragment
    // page, and must have room for its line array. The checks on data count only after a fetch
    // that succeeded.
    if (got == ValidFetch::damaged ||
        (got == ValidFetch::fetched &&
         (data->relation != relation->id || data->sequence != sequence || (data->page.page_flags & kDpgFragmentPage) ||
          kDpgLineArray + 4u * data->count > page_size_))) {
        report(ValidMessage::data_page_confused, relation, {page, sequence});
        ++state_->errors;
        return PageVerdict::unusable;
    }
    // The remaining results were reported by the fetch.
    if (got != ValidFetch::fetched)
        return PageVerdict::unusable;
    const uint32_t lines_end = kDpgLineArray + 4u * data->count;
    const uint16_t per_page = database_->records_per_page;
    for (uint16_t line = 0; line < data->count; ++line) {
        const RecordPageLine entry = data->lines()[line];
        if (!entry.length)
            continue;
        // Record headers are read straight from the line's offset, so one bad line makes the whole
        // page unusable. Lines before it have been walked by then.
        if (!DPG_line_sound(image.data(), page_size_, lines_end, entry)) {
            report(ValidMessage::data_line_bad, relation, {page, sequence, line});
            return PageVerdict::unusable;
        }
        const auto* header = reinterpret_cast<const StoredRecordHeader*>(image.data() + entry.offset);
        const int32_t number = static_cast<int32_t>(sequence * per_page + line);
        // Back versions are only counted here; they are checked through the chain of their primary
        // version, which also tells whether anything still leads to them.
        if (header->flags & RECF_OLD_VERSION) {
            ++state_->back_seen;
            continue;
        }
        note_record(header, number);
        // A run that is not full looks only at records flagged RECF_BIG.
        if (!(header->flags & RECF_BIG) && !flag(VAL_FULL))
            continue;
        const bool fault = (header->flags & RECF_BLOB) ? walk_blob(relation, image.data(), entry, number)
                                                       : walk_record(relation, image.data(), entry, number, false);
        // A faulty record is marked but keeps its place, and the page still counts as sound, so
        // its slot is not cleared.
        if (fault && flag(VAL_MEND))
            mark_damaged(page, line);
    }
    return PageVerdict::sound;
}

// A primary version that an index must list: one with a back version, or
// whose writer is older than every interesting transaction, committed or
// in limbo.
void Walker::note_record(const StoredRecordHeader* header, int32_t number) {
    if (!flag(VAL_FULL) || (header->flags & (RECF_FRAGMENT | RECF_BLOB)))
        return;
    // An unknown state (-1) does not qualify by itself. A record whose writer cannot be looked up
    // is expected in the indices only if it has a back version or an old enough writer.
    const int state = state_of(header->transaction);
    if (header->back_page || header->transaction < state_->oldest_interesting || state == TS_COMMITTED ||
        state == TS_LIMBO)
        state_->records.insert(number);
}

void Walker::mark_damaged(int32_t page, uint16_t line) {
    PageGuard guard(context_, page);
    uint8_t* bytes = guard.fetch(kPcacheLevelWrite, PT_DATA);
    RecordPageLine entry{};
    // The line is looked up anew because the walk worked on a copy of the page. Only the flag
    // changes and the record's data stays; on later runs walk_record takes the damaged branch.
    if (line_of(bytes, line, &entry)) {
        PCACHE_mark_page(context_, guard.window());
        reinterpret_cast<StoredRecordHeader*>(bytes + entry.offset)->flags |= RECF_DAMAGED;
    }
    guard.release();
}

// One version (a primary one, or a back version of a chain) -> true on a
// fault.
bool Walker::walk_record(RelationBlock* relation, const uint8_t* image, const RecordPageLine& entry, int32_t number,
                         bool difference) {
    const auto* header = reinterpret_cast<const StoredRecordHeader*>(image + entry.offset);
    if (header->flags & RECF_DAMAGED) {
        // Marked by an earlier run: what it still owns is claimed, and it
        // does not hold back the fix of the page inventory.
        VALID_report(context_, nullptr, ValidMessage::record_damaged, relation, {number});
        claim_version_pages(relation, header);
        return false;
    }
    // A writer above the header's next number: the record may be sound and
    // the header's number what is damaged, so the version is not marked.
    if (header->transaction > state_->next_transaction)
        report(ValidMessage::bad_transaction, relation, {number, header->transaction});
    // Only a primary version starts a chain walk. walk_chain calls back into walk_record for each
    // older version, and the old-version flag keeps those calls from starting walks of their own.
    const bool primary = !(header->flags & (RECF_OLD_VERSION | RECF_FRAGMENT | RECF_BLOB));
    if (primary && header->back_page && walk_chain(relation, header, number))
        return true;
    // A deleted version is not measured, and a fragment is measured together with the record it
    // belongs to. Small records are measured only in a full run.
    if ((header->flags & (RECF_DELETED | RECF_FRAGMENT)) || (!(header->flags & RECF_BIG) && !flag(VAL_FULL)))
        return false;
    const bool continued = header->flags & RECF_CONTINUED;
    // A continued record has a longer header, since it also holds the page and line of its next
    // fragment; the runs begin behind it.
    const uint16_t start = continued ? kDpgContinuedHeaderSize : kDpgRecordHeaderSize;
    uint32_t total = 0;
    bool whole = add_runs(image + entry.offset + start, entry.length - start, &total);
    if (whole && continued &&
        walk_fragments(relation, reinterpret_cast<const StoredContinuedHeader*>(header), number, &total))
        return true;
    const RecordFormat* format =
        relation->formats && header->format < relation->format_count ? relation->formats[header->format] : nullptr;
    // Without a known format there is no length to compare with. A version stored as differences
    // need not add up to the format's length, so only its runs are checked. A head of 40 bytes
    // with fragments of 100 and 60 must match a format length of 200.
    if (!whole || (format && !difference && format->length != total)) {
        report(ValidMessage::wrong_length, relation, {number});
        return true;
    }
    return false;
}

// Adds the fragments' runs to *total -> true on a fault (message 16 given).
bool Walker::walk_fragments(RelationBlock* relation, const StoredContinuedHeader* head, int32_t number,
                            uint32_t* total) {
    std::set<std::pair<int32_t, uint16_t>> passed;
    int32_t page = head->fragment_page;
    uint16_t line = head->fragment_line;
    Image image;
    for (int step = 0;; ++step) {
        RecordPageLine entry{};
        // The tests run in this order on purpose: the limit and the passed set stop a loop before
        // another fetch, and the image is looked into only after a fetch that succeeded.
        const bool reached = step < kChainStepLimit && page > 0 && passed.insert({page, line}).second &&
                             VALID_fetch_page(context_, state_, page, PT_DATA, image) == ValidFetch::fetched &&
                             reinterpret_cast<const RecordPage*>(image.data())->relation == relation->id &&
                             line_of(image.data(), line, &entry);
        const auto* fragment = reinterpret_cast<const StoredContinuedHeader*>(image.data() + entry.offset);
        // fragment may be read only once reached holds; the order of this condition ensures it.
        if (!reached || !(fragment->flags & RECF_FRAGMENT)) {
            report(ValidMessage::fragment_corrupt, relation, {number});
            return true;
        }
        const bool continued = fragment->flags & RECF_CONTINUED;
        const uint16_t start = continued ? kDpgContinuedHeaderSize : kDpgRecordHeaderSize;
        if (!add_runs(image.data() + entry.offset + start, entry.length - start, total)) {
            report(ValidMessage::fragment_corrupt, relation, {number});
            return true;
        }
        if (!continued)
            return false;
        page = fragment->fragment_page;
        line = fragment->fragment_line;
    }
}

// A version's RECF_DIFFERENCES says that the version behind it is stored as
// differences against it.
bool Walker::walk_chain(RelationBlock* relation, const StoredRecordHeader* primary, int32_t number) {
    std::set<std::pair<int32_t, uint16_t>> passed;
    int32_t page = primary->back_page;
    uint16_t line = primary->back_line;
    // The flag always describes the next older version, so it is carried one step along. If the
    // primary has it and the version behind does not, that version is a difference and the one
    // after it is stored whole.
    bool difference = (primary->flags & RECF_DIFFERENCES) != 0;
    Image image;
    for (int step = 0; page; ++step) {
        ++state_->back_reached;
        RecordPageLine entry{};
        const bool reached = step < kChainStepLimit && page > 0 && passed.insert({page, line}).second &&
                             VALID_fetch_page(context_, state_, page, PT_DATA, image) == ValidFetch::fetched &&
                             reinterpret_cast<const RecordPage*>(image.data())->relation == relation->id &&
                             line_of(image.data(), line, &entry);
        const auto* version = reinterpret_cast<const StoredRecordHeader*>(image.data() + entry.offset);
        // A fault in any back version counts as a fault of the primary record. When mending, it is
        // therefore the primary's line that gets marked, since walk_data_page passes that one on.
        if (!reached || !DPG_back_version_sound(version->flags) ||
            walk_record(relation, image.data(), entry, number, difference)) {
            report(ValidMessage::chain_broken, relation, {number});
            return true;
        }
        difference = (version->flags & RECF_DIFFERENCES) != 0;
        page = version->back_page;
        line = version->back_line;
    }
    return false;
}

// Copies the page as the cache holds it, whatever its type, into image
// (zeroed first) -> false, with the status cleared, when the cache refuses it.
bool Walker::copy_page(int32_t page, Image& image) {
    image.assign(page_size_, 0);
    try {
        PageGuard guard(context_, page);
        const uint8_t* bytes = guard.fetch(kPcacheLevelRead, 0);
        std::memcpy(image.data(), bytes, page_size_);
        guard.release();
    } catch (const status_exception&) {
        std::fill(context_->status_vector, context_->status_vector + QEL_STATUS_LENGTH, QEL_STATUS{0});
        return false;
    }
    return true;
}

// A line of a data page of the relation, the page counted as in use; no
// message is given -> false when it is not there.
bool Walker::quiet_fetch(int32_t page, const RelationBlock* relation, uint16_t line, Image& image,
                         RecordPageLine* entry) {
    if (page <= 0)
        return false;
    if (!copy_page(page, image))
        return false;
    const auto* data = reinterpret_cast<const RecordPage*>(image.data());
    if (data->page.page_type != PT_DATA || data->relation != relation->id)
        return false;
    // The page is claimed before the line is looked up, so it stays in use even when the line
    // turns out to be bad.
    state_->visited.insert(page);
    state_->highest_visited = std::max(state_->highest_visited, page);
    return line_of(image.data(), line, entry);
}

void Walker::claim_fragments(const RelationBlock* relation, const StoredRecordHeader* header) {
    std::set<std::pair<int32_t, uint16_t>> passed;
    Image image;
    RecordPageLine entry{};
    // All the work is in the condition. at points into image after the first step, and quiet_fetch
    // overwrites that image; this works because page and line are passed by value. The last test
    // makes sure that a whole continued header fits in the line before its fields are read.
    for (const auto* at = reinterpret_cast<const StoredContinuedHeader*>(header);
         (at->flags & RECF_CONTINUED) && passed.size() < static_cast<size_t>(kChainStepLimit) &&
         passed.insert({at->fragment_page, at->fragment_line}).second &&
         quiet_fetch(at->fragment_page, relation, at->fragment_line, image, &entry) &&
         entry.length >= kDpgContinuedHeaderSize;)
        at = reinterpret_cast<const StoredContinuedHeader*>(image.data() + entry.offset);
}

void Walker::claim_version_pages(const RelationBlock* relation, const StoredRecordHeader* header) {
    if (header->flags & RECF_BLOB)
        return;
    // The version's own fragments are claimed first. Only a primary version goes on to its chain,
    // whose members each have their fragments claimed in turn.
    claim_fragments(relation, header);
    if (header->flags & (RECF_OLD_VERSION | RECF_FRAGMENT))
        return;
    std::set<std::pair<int32_t, uint16_t>> passed;
    Image image;
    RecordPageLine entry{};
    for (int32_t page = header->back_page, line = header->back_line;
         page && passed.size() < static_cast<size_t>(kChainStepLimit) && passed.insert({page, line}).second &&
         quiet_fetch(page, relation, static_cast<uint16_t>(line), image, &entry);) {
        // Counted as reached, so that the back versions of a damaged record do not show up as
        // orphans.
        ++state_->back_reached;
        const auto* version = reinterpret_cast<const StoredRecordHeader*>(image.data() + entry.offset);
        if (!DPG_back_version_sound(version->flags))
            return;
        // version points into this function's image, and claim_fragments reads into its own, so
        // the link to the next version can still be read afterwards.
        claim_fragments(relation, version);
        page = version->back_page;
        line = version->back_line;
    }
}

// ---- blobs ----

bool Walker::walk_blob(RelationBlock* relation, const uint8_t* image, const RecordPageLine& entry, int32_t number) {
    if (entry.length < kDpgBlobHeaderSize) {
        report(ValidMessage::blob_corrupt, relation, {number});
        return true;
    }
    const auto* blob = reinterpret_cast<const StoredBlobHeader*>(image + entry.offset);
    // Level 0 has no page list to follow. Level 1 lists data pages, level 2 lists pages of page
    // numbers.
    if (blob->level == 0)
        return false;
    if (blob->level > 2) {
        report(ValidMessage::blob_corrupt, relation, {number});
        return true;
    }
    const uint32_t listed = (entry.length - kDpgBlobHeaderSize) / 4u;
    const uint8_t* list = image + entry.offset + kDpgBlobHeaderSize;
    // One counter runs through the whole blob: at level 2 the sequence goes on from one page of
    // numbers to the next.
    int32_t sequence = 0;
    Image pointer;
    for (uint32_t i = 0; i < listed; ++i) {
        int32_t page = 0;
        // Copied with memcpy because a blob's line need not start at an aligned offset.
        std::memcpy(&page, list + 4 * i, 4);
        if (blob->level == 1) {
            if (!blob_page(relation, page, blob->lead_page, number, &sequence))
                return true;
            continue;
        }
        // Level 2: a page of page numbers, then each data page it lists.
        if (VALID_fetch_page(context_, state_, page, PT_BLOB, pointer) != ValidFetch::fetched) {
            report(ValidMessage::blob_corrupt, relation, {number});
            return true;
        }
        const auto* head = reinterpret_cast<const BlobPage*>(pointer.data());
        if (head->lead_page != blob->lead_page)
            report(ValidMessage::blob_inconsistent, relation, {number});
        // The stored length is cut to what the page can hold, so a damaged value does not lead
        // past the image.
        const uint32_t entries = std::min<uint32_t>(head->length, page_size_ - kBlobPageHeaderSize) / 4u;
        for (uint32_t j = 0; j < entries; ++j) {
            int32_t data_page = 0;
            std::memcpy(&data_page, pointer.data() + kBlobPageHeaderSize + 4 * j, 4);
            if (!blob_page(relation, data_page, blob->lead_page, number, &sequence))
                return true;
        }
    }
    // With highest sequence 4, the pages 0 to 4 must have been met, which leaves the counter at 5.
    // The sum is taken in 64 bits so that adding 1 cannot wrap.
    if (sequence != int64_t{blob->highest_sequence} + 1) {
        report(ValidMessage::blob_truncated, relation, {number});
        return true;
    }
    return false;
}

// One data page of a blob, the next in sequence -> false on a fault
// (message 6 given).
bool Walker::blob_page(const RelationBlock* relation, int32_t page, int32_t lead, int32_t number,
                       int32_t* sequence) {
    Image image;
    // Any result but fetched is a fault here, even visited: a blob page belongs to a single place
    // in a single blob.
    if (VALID_fetch_page(context_, state_, page, PT_BLOB, image) != ValidFetch::fetched) {
        report(ValidMessage::blob_corrupt, relation, {number});
        return false;
    }
    const auto* head = reinterpret_cast<const BlobPage*>(image.data());
    // A different lead page is reported as a warning and the walk goes on; a wrong sequence just
    // below ends it.
    if (head->lead_page != lead)
        report(ValidMessage::blob_inconsistent, relation, {number});
    if (head->sequence != *sequence) {
        report(ValidMessage::blob_corrupt, relation, {number});
        return false;
    }
    ++*sequence;
    return true;
}

// ---- indices ----

void Walker::walk_indices(RelationBlock* relation) {
    Image image;
    // A relation without an index root is treated like one with a damaged root. Other failures
    // have been reported by the fetch, so they end the walk silently.
    const ValidFetch got = relation->index_root
                               ? VALID_fetch_page(context_, state_, relation->index_root, PT_INDEX_ROOT, image)
                               : ValidFetch::damaged;
    if (got == ValidFetch::damaged || (got == ValidFetch::fetched && !BTX_root_page_sound(image.data(), page_size_))) {
        report(ValidMessage::index_root_missing, relation, {});
        return;
    }
    if (got != ValidFetch::fetched)
        return;
    const auto* root = reinterpret_cast<const IndexDirectoryPage*>(image.data());
    for (uint16_t n = 0; n < root->slot_count && n < kMaxIndexSlots; ++n) {
        IndexDescription description;
        if (BTX_slot_description(image.data(), &description, n))
            walk_index(relation, static_cast<uint8_t>(n), description);
    }
}

void Walker::walk_index(RelationBlock* relation, uint8_t n, const IndexDescription& description) {
    std::unordered_set<int32_t> entries;
    const bool full = flag(VAL_FULL);
    count_quantum(context_);
    // The tree check does its own reading. The callback gathers record numbers only for a full
    // run, the only one that compares them.
    const TreeCheck check = BTX_check_tree(
        context_, relation->id, n, description.root, (description.flags & IDXF_DESCENDING) != 0,
        [&](const uint8_t*, uint16_t, int32_t number) {
            if (full)
                entries.insert(number);
        });
    // These pages did not pass through VALID_fetch_page, so they are claimed here, with the same
    // test for double allocation.
    for (const int32_t page : check.page_list) {
        state_->highest_visited = std::max(state_->highest_visited, page);
        if (!state_->visited.insert(page).second)
            report(ValidMessage::doubly_allocated, relation, {page});
    }
    // Messages count indices from 1, slots from 0. A finding that names no page is reported
    // against the root.
    for (size_t i = 0; i < check.problems.size() && i < kIndexFindingReports; ++i)
        report(ValidMessage::index_corrupt, relation, {n + 1, finding_page(check.problems[i], description.root)});
    // A damaged tree may have yielded only part of its entries, and comparing those would report
    // records as absent that are there.
    if (!full || !check.sound())
        return;
    for (const int32_t number : state_->records) {
        if (!entries.count(number)) {
            report(ValidMessage::index_missing_entries, relation, {n + 1});
            // One report per index is enough; the message names the index, not the record.
            return;
        }
    }
}

// ---- the page inventory ----

void Walker::check_inventory(bool fix) {
    // Compares the free bits with the pages claimed during the walk. Differences are collected
    // first and applied only after all maps have been read and released, because the changes need
    // the same map pages for writing.
    const uint32_t per_map = static_cast<uint32_t>(database_->page_space->pages_per_map);
    std::vector<std::pair<int32_t, uint32_t>> to_mark;  // {map page, bit}
    std::vector<int32_t> to_free;
    Image image;
    for (size_t map = 0; map < state_->maps.size(); ++map) {
        const int64_t first = int64_t{per_map} * static_cast<int64_t>(map);
        if (first > state_->highest_visited)
            break;
        {
            PageGuard guard(context_, state_->maps[map]);
            const uint8_t* bytes = guard.fetch(kPcacheLevelRead, PT_SPACE_MAP);
            image.assign(bytes, bytes + page_size_);
            guard.release();
        }
        for (uint32_t bit = 0; bit < per_map && first + bit <= state_->highest_visited; ++bit) {
            // With 1000 pages per map, bit 234 of map 1 stands for page 1234.
            const auto page = static_cast<int32_t>(first + bit);
            const bool free = (image[kSpaceMapBitmap + bit / 8] >> (bit % 8)) & 1;
            const bool seen = state_->visited.count(page) != 0;
            if (seen && free) {
                report(ValidMessage::used_but_free, nullptr, {page});
                to_mark.emplace_back(state_->maps[map], bit);
            } else if (!seen && !free && flag(VAL_FULL)) {
                report(ValidMessage::orphan, nullptr, {page});
                to_free.push_back(page);
            }
        }
    }
    if (!fix)
        return;
    // Used pages are taken out of the free ones before any orphan is released.
    for (const auto& [map_page, bit] : to_mark)
        set_map_bit(map_page, bit, false);
    for (const int32_t page : to_free)
        if (may_free(page))
            PGSP_release_page(context_, page, 0);
}

// Whether an orphan's owner is known to be gone.
bool Walker::may_free(int32_t page) {
    // The page as the cache holds it (it may be newer than the disk); a
    // page the cache refuses as it lies on disk.
    Image image;
    bool read = copy_page(page, image);
    if (!read) {
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        read = DBIO_read_page(database_->file, database_, static_cast<uint32_t>(page), image.data(), status);
    }
    // The catalogue's relations that keep records; every relation of the
    // page lists otherwise.
    std::vector<uint16_t> stored;
    // Tells an empty list given by the catalogue from having no catalogue at all; only the former
    // says that a relation is gone.
    bool catalogue = false;
    if (installed_catalogue.stored_relations) {
        stored = installed_catalogue.stored_relations(context_);
        catalogue = true;
    }
    const int32_t owner = read ? page_owner(image.data()) : -1;
    if (owner >= 0) {
        const auto id = static_cast<uint16_t>(owner);
        // If the owner was walked and did not claim the page, the page is free to go. If it was
        // not walked, the catalogue must no longer list it: a page naming relation 140 goes when
        // the list is 130 and 135, and stays when there is no catalogue.
        if (state_->walked.count(id))
            return true;
        return catalogue && std::find(stored.begin(), stored.end(), id) == stored.end();
    }
    // A page that names no relation: freed only when no relation that may
    // own pages was left out of the walk.
    for (const uint16_t id : stored)
        if (!state_->walked.count(id))
            return false;
    return true;
}

void Walker::set_map_bit(int32_t map_page, uint32_t bit, bool free) {
    PageGuard guard(context_, map_page);
    uint8_t* bytes = guard.fetch(kPcacheLevelWrite, PT_SPACE_MAP);
    // Marked before the byte changes, while the page is held for writing. Bit 13 is bit 5 of byte
    // 1, mask 0x20.
    PCACHE_mark_page(context_, guard.window());
    uint8_t& byte = bytes[kSpaceMapBitmap + bit / 8];
    if (free)
        byte = static_cast<uint8_t>(byte | (1u << (bit % 8)));
    else
        byte = static_cast<uint8_t>(byte & ~(1u << (bit % 8)));
    guard.release();
}

void Walker::run() {
    // The order matters. The header gives the next transaction that sizes the inventory walk, the
    // inventory gives the writers' states needed by the relations, and the comparison with the
    // space maps comes last because it needs every claim made before it.
    DPG_scan_pages(context_);
    walk_header();
    walk_log_pages();
    walk_space_maps();
    walk_inventory();
    walk_generators();
    walk_relations();
    // The error count is read before the call, so differences found in the maps do not stop their
    // own repair, while any error of the earlier walks does.
    check_inventory(state_->errors == 0 && flag(VAL_UPDATE));
    PCACHE_write_dirty(context_, kPcacheWriteAllNotOnDisk, 0);
}

}  // namespace

// True means that the walk reached its end, not that the database has no faults; VALID_fault_count
// tells that. The counts are cleared first, so they describe the latest run only.
bool VALID_check_database(EngineContext* context, uint32_t options) {
    if (uint32_t* counts = attachment_counts(context))
        std::fill(counts, counts + kValidMessageCount, 0u);
    ValidationState state;
    // Updating is the default and has to be switched off, whereas mending and the full walk have
    // to be asked for.
    if (!(options & kValidNoUpdate))
        state.flags |= VAL_UPDATE;
    if (options & kValidMend)
        state.flags |= VAL_MEND;
    if (options & kValidFull)
        state.flags |= VAL_FULL;

    BlockPool* const saved_pool = context->default_pool;
    const bool saved_untracked = context->cache_untracked_changes;
    BlockPool* pool = EPOOL_create_pool(context);
    context->default_pool = pool;
    context->cache_untracked_changes = true;
    // Set up before the walk starts, so pool and flag are restored after a normal end, a caught
    // error, and an exception that is not handled here. The saved pool goes back before the
    // temporary one is deleted.
    auto restore = make_scope_guard([&] {
        context->default_pool = saved_pool;
        context->cache_untracked_changes = saved_untracked;
        EPOOL_delete_pool(context, pool);
    });
    try {
        Walker(context, &state).run();
    } catch (const status_exception&) {
        return false;
    }
    return true;
}

}  // namespace Kolvane
