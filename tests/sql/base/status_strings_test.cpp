// status_strings_test.cpp: a string area keeps the texts its vector points
// at through any number of later saves and keeps, and cuts what a status
// vector cannot carry.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/errors/status_vector.h"
#include "qvapi.h"
#include "sql/base/status_strings.h"

namespace Kolvane {
namespace {

std::string text_at(const QEL_STATUS* vector, int word) { return reinterpret_cast<const char*>(vector[word]); }

TEST(SqlStringArea, TheVectorsTextsOutliveSavesAndKeepsPastTheAreasSize) {
    auto area = std::make_unique<SqlStringArea>();
    QEL_STATUS vector[QEL_STATUS_LENGTH] = {1, qel_random, STATUS_ARG_STRING, 0, STATUS_ARG_END};
    vector[3] = STATUS_word(area->save(vector, "KEPT TEXT", 9));
    const std::string filler(200, 'f');
    const char* last = nullptr;
    // Far more than the area holds: a full half moves the vector's own
    // texts over first, so they are never the ones overwritten.
    for (int i = 0; i < 100; ++i) {
        last = area->save(vector, filler.c_str(), filler.size());
        EXPECT_EQ(text_at(vector, 3), "KEPT TEXT") << i;
        EXPECT_TRUE(area->contains(reinterpret_cast<const char*>(vector[3])));
    }
    EXPECT_EQ(std::string(last), filler);
    for (int i = 0; i < 5; ++i)
        area->keep(vector);
    EXPECT_EQ(text_at(vector, 3), "KEPT TEXT");
}

TEST(SqlStringArea, KeepCutsTextsToWhatAVectorCarries) {
    auto area = std::make_unique<SqlStringArea>();
    const std::string long_text(400, 'x');
    QEL_STATUS vector[QEL_STATUS_LENGTH] = {1,
                                            qel_random,
                                            STATUS_ARG_STRING,
                                            STATUS_word(long_text.c_str()),
                                            STATUS_ARG_COUNTED,
                                            300,
                                            STATUS_word(long_text.c_str()),
                                            STATUS_ARG_STRING,
                                            0,
                                            STATUS_ARG_NUMBER,
                                            -7,
                                            STATUS_ARG_END};
    area->keep(vector);
    EXPECT_EQ(text_at(vector, 3), std::string(255, 'x'));
    EXPECT_EQ(vector[5], 255);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(vector[6]), 255), std::string(255, 'x'));
    EXPECT_EQ(text_at(vector, 8), "");  // a null text reads empty
    EXPECT_EQ(vector[10], -7);
    for (int word : {3, 6, 8})
        EXPECT_TRUE(area->contains(reinterpret_cast<const char*>(vector[word])));
}

}  // namespace
}  // namespace Kolvane
