// event_table.cpp: the event table's fixed parts: formatting a new table,
// the address-ordered free list (best-fit allocation with splitting, freeing
// with merging, growth), the consistency check, and the parsing of event
// parameter blocks.
#include "common/ipc/event_table.h"

#include <cstring>
#include <map>
#include <set>

namespace Kolvane {

namespace {

// The one text behind each refusal in EVT_free_block and EVT_extend_table; callers tell success
// from failure by null against non-null.
constexpr const char* kBadBlockText = "free_global: bad block";

EventFreeBlock* free_at(void* base, uint32_t offset) { return EVT_at<EventFreeBlock>(base, offset); }

// Rounds up to the next multiple of 4, so 41 becomes 44 and 44 stays 44. The sum is taken in 64
// bits, so adding 3 cannot wrap before the mask is applied.
uint32_t round4(uint64_t size) { return static_cast<uint32_t>((size + 3) & ~uint64_t{3}); }

}  // namespace

bool EVT_block_ok(const void* base, uint64_t offset, uint32_t size, uint8_t type) {
    const EventTable* header = EVT_header(base);
    // The offset is 64-bit, so an offset just below 4 GB plus size does not wrap round to a small
    // number. This test has to come before the head is read, as the offset may be an arbitrary id.
    if (offset < EVT_HEADER_SIZE || offset % 4 != 0 || offset + size > header->evh_length)
        return false;
    const EventBlockHead* block = EVT_at<EventBlockHead>(base, static_cast<uint32_t>(offset));
    // The block's own length is held against the table's end as well, since a caller may go on to
    // use more of the block than `size`.
    return block->hdr_type == type && block->hdr_length >= size &&
           offset + block->hdr_length <= header->evh_length;
}

bool EVT_format_table(void* base, uint32_t length) {
    if (length < EVT_HEADER_SIZE + sizeof(EventFreeBlock) || length % 4 != 0 || length > EVT_MAX_TABLE_LENGTH)
        return false;
    // Only the first 80 bytes are cleared. The rest of the free block may hold old data, because
    // EVT_allocate_block zeroes a block's body when it hands it out.
    std::memset(base, 0, EVT_HEADER_SIZE + sizeof(EventFreeBlock));
    EventTable* header = EVT_header(base);
    header->evh_length = length;
    header->evh_type = EVT_TYPE_HEADER;
    // The zeros left by memset are not an empty queue: an empty head must point at itself, so both
    // heads have to be set up before anything is inserted or walked.
    EVT_queue_init(base, offsetof(EventTable, evh_events));
    EVT_queue_init(base, offsetof(EventTable, evh_processes));
    EventFreeBlock* free_block = free_at(base, EVT_HEADER_SIZE);
    // For a table of 32768 bytes this is one free block of 32700 bytes at offset 68.
    free_block->frb_header.hdr_length = length - EVT_HEADER_SIZE;
    free_block->frb_header.hdr_type = EVT_TYPE_FREE;
    free_block->frb_next = 0;
    header->evh_free = EVT_HEADER_SIZE;
    return true;
}

uint32_t EVT_allocate_block(void* base, uint8_t type, uint32_t size) {
    EventTable* header = EVT_header(base);
    uint32_t wanted = round4(size);
    // Even the smallest block must be able to turn into a free block later, and that needs 12
    // bytes for the head and frb_next.
    if (wanted < sizeof(EventFreeBlock))
        wanted = sizeof(EventFreeBlock);
    // Offset 0 is the table header and never a block, so 0 can stand for "nothing found yet" here
    // and for "nothing fits" in the return value.
    uint32_t best = 0;
    uint32_t best_prior = 0;
    uint32_t best_surplus = 0;
    uint32_t prior = 0;
    // Bounded, so that a damaged list cannot loop.
    uint64_t steps = header->evh_length / sizeof(EventFreeBlock) + 1;
    for (uint32_t offset = header->evh_free; offset && steps; --steps) {
        if (offset < EVT_HEADER_SIZE || static_cast<uint64_t>(offset) + sizeof(EventFreeBlock) > header->evh_length)
            break;
        const EventFreeBlock* block = free_at(base, offset);
        const uint32_t length = block->frb_header.hdr_length;
        // The strict comparison keeps the earlier block on a tie. The list is in address order, so
        // the lowest address wins.
        if (length >= wanted && (!best || length - wanted < best_surplus)) {
            best = offset;
            // The list is singly linked, so the predecessor is remembered here; without it the
            // chosen block could not be unlinked below.
            best_prior = prior;
            best_surplus = length - wanted;
        }
        prior = offset;
        offset = block->frb_next;
    }
    if (!best)
        return 0;

    EventFreeBlock* chosen = free_at(base, best);
    uint32_t offset;
    uint32_t length;
    // What is left over must itself hold a free block of 12 bytes. Lengths are multiples of 4, so
    // a surplus of 0, 4 or 8 goes with the block and 12 or more is split off.
    if (best_surplus > 11) {
        // The new block is the free block's end.  Its head is written first,
        // inside space that is still free, then the free block shrinks: a
        // writer that dies between the two leaves the free block whole.
        offset = best + best_surplus;
        length = wanted;
        EventBlockHead* head = EVT_block(base, offset);
        head->hdr_length = length;
        head->hdr_type = type;
        chosen->frb_header.hdr_length = best_surplus;
    } else {
        offset = best;
        // The caller gets the whole block, surplus included: 40 wanted from a block of 48 gives a
        // block of 48. The head must record 48, or the blocks would no longer tile the table.
        length = chosen->frb_header.hdr_length;
        // The block leaves the list while its type still says free. A writer that dies after this
        // step leaks the block, but nobody can be handed it a second time.
        if (best_prior)
            free_at(base, best_prior)->frb_next = chosen->frb_next;
        else
            header->evh_free = chosen->frb_next;
    }
    EventBlockHead* head = EVT_block(base, offset);
    // Clears old contents, including the frb_next left from the free list, so that link and offset
    // fields start as 0, meaning none.
    std::memset(reinterpret_cast<uint8_t*>(head) + sizeof(EventBlockHead), 0, length - sizeof(EventBlockHead));
    // Repeats the head for a split block, but for a block taken whole this is where it stops being
    // marked free.
    head->hdr_length = length;
    head->hdr_type = type;
    return offset;
}

const char* EVT_free_block(void* base, uint32_t offset) {
    EventTable* header = EVT_header(base);
    if (offset < EVT_HEADER_SIZE || offset % 4 != 0 ||
        static_cast<uint64_t>(offset) + sizeof(EventFreeBlock) > header->evh_length)
        return kBadBlockText;
    EventFreeBlock* block = free_at(base, offset);
    const uint32_t length = block->frb_header.hdr_length;
    // The length comes from the shared table, so it is checked before it is used to find
    // neighbours or to merge.
    if (length < sizeof(EventFreeBlock) || length % 4 != 0 ||
        static_cast<uint64_t>(offset) + length > header->evh_length)
        return kBadBlockText;

    // Its neighbours on the list: the last free block before it and the
    // first one at or after it.
    uint32_t prior = 0;
    uint32_t next = header->evh_free;
    uint64_t steps = header->evh_length / sizeof(EventFreeBlock) + 1;
    // Stops at the first free block at or after `offset`. If the step limit ends the walk instead,
    // `next` still lies below `offset` and the overlap test on `next` refuses the block.
    while (next && next < offset && steps--) {
        prior = next;
        next = free_at(base, next)->frb_next;
    }
    // Also catches a second free of a block already merged into its predecessor: the predecessor's
    // range now covers `offset`.
    if (prior && static_cast<uint64_t>(prior) + free_at(base, prior)->frb_header.hdr_length > offset)
        return kBadBlockText;
    // A block that is still on the list by itself is found as its own `next`, so freeing it twice
    // is refused here.
    if (next && static_cast<uint64_t>(offset) + length > next)
        return kBadBlockText;

    block->frb_header.hdr_type = EVT_TYPE_FREE;
    // The block's own link is set before anything points at it. In the other order, a writer dying
    // in between would leave the list running into a stale word.
    block->frb_next = next;
    if (prior)
        free_at(base, prior)->frb_next = offset;
    else
        header->evh_free = offset;

    // Merging unlinks the absorbed block before the survivor grows over it,
    // so that a writer dying half way only leaks the absorbed block.
    if (next && offset + length == next) {
        const EventFreeBlock* following = free_at(base, next);
        // A block of 40 bytes at 100 followed by a free one of 60 at 140 becomes one of 100 bytes
        // at 100, linked to whatever followed 140.
        block->frb_next = following->frb_next;
        block->frb_header.hdr_length = length + following->frb_header.hdr_length;
    }
    if (prior) {
        EventFreeBlock* preceding = free_at(base, prior);
        if (prior + preceding->frb_header.hdr_length == offset) {
            // This runs after the forward merge, so block->frb_next already skips an absorbed
            // follower. With 32 free bytes at 68, 40 freed at 100 and 60 free at 140, all three
            // end as one block of 132 at 68.
            preceding->frb_next = block->frb_next;
            preceding->frb_header.hdr_length += block->frb_header.hdr_length;
        }
    }
    return nullptr;
}

const char* EVT_extend_table(void* base, uint32_t new_length) {
    EventTable* header = EVT_header(base);
    const uint32_t old_length = header->evh_length;
    // Growth below 12 bytes is refused because the new space could not hold a free block.
    if (new_length <= old_length || new_length - old_length < sizeof(EventFreeBlock))
        return kBadBlockText;
    // The length must be raised first: EVT_free_block refuses a block that reaches past
    // evh_length.
    header->evh_length = new_length;
    EventBlockHead* head = EVT_block(base, old_length);
    head->hdr_length = new_length - old_length;
    head->hdr_type = EVT_TYPE_FREE;
    // Handing the new space over as if it were a used block lets it merge with a free block at the
    // old end. Growing from 32768 to 65536 with the tail free leaves one larger block, not two
    // that touch.
    return EVT_free_block(base, old_length);
}

// The sum counts whole blocks, heads included, and says nothing about how they are split up: a
// request smaller than the total can still fail to fit.
uint64_t EVT_free_space(const void* base) {
    const EventTable* header = EVT_header(base);
    uint64_t total = 0;
    // Blocks are at least 12 bytes, so a sound list cannot have more members than this, and a list
    // that loops still ends.
    uint64_t steps = header->evh_length / sizeof(EventFreeBlock) + 1;
    for (uint32_t offset = header->evh_free; offset && steps--;
         offset = EVT_at<EventFreeBlock>(base, offset)->frb_next)
        total += EVT_at<EventFreeBlock>(base, offset)->frb_header.hdr_length;
    return total;
}

// ---- the check ----

namespace {

// One pass over one table. walk_blocks records where each block starts and its type in types_; the
// later checks follow an offset only after finding it there, so a damaged link is reported and not
// followed. The queue and chain walks mark blocks in reached_ and count interests. The first
// inconsistency ends the run with its text in problem_.
class TableCheck {
public:
    explicit TableCheck(const void* base) : base_(base), header_(EVT_header(base)) {}

