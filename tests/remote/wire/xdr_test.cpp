// Tests of the XDR primitives over the in-memory stream: the wire form of
// each value against bytes written out by hand, padding, refusals that keep
// the stream's position, and counted texts with their bounds.
#include "remote/wire/xdr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace Kolvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Encodes with `write` into a buffer of `size` bytes -> the bytes written.
Bytes encoded(const std::function<bool(XdrStream*)>& write, uint32_t size = 64) {
    Bytes buffer(size, 0xEE);
    XdrStream stream;
    xdrmem_create(&stream, buffer.data(), size, XDR_ENCODE);
    EXPECT_TRUE(write(&stream));
    buffer.resize(XDR_position(&stream));
    return buffer;
}

struct Decoder {
    explicit Decoder(Bytes data) : bytes(std::move(data)) {
        xdrmem_create(&stream, bytes.data(), static_cast<uint32_t>(bytes.size()), XDR_DECODE);
    }
    Bytes bytes;
    XdrStream stream;
};

TEST(XdrTest, ValuesTakeTheirUnitsInNetworkOrder) {
    struct Case {
        const char* what;
        std::function<bool(XdrStream*)> write;
        Bytes wire;
    };
    const Case cases[] = {
        {"long",
         [](XdrStream* s) {
             int32_t v = 0x01020304;
             return xdr_long(s, &v);
         },
         {1, 2, 3, 4}},
        {"negative long",
         [](XdrStream* s) {
             int32_t v = -2;
             return xdr_long(s, &v);
         },
         {0xFF, 0xFF, 0xFF, 0xFE}},
        {"enum",
         [](XdrStream* s) {
             int32_t v = 29;
             return xdr_enum(s, &v);
         },
         {0, 0, 0, 29}},
        {"short -1 sign-extends",
         [](XdrStream* s) {
             int16_t v = -1;
             return xdr_short(s, &v);
         },
         {0xFF, 0xFF, 0xFF, 0xFF}},
        {"u_short 65535 zero-extends",
         [](XdrStream* s) {
             uint16_t v = 65535;
             return xdr_u_short(s, &v);
         },
         {0, 0, 0xFF, 0xFF}},
        {"hyper high half first",
         [](XdrStream* s) {
             int64_t v = 0x0000000100000002;
             return xdr_hyper(s, &v);
         },
         {0, 0, 0, 1, 0, 0, 0, 2}},
        {"float 1.0",
         [](XdrStream* s) {
             float v = 1.0f;
             return xdr_float(s, &v);
         },
         {0x3F, 0x80, 0, 0}},
        {"double -2.0",
         [](XdrStream* s) {
             double v = -2.0;
             return xdr_double(s, &v);
         },
         {0xC0, 0, 0, 0, 0, 0, 0, 0}},
        {"opaque of 5 takes 8",
         [](XdrStream* s) {
             uint8_t v[5] = {1, 2, 3, 4, 5};
             return xdr_opaque(s, v, 5);
         },
         {1, 2, 3, 4, 5, 0, 0, 0}},
        {"opaque of 4 takes 4",
         [](XdrStream* s) {
             uint8_t v[4] = {9, 8, 7, 6};
             return xdr_opaque(s, v, 4);
         },
         {9, 8, 7, 6}},
        {"opaque of 0 takes nothing", [](XdrStream* s) { return xdr_opaque(s, nullptr, 0); }, {}},
        {"string",
         [](XdrStream* s) {
             char t[] = "abcde";
             char* p = t;
             return xdr_string(s, &p, 10);
         },
         {0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encoded(c.write), c.wire) << c.what;
    }
}

TEST(XdrTest, DecodeGivesBackWhatTheBytesSay) {
    {
        Decoder d({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0, 2});
        int16_t s = 0;
        uint16_t u = 0;
        int64_t h = 0;
        ASSERT_TRUE(xdr_short(&d.stream, &s));
        ASSERT_TRUE(xdr_u_short(&d.stream, &u));
        ASSERT_TRUE(xdr_hyper(&d.stream, &h));
        EXPECT_EQ(s, -1);
        EXPECT_EQ(u, 65535);
        EXPECT_EQ(h, 0x0000000100000002);
        EXPECT_EQ(d.stream.remaining, 0);
    }
    {
        // Decoding keeps the low 16 bits of a unit, whatever the high ones.
        Decoder d({0x12, 0x34, 0x80, 0x01});
        int16_t s = 0;
        ASSERT_TRUE(xdr_short(&d.stream, &s));
        EXPECT_EQ(s, static_cast<int16_t>(0x8001));
    }
    {
        Decoder d({0x3F, 0x80, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 0xAA, 0xBB, 0xCC});
        float f = 0;
        double g = 0;
        uint8_t bytes[5] = {};
        ASSERT_TRUE(xdr_float(&d.stream, &f));
        ASSERT_TRUE(xdr_double(&d.stream, &g));
        // The padding is read and dropped, whatever its bytes.
        ASSERT_TRUE(xdr_opaque(&d.stream, bytes, 5));
        EXPECT_EQ(f, 1.0f);
        EXPECT_EQ(g, -2.0);
        EXPECT_EQ(Bytes(bytes, bytes + 5), (Bytes{1, 2, 3, 4, 5}));
        EXPECT_EQ(XDR_position(&d.stream), 20u);
    }
}

TEST(XdrTest, AShortBufferRefusesTheUnitAndKeepsItsPosition) {
    struct Case {
        const char* what;
        Bytes data;
        std::function<bool(XdrStream*)> read;
    };
    const Case cases[] = {
        {"long with 3 bytes left",
         {1, 2, 3},
         [](XdrStream* s) {
             int32_t v;
             return xdr_long(s, &v);
         }},
        {"hyper with 6 bytes left",
         {1, 2, 3, 4, 5, 6},
         [](XdrStream* s) {
             int64_t v;
             return xdr_hyper(s, &v);
         }},
        {"double with 4 bytes left",
         {1, 2, 3, 4},
         [](XdrStream* s) {
             double v;
             return xdr_double(s, &v);
         }},
        {"opaque of 5 without its padding",
         {1, 2, 3, 4, 5, 0},
         [](XdrStream* s) {
             uint8_t v[5];
             return xdr_opaque(s, v, 5);
         }},
        {"string longer than the bytes",
         {0, 0, 0, 9, 'a', 'b', 'c', 'd'},
         [](XdrStream* s) {
             char* p = nullptr;
             return xdr_string(s, &p, 100);
         }},
    };
    for (const Case& c : cases) {
        Decoder d(c.data);
        int32_t first = 0;
        // One whole unit first, so that the position to keep is not 0.
        d.bytes.insert(d.bytes.begin(), {0, 0, 0, 7});
        xdrmem_create(&d.stream, d.bytes.data(), static_cast<uint32_t>(d.bytes.size()), XDR_DECODE);
        ASSERT_TRUE(xdr_long(&d.stream, &first));
        EXPECT_FALSE(c.read(&d.stream)) << c.what;
        EXPECT_EQ(XDR_position(&d.stream), 4u) << c.what;
        EXPECT_EQ(d.stream.remaining, static_cast<int32_t>(c.data.size())) << c.what;
    }
    // Encoding into a full buffer fails the same way.
    uint8_t buffer[6];
    XdrStream stream;
    xdrmem_create(&stream, buffer, sizeof buffer, XDR_ENCODE);
    int32_t value = 1;
    int64_t wide = 2;
    ASSERT_TRUE(xdr_long(&stream, &value));
    EXPECT_FALSE(xdr_hyper(&stream, &wide));
    EXPECT_FALSE(xdr_long(&stream, &value));
    EXPECT_EQ(XDR_position(&stream), 4u);
}

TEST(XdrTest, StringsAreBoundedBothWays) {
    // Encode refuses a text above the maximum and writes nothing.
    {
        uint8_t buffer[16];
        XdrStream stream;
        xdrmem_create(&stream, buffer, sizeof buffer, XDR_ENCODE);
        char text[] = "abcdef";
        char* p = text;
        EXPECT_FALSE(xdr_string(&stream, &p, 5));
        EXPECT_EQ(XDR_position(&stream), 0u);
    }
    // Decode allocates maximum + 1, ends the text with a NUL; free releases it.
    {
        Decoder d({0, 0, 0, 3, 'x', 'y', 'z', 0});
        char* text = nullptr;
        ASSERT_TRUE(xdr_string(&d.stream, &text, 10));
        EXPECT_STREQ(text, "xyz");
        d.stream.direction = XDR_FREE;
        ASSERT_TRUE(xdr_string(&d.stream, &text, 10));
        EXPECT_EQ(text, nullptr);
    }
    // A length above the maximum, and 65,536 for a wrapped string, are refused
    // before anything is allocated.
    {
        Decoder d({0, 0, 0, 11});
        char* text = nullptr;
        EXPECT_FALSE(xdr_string(&d.stream, &text, 10));
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(XDR_position(&d.stream), 0u);
    }
    {
        Decoder d({0, 1, 0, 0});
        char* text = nullptr;
        EXPECT_FALSE(xdr_wrapstring(&d.stream, &text));
        EXPECT_EQ(text, nullptr);
    }
    {
        Decoder d({0x80, 0, 0, 0});
        char* text = nullptr;
        EXPECT_FALSE(xdr_wrapstring(&d.stream, &text));
        EXPECT_EQ(text, nullptr);
    }
    // 65,535 is the wrapped string's longest.
    {
        Bytes wire = {0, 0, 0xFF, 0xFF};
        wire.resize(4 + 65536, 'q');
        Decoder d(wire);
        char* text = nullptr;
        ASSERT_TRUE(xdr_wrapstring(&d.stream, &text));
        EXPECT_EQ(std::strlen(text), 65535u);
        d.stream.direction = XDR_FREE;
        xdr_wrapstring(&d.stream, &text);
    }
    // A maximum beyond the stream's allocation ceiling is refused when the
    // decode would have to allocate it.
    {
        Decoder d({0, 0, 0, 1, 'a', 0, 0, 0});
        d.stream.allocation_limit = 100;
        char* text = nullptr;
        EXPECT_FALSE(xdr_string(&d.stream, &text, 1000));
        char own[1001];
        char* mine = own;
        ASSERT_TRUE(xdr_string(&d.stream, &mine, 1000));
        EXPECT_STREQ(own, "a");
    }
}

TEST(XdrTest, MemoryStreamPositionsAndInline) {
    uint8_t buffer[12] = {};
    XdrStream stream;
    xdrmem_create(&stream, buffer, sizeof buffer, XDR_ENCODE);
    int32_t value = 5;
    ASSERT_TRUE(xdr_long(&stream, &value));
    // inline hands out the bytes at the position and does not move it.
    EXPECT_EQ(stream.operations->inline_bytes(&stream, 8), buffer + 4);
    EXPECT_EQ(stream.operations->inline_bytes(&stream, 9), nullptr);
    EXPECT_EQ(XDR_position(&stream), 4u);
    // A position beyond the end is refused; one inside it moves remaining.
    EXPECT_FALSE(stream.operations->set_position(&stream, 13));
    ASSERT_TRUE(stream.operations->set_position(&stream, 12));
    EXPECT_EQ(stream.remaining, 0);
    ASSERT_TRUE(stream.operations->set_position(&stream, 0));
    EXPECT_EQ(stream.remaining, 12);
    // The free direction touches nothing.
    stream.direction = XDR_FREE;
    EXPECT_TRUE(xdr_long(&stream, &value));
    EXPECT_EQ(XDR_position(&stream), 0u);
}

}  // namespace
}  // namespace Kolvane
