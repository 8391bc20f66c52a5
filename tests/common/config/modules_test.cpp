// modules_test.cpp: the entry-point resolver against the built test modules
// in the UDF directory of a fresh root: names tried in order, the built-in
// lookup first, use counts and unloading, the UdfAccess list, LoadedModule.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/config/directory_list.h"
#include "common/config/modules.h"
#include "platform/module.h"
#include "tests/common/config/config_root_fixture.h"

namespace fs = std::filesystem;
using namespace Kolvane;
namespace plat = Kolvane::plat;

namespace {

const std::string modules_dir = std::string(KO_TEST_BINARY_DIR) + "/tests/modules/";
const std::string module_one = modules_dir + "ko_test_udf.so";      // ko_module_id() == 1
const std::string module_two = modules_dir + "ko_test_udf_alt.so";  // ko_module_id() == 2

using IdFunction = int (*)();
using IntFunction = int (*)(int);

// A built-in table of one row for the tests of this layer (the engine's own
// table lives above it).
int builtin_marker;
void* test_builtin_lookup(const char* module, const char* entry) {
    return std::string(module) == "ko_test_udf" && std::string(entry) == "builtin" ? &builtin_marker : nullptr;
}

class Modules : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root_ / "UDF");
        fs::create_directories(root_ / "other");
        MODL_set_builtin_lookup(nullptr);
        UdfDirectoryList::instance().drop_entries();
    }
    void TearDown() override {
        MODL_set_builtin_lookup(nullptr);
        UdfDirectoryList::instance().drop_entries();
    }
    void configure(const std::string& lines) {
        root_.configure(lines);
        UdfDirectoryList::instance().drop_entries();
    }
    // Places a copy of a built module (or any text) under the root.
    void place(const std::string& source, const std::string& name) const {
        fs::copy_file(source, root_ / name, fs::copy_options::overwrite_existing);
    }
    int module_id(const char* name) const {
        auto id = reinterpret_cast<IdFunction>(MODL_resolve_function(name, "ko_module_id"));
        return id ? id() : 0;
    }
    // Gives back every use of the named module.
    static void unload_all(const char* name) {
        while (UdfModule* module = MODL_find_loaded(name))
            MODL_unload(module);
    }

    Kolvane::test::ConfigRoot root_;
};

}  // namespace

TEST_F(Modules, LoadsTheTestModuleFromTheUdfDirectoryAndCallsIt) {
    place(module_one, "UDF/ko_test_udf.so");
    auto abs_value = reinterpret_cast<IntFunction>(MODL_resolve_function("ko_test_udf", "ko_abs"));
    ASSERT_NE(abs_value, nullptr);
    EXPECT_EQ(abs_value(-42), 42);

    UdfModule* module = MODL_find_loaded("ko_test_udf");
    ASSERT_NE(module, nullptr);
    EXPECT_STREQ(module->name(), "ko_test_udf");  // the name as given, not the file's
    EXPECT_EQ(module->name_length, 11);
    EXPECT_EQ(module->use_count, 1);
    EXPECT_EQ(MODL_find_loaded("ko_test_udf.so"), nullptr);
    EXPECT_EQ(MODL_find_loaded("ko_test_ud"), nullptr);
    unload_all("ko_test_udf");
}

TEST_F(Modules, BareNameIsTriedBeforeTheSuffix) {
    place(module_one, "UDF/udflib");
    place(module_two, "UDF/udflib.so");
    EXPECT_EQ(module_id("udflib"), 1);
    unload_all("udflib");

    fs::remove(root_ / "UDF/udflib");
    EXPECT_EQ(module_id("udflib"), 2);
    unload_all("udflib");

    // A file of that name that is no library is passed over without being
    // handed to the loader.
    root_.write("UDF/udflib", "#!/bin/sh\necho not a library\n");
    const uint64_t calls = plat::module_loader_calls();
    EXPECT_EQ(module_id("udflib"), 2);
    EXPECT_EQ(plat::module_loader_calls(), calls + 1);
    unload_all("udflib");

    // ".dll" names the host's library; names with an extension get no retry.
    EXPECT_EQ(module_id("udflib.DLL"), 2);
    unload_all("udflib.DLL");
    place(module_one, "UDF/plain.so.so");
    EXPECT_EQ(module_id("plain.so"), 0);
    EXPECT_EQ(module_id("plain."), 0);
}

