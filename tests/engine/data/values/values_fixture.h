// values_fixture.h: shared by the values tests: values with their own
// storage, the outcome of a conversion (its result or the error it posted),
// a recording error routine that returns, and an engine context with an
// attachment and a request.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/errors/exceptions.h"
#include "engine/data/values/conversion_errors.h"
#include "engine/data/values/value_descriptor.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/objects/engine_records.h"
#include "qvapi.h"
#include "tests/common/config/config_root_fixture.h"

namespace Kolvane::test {

// A value and the bytes its descriptor points at.
struct Value {
    std::shared_ptr<std::vector<uint8_t>> bytes = std::make_shared<std::vector<uint8_t>>();
    ValueDescriptor desc;

    static Value of(uint8_t dtype, uint16_t length, int8_t scale = 0, int16_t sub_type = 0) {
        Value v;
        v.bytes->assign(length ? length : 1, 0);
        v.desc = CONV_describe(dtype, length, v.bytes->data(), scale, sub_type);
        return v;
    }
    template <class T>
    static Value fixed(uint8_t dtype, T value, int8_t scale = 0) {
        Value v = of(dtype, sizeof(T), scale);
        std::memcpy(v.bytes->data(), &value, sizeof(T));
        return v;
    }
    template <class T>
    T as() const {
        T value;
        std::memcpy(&value, bytes->data(), sizeof(T));
        return value;
    }
    std::string raw() const { return {reinterpret_cast<const char*>(bytes->data()), desc.length}; }
};

inline Value smallint(int16_t v, int8_t scale = 0) { return Value::fixed(DT_SMALLINT, v, scale); }
inline Value integer(int32_t v, int8_t scale = 0) { return Value::fixed(DT_INTEGER, v, scale); }
inline Value bigint(int64_t v, int8_t scale = 0) { return Value::fixed(DT_BIGINT, v, scale); }
inline Value real(float v) { return Value::fixed(DT_FLOAT, v); }
inline Value dbl(double v, int8_t scale = 0) { return Value::fixed(DT_DOUBLE, v, scale); }

// CHAR of exactly the text's length.
inline Value chr(const std::string& text, int16_t text_type = CS_ASCII) {
    Value v = Value::of(DT_CHAR, static_cast<uint16_t>(text.size()), 0, text_type);
    std::memcpy(v.bytes->data(), text.data(), text.size());
    return v;
}
inline Value varchar(const std::string& text, uint16_t room, int16_t text_type = CS_ASCII) {
    Value v = Value::of(DT_VARCHAR, static_cast<uint16_t>(room + 2), 0, text_type);
    (*v.bytes)[0] = static_cast<uint8_t>(text.size());
    (*v.bytes)[1] = static_cast<uint8_t>(text.size() >> 8);
    std::memcpy(v.bytes->data() + 2, text.data(), text.size());
    return v;
}
inline Value cstring(const std::string& text, uint16_t length, int16_t text_type = CS_ASCII) {
    Value v = Value::of(DT_CSTRING, length, 0, text_type);
    std::memcpy(v.bytes->data(), text.data(), text.size());
    return v;
}

// What a text value holds (CHAR: all of it).
std::string text_of(const Value& v);

// The name of a status code the values post ("arith", "convert" ...), or
// the number.
std::string code_name(QEL_STATUS code);

// What running body gave: "" when it posted nothing, else the code's name,
// with the quoted text of a conversion error after a colon ("convert:1.2.3").
template <class Body>
std::string posted(Body body) {
    QEL_STATUS* vector = ERRS_status_vector();
    vector[0] = 1;
    vector[1] = 0;
    vector[2] = 0;
    try {
        body();
    } catch (const status_exception&) {
        std::string out = code_name(vector[1]);
        if (vector[2] == STATUS_ARG_STRING && vector[1] != qel_bug_check)
            out += std::string(":") + reinterpret_cast<const char*>(vector[3]);
        if (vector[2] == STATUS_ARG_CODE)
            out += "+" + code_name(vector[3]);
        return out;
    }
    return "";
}

// An error routine that returns: records every code posted on this thread.
struct Recorder {
    static std::vector<QEL_STATUS>& codes();
    static void post(QEL_STATUS code, std::initializer_list<QEL_STATUS>);
    // Outside the engine (as the SQL and remote layers call).
    static ConversionErrors outside() { return {&post, false}; }
};

// An engine context on this thread with an attachment of the given
// character set and a current request (flags, start time), while it lives;
// with a configuration root of its own.
class EngineScene {
public:
    explicit EngineScene(uint16_t attachment_charset, uint32_t request_flags = 0, int64_t start_time = 0);
    ~EngineScene();
    EngineScene(const EngineScene&) = delete;
    EngineScene& operator=(const EngineScene&) = delete;

private:
    ConfigRoot root_;  // thread support reads the configuration when the context is pushed
    DatabaseRecord database_;
    AttachmentRecord attachment_;
    EngineRequestHead request_;
    EngineContext context_;
    QEL_STATUS status_[QEL_STATUS_LENGTH] = {};
};

}  // namespace Kolvane::test
