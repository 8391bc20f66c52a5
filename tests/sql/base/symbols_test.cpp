// symbols_test.cpp: the symbol table with the keyword rows loaded: keyword
// versions, homonyms of one owner, names alike on different databases,
// removal from every place a symbol can stand, and a database's symbols
// dropped with it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/errors/exceptions.h"
#include "sql/base/keywords.h"
#include "sql/base/records.h"
#include "sql/base/symbols.h"
#include "tests/sql/sql_fixture.h"

namespace Kolvane {
namespace {

class SqlSymbols : public test::SqlLayerTest {
protected:
    SqlSymbols() { find_sql_database(nullptr); }  // the table, with the keywords

    SqlSymbol* add(SqlDatabase* owner, const std::string& name, SqlSymbolType type) {
        return SYMBOL_new(owner, name.data(), name.size(), type, nullptr);
    }
    SqlSymbol* find(const SqlDatabase* owner, const std::string& name, SqlSymbolType type, int32_t version = 2) {
        return HSHD_find_symbol(owner, name.data(), name.size(), type, version);
    }
    // HSHD_remove's refusal -> the text it reported.
    std::string refusal_of(SqlSymbol* symbol) {
        try {
            HSHD_remove(symbol);
        } catch (const status_exception&) {
            return std::string(reinterpret_cast<const char*>(status_[4]), status_[3]);
        }
        return "";
    }