    std::string run() {
        if (header_->evh_type != EVT_TYPE_HEADER)
            return "header type is not 2";
        if (header_->evh_length < EVT_HEADER_SIZE + sizeof(EventFreeBlock) || header_->evh_length % 4 != 0)
            return "bad table length " + std::to_string(header_->evh_length);
        // The order matters: the later checks look blocks up in types_, which walk_blocks fills,
        // and check_processes compares against the interest count that check_events gathered.
        if (!walk_blocks() || !check_free_list() || !check_events() || !check_processes())
            return problem_;
        // Free blocks were matched against the free list already. A used block still unmarked here
        // has been leaked: nothing in the table leads to it.
        for (const auto& [offset, type] : types_) {
            if (type != EVT_TYPE_FREE && !reached_.count(offset)) {
                fail("block reached by no queue", offset);
                return problem_;
            }
        }
        return std::string();
    }

private:
    // Returns false so that a check can record the problem and give up in one statement.
    bool fail(const std::string& text, uint32_t offset) {
        problem_ = text + " at " + std::to_string(offset);
        return false;
    }

    const EventBlockHead* head(uint32_t offset) const { return EVT_at<EventBlockHead>(base_, offset); }
    template <typename T>
    const T* at(uint32_t offset) const {
        return EVT_at<T>(base_, offset);
    }
    // True only for the exact start of a block of that type. Offset 0 and offsets into the middle
    // of a block are not keys of types_ and so fail.
    bool is_block(uint32_t offset, uint8_t type) const {
        const auto found = types_.find(offset);
        return found != types_.end() && found->second == type;
    }

