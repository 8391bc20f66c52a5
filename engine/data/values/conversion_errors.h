// conversion_errors.h: the record through which every conversion reports its
// failures (the caller's error routine and whether it runs inside the
// engine), the engine's own record, and the posting helpers of this folder.
#pragma once

// The error routine has the form of ERRS_post_error: a status code and its
// argument clusters.  The engine's routine never returns (it throws
// Kolvane::status_exception); a caller's routine may return, and the
// conversion then stops where it failed and returns what it has (a target
// keeps the bytes already written, a getter returns 0 or its partial value).
// Text arguments live only for the call: a routine that keeps the vector
// copies them.
//
// in_engine says that the conversion runs for the current engine
// attachment: only then is character set 127 resolved to the attachment's
// and text transliterated between character sets through the character-set
// level.  It is the caller's statement, not guessed from the routine.

#include <cstddef>
#include <initializer_list>

#include "qvapi.h"

namespace Kolvane {

using ConversionErrorRoutine = void (*)(QEL_STATUS code, std::initializer_list<QEL_STATUS> arguments);

struct ConversionErrors {
    ConversionErrorRoutine post = nullptr;  // null: the engine's ERRS_post_error
    bool in_engine = false;
};

// {ERRS_post_error, in_engine}: what the engine forms of the conversions use.
const ConversionErrors& CONV_engine_errors();

// Longest text a conversion error quotes.
inline constexpr size_t kQuotedTextLength = 38;

// Each posts through errors and returns only when its routine returns.
void CONV_post(const ConversionErrors& errors, QEL_STATUS code, std::initializer_list<QEL_STATUS> arguments = {});
// `arith_except`: overflow, truncation of non-blank text.
void CONV_post_arith(const ConversionErrors& errors);
// `badblk`: unknown data types, conversions the legacy QUAD cannot make.
void CONV_post_badblk(const ConversionErrors& errors);
// `convert_error` quoting text (cut at a NUL and to kQuotedTextLength).
void CONV_post_convert_error(const ConversionErrors& errors, const char* text, size_t length);
void CONV_post_convert_error(const ConversionErrors& errors, const char* text);
// `wish_list` with `blobnotsup` naming the operation ("move", "compare").
void CONV_post_blob_not_supported(const ConversionErrors& errors, const char* operation);

}  // namespace Kolvane
