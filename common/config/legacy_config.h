// legacy_config.h: the legacy configuration file "qvconfig" in the root
// directory: 22 numeric settings that the services manager reads and changes,
// and the lines that name temporary directories for the sort.
#pragma once

#include <cstdint>

#include "common/config/legacy_settings.h"

// File format (text, one item per line, lines end with LF):
//   NAME<blanks or tabs>VALUE          a setting; NAME one of the rows below at
//                                      the very start of the line, followed by
//                                      a blank, a tab or a digit; VALUE decimal
//   TMP_DIRECTORY <size> "<directory>" a temporary directory for the sort with
//                                      its size in bytes (negative: no limit)
// Any other line (a "#" in front, an unknown name, a name that goes on with
// more letters) is ignored.  A written file holds one line per row, in row
// order: "#" when the value is the row's default, the name, tabs (8 columns
// each) up to column 32, the decimal value.
//
// Reading happens once per process, at the first CONF_read_legacy_file: the
// file (the name given, null meaning "qvconfig", under the root prefix,
// vtd__path_in_root) is optional
// and its absence is silent; one that cannot be opened for another reason
// logs "Unable to open config file \"%s\": errno = %d".  Every TMP_DIRECTORY
// line goes to the add-temporary-directory hook (below); a refusal logs
// "Unable to use config parameter %s : No memory " with "TMP_DIRECTORY".
// When no line added a directory, the first of QUORVALEX_TMP, TMP, TEMP that
// is set (else "/tmp/") is added without a limit; a refusal of that logs
// "Unable to set configuration parameters : No Memory" and ends the process
// with exit code 2.  Without a hook installed, temporary directories are kept
// nowhere: the lines and the fallback are skipped.

namespace Kolvane {

// One row of the table; the setting code is the row index.
struct LegacyConfigKey {
    const char* name;
    uint8_t code;
    int32_t value;          // current value: the default until the file or a write changes it
    int32_t default_value;
};

inline constexpr int LEGACY_CONFIG_KEY_COUNT = 22;

// The rows in code order.  Values change only inside CONF_read_legacy_file
// and CONF_write_legacy_file, under the module's lock; others read them
// through CONF_read_legacy_file.
extern LegacyConfigKey LEGACY_CONFIG_KEYS[LEGACY_CONFIG_KEY_COUNT];

// One item of a read request; a list of them ends at an item with a null name.
struct LegacyReadItem {
    const char* name;
    uint8_t* code;          // receives the row's code (may be null)
    int32_t* value;         // receives the row's current value (may be null)
    int16_t alternative;    // position of an alternative item relative to this
                            // one, 0 for none; when the alternative was found
                            // this item is skipped.  Items are answered in
                            // order, so only an earlier alternative counts; a
                            // position outside the list is none.
    int16_t found;          // set to 1 when answered; cleared at every request
};

// One item of a write request; a list of them ends at an item with a null
// value pointer.
struct LegacyWriteItem {
    const char* name;       // the row's name, or null to name it by code
    uint8_t code;           // used when name is null
    const int32_t* value;   // the new value
};

// Reads the file on the first call of the process (see above); then answers
// each item of the list (null: none) whose alternative was not found: the
// first row whose name equals the item's name exactly gives its code and
// current value and the item is marked found.  An item of an unknown name is
// left not found, its outputs untouched.
void CONF_read_legacy_file(const char* file_name, LegacyReadItem* items);

// Changes rows and applies them to the running process, then, with a file
// name, rewrites the file under the root prefix.
// - With items: each row an item names (by name, exactly, else by code) takes
//   the item's value.  Without: every row that differs from its default goes
//   back to its default.  A changed working-set row changes both of them.
// - Each changed row but code 7 is applied through HOST_apply_process_setting
//   (which may clamp the stored value in place); the working-set pair once,
//   as code 8 with the minimum of row 7 and the maximum of row 8.
// - The file is written to a new file beside it, "<name>.tmp" and six random
//   characters, created exclusively (never through a link or into a file
//   that is there), and renamed into place, so a failed write never leaves a
//   cut file and nothing else is overwritten; success logs "Config file \"%s\"
//   has been modified.", a failed write "Error writing config file \"%s\" :
//   errno = %d".
// -> 0; 1 when the file has never been read in this process (nothing
// changes), when the file cannot be created (nothing changes) or when writing
// it failed (the rows and the process keep the new values, the old file
// stays).
int CONF_write_legacy_file(const char* file_name, const LegacyWriteItem* items);

// How a write applies a changed row: HOST_apply_process_setting unless a test
// puts its own routine here (null restores it).
using LegacyApplyRoutine = void (*)(int code, int32_t* value, int32_t* maximum);
void CONF_set_legacy_apply_routine_for_tests(LegacyApplyRoutine routine);

// Tests only: every row back to its default and the file not read yet.
void CONF_reset_legacy_for_tests();

}  // namespace Kolvane
