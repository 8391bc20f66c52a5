// server_tray.cpp: the tray icon, its menu and the system-menu stand-in,
// through the headless user interface.
#include "remote/server/server_tray.h"

#include <iterator>
#include <vector>

#include "platform/ui.h"

namespace Kolvane {

namespace {

namespace ui = plat::ui;

// Gives the server its tray icon, its pop-up menu and the replacement items for the system menu,
// all through the platform's user interface calls. The icon id ties adding and removing together,
// and both menus use the same command numbers.
constexpr size_t kTipLength = 63;
const char* const kShutdownText = "&Shutdown";
const char* const kPropertiesText = "P&roperties";

}  // namespace

std::string TRAY_tip(const std::string& version_text) {
    // The prefix takes 15 characters, which leaves 48 of the 63 for the version text.
    std::string tip = "Kolvane Server-" + version_text;
    if (tip.size() > kTipLength)
        tip.resize(kTipLength);
    return tip;
}

bool TRAY_add_icon(const std::string& version_text) {
    return ui::tray_add(kTrayIconId, TRAY_tip(version_text).c_str());
}

void TRAY_remove_icon() { ui::tray_remove(kTrayIconId); }

int TRAY_track_menu() {
    // The last argument names the default item, Properties.
    return ui::popup_menu({{kServerCommandShutdown, kShutdownText}, {kServerCommandProperties, kPropertiesText}},
                          kServerCommandProperties);
}

void TRAY_extend_system_menu() {
    // The menu change is written as one log line of fields; an added item reads as number and
    // text, such as "5=&Shutdown".
    const std::string fields[] = {"sysmenu", "-Restore", "separator",
                                  std::to_string(kServerCommandShutdown) + "=" + kShutdownText,
                                  std::to_string(kServerCommandProperties) + "=" + kPropertiesText};
    ui::log_line(fields, std::size(fields));
}

}  // namespace Kolvane
