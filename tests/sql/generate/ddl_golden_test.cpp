// ddl_golden_test.cpp: the DYN strings of the definitions in the data
// files of tests/sql/data/generate/ddl/*.txt, each run by the engine's DDL
// executor over the fixture's catalogue (generate_fixture.h) and rolled
// back.  The expected lines list the string one clause a line: the code's
// name, then its value ("text", =number, or the bytes of a BLR value);
// ERROR[...] for a definition generation refuses; then "ran" or the
// engine's refusal.  KO_REWRITE_GOLDEN=1 rewrites the files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "tests/sql/generate/generate_fixture.h"

namespace Kolvane::test {
namespace {

namespace fs = std::filesystem;

// Generates a DYN string from each SQL definition in the data files, lists it as text, has the
// engine run it and compares the whole with the recorded lines. listed_dyn() walks the string
// clause by clause; is_flag() tells it whether a length and value follow a code, and the other two
// predicates and code_names() only decide how a clause is shown. ddl_text_of() adds the engine's
// answer and rolls the work back, so that cases do not build on each other. When the rewrite
// variable is set, the texts replace the recorded ones and nothing is compared.
fs::path ddl_folder() { return fs::path(KO_TEST_SOURCE_DIR) / "tests/sql/data/generate/ddl"; }


// The clauses the files show, by name; any other code is shown as its number.
const std::map<uint8_t, const char*>& code_names() {
    // Built once, on first use. Naming a further code changes the listing wherever that code
    // occurs, so golden files that show it as a number need rewriting.
    static const std::map<uint8_t, const char*> names = {
        {vtd__dyn_begin, "begin"},
        {vtd__dyn_end, "end"},
        {vtd__dyn_def_global_fld, "def_global_fld"},
        {vtd__dyn_def_local_fld, "def_local_fld"},
        {vtd__dyn_def_rel, "def_rel"},
        {vtd__dyn_def_sql_fld, "def_sql_fld"},
        {vtd__dyn_mod_rel, "mod_rel"},
        {vtd__dyn_mod_global_fld, "mod_global_fld"},
        {vtd__dyn_mod_local_fld, "mod_local_fld"},
        {vtd__dyn_def_trigger, "def_trigger"},
        {vtd__dyn_delete_rel, "delete_rel"},
        {vtd__dyn_delete_global_fld, "delete_global_fld"},
        {vtd__dyn_delete_local_fld, "delete_local_fld"},
        {vtd__dyn_def_primary_key, "def_primary_key"},
        {vtd__dyn_def_foreign_key, "def_foreign_key"},
        {vtd__dyn_def_unique, "def_unique"},
        {vtd__dyn_rel_name, "rel_name"},
        {vtd__dyn_fld_name, "fld_name"},
        {vtd__dyn_system_flag, "system_flag"},
        {vtd__dyn_rel_ext_file, "rel_ext_file"},
        {vtd__dyn_rel_sql_protection, "rel_sql_protection"},
        {vtd__dyn_fld_type, "fld_type"},
        {vtd__dyn_fld_length, "fld_length"},
        {vtd__dyn_fld_scale, "fld_scale"},
        {vtd__dyn_fld_sub_type, "fld_sub_type"},
        {vtd__dyn_fld_segment_length, "fld_segment_length"},
        {vtd__dyn_fld_validation_blr, "fld_validation_blr"},
        {vtd__dyn_fld_validation_source, "fld_validation_source"},
        {vtd__dyn_fld_computed_blr, "fld_computed_blr"},
        {vtd__dyn_fld_computed_source, "fld_computed_source"},
        {vtd__dyn_fld_default_value, "fld_default_value"},
        {vtd__dyn_fld_dimensions, "fld_dimensions"},
        {vtd__dyn_fld_not_null, "fld_not_null"},
        {vtd__dyn_fld_precision, "fld_precision"},
        {vtd__dyn_fld_source, "fld_source"},
        {vtd__dyn_fld_position, "fld_position"},
        {vtd__dyn_idx_unique, "idx_unique"},
        {vtd__dyn_idx_type, "idx_type"},
        {vtd__dyn_idx_foreign_key, "idx_foreign_key"},
        {vtd__dyn_idx_ref_column, "idx_ref_column"},
        {vtd__dyn_trg_type, "trg_type"},
        {vtd__dyn_trg_sequence, "trg_sequence"},
        {vtd__dyn_trg_inactive, "trg_inactive"},
        {vtd__dyn_def_dimension, "def_dimension"},
        {vtd__dyn_dim_lower, "dim_lower"},
        {vtd__dyn_dim_upper, "dim_upper"},
        {vtd__dyn_rel_constraint, "rel_constraint"},
        {vtd__dyn_delete_rel_constraint, "delete_rel_constraint"},
        {vtd__dyn_fld_char_length, "fld_char_length"},
        {vtd__dyn_fld_collation, "fld_collation"},
        {vtd__dyn_fld_default_source, "fld_default_source"},
        {vtd__dyn_sql_object, "sql_object"},
        {vtd__dyn_del_default, "del_default"},
        {vtd__dyn_del_validation, "del_validation"},
        {vtd__dyn_single_validation, "single_validation"},
        {vtd__dyn_fld_character_set, "fld_character_set"},
        {vtd__dyn_foreign_key_update, "foreign_key_update"},
        {vtd__dyn_foreign_key_delete, "foreign_key_delete"},
        {vtd__dyn_foreign_key_cascade, "foreign_key_cascade"},
        {vtd__dyn_foreign_key_default, "foreign_key_default"},
        {vtd__dyn_foreign_key_null, "foreign_key_null"},
        {vtd__dyn_foreign_key_none, "foreign_key_none"},
        {vtd__dyn_rename_fld, "rename_fld"},
        {vtd__dyn_alter_sql_field_type, "alter_sql_field_type"},
        {vtd__dyn_eoc, "eoc"},
    };
    return names;
}

// Codes without a value.
bool is_flag(uint8_t code) {
    // This answer keeps the walk in step. With a flag missing here, the two bytes after it would
    // be taken for a length and the rest of the listing would be wrong; with a valued code added
    // here, its length bytes would be read as codes.
    switch (code) {
    case vtd__dyn_begin:
    case vtd__dyn_end:
    case vtd__dyn_fld_not_null:
    case vtd__dyn_sql_object:
    case vtd__dyn_del_default:
    case vtd__dyn_del_validation:
    case vtd__dyn_single_validation:
    case vtd__dyn_foreign_key_update:
    case vtd__dyn_foreign_key_delete:
    case vtd__dyn_foreign_key_cascade:
    case vtd__dyn_foreign_key_default:
    case vtd__dyn_foreign_key_null:
    case vtd__dyn_foreign_key_none:
    case vtd__dyn_eoc:
        return true;
    default:
        return false;
    }
}

// These values are shown byte by byte in decimal. The matching source clauses are not listed here
// and print as quoted text.
bool is_blr(uint8_t code) {
    return code == vtd__dyn_fld_validation_blr || code == vtd__dyn_fld_computed_blr ||
           code == vtd__dyn_fld_default_value;
}

bool is_number(uint8_t code) {
    // Affects the display only: a numeric code missing here still has its length skipped
    // correctly, but its raw bytes appear between quotes.
    switch (code) {
    case vtd__dyn_rel_sql_protection:
    case vtd__dyn_fld_type:
    case vtd__dyn_fld_length:
    case vtd__dyn_fld_scale:
    case vtd__dyn_fld_sub_type:
    case vtd__dyn_fld_segment_length:
    case vtd__dyn_fld_dimensions:
    case vtd__dyn_fld_precision:
    case vtd__dyn_fld_position:
    case vtd__dyn_idx_unique:
    case vtd__dyn_idx_type:
    case vtd__dyn_trg_type:
    case vtd__dyn_trg_sequence:
    case vtd__dyn_trg_inactive:
    case vtd__dyn_def_dimension:
    case vtd__dyn_dim_lower:
    case vtd__dyn_dim_upper:
    case vtd__dyn_system_flag:
    case vtd__dyn_fld_char_length:
    case vtd__dyn_fld_collation:
    case vtd__dyn_fld_character_set:
        return true;
    default:
        return false;
    }
}

// One clause a line, after the version byte; the bytes that are left when
// a length runs past the end.
std::string listed_dyn(const std::vector<uint8_t>& dyn) {
    std::string out;
    // The empty case is tested first because dyn[0] does not exist then.
    if (dyn.empty() || dyn[0] != vtd__dyn_version_1)
        return "no version byte\n";
    size_t at = 1;
    while (at < dyn.size()) {
        const uint8_t code = dyn[at++];
        const auto name = code_names().find(code);
        out += name != code_names().end() ? name->second : std::to_string(code);
        if (!is_flag(code)) {
            // Fewer than two bytes are left, so no length can be read. The listing up to here is
            // kept and marked, which shows in the golden text where the string broke off.
            if (at + 2 > dyn.size())
                return out + " <cut>\n";
            // Low byte first: the bytes 5, 1 mean 5 + 256 = 261.
            const size_t length = dyn[at] | (dyn[at + 1] << 8);
            at += 2;
            // A value that ends exactly at the end of the string passes; only one that runs beyond
            // it is cut.
            if (at + length > dyn.size())
                return out + " <cut>\n";
            if (is_number(code)) {
                uint32_t value = 0;
                // Takes the low four bytes at most, low byte first; a longer value still advances
                // by its full length below.
                for (size_t i = 0; i < length && i < 4; ++i)
                    value |= static_cast<uint32_t>(dyn[at + i]) << (8 * i);
                // Two-byte values get their sign back here: FC FF gives 65532 in the 32-bit value
                // and -4 after the cast. A one-byte value is not sign-extended, so FF shows as
                // 255.
                out += " =" + std::to_string(length == 2 ? static_cast<int16_t>(value) : static_cast<int32_t>(value));
            } else if (is_blr(code)) {
                for (size_t i = 0; i < length; ++i)
                    out += " " + std::to_string(dyn[at + i]);
            } else {
                // Copied without escaping, so a source text that holds a line break spans several
                // lines of the listing.
                out += " \"" + std::string(dyn.begin() + static_cast<long>(at), dyn.begin() + static_cast<long>(at + length)) + "\"";
            }
            at += length;
        }
        out += "\n";
    }
    return out;
}

// The parameter is the name of one data file inside ddl_folder(), so each file is a test of its
// own.
class DdlFiles : public GenerateTest, public ::testing::WithParamInterface<std::string> {
protected:
    std::string ddl_text_of(std::string_view text, int dialect) {
        // Otherwise a refusal could report clusters posted by the case before it.
        for (QEL_STATUS& word : status_)
            word = 0;
        std::vector<uint8_t> dyn;
        try {
            generate(text, dialect, &dyn);
        } catch (const status_exception&) {
            // A definition refused by generation never reaches the engine, so its text has neither
            // "ran" nor "refused".
            return "ERROR[" + status_clusters(status_) + "]\n";
        }
        std::string out = listed_dyn(dyn);
        // Held by reference because both the DDL call and the rollback take the handle's address.
        qel_tr_handle& transaction = start(db_);
        // The length is passed as a signed 16-bit number, so a definition's string has to stay
        // within 32767 bytes.
        const QEL_LONG code = qel_ddl(ddl_status_, &db_, &transaction, static_cast<int16_t>(dyn.size()),
                                      reinterpret_cast<const char*>(dyn.data()));
        out += code ? "refused: " + escaped(ddl_text()) + "\n" : "ran\n";
        // The rollback follows both outcomes, and its own status vector leaves ddl_status_ as the
        // DDL call set it.
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        qel_rollback_transaction(local, &transaction);
        return out;
    }
};

TEST_P(DdlFiles, WritesAndRunsAsRecorded) {
    const fs::path file = ddl_folder() / GetParam();
    std::vector<SemanticCase> cases = read_cases(file);
    // Without this a data file that yields no cases would pass with nothing checked.
    ASSERT_FALSE(cases.empty()) << file;
    // Only the presence of the variable counts; a value of 0 turns rewriting on as well.
    const bool rewrite = std::getenv("KO_REWRITE_GOLDEN") != nullptr;
    // Taken by non-const reference, since rewriting stores the new text in the case itself.
    for (SemanticCase& one : cases) {
        const std::string got = ddl_text_of(one.text, one.dialect);
        if (rewrite)
            one.expected = got;
        else
            EXPECT_EQ(got, one.expected) << one.text;
    }
    // The file is written once, after the loop has refreshed all its cases.
    if (rewrite)
        write_cases(file, cases);
}

// The test name is the file name up to its first dot, so tables.txt would run as "tables".
// GoogleTest needs these names to be unique and made of letters, digits and underscores, which
// limits what a new data file can be called.
INSTANTIATE_TEST_SUITE_P(Data, DdlFiles, ::testing::ValuesIn(golden_files(ddl_folder())), [](const auto& info) {
    return info.param.substr(0, info.param.find('.'));
});

}  // namespace
}  // namespace Kolvane::test
