// fuzz_value_text.cpp: text from outside (messages, literals, parameters)
// converted into every data type.  Whatever the bytes, each conversion
// gives a value or a posted error (thrown with its code in the vector), and
// reads nothing outside the text; an error routine that returns must leave
// the conversion ending as cleanly.
//
// Input: byte 0 the scale of exact targets, byte 1 the source's form (bits
// 0-1: CHAR, VARCHAR, CSTRING) and character set (bits 2-3: ASCII, NONE,
// OCTETS, UNICODE_FSS), then the text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/errors/exceptions.h"
#include "engine/data/values/comparison.h"
#include "engine/data/values/conversions.h"
#include "engine/data/values/date_time.h"
#include "engine/data/values/number_text.h"
#include "engine/shared/base/engine_errors.h"

using namespace Kolvane;

namespace {

void ignore(QEL_STATUS, std::initializer_list<QEL_STATUS>) {}
constexpr ConversionErrors kReturning{ignore, false};

constexpr uint16_t kCharsets[4] = {CS_ASCII, CS_NONE, CS_OCTETS, CS_UNICODE_FSS};

struct Target {
    uint8_t dtype;
    uint16_t length;
    int16_t sub_type;
};

// Runs one conversion; a throw must carry an error in the thread's vector.
template <class Body>
void checked(Body body) {
    QEL_STATUS* status = ERRS_status_vector();
    status[0] = 1;
    status[1] = 0;
    status[2] = 0;
    try {
        body(CONV_engine_errors());
    } catch (const status_exception&) {
        if (status[0] != 1 || status[1] == 0)
            __builtin_trap();  // an error thrown without its code in the vector
    }
    body(kReturning);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size - 2 > 60000)
        return 0;
    const auto scale = static_cast<int8_t>(data[0]);
    const unsigned form = data[1] & 3;
    const uint16_t charset = kCharsets[(data[1] >> 2) & 3];
    const size_t length = size - 2;

    // The source in storage of exactly its size, so that any read past it is seen.
    std::vector<uint8_t> storage;
    ValueDescriptor source;
    switch (form) {
    case 1:
        storage.resize(length + 2);
        storage[0] = static_cast<uint8_t>(length);
        storage[1] = static_cast<uint8_t>(length >> 8);
        std::memcpy(storage.data() + 2, data + 2, length);
        source = CONV_describe_text(DT_VARCHAR, static_cast<int16_t>(charset), static_cast<uint16_t>(length + 2),
                                    storage.data());
        break;
    case 2:
        storage.assign(data + 2, data + size);  // no NUL: the length bounds it
        source = CONV_describe_text(DT_CSTRING, static_cast<int16_t>(charset), static_cast<uint16_t>(length),
                                    storage.data());
        break;
    default:
        storage.assign(data + 2, data + size);
        source =
            CONV_describe_text(DT_CHAR, static_cast<int16_t>(charset), static_cast<uint16_t>(length), storage.data());
        break;
    }
    if (!length && form != 1)
        source.address = nullptr;  // an empty CHAR or CSTRING may have no storage at all

    const Target targets[] = {
        {DT_SMALLINT, 2, 0},
        {DT_INTEGER, 4, 0},
        {DT_BIGINT, 8, 0},
        {DT_QUAD, 8, 0},
        {DT_FLOAT, 4, 0},
        {DT_DOUBLE, 8, 0},
        {DT_DATE, 4, 0},
        {DT_TIME, 4, 0},
        {DT_TIMESTAMP, 8, 0},
        {DT_BLOB, 8, 0},
        {DT_ARRAY, 8, 0},
        {DT_NULL, 4, 0},
        {DT_CHAR, 5, CS_ASCII},
        {DT_VARCHAR, 12, CS_UNICODE_FSS},
        {DT_CSTRING, 9, CS_OCTETS},
    };
    for (const Target& t : targets) {
        std::vector<uint8_t> bytes(t.length);
        ValueDescriptor target = CONV_describe(t.dtype, t.length, bytes.data(), scale, t.sub_type);
        if (CONV_is_text_type(t.dtype) || CONV_is_date_type(t.dtype))
            target.scale = 0;
        checked([&](const ConversionErrors& errors) { CONV_move_value_cb(source, target, errors); });
        // The value against the text it came from (a type without a value
        // has no order: the engine answers it with a bugcheck).
        if (t.dtype != DT_NULL)
            checked([&](const ConversionErrors& errors) { CONV_compare_any(target, source, errors); });
    }
    checked([&](const ConversionErrors& errors) { CONV_as_day_count(source, errors); });
    for (DateTextMode mode : {DateTextMode::Timestamp, DateTextMode::Date, DateTextMode::Time}) {
        checked([&](const ConversionErrors& errors) {
            QEL_TIMESTAMP value{};
            CONV_text_to_timestamp(source, mode, &value, errors);
        });
    }
    // A literal is read straight from the bytes.
    std::vector<char> literal(data + 2, data + size);
    checked([&](const ConversionErrors& errors) {
        int literal_scale = 0;
        uint8_t value[8];
        CONV_numeric_text(literal.data(), literal.size(), &literal_scale, value, errors);
    });
    return 0;
}
