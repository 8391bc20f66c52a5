// validation.h: the walk of every page a database should use (header and log
// chains, space maps, inventory and generator pages, every relation's
// pointer, data, blob and index pages), its 25 messages, the page inventory
// fix and the mending of what can be mended safely.
#pragma once

// The walk starts at the header page and follows only what the pages and
// the RDB$PAGES lists name.  Each page is copied out of the cache and let go
// before it is looked at, so the walk holds no page while it works (an error
// fetching one page never leaves another latched); a page is fetched again
// for writing only to mend it.  Every length, offset and page number read
// from a page is checked against the page (or the page number range) before
// it is followed: a damaged database gives messages, never a read outside a
// page.  A page the cache refuses (a checksum, a read error, an image that
// fails the check at read) is reported with the message of the kind of page
// the walk expected there.
//
// Messages (counter index = message number), logged to the server log as
// "Database: <file>\n\t<text>" and, for a fault inside a relation,
// " in table <name> (<id>)\n"; the attachment's counters are cleared at the
// start of every run (AttachmentRecord::validation_counts, 25 counters made
// in the permanent pool on the first run).
//
// Mending (kValidMend): a data page that is not the relation's (wrong type,
// another relation or sequence, a bad line array, unreadable) leaves its
// pointer page slot; a record version whose chain, fragments, length or
// blob is damaged gets RECF_DAMAGED (the rest of its page and every other
// record stay); a missing inventory page of a sequence the header's next
// transaction reaches is made again when the file could hold it.
//
// The page inventory (the space maps) is checked after the walk and fixed
// (unless kValidNoUpdate) only when the walk reported nothing: a page walked
// but marked free is marked in use (message 3); with kValidFull a page
// marked in use that nothing names is an orphan (message 4) and is freed
// only when its owner is known to be gone:
//   - a data, pointer, index root or B-tree page names its relation: freed
//     when the walk walked that relation, or when the catalogue says it was
//     dropped; a relation the catalogue says exists (or, without a
//     catalogue, any relation the walk did not walk) keeps its pages;
//   - any other page (blob pages, unformatted pages) is freed only when no
//     relation that may own pages was left out of the walk.
// The catalogue is the request layer's (RDB$RELATIONS), reached through a
// routine it installs (VALID_install_catalogue); without one the relations
// are those of the RDB$PAGES lists.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"

namespace Kolvane {

// Options of VALID_check_database.
inline constexpr uint32_t kValidFull = 0x02;      // records, back-version chains and index contents
inline constexpr uint32_t kValidNoUpdate = 0x10;  // never change the page inventory
inline constexpr uint32_t kValidMend = 0x20;      // mend what can be mended

// Flags of a run.
inline constexpr uint16_t VAL_UPDATE = 0x2;
inline constexpr uint16_t VAL_MEND = 0x4;
inline constexpr uint16_t VAL_FULL = 0x8;

inline constexpr int kValidMessageCount = 25;

// The messages by number.
enum class ValidMessage : uint8_t {
    wrong_type = 0,
    checksum = 1,
    doubly_allocated = 2,
    used_but_free = 3,
    orphan = 4,
    blob_inconsistent = 5,
    blob_corrupt = 6,
    blob_truncated = 7,
    chain_broken = 8,
    data_page_confused = 9,
    data_line_bad = 10,
    index_corrupt = 11,
    pointer_lost = 12,
    pointer_inconsistent = 13,
    record_damaged = 14,
    bad_transaction = 15,
    fragment_corrupt = 16,
    wrong_length = 17,
    index_root_missing = 18,
    inventory_lost = 19,
    inventory_page_lost = 20,
    inventory_confused = 21,
    orphan_back_versions = 22,
    index_missing_entries = 23,
    index_orphan_child = 24,
};

// The text of message n (a format of "%ld" and "%d" placeholders).
const char* VALID_message_text(ValidMessage message);

// The request layer's answers about the catalogue.  Each may be null.
struct ValidationCatalogue {
    // The ids of every relation RDB$RELATIONS holds that keeps records of
    // its own (views and external tables left out).  A relation id it does
    // not list was dropped.
    std::vector<uint16_t> (*stored_relations)(EngineContext* context) = nullptr;
    // Loads the definition (name, formats) of a relation the walk is about
    // to walk, when it is not loaded; may leave it as it is.
    void (*load_relation)(EngineContext* context, RelationBlock* relation) = nullptr;
};

// Installs the catalogue routines (copied; null uninstalls).
void VALID_install_catalogue(const ValidationCatalogue* catalogue);

// The state of one run (validation.cpp).
struct ValidationState;

// Counts message n for the attachment and the run (state may be null),
// writes it to the server log with the relation's name and id when relation
// is given; -> 1.  args fill the message's placeholders in order.
int VALID_report(EngineContext* context, ValidationState* state, ValidMessage message, const RelationBlock* relation,
                 std::initializer_list<int64_t> args);

// What a fetch of one page for the walk found.
enum class ValidFetch : uint8_t {
    fetched = 0,     // the image holds the page
    wrong_type = 2,  // message 0 given
    visited = 3,     // reached before (any type but data): message 2 given
    bad_sum = 4,     // message 1 given; the page cannot be used
    damaged = 5,     // the cache refused the page (or the number is no page's); the caller names the fault
};

// Copies page into image (page size bytes) and lets the page go again, so
// the caller holds no page while it looks at it; counts the quantum down
// first.  A page of another type than expected is message 0.  With a state
// (else only the type is checked): a checksum that differs on a database
// opened to tolerate damage is message 1 (and, mending, the page is marked
// to be written with a good one); a page other than a data page reached a
// second time is message 2; the page is recorded as visited.  A page the
// cache refuses is read from the file to tell a wrong type (message 0) or a
// bad checksum (message 1) from other damage.
ValidFetch VALID_fetch_page(EngineContext* context, ValidationState* state, int32_t page, uint8_t type,
                            std::vector<uint8_t>& image);

// Walks the database; options kValidFull | kValidNoUpdate | kValidMend.
// -> true when the walk completed (faults are logged and counted, not
// returned); false when an error ended it (the error is in the context's
// status vector).
bool VALID_check_database(EngineContext* context, uint32_t options);

// The attachment's count of message n from its last run (0 before any).
uint32_t VALID_message_count(const AttachmentRecord* attachment, ValidMessage message);

// The total of the attachment's counters from its last run.
uint32_t VALID_fault_count(const AttachmentRecord* attachment);

}  // namespace Kolvane
