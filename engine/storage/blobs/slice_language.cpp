// slice_language.cpp: parsing SDL strings into their clumps and a tree of
// statements, the subscript ranges a program visits, and compiling and
// running its statements.

#include "engine/storage/blobs/slice_language.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "engine/shared/base/engine_services.h"

namespace Kolvane {

namespace {

// Work steps given back to the walk when the reschedule point runs.
constexpr int16_t kSliceQuantum = 100;

// An SDL error while parsing or running: its code and arguments, placed in
// the caller's status vector at the public routine.
struct SdlError {
    QEL_STATUS code;
    QEL_STATUS first = 0;
    QEL_STATUS second = 0;
    // How many of first and second go into the status vector. The values cannot tell this
    // themselves, since offset 0 is a valid argument.
    int arguments = 0;
};

// The single argument of qel_invalid_sdl is the byte offset in the SDL string at which reading or
// running stopped.
[[noreturn]] void invalid_at(uint32_t offset) {
    throw SdlError{qel_invalid_sdl, static_cast<QEL_STATUS>(offset), 0, 1};
}

// Writes at most seven entries: the code pair, up to two number pairs and the end mark. With a
// null status only the returned code tells of the error.
QEL_STATUS report(QEL_STATUS* status, const SdlError& error) {
    if (status) {
        int at = 0;
        status[at++] = STATUS_ARG_CODE;
        status[at++] = error.code;
        if (error.arguments >= 1) {
            status[at++] = STATUS_ARG_NUMBER;
            status[at++] = error.first;
        }
        if (error.arguments >= 2) {
            status[at++] = STATUS_ARG_NUMBER;
            status[at++] = error.second;
        }
        status[at] = STATUS_ARG_END;
    }
    return error.code;
}

// A cursor over bytes it does not own. Each read checks the remaining length first and throws
// through invalid_at, so the parsing routines need no length checks of their own.
class Reader {
public:
    Reader(const uint8_t* sdl, uint32_t length) : sdl_(sdl), length_(length) {}
    uint32_t offset() const { return at_; }
    bool at_end() const { return at_ >= length_; }
    uint8_t peek() const {
        if (at_ >= length_)
            invalid_at(at_);
        return sdl_[at_];
    }
    uint8_t byte() {
        const uint8_t value = peek();
        ++at_;
        return value;
    }
    // Reads the low byte first and extends the sign from the width read: the two bytes F4 01 give
    // 500, and FE FF give -2. The position moves only after the length check, so an error names
    // the start of the value.
    int32_t little(int bytes) {
        if (at_ + static_cast<uint32_t>(bytes) > length_)
            invalid_at(at_);
        uint32_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value |= static_cast<uint32_t>(sdl_[at_ + static_cast<uint32_t>(i)]) << (8 * i);
        at_ += static_cast<uint32_t>(bytes);
        if (bytes == 1)
            return static_cast<int8_t>(value);
        if (bytes == 2)
            return static_cast<int16_t>(value);
        return static_cast<int32_t>(value);
    }
    // The cast undoes the sign extension of little: FF FF comes back as -1 and becomes 65535.
    uint16_t word() { return static_cast<uint16_t>(little(2)); }
    void name(char* target) {
        const uint8_t count = byte();
        if (at_ + count > length_)
            invalid_at(at_);
        // The target needs room for 32 bytes, 31 characters and the terminator. The reader still
        // skips the full count: a name of 40 characters is cut to 31, but the next clump is read
        // from the right place.
        const size_t kept = std::min<size_t>(count, 31);
        std::memcpy(target, sdl_ + at_, kept);
        target[kept] = '\0';
        at_ += count;
    }

private:
    const uint8_t* sdl_;
    uint32_t length_;
    uint32_t at_ = 0;
};

// ---- the tree ----

enum class NodeKind { literal, variable, add, subtract, multiply, divide, scalar, element, loop };

// Each node owns its subtrees. The offset is carried so that errors found while running can still
// name a place in the string. The depth limit applied while parsing also bounds the recursion of
// the routines that walk the tree later.
struct Node {
    NodeKind kind;
    uint32_t offset = 0;                       // of its code in the string
    int64_t value = 0;                         // literal; variable number; loop variable; scalar element
    std::vector<std::unique_ptr<Node>> parts;  // operands; subscripts; loop lower, upper, increment, body
};

std::unique_ptr<Node> make(NodeKind kind, uint32_t offset) {
    auto node = std::make_unique<Node>();
    node->kind = kind;
    node->offset = offset;
    return node;
}

std::unique_ptr<Node> literal(int64_t value, uint32_t offset) {
    auto node = make(NodeKind::literal, offset);
    node->value = value;
    return node;
}

std::unique_ptr<Node> parse_statement(Reader& in, int depth);

// Expressions stand in prefix form: the code comes first, then its operands, each parsed by a
// recursive call. Depths 0 to 64 are accepted, which keeps a deeply nested string from exhausting
// the thread's stack.
std::unique_ptr<Node> parse_expression(Reader& in, int depth) {
    const uint32_t offset = in.offset();
    if (depth > 64)
        invalid_at(offset);
    const uint8_t code = in.byte();
    switch (code) {
    case vtd__sdl_variable: {
        auto node = make(NodeKind::variable, offset);
        node->value = in.byte();
        // The byte is unsigned, so this one test keeps the number within the variables arrays of
        // RangeState and Runner, which are indexed with it unchecked.
        if (node->value >= kSliceVariables)
            invalid_at(offset);
        return node;
    }
    case vtd__sdl_tiny_integer:
        return literal(in.little(1), offset);
    case vtd__sdl_short_integer:
        return literal(in.little(2), offset);
    case vtd__sdl_long_integer:
        return literal(in.little(4), offset);
    case vtd__sdl_add:
    case vtd__sdl_subtract:
    case vtd__sdl_multiply:
    case vtd__sdl_divide: {
        // The index relies on the four SDL codes being consecutive in this order: add gives 0 and
        // divide gives 3.
        static constexpr NodeKind kinds[] = {NodeKind::add, NodeKind::subtract, NodeKind::multiply, NodeKind::divide};
        auto node = make(kinds[code - vtd__sdl_add], offset);
        node->parts.push_back(parse_expression(in, depth + 1));
        node->parts.push_back(parse_expression(in, depth + 1));
        return node;
    }
    case vtd__sdl_scalar: {
        auto node = make(NodeKind::scalar, offset);
        node->value = in.byte();
        const uint8_t count = in.byte();
        // The upper limit matches the fixed subscripts array that Runner::run fills. A scalar
        // without subscripts would name no element.
        if (!count || count > kArrayMaxDimensions)
            invalid_at(offset);
        for (uint8_t i = 0; i < count; ++i)
            node->parts.push_back(parse_expression(in, depth + 1));
        return node;
    }
    default:
        invalid_at(offset);
    }
}

std::unique_ptr<Node> parse_statement(Reader& in, int depth) {
    const uint32_t offset = in.offset();
    if (depth > 64)
        invalid_at(offset);
    const uint8_t code = in.byte();
    switch (code) {
    case vtd__sdl_do1:
    case vtd__sdl_do2:
    case vtd__sdl_do3: {
        auto node = make(NodeKind::loop, offset);
        node->value = in.byte();
        if (node->value >= kSliceVariables)
            invalid_at(offset);
        // The push order fixes the positions that the later passes use: 0 lower, 1 upper, 2
        // increment, 3 body. The string holds a lower bound only for do2 and do3 and an increment
        // only for do3; the missing ones become the literal 1, so do1 with an upper bound of 5
        // runs from 1 to 5 by 1.
        node->parts.push_back(code == vtd__sdl_do1 ? literal(1, offset) : parse_expression(in, depth + 1));
        node->parts.push_back(parse_expression(in, depth + 1));
        node->parts.push_back(code == vtd__sdl_do3 ? parse_expression(in, depth + 1) : literal(1, offset));
        node->parts.push_back(parse_statement(in, depth + 1));
        return node;
    }
    case vtd__sdl_element: {
        auto node = make(NodeKind::element, offset);
        const uint8_t count = in.byte();
        // An element statement with another count is answered as unsupported rather than as
        // invalid SDL, and without an offset.
        if (count != 1)
            throw SdlError{qel_datnotsup};
        node->parts.push_back(parse_expression(in, depth + 1));
        // Only a scalar is accepted here, so ranges_of_statement and compile can take parts[0] as
        // the one that selects the array element. The error names the operand's offset, not the
        // statement's.
        if (node->parts[0]->kind != NodeKind::scalar)
            invalid_at(node->parts[0]->offset);
        return node;
    }
    default:
        invalid_at(offset);
    }
}

// The element type of a struct clump.
ValueDescriptor parse_element_type(Reader& in) {
    const uint32_t offset = in.offset();
    ValueDescriptor d;
    const uint8_t code = in.byte();
    // When a character set is given, its word stands before the length, so the two reads must stay
    // in this order. extra is added to the declared length: 2 for DT_VARCHAR, so a declared 10
    // gives 12, and 0 for the other text types.
    auto text = [&](uint8_t dtype, bool charset_given, uint16_t extra) {
        d.dtype = dtype;
        if (charset_given) {
            d.sub_type = static_cast<int16_t>(in.word());
        } else {
            d.sub_type = 127;
            d.flags = DESC_ATTACHMENT_CHARSET;
        }
        d.length = static_cast<uint16_t>(in.word() + extra);
    };
    switch (code) {
    case 7:
        d.dtype = DT_SMALLINT;
        d.length = 2;
        // The scale is one signed byte, so FE means -2. Only codes 7, 8, 9 and 16 carry it;
        // reading it for another type, or leaving it out here, would shift everything that
        // follows.
        d.scale = static_cast<int8_t>(in.byte());
        break;
    case 8:
        d.dtype = DT_INTEGER;
        d.length = 4;
        d.scale = static_cast<int8_t>(in.byte());
        break;
    case 9:
        d.dtype = DT_QUAD;
        d.length = 8;
        d.scale = static_cast<int8_t>(in.byte());
        break;
    case 16:
        d.dtype = DT_BIGINT;
        d.length = 8;
        d.scale = static_cast<int8_t>(in.byte());
        break;
    case 10:
        d.dtype = DT_FLOAT;
        d.length = 4;
        break;
    case 11:
    case 27:
        d.dtype = DT_DOUBLE;
        d.length = 8;
        break;
    case 12:
        d.dtype = DT_DATE;
        d.length = 4;
        break;
    case 13:
        d.dtype = DT_TIME;
        d.length = 4;
        break;
    case 35:
        d.dtype = DT_TIMESTAMP;
        d.length = 8;
        break;
    case 14:
        text(DT_CHAR, false, 0);
        break;
    case 15:
        text(DT_CHAR, true, 0);
        break;
    case 37:
        text(DT_VARCHAR, false, 2);
        break;
    case 38:
        text(DT_VARCHAR, true, 2);
        break;
    case 40:
        text(DT_CSTRING, false, 0);
        break;
    case 41:
        text(DT_CSTRING, true, 0);
        break;
    default:
        invalid_at(offset);
    }
    // Only the text types can arrive here with length 0, since the others set a fixed one. A
    // DT_CHAR or DT_CSTRING declared as 0 is refused, while a DT_VARCHAR declared as 0 has length
    // 2 and passes.
    if (!d.length)
        invalid_at(offset);
    return d;
}

// The clumps; leaves the reader at the program.
void parse_clumps(Reader& in, SliceInfo* info) {
    if (in.at_end() || in.byte() != vtd__sdl_version1)
        invalid_at(0);
    while (!in.at_end()) {
        const uint32_t offset = in.offset();
        // The code is only peeked at, so the first one that is not a clump stays unread and
        // becomes the start of the program. Clumps may come in any order, and a repeated one
        // replaces the earlier value.
        switch (in.peek()) {
        case vtd__sdl_relation:
            in.byte();
            in.name(info->relation_name);
            break;
        case vtd__sdl_rid:
            in.byte();
            info->relation_id = in.word();
            break;
        case vtd__sdl_field:
            in.byte();
            in.name(info->field_name);
            break;
        case vtd__sdl_fid:
            in.byte();
            info->field_id = in.word();
            break;
        case vtd__sdl_struct:
            in.byte();
            // A struct clump may describe just one element type. The error names the clump's own
            // offset.
            if (in.byte() != 1)
                invalid_at(offset);
            info->element = parse_element_type(in);
            break;
        default:
            return;
        }
    }
}

// The program must end with the eoc code; running out of bytes before it is an error. Bytes after
// eoc are not looked at, and a program that holds eoc alone gives an empty list.
std::vector<std::unique_ptr<Node>> parse_program(Reader& in) {
    std::vector<std::unique_ptr<Node>> statements;
    for (;;) {
        if (in.at_end())
            invalid_at(in.offset());
        if (in.peek() == vtd__sdl_eoc)
            return statements;
        statements.push_back(parse_statement(in, 0));
    }
}

// ---- ranges ----

struct Range {
    int64_t low = 0;
    int64_t high = 0;
    // When this is false, low and high mean nothing and combine passes the uncertainty on.
    bool known = true;
};

// Interval arithmetic on the two operands' bounds. Subtraction crosses them: 1..3 minus 0..2 gives
// -1..3. A product takes the extremes of all four corner products, because negative bounds can
// swap the order: -2..3 times 4..5 gives -10..15.
Range combine(const Range& a, const Range& b, NodeKind kind) {
    if (!a.known || !b.known)
        return {0, 0, false};
    switch (kind) {
    case NodeKind::add:
        return {a.low + b.low, a.high + b.high, true};
    case NodeKind::subtract:
        return {a.low - b.high, a.high - b.low, true};
    case NodeKind::multiply: {
        const int64_t p[] = {a.low * b.low, a.low * b.high, a.high * b.low, a.high * b.high};
        return {*std::min_element(p, p + 4), *std::max_element(p, p + 4), true};
    }
    default: {
        // A divisor range that includes 0 makes the result unknown instead of dividing by it.
        // Otherwise the corners decide: -6..10 divided by 2..5 has the quotients -3, -1, 5 and 2,
        // so the range is -3..5.
        if (b.low <= 0 && b.high >= 0)
            return {0, 0, false};
        const int64_t q[] = {a.low / b.low, a.low / b.high, a.high / b.low, a.high / b.high};
        return {*std::min_element(q, q + 4), *std::max_element(q, q + 4), true};
    }
    }
}

// The state shared by all statements of one program. The variables hold the ranges in force at the
// current place in the tree; known falls to false at the first subscript that cannot be bounded
// and never rises again.
struct RangeState {
    Range variables[kSliceVariables];
    SliceInfo* info;
    bool seen_scalar = false;
    bool known = true;
};

Range range_of(const Node& node, RangeState& state) {
    switch (node.kind) {
    case NodeKind::literal:
        return {node.value, node.value, true};
    case NodeKind::variable:
        return state.variables[node.value];
    case NodeKind::scalar: {
        SliceInfo* info = state.info;
        const int count = static_cast<int>(node.parts.size());
        for (int i = 0; i < count; ++i) {
            const Range r = range_of(*node.parts[static_cast<size_t>(i)], state);
            // The bounds are checked while still 64 bits wide, since the casts below would
            // otherwise cut them. The loop goes on after a failure, so the other dimensions are
            // still filled in.
            if (!r.known || r.low < std::numeric_limits<int32_t>::min() ||
                r.high > std::numeric_limits<int32_t>::max()) {
                state.known = false;
                continue;
            }
            // The first scalar sets the bounds and later ones only widen them. Subscripts 1..3 in
            // one statement and 5..6 in the next give 1..6, so the result encloses what is visited
            // and may include elements, such as 4, that are not. seen_scalar is set after the loop
            // so that every dimension of the first scalar takes the setting branch.
            const bool first = !state.seen_scalar;
            info->lower[i] = first ? static_cast<int32_t>(r.low)
                                   : std::min(info->lower[i], static_cast<int32_t>(r.low));
            info->upper[i] = first ? static_cast<int32_t>(r.high)
                                   : std::max(info->upper[i], static_cast<int32_t>(r.high));
        }
        // Scalars with different numbers of subscripts cannot share one set of bounds, so the
        // ranges are reported as unknown.
        if (state.seen_scalar && info->dimensions != count)
            state.known = false;
        info->dimensions = count;
        state.seen_scalar = true;
        // A scalar selects an element and yields no number, so an expression that uses one as an
        // operand has an unknown range.
        return {0, 0, false};
    }
    default:
        return combine(range_of(*node.parts[0], state), range_of(*node.parts[1], state), node.kind);
    }
}

void ranges_of_statement(const Node& node, RangeState& state) {
    if (node.kind == NodeKind::element) {
        range_of(*node.parts[0], state);
        return;
    }
    // A loop: its variable runs from its lower bound up to its upper one.
    const Range lower = range_of(*node.parts[0], state);
    // The increment is not consulted: a loop from 1 to 10 by 4 visits 1, 5 and 9, but its variable
    // is taken as 1..10. Bounds that depend on an outer loop's variable use that variable's range,
    // which is already in place.
    const Range upper = range_of(*node.parts[1], state);
    const Range saved = state.variables[node.value];
    state.variables[node.value] = {lower.low, upper.high, lower.known && upper.known};
    ranges_of_statement(*node.parts[3], state);
    // The loop's range holds only for its body. Restoring the former one lets a later statement
    // use the same variable number without inheriting this loop's bounds.
    state.variables[node.value] = saved;
}

// The deepest nesting of loops in a statement (0: an element alone).
int loop_depth(const Node& node) { return node.kind == NodeKind::loop ? 1 + loop_depth(*node.parts[3]) : 0; }

// ---- compiling and running ----

// The index of the element at subscripts (count of them, the description's
// dimensions): -1 when a subscript lies outside its dimension's bounds, or
// the index the strides give lies outside the array's elements or its
// element outside the array's total length (on overflow too).
int64_t element_index(const ArrayDescription& description, const int64_t* subscripts, int count) {
    // Sums (subscript - lower) * stride over the dimensions. With bounds 1..3 and 0..4 and strides
    // 5 and 1, subscripts (2, 3) give 1 * 5 + 3 * 1 = 8.
    int64_t index = 0;
    for (int i = 0; i < count; ++i) {
        const ArrayDimension& dimension = description.dimension[i];
        if (subscripts[i] < dimension.lower || subscripts[i] > dimension.upper)
            return -1;
        int64_t term = 0;
        if (__builtin_mul_overflow(subscripts[i] - dimension.lower, int64_t{dimension.stride}, &term) ||
            __builtin_add_overflow(index, term, &index))
            return -1;
    }
    const int64_t length = description.element_length;
    // The bounds of each dimension alone do not suffice, because the strides come from the
    // description too. The byte test uses index + 1 so that the whole element, not just its first
    // byte, lies within the total length.
    if (index < 0 || index >= description.count || (index + 1) * length > description.total_length)
        return -1;
    return index;
}

// The number of cells an operation takes is known in three places: the emit calls in compile, the
// width table at the start of Runner::run, and the steps of at in its switch. A new operation must
// agree in all of them.
enum class Op : int32_t {
    push_literal,
    push_variable,
    add,
    subtract,
    multiply,
    divide,
    loop_start,
    loop_step,
    element,
    scalar
};

// One statement in postfix form: operands come before the operation that pops them. code has one
// cell per operation plus its operands, while offsets has one entry per operation, so the two are
// indexed differently.
struct Program {
    std::vector<int64_t> code;      // operations and their operands
    std::vector<uint32_t> offsets;  // of each operation's SDL code, for errors
    int operations = 0;

