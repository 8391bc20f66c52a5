// data_types.cpp: the table of per-type facts behind the data type codes.
#include "engine/data/values/data_types.h"

namespace Kolvane {

namespace {

struct TypeFacts {
    const char* name;
    uint16_t text_width;
    uint16_t fixed_length;
    uint16_t alignment;
};

// Indexed by data type code.
constexpr TypeFacts kTypes[kHighestDataType + 1] = {
    {"<dtype_null>", 0, 0, 1},       // DT_NULL
    {"CHAR", 0, 0, 1},               // DT_CHAR
    {"CSTRING", 0, 0, 1},            // DT_CSTRING
    {"VARCHAR", 0, 0, 2},            // DT_VARCHAR
    {"<dtype_4>", 0, 0, 1},          // DT_4
    {"<dtype_5>", 0, 0, 1},          // DT_5
    {"<packed>", 0, 0, 1},           // DT_PACKED
    {"<byte>", 0, 1, 1},             // DT_BYTE
    {"SMALLINT", 6, 2, 2},           // DT_SMALLINT
    {"INTEGER", 11, 4, 4},           // DT_INTEGER
    {"<quad>", 20, 8, 4},            // DT_QUAD
    {"FLOAT", 15, 4, 4},             // DT_FLOAT
    {"DOUBLE PRECISION", 24, 8, 8},  // DT_DOUBLE
    {"<d_float>", 24, 8, 8},         // DT_D_FLOAT
    {"DATE", 10, 4, 4},              // DT_DATE
    {"TIME", 13, 4, 4},              // DT_TIME
    {"TIMESTAMP", 25, 8, 4},         // DT_TIMESTAMP
    {"BLOB", 9, 8, 4},               // DT_BLOB
    {"ARRAY", 9, 8, 4},              // DT_ARRAY
    {"BIGINT", 21, 8, 8},            // DT_BIGINT
};

constexpr TypeFacts kUnknownType = {"<unknown>", 0, 0, 1};

const TypeFacts& facts(int dtype) { return dtype >= 0 && dtype <= kHighestDataType ? kTypes[dtype] : kUnknownType; }

}  // namespace

const char* CONV_type_name(int dtype) { return facts(dtype).name; }
uint16_t CONV_text_length_of_type(int dtype) { return facts(dtype).text_width; }
uint16_t CONV_fixed_length_of_type(int dtype) { return facts(dtype).fixed_length; }
uint16_t CONV_alignment_of_type(int dtype) { return facts(dtype).alignment; }

}  // namespace Kolvane
