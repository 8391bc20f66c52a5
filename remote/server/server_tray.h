// server_tray.h: the server's tray icon and its pop-up menu (Shutdown and
// Properties), and the system-menu items that stand in for the icon when
// the shell refuses it.
#pragma once

#include <string>

namespace Kolvane {

// The icon's id and the commands of its menu.
inline constexpr int kTrayIconId = 1007;
inline constexpr int kServerCommandShutdown = 5;
inline constexpr int kServerCommandProperties = 10;

// "Kolvane Server-" and the version text, cut to the 63 characters a tip
// holds.
std::string TRAY_tip(const std::string& version_text);

// Adds the icon with its tip -> whether the shell took it.
bool TRAY_add_icon(const std::string& version_text);
// Removes the icon (nothing when it is not there).
void TRAY_remove_icon();

// Tracks the pop-up menu "&Shutdown" (5), "P&roperties" (10, the default)
// -> the command chosen, 0 for none.
int TRAY_track_menu();

// The window's system menu without a tray icon: Restore removed, a
// separator, "&Shutdown" (5) and "P&roperties" (10) appended.
void TRAY_extend_system_menu();

}  // namespace Kolvane