    void emit(Op op, uint32_t offset, std::initializer_list<int64_t> operands = {}) {
        // The limit counts operations, not cells, and applies to each statement separately, since
        // SLICE_walk starts a new Program for each.
        if (++operations > kSliceMaxOperations)
            throw SdlError{qel_virmemexh};
        code.push_back(static_cast<int64_t>(op));
        code.insert(code.end(), operands.begin(), operands.end());
        offsets.push_back(offset);
    }
};

void compile(const Node& node, const ArrayDescription& description, Program& program) {
    switch (node.kind) {
    case NodeKind::literal:
        program.emit(Op::push_literal, node.offset, {node.value});
        return;
    case NodeKind::variable:
        program.emit(Op::push_variable, node.offset, {node.value});
        return;
    case NodeKind::add:
    case NodeKind::subtract:
    case NodeKind::multiply:
    case NodeKind::divide: {
        compile(*node.parts[0], description, program);
        compile(*node.parts[1], description, program);
        // Indexed by the distance from NodeKind::add, so the four arithmetic kinds must stay
        // consecutive and in this order in NodeKind.
        static constexpr Op ops[] = {Op::add, Op::subtract, Op::multiply, Op::divide};
        program.emit(ops[static_cast<int>(node.kind) - static_cast<int>(NodeKind::add)], node.offset);
        return;
    }
    case NodeKind::scalar: {
        const auto count = static_cast<int>(node.parts.size());
        // Checked before anything is emitted for the scalar, so element_index is later given
        // exactly as many subscripts as the array has dimensions.
        if (count != description.dimensions)
            throw SdlError{qel_invalid_dimension, description.dimensions, count, 2};
        for (const auto& part : node.parts)
            compile(*part, description, program);
        program.emit(Op::scalar, node.offset, {node.value, count});
        return;
    }
    case NodeKind::element:
        compile(*node.parts[0], description, program);
        program.emit(Op::element, node.offset);
        return;
    case NodeKind::loop: {
        // lower, upper, increment; loop_start sets the variable, keeps the
        // bounds and skips the body when lower > upper; loop_step counts up
        // and jumps back while the variable does not pass the upper bound.
        for (int i = 0; i < 3; ++i)
            compile(*node.parts[static_cast<size_t>(i)], description, program);
        // The jump target is 0 until the body is compiled and is then patched through skip_at. For
        // do1 on variable 0 up to 3 around a one-subscript element, the three bounds take cells 0
        // to 5, loop_start 6 to 8, the body 9 to 14 and loop_step 15 to 17: loop_step jumps back
        // to 9, and the skip target becomes 18.
        program.emit(Op::loop_start, node.offset, {node.value, 0});
        const size_t skip_at = program.code.size() - 1;
        const auto body = static_cast<int64_t>(program.code.size());
        compile(*node.parts[3], description, program);
        program.emit(Op::loop_step, node.offset, {node.value, body});
        program.code[skip_at] = static_cast<int64_t>(program.code.size());
        return;
    }
    }
}

// The slice elements the caller's buffer holds from the slice position.
int64_t slice_capacity(const SliceControl& control) {
    // A missing buffer or a zero element length counts as no capacity, which also keeps the
    // division below from dividing by 0. The division drops a partial element: 100 bytes hold 12
    // elements of 8.
    if (!control.slice_element.address || !control.slice_element_length ||
        control.slice_end <= control.slice_element.address)
        return 0;
    return (control.slice_end - control.slice_element.address) / control.slice_element_length;
}

struct Runner {
    // depth: the deepest loop nesting of the program's statements.
    Runner(const ArrayDescription& array, SliceControl* slice, int depth)
        : description(array), control(slice), step_limit((slice_capacity(*slice) + 1) * (depth + 1)) {}

