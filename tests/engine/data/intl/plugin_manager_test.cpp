// plugin_manager_test.cpp: module managers over a root of the test's own:
// finding modules by name with and without the suffix, references, whole
// directories with excluded names, the confinement to the search
// directories (outside, "..", a sibling named like the directory, a link
// that leads out, a file that is no module), and the process's plug-in
// manager registering each plug-in once.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/data/intl/plugin_manager.h"
#include "platform/module.h"
#include "tests/common/config/config_root_fixture.h"

namespace fs = std::filesystem;
using namespace Kolvane;

namespace {

const std::string kModules = std::string(KO_TEST_BINARY_DIR) + "/tests/modules/";
const std::string kUdfModule = kModules + "ko_test_udf.so";  // ko_module_id() == 1
const std::string kPluginModule = kModules + "ko_test_plugin.so";

using IntFunction = int (*)();

class PluginRoot : public testing::Test {
protected:
    void SetUp() override {
        for (const char* directory : {"plugins", "plugins_evil", "other"})
            fs::create_directories(root_ / directory);
    }
    void place(const std::string& source, const std::string& name) const {
        fs::copy_file(source, root_ / name, fs::copy_options::overwrite_existing);
    }
    std::string path(const std::string& name) const { return root_ / name; }

    test::ConfigRoot root_;
};

int call(PluginModule* module, const char* entry) {
    auto routine = reinterpret_cast<IntFunction>(module ? module->find_symbol(entry) : nullptr);
    return routine ? routine() : -1;
}

}  // namespace

TEST(PluginPaths, InsideIsDecidedComponentByComponent) {
    test::ScratchDir scratch("plugin_paths");
    fs::create_directories(scratch / "plugins/sub");
    fs::create_directories(scratch / "plugins_evil");
    fs::create_symlink(scratch / "plugins_evil", scratch / "plugins/out");
    const std::string dir = scratch / "plugins";
    struct Case {
        std::string path;
        bool inside;
    };
    const Case cases[] = {
        {dir + "/a.so", true},
        {dir + "/sub/a.so", true},
        {dir + "//sub/./a.so", true},
        {dir, false},  // the directory itself
        {dir + "/", false},
        {scratch / "plugins_evil/a.so", false},
        {dir + "_evil/a.so", false},
        {dir + "/../plugins/a.so", false},  // ".." refused before resolving
        {dir + "/sub/../a.so", false},
        {dir + "/out/a.so", false},  // a link that leads outside
        {"plugins/a.so", false},     // relative
        {"/elsewhere/a.so", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PLUGIN_path_inside(c.path, dir), c.inside) << c.path;
}

TEST_F(PluginRoot, FindsModulesByNameWithAndWithoutTheSuffix) {
    place(kUdfModule, "plugins/ko_test_udf.so");
    PluginManager manager(root_.path());
    manager.add_search_path("plugins", true);

    PluginReference module = manager.find_module("ko_test_udf");
    ASSERT_TRUE(module);
    EXPECT_EQ(module->name(), path("plugins/ko_test_udf.so"));  // found with the suffix: the full path
    EXPECT_EQ(call(module.get(), "ko_module_id"), 1);
    EXPECT_EQ(module->use_count(), 2);  // the list and this reference
    {
        PluginReference again = manager.find_module(path("plugins/ko_test_udf.so"));
        EXPECT_EQ(again.get(), module.get());
        EXPECT_EQ(module->use_count(), 3);
    }
    EXPECT_EQ(module->use_count(), 2);

    PluginReference exact = manager.find_module("ko_test_udf.so");  // as given: named so
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->name(), "ko_test_udf.so");
    EXPECT_NE(exact.get(), module.get());
    EXPECT_FALSE(manager.find_module("KO_TEST_UDF"));  // case matters
    EXPECT_FALSE(manager.find_module("missing"));
}

