// numbers.h: any value as a number: a 32-bit or 64-bit integer at a given
// scale, the legacy QUAD, or a double, with the rescaling and rounding rules
// every layer relies on.
#pragma once

#include <cstdint>

#include "engine/data/values/conversion_errors.h"
#include "engine/data/values/data_types.h"
#include "engine/data/values/value_descriptor.h"

namespace Kolvane {

// The value as an integer at scale (value = result × 10^scale).
//   Rescaling by n = scale − the source's scale (text: the scale of its
//   digits; QUAD and floating sources count as scale 0):
//   n < 0: times 10, |n| times, a magnitude above 214748364 (32-bit) or
//          922337203685477580 (64-bit) before a step is `arith_except`;
//   n > 0: SMALLINT, INTEGER and BIGINT are divided and rounded half away
//          from zero on the last digit removed; text and QUAD are cut.
//   Floating sources are scaled as doubles and rounded half away from zero;
//   a 32-bit result within 1 of its limits is held at the limit; beyond,
//   and NaN, is `arith_except`.
//   A result that does not fit is `arith_except`; DATE, TIME, TIMESTAMP,
//   BLOB and ARRAY are `convert_error`; unknown types `badblk`.
// Text is read with the limit of the result (INTEGER or BIGINT).
int32_t CONV_as_long(const ValueDescriptor& value, int scale, const ConversionErrors& errors);
int64_t CONV_as_int64(const ValueDescriptor& value, int scale, const ConversionErrors& errors);
// The engine forms.
int32_t CONV_as_long(const ValueDescriptor& value, int scale);
int64_t CONV_as_int64(const ValueDescriptor& value, int scale);

// The value as the legacy QUAD: SMALLINT, INTEGER, QUAD and BIGINT only
// when no rescaling is needed; text, floating sources and rescaling are
// `badblk`.
QuadValue CONV_as_quad(const ValueDescriptor& value, int scale, const ConversionErrors& errors);
QuadValue CONV_as_quad(const ValueDescriptor& value, int scale);

// The value as a double: exact numbers times 10^scale, QUAD high × 2^32 +
// low, text by its scan; DATE, TIME, TIMESTAMP, BLOB and ARRAY are
// `convert_error`, unknown types `badblk`.
double CONV_as_double(const ValueDescriptor& value, const ConversionErrors& errors);
double CONV_as_double(const ValueDescriptor& value);

// Posts `convert_error` quoting the value's printed form ("BLOB", "ARRAY",
// a date's text, a number's text, the first characters of a text, the type's
// name for anything else).
void CONV_post_convert_error_of(const ValueDescriptor& value, const ConversionErrors& errors);

}  // namespace Kolvane