    const ArrayDescription& description;
    SliceControl* control;
    int64_t variables[kSliceVariables] = {};
    std::vector<int64_t> stack;
    std::vector<std::pair<int64_t, int64_t>> loops;  // upper bound and increment of the open loops
    ValueDescriptor array_element;                   // its address is set only when the element is moved
    int64_t array_offset = 0;                        // of the current array element from control->array_base
    bool element_set = false;
    uint32_t current_offset = 0;  // the SDL offset of the operation running
    int64_t steps = 0;  // loop passes and elements so far
    // Set once from the room in the buffer when the walk starts. For 12 elements and two nested
    // loops it is (12 + 1) * (2 + 1) = 39, while a 3 by 4 walk needs 3 outer passes, 12 inner
    // passes and 12 elements, 27 in all. It stops loops that turn without ever reaching an
    // element.
    int64_t step_limit;

    // One loop pass or element: within the walk's bound of work, and one
    // step of the thread's quantum (a cancel is thrown from the reschedule
    // point).
    void step() {
        if (++steps > step_limit)
            throw SdlError{qel_out_of_bounds};
        EngineContext* context = control->context;
        // Without a context there is no quantum to spend, but the bound on steps above has already
        // been applied.
        if (!context)
            return;
        if (context->quantum > 0)
            --context->quantum;
        if (context->quantum <= 0)
            ENGSVC_reschedule_point(context, kSliceQuantum, true);
    }

