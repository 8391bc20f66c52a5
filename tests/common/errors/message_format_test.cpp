// message_format_test.cpp: the typed message formatter fills each
// placeholder from the typed argument in its place.
#include <gtest/gtest.h>

#include "common/errors/message_format.h"

using namespace Kolvane;

TEST(MessageFormat, FillsTypedPlaceholders) {
    QEL_MSG_ARG args[QEL_MSG_ARGS] = {MSG_text("x"), MSG_number(-5), MSG_number(255), MSG_none(), MSG_none()};
    char buffer[64];
    EXPECT_EQ(MSG_format_text(buffer, sizeof buffer, "%s=%ld %x%%", args), 8u);
    EXPECT_STREQ(buffer, "x=-5 ff%");
}
