// intl_fixture.h: shared by the character-set tests: built-in objects made
// in a pool of the test's own, conversions run into buffers with guard
// bytes, and texts of 16-bit characters.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/errors/exceptions.h"
#include "common/memory/memory_pool.h"
#include "engine/data/intl/builtin_charsets.h"
#include "engine/data/intl/builtin_collations.h"
#include "engine/data/intl/intl_objects.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane::test {

// A pool that lives as long as the object, and the objects made in it.
class IntlPool {
public:
    IntlPool() : pool_(MEM_create_pool(0, &usage_, &peak_)) {}
    ~IntlPool() { MEM_delete_pool(pool_); }
    IntlPool(const IntlPool&) = delete;
    IntlPool& operator=(const IntlPool&) = delete;

    BlockPool* get() const { return pool_; }
    CharsetObject* charset(uint16_t id) const {
        const CharsetMaker maker = INTL_builtin_charset_maker(id);
        return maker ? maker(pool_, id) : nullptr;
    }
    CollationObject* text_type(uint16_t id) const {
        const CollationMaker maker = INTL_builtin_texttype_maker(id);
        return maker ? maker(pool_, id) : nullptr;
    }
    ConverterObject* direct(uint16_t from, uint16_t to) const {
        const ConverterMaker maker = INTL_builtin_converter_maker(from, to);
        return maker ? maker(pool_, from, to) : nullptr;
    }

private:
    int64_t usage_ = 0, peak_ = 0;
    BlockPool* pool_;
};

inline const char* result_name(ConvertResult result) {
    switch (result) {
    case ConvertResult::ok:
        return "ok";
    case ConvertResult::short_target:
        return "short";
    case ConvertResult::unmappable:
        return "unmappable";
    case ConvertResult::malformed:
        return "malformed";
    }
    return "?";
}

// What one conversion gave.
struct Converted {
    std::string bytes;  // the bytes written
    std::string error;  // result_name
    size_t consumed = 0;
};

// Runs a conversion into a destination of exactly room bytes followed by
// guard bytes, which must stay untouched.
template <class Convert>
Converted run_conversion(Convert convert, const std::string& source, size_t room) {
    std::vector<uint8_t> out(room + 8, 0xA5);
    ConvertResult error = ConvertResult::ok;
    size_t consumed = 0;
    const size_t written =
        convert(out.data(), room, reinterpret_cast<const uint8_t*>(source.data()), source.size(), &error, &consumed);
    for (size_t i = room; i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xA5) << "written past the destination at " << i;
    EXPECT_LE(written, room);
    EXPECT_LE(consumed, source.size());
    return {std::string(reinterpret_cast<const char*>(out.data()), std::min(written, room)), result_name(error),
            consumed};
}

inline Converted run_converter(const ConverterObject& converter, const std::string& source, size_t room) {
    return run_conversion([&](uint8_t* d, size_t dl, const uint8_t* s, size_t sl, ConvertResult* e,
                              size_t* c) { return converter.convert(d, dl, s, sl, e, c); },
                          source, room);
}

// 16-bit characters as the bytes they lie in (the machine's order).
inline std::string wide(std::initializer_list<uint16_t> characters) {
    std::string out;
    for (uint16_t c : characters) {
        char bytes[2];
        std::memcpy(bytes, &c, 2);
        out.append(bytes, 2);
    }
    return out;
}
inline std::string wide(const std::string& narrow) {
    std::string out;
    for (unsigned char c : narrow) {
        const uint16_t code = c;
        char bytes[2];
        std::memcpy(bytes, &code, 2);
        out.append(bytes, 2);
    }
    return out;
}

inline const uint8_t* bytes_of(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// The primary code body posted, 0 when it posted nothing.
inline QEL_STATUS posted(const std::function<void()>& body) {
    QEL_STATUS* vector = ERRS_status_vector();
    vector[0] = 1;
    vector[1] = 0;
    vector[2] = 0;
    try {
        body();
    } catch (const status_exception&) {
        return vector[1];
    }
    return 0;
}

}  // namespace Kolvane::test