    bool walk_blocks() {
        // Kept in 64 bits so that adding a damaged length cannot wrap and pass the bounds test.
        uint64_t offset = EVT_HEADER_SIZE;
        while (offset < header_->evh_length) {
            const EventBlockHead* block = head(static_cast<uint32_t>(offset));
            const uint32_t length = block->hdr_length;
            if (length < sizeof(EventFreeBlock) || length % 4 != 0 || offset + length > header_->evh_length)
                return fail("bad block size " + std::to_string(length), static_cast<uint32_t>(offset));
            uint32_t least = 0;
            switch (block->hdr_type) {
            case EVT_TYPE_FREE: least = sizeof(EventFreeBlock); break;
            case EVT_TYPE_PROCESS: least = sizeof(EventProcessBlock); break;
            case EVT_TYPE_INTEREST: least = sizeof(EventInterestBlock); break;
            case EVT_TYPE_REQUEST: least = sizeof(EventRequestBlock); break;
            case EVT_TYPE_SESSION: least = sizeof(EventSessionBlock); break;
            case EVT_TYPE_EVENT:
                // The name length is read only when the block is large enough to contain that
                // field. A name of 5 bytes needs (40 + 5 + 3) & ~3 = 48.
                least = length >= sizeof(EventBlock)
                            ? EVT_event_block_size(at<EventBlock>(static_cast<uint32_t>(offset))->evnt_length)
                            : sizeof(EventBlock);
                break;
            default:
                return fail("bad block type " + std::to_string(block->hdr_type), static_cast<uint32_t>(offset));
            }
            // A used block is at most 11 bytes above its need: a larger
            // surplus would have been split off.
            if (length < least || (block->hdr_type != EVT_TYPE_FREE && length >= least + 12))
                return fail("block too small or too large for its type", static_cast<uint32_t>(offset));
            // Recorded only after size and type have passed, so the fixed fields of each block in
            // types_ lie inside that block.
            types_[static_cast<uint32_t>(offset)] = block->hdr_type;
            offset += length;
        }
        if (offset != header_->evh_length)
            return fail("blocks overrun the table", static_cast<uint32_t>(offset));
        return true;
    }

