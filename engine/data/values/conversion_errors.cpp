// conversion_errors.cpp: the engine's error record and the posting helpers.
#include "engine/data/values/conversion_errors.h"

#include <algorithm>
#include <cstring>

#include "common/errors/status_vector.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

// Hands a failed conversion's status code and arguments to the routine in the caller's record, or
// to the engine's when post is null. The specialised helpers all end in CONV_post, so this choice
// is made in one place.
void engine_post(QEL_STATUS code, std::initializer_list<QEL_STATUS> arguments) { ERRS_post_error(code, arguments); }

constexpr ConversionErrors kEngineErrors{engine_post, true};

}  // namespace

const ConversionErrors& CONV_engine_errors() { return kEngineErrors; }

void CONV_post(const ConversionErrors& errors, QEL_STATUS code, std::initializer_list<QEL_STATUS> arguments) {
    (errors.post ? errors.post : engine_post)(code, arguments);
}

void CONV_post_arith(const ConversionErrors& errors) { CONV_post(errors, qel_arith_except); }

void CONV_post_badblk(const ConversionErrors& errors) { CONV_post(errors, qel_badblk); }

void CONV_post_convert_error(const ConversionErrors& errors, const char* text, size_t length) {
    char quoted[kQuotedTextLength + 1];
    // Null text is quoted as an empty string, and longer text is cut to 38 bytes, leaving the last
    // byte of quoted for the NUL.
    size_t n = text ? std::min(length, kQuotedTextLength) : 0;
    if (n) {
        // The search covers just the n bytes kept, so text without a NUL is never read past its
        // length. The bytes "12", NUL, "x" are quoted as "12".
        const void* nul = std::memchr(text, '\0', n);
        if (nul)
            n = static_cast<size_t>(static_cast<const char*>(nul) - text);
        std::memcpy(quoted, text, n);
    }
    quoted[n] = '\0';
    CONV_post(errors, qel_convert_error, {STATUS_ARG_STRING, STATUS_word(quoted)});
}

void CONV_post_convert_error(const ConversionErrors& errors, const char* text) {
    CONV_post_convert_error(errors, text, text ? std::strlen(text) : 0);
}

void CONV_post_blob_not_supported(const ConversionErrors& errors, const char* operation) {
    CONV_post(errors, qel_wish_list, {STATUS_ARG_CODE, qel_blobnotsup, STATUS_ARG_STRING, STATUS_word(operation)});
}

}  // namespace Kolvane
