// ui.h: the user interface calls, headless: each call appends a line to
// run/ui.log under the platform root and takes its answer from the
// KO_UI_SCRIPT script: message boxes, tray icons, pop-up menus and modal
// dialogs.
#pragma once

// run/ui.log: one line per call, tab-separated fields, LF-terminated, the
// texts escaped as in the event log ("\\", "\t", "\n", "\r"):
//
//   box  <title>  <icon>  <buttons>  <text>  <answer>
//   tray  add|change|remove  <id>  <tip>
//   menu  <items as "id=text" joined by "|">  <default id>  <answer id>
//   dialog  <id>  <title>  <answer>
//
// A dialog's line never holds the texts of its fields: they may be
// passwords.
//
// icon: none, error, question, warning, information; buttons: ok, ok_cancel,
// abort_retry_ignore, yes_no_cancel, yes_no, retry_cancel; answer: OK,
// Cancel, Abort, Retry, Ignore, Yes, No.
//
// KO_UI_SCRIPT: the script text itself, or "@" and the name of a file that
// holds it.  Entries are separated by LF or ";", each a kind and its words:
// "box OK", "menu 10", "dialog 3 OK 101=pw".  Each call takes the next entry
// of its kind, in order, within the process.  Unscripted (no entry left), a
// box answers its first button, a menu nothing (0), a modal dialog Cancel.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Kolvane::plat::ui {

enum class Buttons : uint8_t { ok, ok_cancel, abort_retry_ignore, yes_no_cancel, yes_no, retry_cancel };
enum class Icon : uint8_t { none, error, question, warning, information };
enum class Answer : uint8_t { ok = 1, cancel = 2, abort = 3, retry = 4, ignore = 5, yes = 6, no = 7 };

// "OK", "Cancel", ...
const char* answer_name(Answer answer);

// Shows a message box: logs it and -> the answer.  A scripted answer that is
// not one of the box's buttons is not taken: the box answers its first
// button.  Never fails; a log that cannot be written loses the line.
Answer message_box(const char* text, const char* title, Buttons buttons, Icon icon);

// The next entry of a kind ("box", "menu", "dialog") of the script, without
// its kind word ("OK").  -> false when none is left.  For the other headless
// calls that take scripted answers.
bool next_script_entry(const char* kind, std::string* words);

// Appends one line to run/ui.log (the fields joined by tabs, each escaped).
// For the other headless calls.
void log_line(const std::string* fields, size_t count);

// Tray icons, kept by id while the process lives.  add -> false when the
// shell refuses it (test hook KO_PLATFORM_FAIL=ui_tray) or the id is there.
bool tray_add(uint32_t id, const char* tip);
bool tray_change(uint32_t id, const char* tip);
bool tray_remove(uint32_t id);
bool tray_present(uint32_t id);

// One item of a pop-up menu; id 0 is a separator.
struct MenuItem {
    int id;
    std::string text;
};
// Tracks a pop-up menu: -> the id of the item chosen (the script's "menu N"
// when N is one of the items), or 0 for none.
int popup_menu(const std::vector<MenuItem>& items, int default_id);

// Runs a modal dialog: the script's "dialog <id> <answer> <control>=<text>
// ..." entry for this dialog id gives the answer and the controls' texts
// (*fields); unscripted, or scripted for another dialog, it answers Cancel
// and leaves the fields.
Answer modal_dialog(int id, const char* title, std::map<int, std::string>* fields);

// Forgets the tray icons (tests).
void reset_tray_for_tests();

// Forgets how much of the script was used and reads KO_UI_SCRIPT again on
// the next call (tests change it between cases).
void reset_script_for_tests();

}  // namespace Kolvane::plat::ui