    // Owners only: the table compares their addresses.
    SqlDatabase one_{}, two_{};
};

TEST_F(SqlSymbols, EveryKeywordRowIsFoundFromItsVersionOn) {
    for (const SqlKeywordRow& row : KEYWORD_rows()) {
        SCOPED_TRACE(row.text);
        for (int32_t version : {1, 2, 3}) {
            SqlSymbol* symbol = find(nullptr, row.text, SqlSymbolType::keyword, version);
            if (version < row.version) {
                EXPECT_EQ(symbol, nullptr);
                continue;
            }
            ASSERT_NE(symbol, nullptr);
            EXPECT_EQ(symbol->keyword_token, row.token);
            EXPECT_EQ(symbol->keyword_version, row.version);
        }
    }
    // Compared byte for byte: the lexer upper-cases before it asks.
    EXPECT_EQ(find(nullptr, "select", SqlSymbolType::keyword), nullptr);
    EXPECT_EQ(find(nullptr, "FIRST", SqlSymbolType::keyword, 1), nullptr);
    EXPECT_NE(find(nullptr, "FIRST", SqlSymbolType::keyword, 2), nullptr);
}

TEST_F(SqlSymbols, HomonymsOfOneOwnerAreFoundByTypeBesideTheKeyword) {
    SqlSymbol* relation = add(&one_, "SELECT", SqlSymbolType::relation);
    SqlSymbol* procedure = add(&one_, "SELECT", SqlSymbolType::procedure);
    SqlSymbol* cursor = add(&one_, "SELECT", SqlSymbolType::cursor);
    EXPECT_EQ(relation->homonym, cursor);  // each new homonym right after the first
    EXPECT_EQ(cursor->homonym, procedure);

    EXPECT_EQ(find(&one_, "SELECT", SqlSymbolType::relation), relation);
    EXPECT_EQ(find(&one_, "SELECT", SqlSymbolType::procedure), procedure);
    EXPECT_EQ(find(&one_, "SELECT", SqlSymbolType::cursor), cursor);
    EXPECT_EQ(find(&one_, "SELECT", SqlSymbolType::function), nullptr);
    EXPECT_EQ(find(&two_, "SELECT", SqlSymbolType::relation), nullptr);
    ASSERT_NE(find(nullptr, "SELECT", SqlSymbolType::keyword), nullptr);
    EXPECT_EQ(find(nullptr, "SELECT", SqlSymbolType::keyword)->keyword_token, SQL_token_code(SqlToken::TOK_SELECT));

    // The first of the homonyms goes: the others stay reachable.
    HSHD_remove(relation);
    EXPECT_EQ(find(&one_, "SELECT", SqlSymbolType::relation), nullptr);
    EXPECT_EQ(find(&one_, "SELECT", SqlSymbolType::procedure), procedure);
    EXPECT_EQ(find(&one_, "SELECT", SqlSymbolType::cursor), cursor);
    // A homonym in the middle goes.
    HSHD_remove(cursor);
    EXPECT_EQ(find(&one_, "SELECT", SqlSymbolType::procedure), procedure);
    EXPECT_EQ(refusal_of(cursor), "** DSQL error: HSHD_remove failed **\n");
    EXPECT_NE(find(nullptr, "SELECT", SqlSymbolType::keyword), nullptr);
}

TEST_F(SqlSymbols, NamesAlikeOnTwoDatabasesAreEachFoundThroughTheirOwn) {
    SqlSymbol* first = add(&one_, "C", SqlSymbolType::cursor);
    SqlSymbol* second = add(&two_, "C", SqlSymbolType::cursor);
    EXPECT_EQ(find(&one_, "C", SqlSymbolType::cursor), first);
    EXPECT_EQ(find(&two_, "C", SqlSymbolType::cursor), second);
    EXPECT_EQ(first->homonym, nullptr);  // different owners: no homonyms
    HSHD_remove(second);
    EXPECT_EQ(find(&one_, "C", SqlSymbolType::cursor), first);
    EXPECT_EQ(find(&two_, "C", SqlSymbolType::cursor), nullptr);
}

// Two names of one bucket: removing the head of the bucket keeps the entry
// behind it, and a head with homonyms hands its place to the first.
TEST_F(SqlSymbols, RemovingABucketHeadKeepsTheRestOfItsBucket) {
    std::string a = "Q0", b;
    for (int i = 1; b.empty() && i < 100000; ++i) {
        const std::string candidate = "Q" + std::to_string(i);
        if (HSHD_hash(candidate.data(), candidate.size()) == HSHD_hash(a.data(), a.size()))
            b = candidate;
    }
    ASSERT_FALSE(b.empty());
    SqlSymbol* behind = add(&one_, a, SqlSymbolType::relation);
    SqlSymbol* head = add(&one_, b, SqlSymbolType::relation);
    SqlSymbol* homonym = add(&one_, b, SqlSymbolType::procedure);
    HSHD_remove(head);
    EXPECT_EQ(find(&one_, b, SqlSymbolType::procedure), homonym);
    EXPECT_EQ(find(&one_, a, SqlSymbolType::relation), behind);
    HSHD_remove(homonym);
    EXPECT_EQ(find(&one_, a, SqlSymbolType::relation), behind);
    EXPECT_EQ(find(&one_, b, SqlSymbolType::procedure), nullptr);
}

TEST_F(SqlSymbols, ADatabasesSymbolsGoWithItAndNoOthers) {
    add(&one_, "T", SqlSymbolType::relation);
    add(&one_, "T", SqlSymbolType::procedure);
    SqlSymbol* kept = add(&two_, "T", SqlSymbolType::relation);
    add(&one_, "U", SqlSymbolType::cursor);
    HSHD_drop_database_symbols(&one_);
    EXPECT_EQ(find(&one_, "T", SqlSymbolType::relation), nullptr);
    EXPECT_EQ(find(&one_, "T", SqlSymbolType::procedure), nullptr);
    EXPECT_EQ(find(&one_, "U", SqlSymbolType::cursor), nullptr);
    EXPECT_EQ(find(&two_, "T", SqlSymbolType::relation), kept);
    EXPECT_NE(find(nullptr, "TABLE", SqlSymbolType::keyword), nullptr);
}

std::vector<SqlSymbol*> marked;
void mark(SqlSymbol* symbol, uint16_t) { marked.push_back(symbol); }

TEST_F(SqlSymbols, MarkElsewhereReachesOnlyTheOtherDatabases) {
    add(&one_, "T", SqlSymbolType::relation);
    SqlSymbol* other = add(&two_, "T", SqlSymbolType::relation);
    add(&two_, "T", SqlSymbolType::procedure);
    marked.clear();
    HSHD_mark_elsewhere(&one_, "T", 1, SqlSymbolType::relation, 0x2, mark);
    EXPECT_EQ(marked, std::vector<SqlSymbol*>{other});
    marked.clear();
    HSHD_mark_elsewhere(&one_, "T", 1, SqlSymbolType::cursor, 0x2, mark);
    HSHD_mark_elsewhere(nullptr, "T", 1, SqlSymbolType::relation, 0x2, mark);
    EXPECT_TRUE(marked.empty());
}

TEST(SqlSymbolHash, SignedBytesDoubledAndFolded) {
    const std::pair<std::string, int> table[] = {
        {"", 0},
        {"A", 65},
        {"AB", (2 * 65 + 66) % 211},
        {"\xff", 1},  // a byte above 0x7F counts as negative
        {"\x80\x80", (2 * 128 + 128) % 211},
    };
    for (const auto& [name, hash] : table)
        EXPECT_EQ(HSHD_hash(name.data(), name.size()), hash) << name;
    // Long names stay in range (the sum wraps in 32 bits).
    const std::string name(5000, 'z');
    const int h = HSHD_hash(name.data(), name.size());
    EXPECT_GE(h, 0);
    EXPECT_LT(h, kSqlHashBuckets);
}

}  // namespace
}  // namespace Kolvane
