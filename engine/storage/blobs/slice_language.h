// slice_language.h: the slice description language (SDL): the byte string
// that names an array field, describes the element type of an
// application's buffer and holds the loops and subscripts that visit the
// elements of a slice; parsing it, the ranges it visits, and running it.
#pragma once

// Form: vtd__sdl_version1, then the clumps relation / rid / field / fid /
// struct in any order, then statements up to vtd__sdl_eoc:
//   do3 var lower upper increment body | do2 var lower upper body |
//   do1 var upper body | element 1 expression (a scalar) |
//   scalar element-number count expression...
// expressions: variable n | tiny_integer s8 | short_integer s16 |
//   long_integer s32 | add / subtract / multiply / divide a b.
// Every multi-byte operand is little-endian.  The other codes (literal,
// negate, comparisons, while, assignment, label, leave, begin, end) are
// refused (invalid_sdl).
//
// A statement is compiled into at most 256 operations (else virmemexh) and
// run with a value stack and the 64 variables the caller's parameters
// start.  A loop evaluates its upper bound and increment once, counts up
// and stops when the variable passes the upper bound; an increment that is
// not positive is refused (invalid_sdl).
//
// Work: a walk visits at most the elements the caller's buffer holds (n =
// its bytes / the slice element's length); an element statement with no
// room left is out_of_bounds before anything moves or the slice position
// advances.  Every loop pass and every element is one step, and a walk
// takes at most (n + 1) x (deepest loop nesting + 1) steps, which a program
// that visits its n elements never needs: one that would do more (loops
// that pass without visiting elements) is out_of_bounds too.  Every step
// counts the context's quantum down; at its end the reschedule point runs,
// where a cancel or a shutdown is thrown.
//
// Elements: every subscript lies within its dimension's bounds, and the
// element index they give lies below the description's element count and
// its element inside the description's total length (out_of_bounds
// otherwise), whatever the strides say.
//
// Ranges (SLICE_parse_sdl with variables): each expression gives an
// interval; sums and differences add the bounds, products and quotients
// take the lowest and highest of every combination of the bounds' signs (a
// quotient whose divisor interval holds 0 leaves the ranges unknown: the
// whole array is read).
//
// Errors go into the caller's status vector {1, code, arguments..., 0}
// and the routine returns the code: invalid_sdl (offset), invalid_dimension
// (expected, encountered), out_of_bounds, datnotsup (an element count other
// than 1), virmemexh.  Errors the element routine raises, and a cancel at
// the reschedule point, are thrown.

#include <cstdint>
#include <vector>

#include "engine/data/values/value_descriptor.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/storage/blobs/array_description.h"
#include "qvapi.h"

namespace Kolvane {

// SDL codes.
inline constexpr uint8_t vtd__sdl_version1 = 1;
inline constexpr uint8_t vtd__sdl_relation = 2;
inline constexpr uint8_t vtd__sdl_rid = 3;
inline constexpr uint8_t vtd__sdl_field = 4;
inline constexpr uint8_t vtd__sdl_fid = 5;
inline constexpr uint8_t vtd__sdl_struct = 6;
inline constexpr uint8_t vtd__sdl_variable = 7;
inline constexpr uint8_t vtd__sdl_scalar = 8;
inline constexpr uint8_t vtd__sdl_tiny_integer = 9;
inline constexpr uint8_t vtd__sdl_short_integer = 10;
inline constexpr uint8_t vtd__sdl_long_integer = 11;
inline constexpr uint8_t vtd__sdl_literal = 12;
inline constexpr uint8_t vtd__sdl_add = 13;
inline constexpr uint8_t vtd__sdl_subtract = 14;
inline constexpr uint8_t vtd__sdl_multiply = 15;
inline constexpr uint8_t vtd__sdl_divide = 16;
inline constexpr uint8_t vtd__sdl_negate = 17;
inline constexpr uint8_t vtd__sdl_end = 32;
inline constexpr uint8_t vtd__sdl_do3 = 33;
inline constexpr uint8_t vtd__sdl_do2 = 34;
inline constexpr uint8_t vtd__sdl_do1 = 35;
inline constexpr uint8_t vtd__sdl_element = 36;
inline constexpr uint8_t vtd__sdl_eoc = 255;

inline constexpr int kSliceVariables = 64;
inline constexpr uint32_t kSliceMaxParameters = 256;  // bytes of variables a slice call takes
inline constexpr int kSliceMaxOperations = 256;       // 1024 bytes of 32-bit operations

// What parsing finds.
struct SliceInfo {
    int32_t field_id = -1;
    int32_t relation_id = -1;
    char field_name[32] = {};
    char relation_name[32] = {};
    ValueDescriptor element;    // the application's element
    int dimensions = 0;         // subscripts of the program's scalar
    bool ranges_known = false;  // lower / upper hold the lowest and highest subscripts used
    int32_t lower[kArrayMaxDimensions] = {};
    int32_t upper[kArrayMaxDimensions] = {};
};

// Parses sdl (length bytes): the clumps, and with variables (kSliceVariables
// values) the ranges of the program.  -> 0 or the error code (in status).
QEL_STATUS SLICE_parse_sdl(QEL_STATUS* status, const uint8_t* sdl, uint32_t length, SliceInfo* info,
                           const int32_t* variables);

// The index of the element at subscripts (count of them) -> index, or -1
// with invalid_dimension or out_of_bounds in status (also for an index that
// is not below the description's element count).
int32_t SLICE_compute_subscript(QEL_STATUS* status, const ArrayDescription& description, int count,
                                const int32_t* subscripts);

// One element visited: the slice element (control->slice_element, its
// address running through the caller's buffer) and the array element.
struct SliceControl;
using SliceElementRoutine = void (*)(SliceControl* control, const ValueDescriptor& array_element);

struct SliceControl {
    ValueDescriptor slice_element;  // address: the next element of the caller's buffer (null: none)
    uint8_t* slice_end = nullptr;   // end of the caller's buffer (null with no buffer)
    uint8_t* array_base = nullptr;  // the array's elements
    int32_t high_water = 0;         // bytes of the array's data that are valid (from array_base)
    uint16_t slice_element_length = 0;
    bool store = false;  // true: buffer -> array
    int32_t count = 0;   // elements moved
    SliceElementRoutine move = nullptr;
    EngineContext* context = nullptr;  // whose quantum the walk counts (null: no reschedule point)
};

// Whether the caller's buffer has room for one more slice element at the
// slice position (no pointer is formed past the buffer, none from null).
inline bool SLICE_element_room(const SliceControl& control) {
    return control.slice_element.address && control.slice_element_length &&
           control.slice_end - control.slice_element.address >= control.slice_element_length;
}

// Runs the program of sdl over the array (description, its elements at
// control->array_base): each element statement hands the slice element and
// the current array element to control->move, unless fetching an array
// element at or above the high-water mark, which only advances the slice
// position.  Storing, array_base holds the description's total length;
// fetching, it need hold only the high-water mark's bytes.  -> 0 or the
// error code (in status).
QEL_STATUS SLICE_walk(QEL_STATUS* status, const uint8_t* sdl, uint32_t length, const ArrayDescription& description,
                      const int32_t* variables, SliceControl* control);

// sdl with element type 11 replaced by 27 in its struct clump, for a peer
// that reads only the latter: the given string when nothing changes, else
// *copy (filled here).
const uint8_t* SLICE_normalize_sdl(const uint8_t* sdl, uint32_t length, std::vector<uint8_t>* copy);

}  // namespace Kolvane
