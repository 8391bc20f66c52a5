// property_sheet.h: the server's property sheet: the page "General" (what
// the server is and how many attachments and databases it serves) and the
// page "KO Settings" (the default cache pages and the client map size, read
// and written through the services manager), and the path shortening that
// the guardian's page shares.
#pragma once

// The sheet is a plain object: its controls are texts and flags by control
// number, its user actions are calls, and what it asks or tells the user goes
// through the headless user interface (boxes, the password dialog, help).
//
// Secrets: the DBA password typed into dialog 3 is kept while the sheet is
// open (so Modify and Reset need it once), is wiped when the sheet closes or
// a check of it fails, and is never logged or shown: it travels only in the
// services parameter block of the attach.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "qvapi.h"
#include "remote/server/server_switches.h"

namespace Kolvane {

// The public services calls the settings page makes (tests put their own).
struct SettingsService {
    decltype(&qel_service_attach) attach = qel_service_attach;
    decltype(&qel_service_query) query = qel_service_query;
    decltype(&qel_service_detach) detach = qel_service_detach;
};

// The count of attachments and databases (the engine's census, counts only).
using AttachmentCounter = void (*)(uint16_t* attachments, uint16_t* databases);

// What the sheet is opened with.
struct SheetContext {
    ServerFlags flags = 0;
    std::string program_folder;  // the server program's folder, ending with "/"
    std::string version_text;
    std::string opener;                             // the operating-system user who opened the sheet
    AttachmentCounter count_attachments = nullptr;  // null counts nothing
    SettingsService services;
};

// Control numbers of the two pages and of the password dialog.
enum SheetControl : int {
    kCtlLocation = 101,
    kCtlVersion = 102,
    kCtlAttachments = 103,
    kCtlDatabases = 104,
    kCtlRefresh = 105,
    kCtlCapabilities = 106,
    kCtlModify = 113,
    kCtlMapSize = 117,
    kCtlCache = 118,
    kCtlTitle = 124,
    kCtlPasswordEdit = 101,  // of dialog 3
};
inline constexpr int kPasswordDialog = 3;
inline constexpr size_t kPasswordMax = 32;

// Writes source shortened to about limit characters: folders are cut from
// the middle and replaced by "..." (the result may be one longer than the
// limit).  Source and destination may be the same string.
void shorten_path(const std::string& source, std::string* destination, size_t limit);

// The capability lines of a flags word, joined by CR LF.
std::string list_capabilities(ServerFlags flags);

class PropertySheet {
public:
    // Opens the sheet: fills "General", counts, then adds "KO Settings" and
    // reads the settings (a failure there closes the whole sheet).
    explicit PropertySheet(SheetContext context);
    ~PropertySheet();
    PropertySheet(const PropertySheet&) = delete;
    PropertySheet& operator=(const PropertySheet&) = delete;

    // Control state of either page.
    std::string text(int control) const;
    bool enabled(int control) const;
    const std::vector<std::string>& map_sizes() const { return map_sizes_; }
    bool editing() const { return editing_; }
    bool modified() const { return modified_; }
    bool page_changed() const { return page_changed_; }  // the sheet's Apply is live
    int modify_topic() const { return editing_ ? 4080 : 4070; }
    int focus() const { return focus_; }
    // True once the user or a settings failure closed the sheet: the
    // window then destroys it.
    bool closed() const { return closed_; }

    // "General": "&Refresh".
    void refresh();
    // "KO Settings": button 113 ("&Modify..." or "&Reset").
    void press_modify();
    // The user edits the cache field or picks a map size (marks the page
    // changed while editing).
    void set_cache_text(const std::string& text);
    void select_map_size(const std::string& text);
    // The sheet's Apply -> false when the page refused it.
    bool apply();
    // Help: the page's Help button (page 1 or 2), and F1 on a control.
    void help_button(int page);
    void control_help(int control);
    // The window's Properties command while the sheet is open.
    void bring_forward();
    // The user closes the sheet.
    void close();

private:
    void fill_general();
    void count();
    void enable_settings(bool on);
    bool read_server_settings();
    bool write_server_settings();
    bool ask_dba_password();
    bool check_password(const std::string& password);
    std::string build_dba_spb(const std::string& password) const;
    void report_settings_error(const QEL_STATUS* status, int message);
    void show_help_topic(int topic);
    void close_whole_sheet();
    void forget_password();

    SheetContext context_;
    std::map<int, std::string> texts_;
    std::map<int, bool> enabled_;
    std::vector<std::string> map_sizes_;
    bool editing_ = false;
    bool modified_ = false;
    bool page_changed_ = false;
    bool closed_ = false;
    int focus_ = 0;
    std::string password_;
    int32_t cache_pages_ = 0;
    int32_t map_size_ = 0;
};

}  // namespace Kolvane
