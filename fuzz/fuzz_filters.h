// fuzz_filters.h: runs a built-in blob filter over bytes cut into segments
// of the fuzzer's choosing, read back with a buffer of its choosing: every
// segment lies in a vector of its exact size, so that a read outside the
// source is seen by the sanitizers; a filter that answers without end is
// stopped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ko_blob_filter.h"

namespace Kolvane::fuzz {

// The stage below the filter: serves the segments, keeps nothing written,
// allocates controls for a filter that asks.
class SegmentSource {
public:
    explicit SegmentSource(std::vector<std::vector<uint8_t>> segments) : segments_(std::move(segments)) {
        control_.routine = &SegmentSource::routine;
        control_.words[0] = reinterpret_cast<intptr_t>(this);
        for (const auto& segment : segments_) {
            control_.total_length += static_cast<int32_t>(segment.size());
            control_.max_segment = std::max(control_.max_segment, static_cast<int32_t>(segment.size()));
        }
        control_.segment_count = static_cast<int32_t>(segments_.size());
    }
    ~SegmentSource() {
        for (KoBlobFilterControl* control : allocated_)
            std::free(control);
    }
    KoBlobFilterControl* control() { return &control_; }

private:
    static intptr_t routine(int16_t action, KoBlobFilterControl* control) {
        auto* self = reinterpret_cast<SegmentSource*>(control->words[0]);
        if (action == KO_FILTER_ALLOCATE) {
            auto* made = static_cast<KoBlobFilterControl*>(std::calloc(1, sizeof(KoBlobFilterControl)));
            self->allocated_.push_back(made);
            return reinterpret_cast<intptr_t>(made);
        }
        if (action != KO_FILTER_GET_SEGMENT)
            return 0;
        if (self->index_ >= self->segments_.size())
            return KO_FILTER_EOF;
        const std::vector<uint8_t>& segment = self->segments_[self->index_];
        const size_t take = std::min<size_t>(control->buffer_length, segment.size() - self->offset_);
        if (take)
            std::memcpy(control->buffer, segment.data() + self->offset_, take);
        control->segment_length = static_cast<uint16_t>(take);
        self->offset_ += take;
        if (self->offset_ < segment.size())
            return KO_FILTER_SEGMENT;
        ++self->index_;
        self->offset_ = 0;
        return 0;
    }

    KoBlobFilterControl control_{};
    std::vector<std::vector<uint8_t>> segments_;
    size_t index_ = 0;
    size_t offset_ = 0;
    std::vector<KoBlobFilterControl*> allocated_;
};

// data: [buffer selector, cut selector, source bytes...].  The buffer is 1
// to 32 bytes or up to 8 KiB; segments are cut every 1 to 64 bytes, or
// left whole.
inline void run_filter(KoBlobFilterRoutine routine, int16_t source_type, int16_t target_type, const uint8_t* data,
                       size_t size) {
    if (size < 2)
        return;
    const uint8_t buffer_choice = data[0];
    const uint8_t cut_choice = data[1];
    data += 2;
    size -= 2;
    const size_t buffer_length = buffer_choice & 0x80 ? 1 + (buffer_choice & 0x1F) : 64u * (buffer_choice + 1);
    const size_t cut = cut_choice ? 1 + cut_choice % 64 : size + 1;
    std::vector<std::vector<uint8_t>> segments;
    for (size_t at = 0; at < size; at += cut)
        segments.emplace_back(data + at, data + std::min(size, at + cut));
    SegmentSource source(std::move(segments));
    KoBlobFilterControl control{};
    intptr_t status[20] = {};
    control.routine = routine;
    control.source = source.control();
    control.source_type = source_type;
    control.target_type = target_type;
    control.status = status;
    if (routine(KO_FILTER_OPEN, &control) == 0) {
        std::vector<uint8_t> buffer(buffer_length);
        // Every answer but the last delivers a byte or ends a line; a
        // listing is at most a few hundred times its source.
        const size_t limit = 4096 + size * 512;
        for (size_t calls = 0;; ++calls) {
            if (calls > limit)
                __builtin_trap();
            control.buffer = buffer.data();
            control.buffer_length = static_cast<uint16_t>(buffer_length);
            control.segment_length = 0;
            const intptr_t code = routine(KO_FILTER_GET_SEGMENT, &control);
            if (code != 0 && code != KO_FILTER_SEGMENT)
                break;
            if (control.segment_length > buffer_length)
                __builtin_trap();
        }
    }
    // A stage the filter made below itself is closed with it.
    KoBlobFilterControl* below = control.source;
    routine(KO_FILTER_CLOSE, &control);
    if (below != source.control() && below)
        below->routine(KO_FILTER_CLOSE, below);
}

}  // namespace Kolvane::fuzz
