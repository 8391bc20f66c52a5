// line_filters.cpp: the line list the line filters share, and the filters
// of BLR, access control lists, run-time field descriptions, formats and
// transaction descriptions.

#include "engine/requests/filters/line_filters.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/api/transaction_description.h"
#include "engine/data/values/stored_descriptor.h"
#include "engine/shared/objects/access_list_layout.h"
#include "engine/shared/objects/metadata_records.h"
#include "qvapi.h"

namespace Kolvane {

namespace {

constexpr uint8_t kBlrEnd = 76;           // blr_eoc
// The length passed to BFLT_read_source is 16 bits wide, so a piece can never be larger than 65535
// bytes.
constexpr uint16_t kSourcePiece = 32768;  // bytes asked of the stage below at a time
constexpr int kBlrIndent = 8;             // the BLR of a field description's item

// The state of a line filter, in words[0] of its control.
struct LineList {
    // One entry per line of text. The whole-source filters fill it at open and keep it until
    // close, while the streaming filters empty it and refill it as they go.
    std::vector<std::string> lines;
    size_t current = 0;     // the line being served
    size_t position = 0;    // inside it
    int indent = 0;         // blanks before each BLR line
    // Set when a field item is too short for its number or when the descriptors run out. Lines
    // already made are still served, because both get routines test for waiting lines before they
    // test this.
    bool finished = false;  // no more lines will come
    // The format filter's stream of descriptors.
    std::vector<uint8_t> pending;
    // Offset of the first byte in pending that is not decoded yet; the bytes before it are dropped
    // just before the next read.
    size_t pending_at = 0;
    // Remembers the end of the source, so that the stage below is not asked again while the last
    // descriptors are decoded.
    bool source_ended = false;
    // Counts every descriptor passed, also those that give no line, so a printed number is the
    // position in the format.
    int32_t field_number = 0;
};

// A word of 0 means that there is no list, which is the state after a close and the one
// ensure_list tests for.
LineList* list_of(KoBlobFilterControl* control) { return reinterpret_cast<LineList*>(control->words[0]); }

LineList* ensure_list(KoBlobFilterControl* control) {
    if (!list_of(control))
        control->words[0] = reinterpret_cast<intptr_t>(new LineList);
    return list_of(control);
}

// Zeroing the word matters as much as the delete: a second close then deletes null, which does
// nothing, and a later open starts with a new list.
void drop_list(KoBlobFilterControl* control) {
    delete list_of(control);
    control->words[0] = 0;
}

// The length is taken before the text is moved into the list. The total is summed in 64 bits and
// capped: 2147483000 plus a line of 1000 would be 2147484000, so the total stays at 2147483647
// instead of overflowing.
void add_line(KoBlobFilterControl* control, std::string text) {
    LineList* list = ensure_list(control);
    const auto length = static_cast<int32_t>(std::min<size_t>(text.size(), std::numeric_limits<int32_t>::max()));
    ++control->segment_count;
    control->total_length = static_cast<int32_t>(
        std::min<int64_t>(int64_t{control->total_length} + length, std::numeric_limits<int32_t>::max()));
    control->max_segment = std::max(control->max_segment, length);
    list->lines.push_back(std::move(text));
}

// Forgets the lines served so far (the filters that make lines as they go).
void start_lines(LineList* list) {
    // Runs when each line made so far has been served. The index must return to 0 together with
    // the clear, or lines_left would measure the new lines against the old count and skip them.
    list->lines.clear();
    list->current = 0;
    list->position = 0;
}

bool lines_left(const LineList* list) { return list->current < list->lines.size(); }

// Serves from the current line and moves on when its last byte is delivered. A line of 10 bytes
// read with a buffer of 4 gives 4, 4 and 2 bytes; position goes 4, 8, and then back to 0 as
// current steps to the next line.
intptr_t serve_lines(int16_t action, KoBlobFilterControl* control) {
    switch (action) {
    case KO_FILTER_GET_SEGMENT: {
        LineList* list = list_of(control);
        if (!list || !lines_left(list))
            return KO_FILTER_EOF;
        const std::string& line = list->lines[list->current];
        // position stays below the size of the line between calls, or is 0 for an empty line, so
        // the subtraction cannot wrap.
        const size_t take = std::min<size_t>(line.size() - list->position, control->buffer_length);
        if (take)
            std::memcpy(control->buffer, line.data() + list->position, take);
        control->segment_length = static_cast<uint16_t>(take);
        list->position += take;
        // An empty line passes this test at once: it is delivered as a segment of 0 bytes with the
        // answer 0, which keeps it distinct from the end of the lines.
        if (list->position >= line.size()) {
            ++list->current;
            list->position = 0;
        } else if (!take) {
            return KO_FILTER_SEGMENT;  // a buffer of no bytes: the line waits
        }
        return 0;
    }
    case KO_FILTER_CLOSE:
        drop_list(control);
        return 0;
    case KO_FILTER_ALLOCATE:
    case KO_FILTER_FREE:
        return 0;
    default:
        return KO_FILTER_UNSUPPORTED;
    }
}

// Reads the stage below to its end into bytes -> 0 or the error.
intptr_t read_whole(KoBlobFilterControl* control, std::vector<uint8_t>& bytes) {
    // Segment boundaries are lost here on purpose of the result, one run of bytes. A source
    // segment of 40000 bytes arrives as 32768 with KO_FILTER_SEGMENT and 7232 with 0, and both
    // pieces are simply appended.
    std::vector<uint8_t> piece(kSourcePiece);
    for (;;) {
        uint16_t got = 0;
        const intptr_t code = BFLT_read_source(KO_FILTER_GET_SEGMENT, control, kSourcePiece, piece.data(), &got);
        if (code == KO_FILTER_EOF)
            return 0;
        if (code && code != KO_FILTER_SEGMENT)
            return code;
        bytes.insert(bytes.end(), piece.begin(), piece.begin() + got);
    }
}

// Reads one whole segment of the stage below into item -> 0, EOF or the
// error.
intptr_t read_item(KoBlobFilterControl* control, std::vector<uint8_t>& item) {
    // Unlike read_whole, this keeps the boundaries: KO_FILTER_SEGMENT means the item goes on in
    // the next piece, and the answer 0 ends it. The caller passes an empty item, since pieces are
    // appended to what it holds.
    std::vector<uint8_t> piece(kSourcePiece);
    for (;;) {
        uint16_t got = 0;
        const intptr_t code = BFLT_read_source(KO_FILTER_GET_SEGMENT, control, kSourcePiece, piece.data(), &got);
        // If the source ends after part of an item, that part is handed out as an item first; the
        // end is then reported by the next call, which finds its item still empty.
        if (code == KO_FILTER_EOF)
            return item.empty() ? KO_FILTER_EOF : 0;
        if (code && code != KO_FILTER_SEGMENT)
            return code;
        item.insert(item.end(), piece.begin(), piece.begin() + got);
        if (!code)
            return 0;
    }
}

// ---- BLR ----

void blr_line(void* argument, QEL_LONG, const char* text) {
    // Called back by vtd__list_blr once per line of its listing. The control comes back as the
    // argument list_blr gave, and its list must exist already because the indent is read from it.
    auto* control = static_cast<KoBlobFilterControl*>(argument);
    add_line(control, std::string(static_cast<size_t>(list_of(control)->indent), ' ') + text);
}

// Lists blr (given the end-of-command byte when its last byte is not one).
void list_blr(KoBlobFilterControl* control, std::span<const uint8_t> blr, int indent) {
    // The bytes are copied because an end byte may have to be added and the caller's view is
    // read-only. Empty input becomes the end byte alone; the empty test must come first, as back()
    // on an empty vector is undefined.
    std::vector<uint8_t> bytes(blr.begin(), blr.end());
    if (bytes.empty() || bytes.back() != kBlrEnd)
        bytes.push_back(kBlrEnd);
    // Must be set before the listing starts, since blr_line reads it for each line. It is also set
    // anew for each listing, so no indent carries over from the one before.
    ensure_list(control)->indent = indent;
    vtd__list_blr(bytes.data(), bytes.size(), &blr_line, control, 0);
}

void render_blr(KoBlobFilterControl* control, const std::vector<uint8_t>& bytes) { list_blr(control, bytes, 0); }

// ---- access control lists ----

const char* kind_name(uint8_t kind) {
    // Indexed by the kind byte. Entry 0 is a filler, because a kind of 0 ends an identification
    // and is never looked up; the table must have an entry for each kind up to kAclHighestKind.
    static const char* const names[] = {"",       "group: ", "user: ",    "person: ",  "project: ",   "organization: ",
                                        "node: ", "view: ",  "all views", "trigger: ", "procedure: ", "role: "};
    return kind >= 1 && kind <= kAclHighestKind ? names[kind] : nullptr;
}

char privilege_letter(uint8_t code) {
    // Position is the code: 1 gives C, 3 gives D. The blank at the front fills place 0, the code
    // that ends a privilege list. An unknown code shows as a question mark and the walk goes on,
    // since each code is just one byte.
    static const char letters[] = " CGDRWPIEUTX";
    return code >= 1 && code <= kAclHighestPrivilege ? letters[code] : '?';
}

// Walks an access control list; a list that ends early or holds what the
// layout does not know gets a line that says so and ends there.
class AclLister {
public:
    AclLister(KoBlobFilterControl* control, const std::vector<uint8_t>& acl) : control_(control), acl_(acl) {}

