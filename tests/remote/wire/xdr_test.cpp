// Tests of the XDR primitives over the in-memory stream: the wire forms of
// each value, padding, refusals that keep the position, and strings.
#include "remote/wire/xdr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace Kolvane {
namespace {

TEST(XdrTest, ShortOfMinusOneIsFourOnes) {
    uint8_t buffer[4] = {};
    XdrStream stream;
    xdrmem_create(&stream, buffer, sizeof buffer, XDR_ENCODE);
    int16_t value = -1;
    ASSERT_TRUE(xdr_short(&stream, &value));
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace Kolvane