TEST_F(Modules, EntryNamesCutAtBlankAndUnderscoreExports) {
    place(module_one, "UDF/ko_test_udf.so");
    auto abs_value = reinterpret_cast<IntFunction>(MODL_resolve_function("ko_test_udf", "ko_abs   "));
    ASSERT_NE(abs_value, nullptr);
    EXPECT_EQ(abs_value(-3), 3);
    EXPECT_EQ(MODL_resolve_function("ko_test_udf", "ko_abs extra words"), reinterpret_cast<void*>(abs_value));

    auto negate = reinterpret_cast<IntFunction>(MODL_resolve_function("ko_test_udf", "ko_negate"));
    ASSERT_NE(negate, nullptr);
    EXPECT_EQ(negate(5), -5);

    // A missing entry gives null, yet the resolution found the module and
    // counted it.
    EXPECT_EQ(MODL_resolve_function("ko_test_udf", "no_such_entry"), nullptr);
    ASSERT_NE(MODL_find_loaded("ko_test_udf"), nullptr);
    EXPECT_EQ(MODL_find_loaded("ko_test_udf")->use_count, 4);
    unload_all("ko_test_udf");

    char name[] = "entry  point";
    MODL_trim_entry_name(name);
    EXPECT_STREQ(name, "entry");
}

TEST_F(Modules, LoadsOnceAndUnloadsWhenTheUseCountFallsToZero) {
    place(module_one, "UDF/ko_test_udf.so");
    const std::string path = root_ / "UDF/ko_test_udf.so";
    const uint64_t calls = plat::module_loader_calls();
    ASSERT_NE(MODL_resolve_function("ko_test_udf", "ko_abs"), nullptr);
    ASSERT_NE(MODL_resolve_function("ko_test_udf", "ko_module_id"), nullptr);
    EXPECT_EQ(plat::module_loader_calls(), calls + 1);

    UdfModule* module = MODL_find_loaded("ko_test_udf");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->use_count, 2);
    MODL_unload(module);
    EXPECT_EQ(MODL_find_loaded("ko_test_udf"), module);
    EXPECT_EQ(module->use_count, 1);
    EXPECT_TRUE(plat::module_is_resident(path));
    MODL_unload(module);
    EXPECT_EQ(MODL_find_loaded("ko_test_udf"), nullptr);
    EXPECT_FALSE(plat::module_is_resident(path));
    MODL_unload(nullptr);

    // Two names, two list entries, each with its own count.
    ASSERT_NE(MODL_resolve_function("ko_test_udf", "ko_abs"), nullptr);
    ASSERT_NE(MODL_resolve_function("ko_test_udf.so", "ko_abs"), nullptr);
    MODL_unload(MODL_find_loaded("ko_test_udf"));
    EXPECT_TRUE(plat::module_is_resident(path));
    MODL_unload(MODL_find_loaded("ko_test_udf.so"));
    EXPECT_FALSE(plat::module_is_resident(path));
}

TEST_F(Modules, PathsOutsideTheListAreRefusedBeforeLoading) {
    place(module_one, "other/ko_test_udf.so");
    place(module_one, "UDF/inside.so");
    fs::create_symlink(root_ / "other/ko_test_udf.so", root_ / "UDF/link_out.so");
    const uint64_t calls = plat::module_loader_calls();
    for (const std::string& name : {root_ / "other/ko_test_udf.so", std::string("other/ko_test_udf"),
                                    std::string("UDF/../other/ko_test_udf"), std::string("link_out"),
                                    std::string("libc.so.6"), std::string("ko_test_udf")}) {
        EXPECT_EQ(MODL_resolve_function(name.c_str(), "ko_abs"), nullptr) << name;
        EXPECT_EQ(MODL_find_loaded(name.c_str()), nullptr) << name;
    }
    EXPECT_EQ(plat::module_loader_calls(), calls);

    // Inside the list: by a bare name, a path under the root, an absolute path.
    for (const std::string& name : {std::string("inside"), std::string("UDF/inside.so"), root_ / "UDF/inside.so"}) {
        EXPECT_NE(MODL_resolve_function(name.c_str(), "ko_abs"), nullptr) << name;
        unload_all(name.c_str());
    }

    // With Full every absolute path is allowed, but a bare name is still only
    // looked for under the root: the system's library directories are never
    // searched.
    configure("UdfAccess = Full\n");
    const std::string outside = root_ / "other/ko_test_udf.so";
    EXPECT_NE(MODL_resolve_function(outside.c_str(), "ko_abs"), nullptr);
    unload_all(outside.c_str());
    EXPECT_EQ(MODL_resolve_function("libc.so.6", "abs"), nullptr);
}