    // Identification and privileges gather in one line until flush. After version byte 1, an
    // identification of kind 2, length 3, "BOB" and 0, then privileges 1, 4 and 0, gives "ACL
    // version 1" and a tabbed "user: BOB, privileges: (CR)". Each read is preceded by a test of
    // at_ against the size.
    void list() {
        if (acl_.empty()) {
            add_line(control_, "ACL is empty");
            return;
        }
        add_line(control_, "ACL version " + std::to_string(acl_[0]));
        at_ = 1;
        for (;;) {
            if (at_ >= acl_.size())
                return stop("ACL ends before its end byte");
            const uint8_t clause = acl_[at_++];
            // The flush prints an identification that no privilege list followed; otherwise it
            // would be lost.
            if (clause == kAclEnd)
                return flush();
            if (clause == kAclIdentification) {
                if (!identification())
                    return;
            } else if (clause == kAclPrivileges) {
                if (!privileges())
                    return;
            } else {
                return stop("ACL entry " + std::to_string(clause) + " not understood");
            }
        }
    }

private:
    bool identification() {
        // Two identifications in a row do not merge: the first, still waiting for privileges, gets
        // a line of its own here.
        flush();
        line_ = "\t";
        // A 0 straight after the clause byte means no components at all, which is listed as all
        // users. After at least one component the same byte just ends the identification, in the
        // loop below.
        if (at_ < acl_.size() && acl_[at_] == 0) {
            ++at_;
            line_ += "all users: (*.*), ";
            return true;
        }
        for (;;) {
            // The comma expression writes the message and then yields false, which tells list to
            // stop without a further line.
            if (at_ >= acl_.size())
                return stop("ACL ends inside an identification"), false;
            const uint8_t kind = acl_[at_++];
            if (kind == 0)
                return true;
            if (at_ >= acl_.size())
                return stop("ACL ends before the length of a component"), false;
            const size_t length = acl_[at_++];
            // Compared with the bytes left rather than by adding to at_: with 10 bytes in all and
            // at_ at 6, a length of 4 passes and 5 stops the listing. at_ is at most the size
            // here, so the subtraction cannot wrap.
            if (length > acl_.size() - at_)
                return stop("ACL component of " + std::to_string(length) + " bytes runs past the end"), false;
            // A kind without a name is printed by its number and still stepped over, because its
            // length byte tells where the next component starts.
            const char* name = kind_name(kind);
            line_ += name ? name : "kind " + std::to_string(kind) + ": ";
            line_.append(reinterpret_cast<const char*>(acl_.data() + at_), length);
            line_ += ", ";
            at_ += length;
        }
    }

