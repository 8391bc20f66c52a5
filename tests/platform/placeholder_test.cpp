// placeholder_test.cpp: PLACEHOLDER until the platform tests land.
#include <gtest/gtest.h>
TEST(Platform, Builds) { SUCCEED(); }