TEST_F(Modules, BuiltinEntriesComeFirstAndResolveWithUdfAccessNone) {
    place(module_one, "UDF/ko_test_udf.so");
    MODL_set_builtin_lookup(&test_builtin_lookup);
    const uint64_t calls = plat::module_loader_calls();
    EXPECT_EQ(MODL_resolve_function("ko_test_udf", "builtin"), &builtin_marker);
    EXPECT_EQ(MODL_find_loaded("ko_test_udf"), nullptr);  // answered without loading
    EXPECT_EQ(plat::module_loader_calls(), calls);

    configure("UdfAccess = None\n");
    EXPECT_EQ(MODL_resolve_function("ko_test_udf", "builtin"), &builtin_marker);
    EXPECT_EQ(MODL_resolve_function("ko_test_udf", "ko_abs"), nullptr);
    EXPECT_EQ(MODL_find_loaded("ko_test_udf"), nullptr);
    EXPECT_EQ(plat::module_loader_calls(), calls);
    EXPECT_EQ(MODL_resolve_function(nullptr, "builtin"), nullptr);
    EXPECT_EQ(MODL_resolve_function("ko_test_udf", nullptr), nullptr);
}

TEST_F(Modules, LoadedModuleWrapsOneLoad) {
    place(module_one, "other/lib_one.so");
    root_.write("other/text.so", "text");
    const std::string path = root_ / "other/lib_one.so";
    {
        std::unique_ptr<LoadedModule> module = MODL_load_library(path.c_str());
        ASSERT_NE(module, nullptr);
        auto negate = reinterpret_cast<IntFunction>(module->lookup("ko_negate"));  // through "_ko_negate"
        ASSERT_NE(negate, nullptr);
        EXPECT_EQ(negate(2), -2);
        EXPECT_NE(module->lookup("ko_abs"), nullptr);
        EXPECT_EQ(module->lookup("missing"), nullptr);

        // The process has it already: one more load, the same library.
        std::unique_ptr<LoadedModule> again = MODL_load_library((root_ / "other/lib_one.dll").c_str());
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->library(), module->library());
    }
    EXPECT_FALSE(plat::module_is_resident(path));

    EXPECT_EQ(MODL_load_library("other/lib_one.so"), nullptr);  // relative
    EXPECT_EQ(MODL_load_library((root_ / "other/text.so").c_str()), nullptr);
    EXPECT_EQ(MODL_load_library(nullptr), nullptr);

    EXPECT_TRUE(MODL_can_load_as_data(path.c_str()));
    EXPECT_TRUE(MODL_can_load_as_data((root_ / "other/lib_one.dll").c_str()));
    EXPECT_FALSE(MODL_can_load_as_data((root_ / "other/text.so").c_str()));
    EXPECT_FALSE(MODL_can_load_as_data((root_ / "other/lib_one").c_str()));
    EXPECT_FALSE(MODL_can_load_as_data(nullptr));
    EXPECT_FALSE(plat::module_is_resident(path));  // probing loads nothing

    const std::pair<const char*, const char*> suffixes[] = {
        {"kointl", "kointl.so"}, {"kointl.so", "kointl.so"}, {"kointl.SO", "kointl.SO.so"}, {"", ".so"}};
    for (const auto& [name, expected] : suffixes) {
        std::string text = name;
        MODL_add_dll_suffix(&text);
        EXPECT_EQ(text, expected) << name;
    }
}

TEST_F(Modules, LoadByListTakesTheFirstListedDirectoryThatHoldsTheFile) {
    fs::create_directories(root_ / "second");
    configure("UdfAccess = Restrict UDF;second\n");
    place(module_two, "second/listed.so");
    place(module_one, "UDF/listed.so");

    auto id_of = [](UdfModule* module) {
        auto id = reinterpret_cast<IdFunction>(module ? plat::module_lookup(module->library, "ko_module_id") : nullptr);
        return id ? id() : 0;
    };
    // Both directories hold it: the first listed wins.  The record is new,
    // under the name as given, and not in the resolver's list.
    UdfModule* first = MODL_load_by_list("listed.so", "ko_abs");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(id_of(first), 1);
    EXPECT_STREQ(first->name(), "listed.so");
    EXPECT_EQ(first->use_count, 0);
    EXPECT_EQ(MODL_find_loaded("listed.so"), nullptr);
    MODL_unload(first);

    // The first directory that holds a readable file of the name decides,
    // even when that file is no library; gone from there, the next.
    root_.write("UDF/listed.so", "not a library");
    EXPECT_EQ(MODL_load_by_list("listed.so", "ko_abs"), nullptr);
    fs::remove(root_ / "UDF/listed.so");
    UdfModule* second = MODL_load_by_list("listed.so", nullptr);
    EXPECT_EQ(id_of(second), 2);
    MODL_unload(second);

    // In neither, outside the list, or no name: nothing.
    place(module_one, "other/elsewhere.so");
    EXPECT_EQ(MODL_load_by_list("missing.so", "ko_abs"), nullptr);
    EXPECT_EQ(MODL_load_by_list((root_ / "other/elsewhere.so").c_str(), "ko_abs"), nullptr);
    EXPECT_EQ(MODL_load_by_list(nullptr, "ko_abs"), nullptr);
}
