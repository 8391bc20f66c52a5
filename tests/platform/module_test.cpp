// module_test.cpp: the shared-library calls of the platform layer: the
// loadable probe against files that are not libraries, loading only by
// absolute path, lookups, load counts, and the ".dll" spelling.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/module.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;
using namespace Kolvane::plat;

namespace {

// Follows a shared library through the probe, the load, symbol lookup and unloading. The fixture
// gives each of its tests a fresh copy of the built library under a new scratch path, so residence
// and load counts start clean. Whether a refusal happened before the system loader was involved is
// read from the change in module_loader_calls. The file name conversion is pure text and needs no
// fixture.
const std::string built_module = std::string(KO_TEST_BINARY_DIR) + "/tests/modules/ko_test_udf.so";

class Module : public testing::Test {
protected:
    // A copy is a separate file to the loader, which recognises a library it already holds by file
    // identity as well as by name.
    void SetUp() override { fs::copy_file(built_module, library_); }

    Kolvane::test::ScratchDir dir_{"module"};
    // Members are initialised in the order of declaration, so dir_ has to stay above this line.
    const std::string library_ = dir_ / "ko_test_udf.so";
};

using IntFunction = int (*)(int);

}  // namespace

TEST_F(Module, ProbeAcceptsOnlyReadableElfFiles) {
    dir_.write("text.so", "not a library at all");
    // Only three bytes, one short of the magic. The literal is split because E is a hexadecimal
    // digit and would otherwise be taken into the \x escape.
    dir_.write("short.so", "\x7f" "EL");
    dir_.write("elf_garbage.so", std::string("\x7f" "ELF") + std::string(60, 'x'));
    fs::create_directory(dir_ / "dir.so");
    // Opening a fifo for reading normally blocks until a writer appears. None ever does here, so a
    // probe that opened it that way would hang the test.
    ASSERT_EQ(::mkfifo((dir_ / "fifo.so").c_str(), 0600), 0);

    EXPECT_TRUE(module_is_loadable(library_));
    EXPECT_TRUE(module_is_loadable(dir_ / "elf_garbage.so"));  // the magic is all the probe reads
    for (const char* name : {"text.so", "short.so", "dir.so", "fifo.so", "missing.so"})
        EXPECT_FALSE(module_is_loadable(dir_ / name)) << name;
    EXPECT_FALSE(module_is_loadable(""));
}

TEST_F(Module, RefusedFilesNeverReachTheLoader) {
    dir_.write("text.so", "not a library at all");
    dir_.write("elf_garbage.so", std::string("\x7f" "ELF") + std::string(60, 'x'));
    struct Case {
        std::string path;
        Cond cond;
    };
    // The condition separates a path that is acceptable but leads nowhere (not_found) from one
    // refused for its form or content (invalid). A leading "./" contains a slash but is still
    // relative.
    const Case cases[] = {
        {dir_ / "text.so", Cond::invalid},
        {dir_ / "missing.so", Cond::not_found},
        {"ko_test_udf.so", Cond::invalid},           // relative: the loader would search for it
        {"./ko_test_udf.so", Cond::invalid},
        {"libc.so.6", Cond::invalid},
        {"", Cond::invalid},
    };
    // The counter covers the whole process and other tests load libraries too, so only the
    // difference from this starting value means anything.
    const uint64_t calls = module_loader_calls();
    for (const Case& c : cases) {
        OsError error{};
        EXPECT_EQ(module_load(c.path, &error), nullptr) << c.path;
        EXPECT_EQ(error.cond, c.cond) << c.path;
    }
    EXPECT_EQ(module_loader_calls(), calls);

    // A file with the magic goes to the loader, which rejects it.
    OsError error{};
    EXPECT_EQ(module_load(dir_ / "elf_garbage.so", &error), nullptr);
    EXPECT_EQ(error.cond, Cond::invalid);
    EXPECT_EQ(module_loader_calls(), calls + 1);
}

TEST_F(Module, LoadsLooksUpAndCountsLoads) {
    EXPECT_FALSE(module_is_resident(library_));
    OsError error{};
    ModuleHandle first = module_load(library_, &error);
    ASSERT_NE(first, nullptr) << cond_name(error.cond);
    EXPECT_TRUE(module_is_resident(library_));

    // The cast is unchecked: IntFunction must match the exported function's real signature, or the
    // call below is undefined.
    auto abs_value = reinterpret_cast<IntFunction>(module_lookup(first, "ko_abs"));
    ASSERT_NE(abs_value, nullptr);
    EXPECT_EQ(abs_value(-7), 7);
    EXPECT_NE(module_lookup(first, "_ko_negate"), nullptr);
    // Names are looked up exactly as given. The library exports this one with a leading
    // underscore, and none is added or removed on the caller's behalf.
    EXPECT_EQ(module_lookup(first, "ko_negate"), nullptr);
    EXPECT_EQ(module_lookup(first, nullptr), nullptr);
    EXPECT_EQ(module_lookup(nullptr, "ko_abs"), nullptr);

    // A second load of the same file (here written with "\") is the same
    // library with one more count.
    std::string backslashed = library_;
    for (char& c : backslashed)
        if (c == '/')
            c = '\\';
    ModuleHandle second = module_load(backslashed, nullptr);
    // Equal handles show that no second copy was mapped. The count is now 2; the first unload
    // brings it to 1 and the library stays resident, the second to 0 and it goes. After that
    // abs_value must not be called.
    EXPECT_EQ(second, first);
    module_unload(second);
    EXPECT_TRUE(module_is_resident(library_));
    module_unload(first);
    EXPECT_FALSE(module_is_resident(library_));
    module_unload(nullptr);
}

TEST(ModuleFileName, DllEndingBecomesSo) {
    // The ending is matched without regard to case, but only at the very end and only with
    // something before it: "x.dll.txt" and a bare ".dll" come back unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"udflib.dll", "udflib.so"}, {"/u/UDFLIB.DLL", "/u/UDFLIB.so"}, {"a.Dll", "a.so"},
        {"udflib", "udflib"},         {"udflib.so", "udflib.so"},        {".dll", ".dll"},
        {"x.dll.txt", "x.dll.txt"},  {"", ""},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(module_file_name(name), expected) << name;
}
