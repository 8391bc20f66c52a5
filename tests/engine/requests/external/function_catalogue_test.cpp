// function_catalogue_test.cpp: external functions declared in the
// catalogue: RDB$FUNCTIONS and RDB$FUNCTION_ARGUMENTS read into a function
// block on the first look-up of the name, kept in the symbol table after
// it, and called.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "common/config/config.h"
#include "common/config/directory_list.h"
#include "engine/requests/external/external_calls.h"
#include "engine/requests/external/symbol_table.h"
#include "tests/engine/requests/executor/catalogue_fixture.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

// Checks the route from a function's declaration in the catalogue to a call of it. The fixture
// allows the folder of the test module, reloads the configuration and creates pages for the two
// system relations; tests then store declaration rows. The first look-up builds a function block
// from those rows and enters it in the symbol table, later ones return the same block, and
// UDF_evaluate calls through it. The configuration has to be in place before a look-up resolves
// the module.
const std::string modules_dir = std::string(KO_TEST_BINARY_DIR) + "/tests/modules";

class FunctionCatalogue : public CatalogueTest {
protected:
    FunctionCatalogue() {
        // KOLVANE must be set and not empty, since its value goes straight into a string whose
        // last character is read next.
        std::string root = std::getenv("KOLVANE");
        if (root.back() != '/')
            root += '/';
        // The stream is a temporary that is closed at the end of this statement, so the file is
        // complete before the reload reads it.
        std::ofstream(root + "kolvane.conf") << "RootDirectory = " << root << "\nUdfAccess = Restrict " << modules_dir
                                             << "\n";
        CONF_reload_for_tests((root + "kolvane.conf").c_str());
        UdfDirectoryList::instance().drop_entries();
        // The rows stored by the tests need these pages to exist first.
        for (const char* name : {"RDB$FUNCTIONS", "RDB$FUNCTION_ARGUMENTS"})
            DPG_create_relation_pages(context(), system(name));
    }
    // Modules are unloaded while the base class still provides the context.
    ~FunctionCatalogue() override {
        UDF_unload_modules(context());
        UdfDirectoryList::instance().drop_entries();
    }

    // The position becomes the index in the block's arguments array; position 0 describes the
    // result when RDB$RETURN_ARGUMENT is 0.
    void declare_argument(const std::string& function, int position, int mechanism, FieldTypeCode type,
                          int length, int scale = 0) {
        store_row("RDB$FUNCTION_ARGUMENTS", {{"RDB$FUNCTION_NAME", function},
                                             {"RDB$ARGUMENT_POSITION", position},
                                             {"RDB$MECHANISM", mechanism},
                                             {"RDB$FIELD_TYPE", static_cast<int32_t>(type)},
                                             {"RDB$FIELD_SCALE", scale},
                                             {"RDB$FIELD_LENGTH", length},
                                             {"RDB$FIELD_SUB_TYPE", 0}});
    }
};

}  // namespace

TEST_F(FunctionCatalogue, ADeclaredFunctionIsReadOnceAndCalled) {
    // UPPER(CSTRING(20)) RETURNS CSTRING(20) FREE_IT, entry point padded
    // with blanks as a fixed-length column keeps it.
    store_row("RDB$FUNCTIONS", {{"RDB$FUNCTION_NAME", std::string("UPPER")},
                                {"RDB$MODULE_NAME", std::string("ko_test_udf")},
                                {"RDB$ENTRYPOINT", std::string("ko_upper_malloc  ")},
                                {"RDB$RETURN_ARGUMENT", 0}});
    // The negative mechanism marks a result that is to be freed after the call, the FREE_IT of the
    // declaration.
    declare_argument("UPPER", 0, -1, FieldTypeCode::Cstring, 20);
    declare_argument("UPPER", 1, 1, FieldTypeCode::Cstring, 20);

    // The rows are stored but the name is not in the symbol table yet, so the next look-up has to
    // go to the catalogue.
    EXPECT_EQ(SYM_lookup("UPPER"), nullptr);
    FunctionBlock* function = UDF_lookup_function(context(), "UPPER");
    ASSERT_NE(function, nullptr);
    // The two trailing blanks of the stored entry point are gone.
    EXPECT_STREQ(function->entry_name, "ko_upper_malloc");
    EXPECT_NE(function->entry, nullptr);
    // Only inputs are counted; the result sits in arguments[0] as well, so indices 0 and 1 are
    // both valid here.
    EXPECT_EQ(function->argument_count, 1);
    EXPECT_EQ(function->return_argument, 0);
    EXPECT_EQ(function->arguments[0].mechanism, -1);
    EXPECT_EQ(function->arguments[1].descriptor.dtype, DT_CSTRING);
    EXPECT_EQ(function->arguments[1].descriptor.length, 21);  // room for the terminator
    ASSERT_NE(SYM_lookup("UPPER"), nullptr);
    EXPECT_EQ(UDF_lookup_function(context(), "UPPER"), function);  // from the symbol table now

    char input[] = "catalogue";
    // The value is 9 characters of DT_CHAR with no terminator in its length, while the function is
    // declared to take a CSTRING.
    const ValueDescriptor argument = CONV_describe_text(DT_CHAR, 0, 9, input);
    const ValueDescriptor* arguments[] = {&argument};
    // These three back the result slot and must outlive value, whose address is read after the
    // call.
    ValueDescriptor result;
    alignas(8) uint8_t inline_bytes[8] = {};
    CountedString* text = nullptr;
    const ValueDescriptor* value = nullptr;
    EXPECT_EQ(error_of([&] {
                  value = UDF_evaluate(context(), nullptr, function, arguments, 1,
                                       UdfResultSlot{&result, inline_bytes, &text});
              }),
              0);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(value->address), "CATALOGUE");
}

TEST_F(FunctionCatalogue, AnUndeclaredNameIsNotFound) {
    EXPECT_EQ(UDF_lookup_function(context(), "NOWHERE"), nullptr);
    // A failed look-up leaves no entry behind in the symbol table.
    EXPECT_EQ(SYM_lookup("NOWHERE"), nullptr);
}