    bool privileges() {
        // Empty when no identification came before, or when an earlier privilege list already
        // flushed it; the list then starts a tabbed line of its own.
        if (line_.empty())
            line_ = "\t";
        line_ += "privileges: (";
        for (;;) {
            if (at_ >= acl_.size())
                return stop("ACL ends inside a privilege list"), false;
            const uint8_t code = acl_[at_++];
            if (code == 0)
                break;
            line_ += privilege_letter(code);
        }
        line_ += ")";
        flush();
        return true;
    }

    void flush() {
        // A line of just the tab comes from an identification cut off before its first component
        // and is not worth printing. The clear after the move is needed, since a moved-from string
        // has no specified content and privileges tests for an empty one.
        if (!line_.empty() && line_ != "\t")
            add_line(control_, std::move(line_));
        line_.clear();
    }

    void stop(std::string why) {
        // What was gathered before the trouble is printed first, so the message follows the last
        // part that could be read.
        flush();
        add_line(control_, std::move(why));
    }

    KoBlobFilterControl* control_;
    // A reference, not a copy: the bytes must outlive the lister, which render_acl ensures by
    // using it as a temporary within one call.
    const std::vector<uint8_t>& acl_;
    size_t at_ = 0;
    std::string line_;
};

void render_acl(KoBlobFilterControl* control, const std::vector<uint8_t>& bytes) { AclLister(control, bytes).list(); }

// ---- transaction descriptions ----

std::string text_of(std::span<const uint8_t> value) {
    return std::string(reinterpret_cast<const char*>(value.data()), value.size());
}

void render_description(KoBlobFilterControl* control, const std::vector<uint8_t>& bytes) {
    // The version line below reads byte 0 before the reader has checked anything, so an empty
    // description has to leave here.
    if (bytes.empty()) {
        add_line(control, "Transaction description is empty");
        return;
    }
    add_line(control, "Transaction description version: " + std::to_string(bytes[0]));
    DescriptionReader reader(bytes);
    for (;;) {
        DescriptionEntry entry;
        switch (reader.next(&entry)) {
        case DescriptionStep::end:
            return;
        case DescriptionStep::bad_version:
            add_line(control, "version " + std::to_string(bytes[0]) + " not understood");
            return;
        case DescriptionStep::truncated:
            add_line(control, "an item runs past the end of the description");
            return;
        case DescriptionStep::item:
            break;
        }
        switch (static_cast<DescriptionItem>(entry.code)) {
        case DescriptionItem::host_site:
            add_line(control, "Host site: " + text_of(entry.value));
            break;
        case DescriptionItem::database_path:
            add_line(control, "Database path: " + text_of(entry.value));
            break;
        case DescriptionItem::transaction_id: {
            // More than 8 bytes do not fit the number, and shifting by 64 or more would be
            // undefined. Such an id is shown by its size, and the listing goes on with the next
            // item.
            if (entry.value.size() > sizeof(uint64_t)) {
                add_line(control, "    Transaction id of " + std::to_string(entry.value.size()) + " bytes");
                break;
            }
            // The lowest byte comes first: the bytes 44 and 1 give 44 + 256 = 300. An id of no
            // bytes prints as 0.
            uint64_t number = 0;
            for (size_t i = 0; i < entry.value.size(); ++i)
                number |= uint64_t{entry.value[i]} << (8 * i);
            add_line(control, "    Transaction id: " + std::to_string(number));
            break;
        }
        case DescriptionItem::remote_site:
            add_line(control, "    Remote site: " + text_of(entry.value));
            break;
        // An item code that is not listed above ends the listing, unlike an oversized transaction
        // id, after which reading continues.
        default:
            add_line(control, "item " + std::to_string(entry.code) + " not understood");
            return;
        }
    }
}

// The filters that read their whole source at open.
intptr_t whole_source_filter(int16_t action, KoBlobFilterControl* control,
                             void (*render)(KoBlobFilterControl*, const std::vector<uint8_t>&)) {
    if (action != KO_FILTER_OPEN)
        return BFLT_answer([&] { return serve_lines(action, control); });
    return BFLT_answer([&]() -> intptr_t {
        // A list left from an earlier open is deleted first, so its lines neither leak nor show up
        // before the new ones.
        drop_list(control);
        ensure_list(control);
        // add_line adds to these three, so they must start from 0. As every line is made during
        // open, they hold their final values before the first segment is fetched.
        control->segment_count = 0;
        control->total_length = 0;
        control->max_segment = 0;
        std::vector<uint8_t> bytes;
        // On an error nothing is rendered, although some bytes may have arrived; the list stays
        // empty until it is dropped.
        if (const intptr_t code = read_whole(control, bytes))
            return code;
        render(control, bytes);
        return 0;
    });
}

// ---- run-time field descriptions ----

uint16_t word_at(const std::vector<uint8_t>& item) { return static_cast<uint16_t>(item[1] | (item[2] << 8)); }

// The first byte of an item tells what it is and the rest is its value. One item gives one line,
// or a heading followed by the lines of its BLR. An unknown first byte gives a line too, and does
// not end the listing.
void render_field_item(KoBlobFilterControl* control, const std::vector<uint8_t>& item) {
    if (item.empty()) {
        add_line(control, "*** empty item ***");
        return;
    }
    const std::string text(reinterpret_cast<const char*>(item.data()) + 1, item.size() - 1);
    const std::span<const uint8_t> data(item.data() + 1, item.size() - 1);
    // The three cases that set a label share the number printing after the switch; the others
    // return from inside it, so the label is never null there.
    const char* label = nullptr;
    switch (static_cast<RuntimeItem>(item[0])) {
    case RuntimeItem::field_id:
        label = "Field id: ";
        break;
    case RuntimeItem::view_context:
        label = "    view_context: ";
        break;
    case RuntimeItem::dimensions:
        label = "Array dimensions: ";
        break;
    case RuntimeItem::field_name:
        return add_line(control, "    name: " + text);
    case RuntimeItem::base_field:
        return add_line(control, "    base_field: " + text);
    case RuntimeItem::security_class:
        return add_line(control, "    security_class: " + text);
    case RuntimeItem::trigger_name:
        return add_line(control, "    trigger_name: " + text);
    case RuntimeItem::computed:
        return add_line(control, "    computed_blr:"), list_blr(control, data, kBlrIndent);
    case RuntimeItem::missing_value:
        return add_line(control, "    missing_value:"), list_blr(control, data, kBlrIndent);
    case RuntimeItem::default_value:
        return add_line(control, "    default_value:"), list_blr(control, data, kBlrIndent);
    case RuntimeItem::validation:
        return add_line(control, "    validation_blr:"), list_blr(control, data, kBlrIndent);
    case RuntimeItem::not_null:
        return add_line(control, "    not_null:"), list_blr(control, data, kBlrIndent);
    case RuntimeItem::array_description:
        return add_line(control, "Array descriptor");
    default:
        return add_line(control, "*** unknown verb " + std::to_string(item[0]) + " ***");
    }
    // A number needs the item byte and two more. A shorter item gets its line and then ends the
    // whole listing, as finished stops runtime_get from reading further.
    if (item.size() < 3) {
        add_line(control, std::string(label) + "item of " + std::to_string(item.size()) + " bytes is too short");
        list_of(control)->finished = true;
        return;
    }
    // The low byte comes first: value bytes 5 and 1 print as 5 + 256 = 261.
    add_line(control, std::string(label) + std::to_string(word_at(item)));
}

// The next item is read when all lines of the last one are served, so a long BLR listing is handed
// out over many calls. An error from below is returned at once and makes no line.
intptr_t runtime_get(KoBlobFilterControl* control) {
    LineList* list = ensure_list(control);
    for (;;) {
        if (lines_left(list))
            return serve_lines(KO_FILTER_GET_SEGMENT, control);
        if (list->finished)
            return KO_FILTER_EOF;
        start_lines(list);
        std::vector<uint8_t> item;
        if (const intptr_t code = read_item(control, item))
            return code;
        render_field_item(control, item);
    }
}

// ---- formats ----

std::string type_text(const StoredDescriptor& field) {
    const std::string scale = std::to_string(field.scale);
    std::string text;
    switch (field.dtype) {
    case DT_CHAR:
        text = "TEXT, length " + std::to_string(field.length);
        break;
    case DT_CSTRING:
        text = "COUNTED_STRING, length " + std::to_string(field.length);
        break;
    case DT_VARCHAR:
        // The stored length includes the 2-byte count in front of the text, so a stored 22 is
        // shown as a maximum of 20.
        text = "VARYING, max length " + std::to_string(int{field.length} - 2);
        break;
    case DT_PACKED:
        return "PACKED DECIMAL, length " + std::to_string(field.length) + ", scale " + scale;
    case DT_BYTE:
        return "BYTE, scale " + scale;
    case DT_SMALLINT:
        return "SHORT, scale " + scale;
    case DT_INTEGER:
        return "LONG, scale " + scale;
    case DT_QUAD:
        return "QUAD, scale " + scale;
    case DT_FLOAT:
        return "FLOAT";
    case DT_DOUBLE:
        return "DOUBLE";
    case DT_D_FLOAT:
        return "D_FLOAT";
    case DT_DATE:
        return "SQL DATE";
    case DT_TIME:
        return "TIME";
    case DT_TIMESTAMP:
        // Printed as DATE, while the type without a time of day is printed as SQL DATE; the two
        // texts must stay different for the listing to tell them apart.
        return "DATE";
    case DT_BLOB:
        return "BLOB";
    case DT_ARRAY:
        return "ARRAY";
    case DT_BIGINT:
        return "INT64, scale " + scale;
    case DT_4:
    case DT_5:
        return "";
    default:
        return "data type " + std::to_string(field.dtype) + " unknown";
    }
    // Reached by the three text types alone, since the other cases return; a sub-type of 0 is left
    // out.
    if (field.sub_type)
        text += ", sub-type " + std::to_string(field.sub_type);
    return text;
}

// Makes the line of the next described field, reading the stream of
// descriptors on as far as it needs -> 0 or the error.
intptr_t next_format_line(KoBlobFilterControl* control, LineList* list) {
    std::vector<uint8_t> piece(kSourcePiece);
    for (;;) {
        // Descriptors may straddle segments. With segments of 20 bytes the first gives one
        // descriptor of 12 and leaves 8; the next read drops the 12 used bytes, appends 20 to the
        // 8, and the 28 bytes hold two more descriptors with 4 left over.
        while (list->pending.size() - list->pending_at < kStoredDescriptorSize && !list->source_ended) {
            list->pending.erase(list->pending.begin(), list->pending.begin() + static_cast<long>(list->pending_at));
            list->pending_at = 0;
            uint16_t got = 0;
            const intptr_t code = BFLT_read_source(KO_FILTER_GET_SEGMENT, control, kSourcePiece, piece.data(), &got);
            if (code == KO_FILTER_EOF)
                list->source_ended = true;
            else if (code && code != KO_FILTER_SEGMENT)
                return code;
            else
                list->pending.insert(list->pending.end(), piece.begin(), piece.begin() + got);
        }
        const size_t left = list->pending.size() - list->pending_at;
        if (left < kStoredDescriptorSize) {
            // Bytes left at the end that are too few for a descriptor get a line with their count,
            // under the number the field would have had.
            if (left)
                add_line(control, std::to_string(list->field_number) + ": descriptor cut short after " +
                                      std::to_string(left) + " bytes");
            list->finished = true;
            return 0;
        }
        const StoredDescriptor field = CONV_decode_descriptor(list->pending.data() + list->pending_at);
        list->pending_at += kStoredDescriptorSize;
        // The number moves on before the type is looked at. If the second of three descriptors has
        // type 0, the lines are numbered 0 and 2.
        const int32_t number = list->field_number++;
        if (field.dtype) {
            add_line(control, std::to_string(number) + ": " + type_text(field));
            return 0;
        }
    }
}

// Each round that makes no line also sets finished or returns an error, so the loop ends; a line
// made in the same round as finished is still served first.
intptr_t format_get(KoBlobFilterControl* control) {
    LineList* list = ensure_list(control);
    for (;;) {
        if (lines_left(list))
            return serve_lines(KO_FILTER_GET_SEGMENT, control);
        if (list->finished)
            return KO_FILTER_EOF;
        start_lines(list);
        if (const intptr_t code = next_format_line(control, list))
            return code;
    }
}

// The filters that make their lines as they read: open starts afresh, get
// segment makes and serves lines; writing is refused.
intptr_t streaming_filter(int16_t action, KoBlobFilterControl* control, intptr_t (*get)(KoBlobFilterControl*)) {
    // Open does not touch the stage below, so errors in reading the source appear at a get
    // segment. The counts in the control grow along with the lines and are complete once the last
    // line has been made.
    return BFLT_answer([&]() -> intptr_t {
        switch (action) {
        case KO_FILTER_OPEN:
            drop_list(control);
            ensure_list(control);
            return 0;
        case KO_FILTER_GET_SEGMENT:
            return get(control);
        default:
            return serve_lines(action, control);
        }
    });
}

}  // namespace

intptr_t BFLT_read_source(int16_t action, KoBlobFilterControl* control, uint16_t buffer_length, uint8_t* buffer,
                          uint16_t* length) {
    *length = 0;
    KoBlobFilterControl* source = control->source;
    // Without a stage below, or one without a routine, nothing is called and the length stays 0.
    if (!source || !source->routine)
        return KO_FILTER_UNSUPPORTED;
    // Handed down on every call, so that whatever the lower stage records about an error lands in
    // the status vector of the call in progress.
    source->status = control->status;
    source->buffer = buffer;
    source->buffer_length = buffer_length;
    // Cleared because a routine may answer, at the end for example, without setting it; the count
    // of the previous call would otherwise be taken for new bytes.
    source->segment_length = 0;
    // The length reported back is capped at the buffer's size. The readers above copy that many
    // bytes out of their piece, so a larger count from below would take them past its end.
    const intptr_t code = source->routine(action, source);
    *length = std::min(source->segment_length, buffer_length);
    return code;
}

intptr_t BFLT_blr(int16_t action, KoBlobFilterControl* control) {
    return whole_source_filter(action, control, &render_blr);
}

intptr_t BFLT_acl(int16_t action, KoBlobFilterControl* control) {
    return whole_source_filter(action, control, &render_acl);
}

intptr_t BFLT_transaction_description(int16_t action, KoBlobFilterControl* control) {
    return whole_source_filter(action, control, &render_description);
}

// Streamed because the items are told apart by source segments, and joining the source into one
// run of bytes would lose those boundaries.
intptr_t BFLT_runtime_field(int16_t action, KoBlobFilterControl* control) {
    return streaming_filter(action, control, &runtime_get);
}

intptr_t BFLT_format(int16_t action, KoBlobFilterControl* control) {
    return streaming_filter(action, control, &format_get);
}

}  // namespace Kolvane