TEST_F(PluginRoot, RefusesModulesOutsideItsDirectories) {
    place(kUdfModule, "plugins/ko_test_udf.so");
    place(kUdfModule, "other/outside.so");
    place(kUdfModule, "plugins_evil/evil.so");
    fs::create_symlink(path("other/outside.so"), path("plugins/link.so"));
    root_.write("plugins/fake.so", "#!/bin/sh\necho not a module\n");
    PluginManager manager(root_.path());
    manager.add_search_path("plugins", true);

    const uint64_t loader_calls = plat::module_loader_calls();
    for (const std::string& name :
         {path("other/outside.so"), path("plugins_evil/evil.so"), path("plugins/../other/outside.so"),
          std::string("../other/outside"), std::string("../plugins_evil/evil.so"), std::string("link"),
          std::string("fake"), path("plugins/fake.so")})
        EXPECT_FALSE(manager.find_module(name)) << name;
    EXPECT_EQ(plat::module_loader_calls(), loader_calls);  // none reached the loader

    // A whole directory: the link and the fake file are passed over too.
    EXPECT_EQ(manager.load_all_modules(), 1);
    ASSERT_NE(manager.first_module(), nullptr);
    EXPECT_EQ(manager.first_module()->name(), path("plugins/ko_test_udf.so"));
    EXPECT_EQ(PluginManager::next_module(manager.first_module()), nullptr);
    EXPECT_EQ(manager.load_all_modules(), 0);  // loaded already
}

TEST_F(PluginRoot, SearchPathsAndExcludedNames) {
    place(kUdfModule, "plugins/ko_test_udf.so");
    place(kPluginModule, "plugins/kointl.so");
    place(kPluginModule, "other/KOINTL2.so");
    PluginManager manager(root_.path());
    manager.add_search_path("plugins", true);
    manager.add_search_path("plugins", true);
    EXPECT_EQ(manager.search_path_count(), 1u);
    manager.add_search_path(path("other"), false);
    manager.add_search_path(path("other"), true);  // the same text, the other flag
    EXPECT_EQ(manager.search_path_count(), 3u);
    manager.remove_search_path(path("other"), true);
    EXPECT_EQ(manager.search_path_count(), 2u);

    manager.add_excluded_name("kointl.so");
    manager.add_excluded_name("kointl2.so");  // compared with case: KOINTL2.so is loaded
    EXPECT_EQ(manager.load_all_modules(), 2);
    std::vector<std::string> names;
    for (PluginModule* m = manager.first_module(); m; m = PluginManager::next_module(m))
        names.push_back(m->name());
    EXPECT_EQ(names, (std::vector<std::string>{path("other/KOINTL2.so"), path("plugins/ko_test_udf.so")}));
}

// The process's manager: PLUGIN_load_all runs once per process, so this is
// the one test that calls it.
TEST_F(PluginRoot, PluginsInThePluginDirectoryRegisterOncePerProcess) {
    place(kPluginModule, "plugins/ko_test_plugin.so");
    place(kUdfModule, "plugins/no_entry.so");                // stays loaded, never called
    place(kPluginModule, "plugins_evil/ko_test_plugin.so");  // a sibling: never loaded
    fs::create_symlink(path("plugins_evil/ko_test_plugin.so"), path("plugins/escape.so"));
    PLUGIN_load_all();
    PLUGIN_load_all();

    PluginReference plugin = PLUGIN_find_module(path("plugins/ko_test_plugin.so").c_str());
    ASSERT_TRUE(plugin);
    EXPECT_EQ(call(plugin.get(), "ko_plugin_registrations"), 1);
    EXPECT_EQ(call(plugin.get(), "ko_plugin_had_reference"), 1);
    EXPECT_TRUE(PLUGIN_find_module(path("plugins/no_entry.so").c_str()));
    EXPECT_FALSE(PLUGIN_find_module(path("plugins/escape.so").c_str()));
    EXPECT_FALSE(PLUGIN_find_module(path("plugins_evil/ko_test_plugin.so").c_str()));
    EXPECT_FALSE(plat::module_is_resident(path("plugins_evil/ko_test_plugin.so")));
    int modules = 0;
    for (PluginModule* m = PLUGIN_manager().first_module(); m; m = PluginManager::next_module(m))
        ++modules;
    EXPECT_EQ(modules, 2);
}
