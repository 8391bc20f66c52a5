// symbol_table_test.cpp: the database's symbol table: the hash, exact
// lookups, homonyms in the order the Part's chain keeps them, removal of
// chain members and homonyms, and the bugcheck for a symbol not there.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/errors/exceptions.h"
#include "common/threads/thread_support.h"
#include "engine/requests/external/symbol_table.h"
#include "engine/shared/base/engine_errors.h"
#include "tests/common/config/config_root_fixture.h"

using namespace Kolvane;

namespace {

// An engine context over a database with a permanent pool of its own.
class SymbolScene : public testing::Test {
protected:
    void SetUp() override {
        database_.permanent_pool = MEM_create_pool(0, &database_.current_memory, &database_.peak_memory);
        context_.database = &database_;
        context_.status_vector = status_;
        for (InUseList& list : context_.in_use)
            INUSE_reset(&list);
        THR_push_context(&context_);
        context_.kind = THREAD_CONTEXT_ENGINE;
    }
    void TearDown() override {
        THR_pop_context();
        MEM_delete_pool(database_.permanent_pool);
    }

    EngineSymbol* make(const char* name, int tag = 0) {
        symbols_.push_back(std::make_unique<EngineSymbol>());
        EngineSymbol* symbol = symbols_.back().get();
        symbol->name = name;
        symbol->object = reinterpret_cast<void*>(static_cast<intptr_t>(tag));
        return symbol;
    }
    // The homonym chain from the symbol of that name.
    std::vector<EngineSymbol*> chain(const char* name) {
        std::vector<EngineSymbol*> found;
        for (EngineSymbol* s = SYM_lookup(name); s; s = s->homonym)
            found.push_back(s);
        return found;
    }
    bool bugchecks(EngineSymbol* symbol) {
        try {
            SYM_remove(symbol);
        } catch (const status_exception&) {
            return status_[1] == qel_bug_check;
        }
        return false;
    }

    test::ConfigRoot root_;
    DatabaseRecord database_;
    EngineContext context_;
    QEL_STATUS status_[QEL_STATUS_LENGTH] = {};
    std::vector<std::unique_ptr<EngineSymbol>> symbols_;
};

// The hash written out as the Part gives it, for comparison.
int reference_hash(const std::string& name) {
    int64_t h = 0;
    for (char byte : name) {
        int c = static_cast<signed char>(byte);
        if (c >= 'a' && c <= 'z')
            c -= 32;
        h = static_cast<int32_t>(static_cast<uint32_t>(c) + 2 * static_cast<uint32_t>(h));
    }
    return static_cast<int>((h < 0 ? -h : h) % 101);
}

}  // namespace

TEST(SymbolHash, FoldsCaseAndStaysInTheBuckets) {
    EXPECT_EQ(SYM_hash(""), 0);
    EXPECT_EQ(SYM_hash("ABS"), SYM_hash("abs"));
    EXPECT_EQ(SYM_hash("A"), 65 % 101);
    EXPECT_EQ(SYM_hash("AB"), (66 + 2 * 65) % 101);
    // Long names wrap the 32-bit sum; bytes above 127 count as negative.
    const std::string names[] = {std::string(40, 'z'), "\xe9t\xe9", "x\xff", std::string(100, '\x80'), "rdb$get"};
    for (const std::string& name : names) {
        const int bucket = SYM_hash(name.c_str());
        EXPECT_GE(bucket, 0);
        EXPECT_LT(bucket, kSymbolBuckets);
        EXPECT_EQ(bucket, reference_hash(name)) << name;
    }
}

TEST_F(SymbolScene, LookupIsExactWhileTheBucketIsShared) {
    EXPECT_EQ(SYM_lookup("ABS"), nullptr);  // no table yet
    EngineSymbol* abs = make("ABS");
    SYM_insert(abs);
    EXPECT_EQ(SYM_lookup("ABS"), abs);
    EXPECT_EQ(SYM_lookup("abs"), nullptr);
    EXPECT_EQ(SYM_lookup("AB"), nullptr);
    EngineSymbol* lower = make("abs");
    SYM_insert(lower);  // same bucket, another name: not a homonym
    EXPECT_EQ(SYM_lookup("abs"), lower);
    EXPECT_EQ(SYM_lookup("ABS"), abs);
    EXPECT_EQ(abs->homonym, nullptr);
    EXPECT_EQ(lower->homonym, nullptr);
}

TEST_F(SymbolScene, HomonymsFollowTheFirstSymbolNewestFirst) {
    EngineSymbol* first = make("F", 1);
    EngineSymbol* second = make("F", 2);
    EngineSymbol* third = make("F", 3);
    SYM_insert(first);
    SYM_insert(second);
    EXPECT_EQ(chain("F"), (std::vector<EngineSymbol*>{first, second}));
    SYM_insert(third);
    EXPECT_EQ(chain("F"), (std::vector<EngineSymbol*>{first, third, second}));
}

TEST_F(SymbolScene, RemovalOfMembersAndHomonyms) {
    // Three names in one bucket chain, one with homonyms.
    std::vector<std::string> names;
    for (int i = 0; names.size() < 3 && i < 100000; ++i) {
        const std::string name = "N" + std::to_string(i);
        if (SYM_hash(name.c_str()) == SYM_hash("N0"))
            names.push_back(name);
    }
    ASSERT_EQ(names.size(), 3u);
    EngineSymbol* a = make(names[0].c_str());
    EngineSymbol* b = make(names[1].c_str());
    EngineSymbol* b2 = make(names[1].c_str());
    EngineSymbol* b3 = make(names[1].c_str());
    EngineSymbol* c = make(names[2].c_str());
    for (EngineSymbol* s : {a, b, b2, b3, c})
        SYM_insert(s);

    SYM_remove(b3);  // a homonym in the middle of the list
    EXPECT_EQ(chain(names[1].c_str()), (std::vector<EngineSymbol*>{b, b2}));
    SYM_remove(b);  // a chain member: its first homonym takes its place
    EXPECT_EQ(chain(names[1].c_str()), (std::vector<EngineSymbol*>{b2}));
    EXPECT_EQ(SYM_lookup(names[0].c_str()), a);
    EXPECT_EQ(SYM_lookup(names[2].c_str()), c);
    SYM_remove(c);  // the bucket's head
    SYM_remove(a);  // the last of the chain
    EXPECT_EQ(SYM_lookup(names[2].c_str()), nullptr);
    EXPECT_EQ(SYM_lookup(names[0].c_str()), nullptr);
    EXPECT_EQ(SYM_lookup(names[1].c_str()), b2);

    EXPECT_TRUE(bugchecks(a));              // removed already
    EXPECT_TRUE(bugchecks(make("never")));  // never inserted
}