    // A program whose operations need more values than it pushed is
    // refused where it stands, never read below the stack.
    int64_t pop() {
        if (stack.empty())
            invalid_at(current_offset);
        const int64_t value = stack.back();
        stack.pop_back();
        return value;
    }

    // Only selects the element: its type comes from the first dimension's descriptor and its place
    // is kept as a byte offset. Index 8 with elements of 4 bytes gives offset 32. The address
    // stays null until element() has decided that the data is there.
    void set_element(const int64_t* subscripts, int count) {
        const int64_t index = element_index(description, subscripts, count);
        if (index < 0)
            throw SdlError{qel_out_of_bounds};
        array_element = CONV_descriptor_from_stored(description.dimension[0].descriptor, nullptr);
        array_element.length = description.element_length;
        array_element.address = nullptr;
        array_offset = index * description.element_length;
        element_set = true;
    }

    void element() {
        step();
        SliceControl* c = control;
        if (!SLICE_element_room(*c))
            throw SdlError{qel_out_of_bounds};
        // Fetching, only the data read is there: an element above it is
        // never addressed (the caller may hold no more than that).
        const int64_t offset = array_offset;
        // When storing, the element is always handed to move. When fetching, an element that ends
        // above high_water is not moved, but the slice position still advances by one element, so
        // the following ones keep their places in the caller's buffer.
        if (c->store || offset + description.element_length <= c->high_water) {
            array_element.address = c->array_base + offset;
            c->move(c, array_element);
        } else {
            c->slice_element.address += c->slice_element_length;
        }
    }

