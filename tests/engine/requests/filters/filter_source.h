// filter_source.h: a stage of a filter chain over segments in memory, for
// running a filter routine without a database: it serves its segments to
// get segment (a piece at a time when the buffer is shorter), keeps what
// put segment gives it, and allocates and frees control blocks.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "ko_blob_filter.h"
#include "qvapi.h"

namespace Kolvane::test {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// One answer of a filter: the segment it delivered and its code.
struct Piece {
    std::string text;
    intptr_t code = 0;
    bool operator==(const Piece&) const = default;
};
inline void PrintTo(const Piece& piece, std::ostream* out) {
    *out << "{\"" << piece.text << "\", " << piece.code << "}";
}

class FilterSource {
public:
    explicit FilterSource(std::vector<Bytes> segments = {}) : segments_(std::move(segments)) {
        control_.routine = &FilterSource::routine;
        control_.words[0] = reinterpret_cast<intptr_t>(this);
        for (const Bytes& segment : segments_) {
            control_.total_length += static_cast<int32_t>(segment.size());
            control_.max_segment = std::max<int32_t>(control_.max_segment, static_cast<int32_t>(segment.size()));
        }
        control_.segment_count = static_cast<int32_t>(segments_.size());
    }
    ~FilterSource() {
        for (KoBlobFilterControl* control : allocated_)
            std::free(control);
    }
    FilterSource(const FilterSource&) = delete;
    FilterSource& operator=(const FilterSource&) = delete;

    KoBlobFilterControl* control() { return &control_; }
    const std::vector<Bytes>& written() const { return written_; }
    size_t allocated() const { return allocated_.size(); }
    size_t bytes_served() const { return served_; }

private:
    static intptr_t routine(int16_t action, KoBlobFilterControl* control) {
        auto* self = reinterpret_cast<FilterSource*>(control->words[0]);
        switch (action) {
        case KO_FILTER_GET_SEGMENT:
            return self->get(control);
        case KO_FILTER_PUT_SEGMENT:
            self->written_.emplace_back(control->buffer, control->buffer + control->segment_length);
            return 0;
        case KO_FILTER_ALLOCATE: {
            auto* made = static_cast<KoBlobFilterControl*>(std::calloc(1, sizeof(KoBlobFilterControl)));
            self->allocated_.push_back(made);
            return reinterpret_cast<intptr_t>(made);
        }
        default:
            return 0;
        }
    }

    intptr_t get(KoBlobFilterControl* control) {
        if (index_ >= segments_.size())
            return KO_FILTER_EOF;
        const Bytes& segment = segments_[index_];
        const size_t take = std::min<size_t>(control->buffer_length, segment.size() - offset_);
        if (take)
            std::memcpy(control->buffer, segment.data() + offset_, take);
        control->segment_length = static_cast<uint16_t>(take);
        served_ += take;
        offset_ += take;
        if (offset_ < segment.size())
            return KO_FILTER_SEGMENT;
        ++index_;
        offset_ = 0;
        return 0;
    }

    KoBlobFilterControl control_{};
    std::vector<Bytes> segments_;
    size_t index_ = 0;
    size_t offset_ = 0;
    size_t served_ = 0;
    std::vector<Bytes> written_;
    std::vector<KoBlobFilterControl*> allocated_;
};

// A filter stage over source: source and target sub-types (or character
// sets) as given.
struct FilterStage {
    FilterStage(KoBlobFilterRoutine routine, FilterSource& source, int16_t source_type, int16_t target_type = 1) {
        control.routine = routine;
        control.source = source.control();
        control.source_type = source_type;
        control.target_type = target_type;
        control.status = status;
    }
    intptr_t act(int16_t action) { return control.routine(action, &control); }

    // Reads to the end (or the first error) with a buffer of length bytes.
    std::vector<Piece> read_all(uint16_t length, size_t limit = 1000000) {
        std::vector<Piece> pieces;
        std::vector<uint8_t> buffer(length);
        while (pieces.size() < limit) {
            control.buffer = buffer.data();
            control.buffer_length = length;
            control.segment_length = 0;
            const intptr_t code = act(KO_FILTER_GET_SEGMENT);
            if (code == KO_FILTER_EOF)
                break;
            pieces.push_back({std::string(buffer.begin(), buffer.begin() + control.segment_length), code});
            if (code && code != KO_FILTER_SEGMENT)
                break;
        }
        return pieces;
    }

    intptr_t put(const std::string& text) {
        std::vector<uint8_t> bytes(text.begin(), text.end());
        control.buffer = bytes.data();
        control.buffer_length = static_cast<uint16_t>(bytes.size());
        control.segment_length = static_cast<uint16_t>(bytes.size());
        return act(KO_FILTER_PUT_SEGMENT);
    }

    KoBlobFilterControl control{};
    intptr_t status[20] = {};
};

// The texts of pieces, in order.
inline std::vector<std::string> texts_of(const std::vector<Piece>& pieces) {
    std::vector<std::string> texts;
    for (const Piece& piece : pieces)
        texts.push_back(piece.text);
    return texts;
}

// What the BLR lister prints for blr, each line after indent blanks.
inline std::vector<std::string> listing_of(const Bytes& blr, int indent = 0) {
    struct Out {
        std::vector<std::string> lines;
        int indent;
    } out{{}, indent};
    vtd__list_blr(
        blr.data(), blr.size(),
        [](void* argument, QEL_LONG, const char* line) {
            auto* o = static_cast<Out*>(argument);
            o->lines.push_back(std::string(static_cast<size_t>(o->indent), ' ') + line);
        },
        &out, 0);
    return out.lines;
}

}  // namespace Kolvane::test