    bool check_free_list() {
        size_t free_blocks = 0;
        for (const auto& entry : types_)
            free_blocks += entry.second == EVT_TYPE_FREE;
        size_t listed = 0;
        uint32_t prior = 0;
        for (uint32_t offset = header_->evh_free; offset; offset = at<EventFreeBlock>(offset)->frb_next) {
            if (!is_block(offset, EVT_TYPE_FREE))
                return fail("free list names a block that is not free", offset);
            // Strictly rising offsets also mean that no block can be listed twice and the list
            // cannot loop.
            if (prior && offset <= prior)
                return fail("free list out of address order", offset);
            // Two touching free blocks mean that a merge was missed.
            if (prior && prior + head(prior)->hdr_length == offset)
                return fail("free blocks touch", offset);
            if (++listed > free_blocks)
                return fail("free list longer than the free blocks", offset);
            prior = offset;
        }
        // The listed blocks are distinct and all free, so equal counts prove that the list holds
        // exactly the free blocks. No single block can be named here, hence offset 0.
        if (listed != free_blocks)
            return fail("free block missing from the free list", 0);
        return true;
    }

    // Walks a queue whose members are blocks of `type` linked at
    // `link_position`; calls member(offset) for each.  -> false on the first
    // inconsistency.
    template <typename Member>
    bool walk_queue(uint32_t head_offset, uint32_t link_position, uint8_t type, const char* what, Member member) {
        uint32_t prior = head_offset;
        uint32_t link = at<OffsetQueue>(head_offset)->srq_forward;
        // A queue can pass through each block once at most, so more steps than blocks means that
        // it never returns to its head.
        size_t steps = types_.size() + 1;
        while (link != head_offset) {
            if (!steps--)
                return fail(std::string(what) + ": queue does not close", head_offset);
            // Links point at the OffsetQueue inside a block, not at the block's start: an event
            // link of 136 less position 8 is the block at 128. The first test keeps a small link
            // from wrapping in the subtraction.
            if (link < link_position || !is_block(link - link_position, type))
                return fail(std::string(what) + ": queue member of the wrong kind", link);
            if (at<OffsetQueue>(link)->srq_backward != prior)
                return fail(std::string(what) + ": backward link broken", link);
            // The callback has already recorded its problem through fail, so false is just passed
            // up.
            if (!member(link - link_position))
                return false;
            prior = link;
            link = at<OffsetQueue>(link)->srq_forward;
        }
        // Closes the circle. For an empty queue `prior` is still the head, so its backward link
        // must point at itself too.
        if (at<OffsetQueue>(head_offset)->srq_backward != prior)
            return fail(std::string(what) + ": head's backward link broken", head_offset);
        return true;
    }