    void run(const Program& program) {
        const std::vector<int64_t>& code = program.code;
        size_t at = 0;
        size_t op_index = 0;
        // Maps the cell at which an operation starts to that operation's number, which is what
        // offsets is indexed by. Jumps change at freely, so a running count of operations would
        // not do.
        std::vector<size_t> op_of(code.size(), 0);
        for (size_t pc = 0, n = 0; pc < code.size(); ++n) {
            op_of[pc] = n;
            const auto op = static_cast<Op>(code[pc]);
            pc += op == Op::push_literal || op == Op::push_variable                 ? 2
                  : op == Op::loop_start || op == Op::loop_step || op == Op::scalar ? 3
                                                                                    : 1;
        }
        while (at < code.size()) {
            op_index = op_of[at];
            current_offset = program.offsets[op_index];
            const auto op = static_cast<Op>(code[at]);
            switch (op) {
            case Op::push_literal:
                stack.push_back(code[at + 1]);
                at += 2;
                break;
            case Op::push_variable:
                stack.push_back(variables[code[at + 1]]);
                at += 2;
                break;
            case Op::add:
            case Op::subtract:
            case Op::multiply:
            case Op::divide: {
                // The right operand was pushed last and so comes off first: for 7 - 2 the first
                // pop gives b = 2 and the second a = 7.
                const int64_t b = pop();
                const int64_t a = pop();
                int64_t result = 0;
                if (op == Op::add)
                    result = a + b;
                else if (op == Op::subtract)
                    result = a - b;
                else if (op == Op::multiply)
                    result = a * b;
                else if (b == 0)
                    invalid_at(program.offsets[op_index]);
                else
                    result = a / b;
                // Values are computed in 64 bits but must fit in 32: 50000 * 50000 = 2500000000 is
                // refused, and so is -2147483648 / -1.
                if (result < std::numeric_limits<int32_t>::min() || result > std::numeric_limits<int32_t>::max())
                    throw SdlError{qel_out_of_bounds};
                stack.push_back(result);
                ++at;
                break;
            }
            case Op::loop_start: {
                // The bounds come off in the reverse of the order in which compile pushed them.
                const int64_t increment = pop();
                const int64_t upper = pop();
                const int64_t lower = pop();
                // An increment of 0 or less would keep loop_step from ever passing the upper
                // bound. It is refused even when the loop would not run at all, because this test
                // comes before the one for an empty range.
                if (increment <= 0)
                    invalid_at(program.offsets[op_index]);
                if (lower > upper) {
                    // The target lies behind the matching loop_step, so nothing may be pushed onto
                    // loops on this path. The variable keeps the value it had.
                    at = static_cast<size_t>(code[at + 2]);
                    break;
                }
                variables[code[at + 1]] = lower;
                loops.emplace_back(upper, increment);
                step();
                at += 3;
                break;
            }
            case Op::loop_step: {
                if (loops.empty())
                    invalid_at(current_offset);
                // The innermost open loop is on top, and its pair is copied, so it may be popped
                // below. From 1 to 10 by 4 the variable takes 1, 5 and 9; at 13 the loop closes
                // and the variable is left at 13.
                const auto [upper, increment] = loops.back();
                int64_t& variable = variables[code[at + 1]];
                variable += increment;
                if (variable <= upper) {
                    step();
                    at = static_cast<size_t>(code[at + 2]);
                } else {
                    loops.pop_back();
                    at += 3;
                }
                break;
            }
            case Op::scalar: {
                const auto count = static_cast<int>(code[at + 2]);
                if (count < 0 || count > kArrayMaxDimensions)
                    invalid_at(current_offset);
                int64_t subscripts[kArrayMaxDimensions];
                // Filled from the last to the first, since the last subscript is on top of the
                // stack; subscripts[0] then belongs to the first dimension.
                for (int i = count - 1; i >= 0; --i)
                    subscripts[i] = pop();
                set_element(subscripts, count);
                at += 3;
                break;
            }
            case Op::element:
                element();
                ++at;
                break;
            }
        }
    }
};

}  // namespace

QEL_STATUS SLICE_parse_sdl(QEL_STATUS* status, const uint8_t* sdl, uint32_t length, SliceInfo* info,
                           const int32_t* variables) {
    try {
        *info = SliceInfo{};
        Reader in(sdl, length);
        // The clumps are written straight into *info, so after an error it holds whatever was read
        // before the failing place.
        parse_clumps(in, info);
        // Without variables the caller gets the clumps only; the program is not parsed, and errors
        // in it go unreported here.
        if (!variables)
            return 0;
        const auto statements = parse_program(in);
        RangeState state;
        state.info = info;
        for (int i = 0; i < kSliceVariables; ++i)
            state.variables[i] = {variables[i], variables[i], true};
        for (const auto& statement : statements)
            ranges_of_statement(*statement, state);
        // The bounds count as known only if at least one scalar was met and every subscript could
        // be bounded. A program without statements therefore reports them as unknown.
        info->ranges_known = state.seen_scalar && state.known;
        return 0;
    } catch (const SdlError& error) {
        return report(status, error);
    }
}

int32_t SLICE_compute_subscript(QEL_STATUS* status, const ArrayDescription& description, int count,
                                const int32_t* subscripts) {
    // The failure answers -1, and the reason goes to status alone, with the expected and the given
    // number of subscripts as its arguments.
    if (count != description.dimensions) {
        report(status, SdlError{qel_invalid_dimension, description.dimensions, count, 2});
        return -1;
    }
    int64_t wide[kArrayMaxDimensions];
    // Widened to 64 bits so that element_index serves both this routine and the walk. The second
    // condition keeps the copy within wide when the description itself claims more dimensions than
    // the maximum.
    for (int i = 0; i < count && i < kArrayMaxDimensions; ++i)
        wide[i] = subscripts[i];
    const int64_t index = count <= kArrayMaxDimensions ? element_index(description, wide, count) : -1;
    if (index < 0) {
        report(status, SdlError{qel_out_of_bounds});
        return -1;
    }
    return static_cast<int32_t>(index);
}

QEL_STATUS SLICE_walk(QEL_STATUS* status, const uint8_t* sdl, uint32_t length, const ArrayDescription& description,
                      const int32_t* variables, SliceControl* control) {
    try {
        Reader in(sdl, length);
        SliceInfo info;
        parse_clumps(in, &info);
        // The whole program is parsed before anything runs, so a syntax error leaves the data
        // untouched. Statements are compiled one at a time, however, so a wrong number of
        // subscripts in the second one is found after the first has moved its elements.
        const auto statements = parse_program(in);
        int depth = 0;
        for (const auto& statement : statements)
            depth = std::max(depth, loop_depth(*statement));
        // One runner serves all statements, so variables and the step count carry over from one to
        // the next, as does the slice position in control.
        Runner runner(description, control, depth);
        for (int i = 0; i < kSliceVariables; ++i)
            runner.variables[i] = variables ? variables[i] : 0;
        for (const auto& statement : statements) {
            Program program;
            compile(*statement, description, program);
            runner.run(program);
        }
        return 0;
    } catch (const SdlError& error) {
        // Only SdlError is turned into a status. What the reschedule point or the move routine
        // throws passes through to the caller.
        return report(status, error);
    }
}

// Returns sdl itself unless the element type is code 11, which is replaced by 27;
// parse_element_type reads both as DT_DOUBLE. The caller's string is never changed: the altered
// one lives in *copy, and the returned pointer holds only while that vector is left alone.
const uint8_t* SLICE_normalize_sdl(const uint8_t* sdl, uint32_t length, std::vector<uint8_t>* copy) {
    // Walk the clumps only; the element type follows the struct clump's count.
    uint32_t at = 1;
    if (!length || sdl[0] != vtd__sdl_version1)
        return sdl;
    while (at < length) {
        const uint8_t code = sdl[at];
        if (code == vtd__sdl_relation || code == vtd__sdl_field) {
            if (at + 1 >= length)
                return sdl;
            // A name clump takes its code, a count byte and the characters, so a name of 5 moves
            // on by 7. If the count leads past the end, the loop stops and the string is returned
            // as it came.
            at += 2u + sdl[at + 1];
        } else if (code == vtd__sdl_rid || code == vtd__sdl_fid) {
            at += 3;
        } else if (code == vtd__sdl_struct) {
            // The type follows the struct code and its count byte. The first struct clump decides
            // the answer, and nothing behind it is examined.
            const uint32_t type_at = at + 2;
            if (type_at >= length)
                return sdl;
            if (sdl[type_at] == 11) {
                copy->assign(sdl, sdl + length);
                (*copy)[type_at] = 27;
                return copy->data();
            }
            return sdl;
        } else {
            return sdl;
        }
    }
    return sdl;
}

}  // namespace Kolvane
