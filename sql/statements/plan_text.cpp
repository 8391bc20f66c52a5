// plan_text.cpp: the walk over the engine's access-path bytes that writes
// the PLAN text.
#include "sql/statements/plan_text.h"

#include <initializer_list>
#include <string_view>

namespace Kolvane {

namespace {

enum PathItem : uint8_t { kEndBlock = 0, kBeginBlock = 1, kStreamType = 2, kRelation = 3 };
enum StreamType : uint8_t {
    kIndexed = 2,
    kNavigational = 3,
    kSequential = 4,
    kCross = 5,
    kSort = 6,
    kUnion = 9,
    kMerge = 11,
    kExternalSequential = 12,
    kExternalIndexed = 13,
    kOuterCross = 15,
};
enum IndexItem : uint8_t { kAnd = 1, kOr = 2, kDbKey = 3, kIndex = 4 };

// Thrown inside the walk: the text does not fit, or the path ended inside
// an item.
enum class WalkStop { overflow, path_ended };

class PlanWriter {
public:
    PlanWriter(const uint8_t* path, size_t length, size_t limit, std::string* text)
        : position_(path), end_(path + length), limit_(limit), text_(text) {}

    void walk() {
        int join_count = 0;
        int level = 0;
        while (position_ < end_)
            item(join_count, level);
    }

private:
    uint8_t byte() {
        if (position_ >= end_)
            throw WalkStop::path_ended;
        return *position_++;
    }
    bool bytes_ahead(std::initializer_list<uint8_t> expected) const {
        if (static_cast<size_t>(end_ - position_) < expected.size())
            return false;
        const uint8_t* p = position_;
        for (uint8_t value : expected)
            if (*p++ != value)
                return false;
        return true;
    }
    void write(std::string_view piece) {
        if (text_->size() + piece.size() > limit_)
            throw WalkStop::overflow;
        text_->append(piece);
    }
    char last() const { return text_->empty() ? '\0' : text_->back(); }
    void counted_name() {
        const uint8_t length = byte();
        if (static_cast<size_t>(end_ - position_) < length)
            throw WalkStop::path_ended;
        write(std::string_view(reinterpret_cast<const char*>(position_), length));
        position_ += length;
    }
    // A stream that reads a relation closes here outside a join; inside one
    // it is one more member written.
    void close_stream(int& join_count) {
        if (join_count == 0)
            write(")");
        else
            --join_count;
    }

    void item(int& join_count, int& level);
    void stream_type(int& join_count, int& level);
    void join(std::string_view name, int& join_count, int& level);
    void sort(int& join_count, int& level);
    void union_members(int& level);
    void index_names();

    const uint8_t* position_;
    const uint8_t* end_;
    size_t limit_;
    std::string* text_;
};

void PlanWriter::item(int& join_count, int& level) {
    switch (byte()) {
    case kEndBlock:
        if (level > 0)
            --level;
        return;
    case kBeginBlock:
        if (level == 0)
            write("\nPLAN ");
        ++level;
        return;
    case kStreamType:
        stream_type(join_count, level);
        return;
    case kRelation:
        if (join_count == 0)
            write("(");
        if (last() != '(')
            write(",");
        counted_name();
        return;
    default:
        return;
    }
}

void PlanWriter::stream_type(int& join_count, int& level) {
    switch (byte()) {
    case kIndexed:
    case kExternalIndexed:
        write(" INDEX (");
        index_names();
        write(")");
        close_stream(join_count);
        return;
    case kNavigational:
        write(" ORDER ");
        index_names();
        close_stream(join_count);
        return;
    case kSequential:
    case kExternalSequential:
        write(" NATURAL");
        close_stream(join_count);
        return;
    case kCross:
    case kOuterCross:
        join("JOIN (", join_count, level);
        return;
    case kMerge:
        join("MERGE (", join_count, level);
        return;
    case kSort:
        sort(join_count, level);
        return;
    case kUnion:
        union_members(level);
        return;
    default:
        return;
    }
}

void PlanWriter::join(std::string_view name, int& join_count, int& level) {
    if (join_count != 0 && last() != '(')
        write(",");
    write(name);
    int own_count = byte();
    while (own_count > 0 && level > 0)
        item(own_count, level);
    write(")");
    if (join_count != 0)
        --join_count;
}

void PlanWriter::sort(int& join_count, int& level) {
    // The sort a union makes of its members says nothing of its own.
    if (bytes_ahead({kBeginBlock, kStreamType, kUnion}) && end_ - position_ > 2)
        return;
    if (join_count != 0 && last() != '(')
        write(",");
    write("SORT (");
    const int sort_level = level;
    do
        item(join_count, level);
    while (level != sort_level);
    write(")");
}

void PlanWriter::union_members(int& level) {
    int members = byte();
    if (members == 0)
        return;
    int join_count = 0;
    const int union_level = level;
    do
        item(join_count, level);
    while (level != union_level);
    while (--members > 0) {
        int member_count = 0;
        int member_level = 0;
        do
            item(member_count, member_level);
        while (member_level != 0);
    }
}

void PlanWriter::index_names() {
    switch (byte()) {
    case kAnd:
    case kOr:
        index_names();
        index_names();
        return;
    case kDbKey:
        return;
    case kIndex:
        if (last() != '(' && last() != ' ')
            write(",");
        counted_name();
        return;
    default:
        throw WalkStop::overflow;
    }
}

}  // namespace

PlanTextResult PLAN_text_of_access_path(const uint8_t* path, size_t length, size_t limit, std::string* text) {
    text->clear();
    PlanWriter writer(path, length, limit, text);
    try {
        writer.walk();
    } catch (WalkStop stop) {
        if (stop == WalkStop::overflow)
            return PlanTextResult::overflow;
    }
    return PlanTextResult::written;
}

}  // namespace Kolvane