    // A used block has one owner, so meeting it a second time means that two queues or chains
    // share it, or that a chain loops.
    bool reach(uint32_t offset) {
        if (!reached_.insert(offset).second)
            return fail("block reached twice", offset);
        return true;
    }

    bool check_events() {
        // Children are tallied by parent offset and judged after the walk, because a child may
        // come before its parent in the queue.
        std::map<uint32_t, int32_t> children;
        std::vector<uint32_t> parents;
        const bool ok = walk_queue(offsetof(EventTable, evh_events), offsetof(EventBlock, evnt_events), EVT_TYPE_EVENT,
                                   "events", [&](uint32_t event) {
                                       if (!reach(event))
                                           return false;
                                       const EventBlock* block = at<EventBlock>(event);
                                       if (block->evnt_parent) {
                                           ++children[block->evnt_parent];
                                           // Only a child must have an interest; a parent is kept
                                           // by its children, which are checked further down. The
                                           // const_cast is there because EVT_queue_empty takes a
                                           // non-const base.
                                           if (EVT_queue_empty(const_cast<void*>(base_),
                                                               event + offsetof(EventBlock, evnt_interests)))
                                               return fail("event without interests", event);
                                       } else {
                                           parents.push_back(event);
                                       }
                                       return walk_queue(event + offsetof(EventBlock, evnt_interests),
                                                         offsetof(EventInterestBlock, rint_interests),
                                                         EVT_TYPE_INTEREST, "interests", [&](uint32_t interest) {
                                                             if (at<EventInterestBlock>(interest)->rint_event != event)
                                                                 return fail("interest of another event", interest);
                                                             // Interests are only counted here and not marked:
                                                             // check_chain marks them, and marking them in both
                                                             // places would report each one as reached twice.
                                                             ++on_events_;
                                                             return true;
                                                         });
                                   });
        if (!ok)
            return false;
        // Enforces the two levels: what a child names must be an event that has no parent itself.
        for (const auto& [parent, count] : children) {
            if (!is_block(parent, EVT_TYPE_EVENT) || at<EventBlock>(parent)->evnt_parent != 0)
                return fail("child of something that is not a parent event", parent);
        }
        for (uint32_t parent : parents) {
            const int32_t count = children.count(parent) ? children[parent] : 0;
            if (count == 0)
                return fail("parent event without children", parent);
            // A parent with two children in the queue must hold evnt_count 2.
            if (at<EventBlock>(parent)->evnt_count != count)
                return fail("parent count is not its number of children", parent);
        }
        return true;
    }

    // Follows the rint_next links from `first`, 0 being an empty chain. `request` is the owner
    // that each interest must name, or 0 for a session's kept list.
    bool check_chain(uint32_t first, uint32_t request) {
        size_t steps = types_.size() + 1;
        for (uint32_t interest = first; interest; interest = at<EventInterestBlock>(interest)->rint_next) {
            if (!steps--)
                return fail("interest chain does not end", first);
            // Comes before the interest's fields are read, so that a stray rint_next is not
            // followed into another kind of block.
            if (!is_block(interest, EVT_TYPE_INTEREST))
                return fail("interest chain names a block that is not an interest", interest);
            if (at<EventInterestBlock>(interest)->rint_request != request)
                return fail("interest of another request", interest);
            if (!reach(interest))
                return false;
            ++on_chains_;
        }
        return true;
    }

    // Walks down from processes to sessions to requests to interests. At each level the back
    // reference is compared with the owner the walk came through, so a block queued under the
    // wrong owner is found.
    bool check_processes() {
        const bool ok = walk_queue(
            offsetof(EventTable, evh_processes), offsetof(EventProcessBlock, prb_processes), EVT_TYPE_PROCESS,
            "processes", [&](uint32_t process) {
                if (!reach(process))
                    return false;
                return walk_queue(
                    process + offsetof(EventProcessBlock, prb_sessions), offsetof(EventSessionBlock, ses_sessions),
                    EVT_TYPE_SESSION, "sessions", [&](uint32_t session) {
                        if (!reach(session))
                            return false;
                        const EventSessionBlock* block = at<EventSessionBlock>(session);
                        if (block->ses_process != process)
                            return fail("session of another process", session);
                        // Kept interests belong to no request, so their rint_request must be 0.
                        if (!check_chain(block->ses_interests, 0))
                            return false;
                        return walk_queue(session + offsetof(EventSessionBlock, ses_requests),
                                          offsetof(EventRequestBlock, req_requests), EVT_TYPE_REQUEST, "requests",
                                          [&](uint32_t request) {
                                              if (!reach(request))
                                                  return false;
                                              const EventRequestBlock* r = at<EventRequestBlock>(request);
                                              // A request names both its session and its process,
                                              // and the two must agree with the path that led
                                              // here.
                                              if (r->req_session != session || r->req_process != process)
                                                  return fail("request of another session", request);
                                              return check_chain(r->req_interests, request);
                                          });
                    });
            });
        if (!ok)
            return false;
        // Each interest belongs on one event queue and one chain. One taken off its event but left
        // on its request would make the chain count one higher.
        if (on_chains_ != on_events_)
            return fail("interests on event queues and on chains differ in number", 0);
        return true;
    }

    const void* base_;
    const EventTable* header_;
    // Block offset to block type, for every block that walk_blocks accepted.
    std::map<uint32_t, uint8_t> types_;
    // Offsets of the used blocks met so far through queues and chains.
    std::set<uint32_t> reached_;
    size_t on_events_ = 0;
    size_t on_chains_ = 0;
    std::string problem_;
};

}  // namespace

// Each call builds a new checker, since the maps and counters must start empty.
std::string EVT_check_table(const void* base) { return TableCheck(base).run(); }

// ---- client blocks ----

bool EVT_parse_event_block(const uint8_t* block, size_t length, std::vector<EventItem>* items) {
    // Cleared before the tests, so a null or empty block leaves no old items behind. After a later
    // failure the list may hold the events parsed up to that point, so it is meaningful only when
    // true is returned.
    items->clear();
    if (!block || length == 0)
        return false;
    size_t position = 1;  // past the version byte
    // A block with just the version byte skips this loop and is accepted with no items.
    while (position < length) {
        const uint32_t name_length = block[position];
        // `position` is below `length` here, so the subtraction cannot wrap. An entry needs its
        // length byte, the name and 4 count bytes: a name of 4 takes 9 bytes.
        if (length - position < 1 + static_cast<size_t>(name_length) + 4)
            return false;
        const uint8_t* name = block + position + 1;
        uint32_t trimmed = name_length;
        // A name made up only of blanks shrinks to length 0 and is still kept as an item.
        while (trimmed > 0 && name[trimmed - 1] == ' ')
            --trimmed;
        // The count follows the name as sent, so it is found with name_length and not with
        // `trimmed`. The item points into `block`, which must outlive the list.
        items->push_back(EventItem{name, trimmed, EVT_get_count(name + name_length)});
        position += 1 + name_length + 4;
    }
    return true;
}

size_t EVT_result_length(const std::vector<EventItem>& items) {
    // Starts at 1 for the version byte, so no items give 1. Names count at their trimmed length:
    // "ab" sent with two trailing blanks takes 9 bytes coming in and 7 here.
    size_t length = 1;
    for (const EventItem& item : items)
        length += 1 + item.length + 4;
    return length;
}

}  // namespace Kolvane
