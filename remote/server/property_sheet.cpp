// property_sheet.cpp: the pages "General" and "KO Settings", the DBA
// password dialog, the services exchanges of the settings and help.
#include "remote/server/property_sheet.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "common/memory/wipe.h"
#include "platform/ui.h"

namespace Kolvane {

namespace {

namespace ui = plat::ui;

// Services parameter block items and the query items of the settings.
constexpr char kSpbVersion1 = 1;
constexpr char kSpbSystemUser = 19;
constexpr char kSpbUserName = 28;
constexpr char kSpbPassword = 29;
constexpr char kQueryGetConfig = 53;
constexpr char kQuerySetConfig = 75;
constexpr uint8_t kConfigCachePages = 4;
constexpr uint8_t kConfigMapSize = 6;
constexpr uint16_t kGetAnswerSize = 128;
constexpr uint16_t kSetAnswerSize = 16;

constexpr int32_t kMinCachePages = 50;
constexpr int32_t kMinMapSize = 1024;
const int kMapChoices[] = {1024, 2048, 4096, 8192, 16384};

constexpr size_t kLocationLimit = 38;
constexpr size_t kCapabilitiesMax = 128;
constexpr size_t kReportMax = 1024;

const char* const kSheetTitle = "Kolvane Server";
const char* const kModifyText = "&Modify...";
const char* const kResetText = "&Reset";
const char* const kHelpFile = "koserver.hlp";
const char* const kControlHelpFile = "ZAVADERI.ZAV";

const char* message_text(int message) {
    switch (message) {
    case 47:
        return "An attempt to attach to the Kolvane Configuration Service failed.\r\n"
               "Please verify that Quorvalex is installed correctly.";
    case 48:
        return "Internal Kolvane Service error: Get Config Service failed";
    case 62:
        return "Internal Kolvane Service error: Set Config Service failed";
    case 64:
        return "Invalid administrator password";
    case 72:
        return "The database cache must be at least 50 pages,\r\n"
               "and the client map must be at least 1024 bytes.";
    }
    return "";
}

// Control numbers to help topics, per page.
int help_topic_of(int control, bool editing) {
    switch (control) {
    case 126:
        return 5010;
    case 106:
    case 129:
        return 5020;
    case 124:
        return 5030;
    case 101:
    case 128:
        return 4000;
    case 102:
    case 130:
        return 4005;
    case 103:
    case 131:
        return 4010;
    case 104:
    case 132:
        return 4020;
    case 105:
        return 4030;
    case 113:
        return editing ? 4080 : 4070;
    case 120:
    case 118:
        return 4050;
    case 117:
    case 119:
        return 4060;
    }
    return 0;
}

void put_le32(std::string* out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        *out += static_cast<char>((value >> shift) & 0xFF);
}

uint32_t get_le32(const char* bytes) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<uint8_t>(bytes[i]);
    return value;
}

void add_item(std::string* block, char item, const std::string& text) {
    const size_t length = text.size() > 255 ? 255 : text.size();
    *block += item;
    *block += static_cast<char>(length);
    block->append(text, 0, length);
}

// A whole decimal number (blanks around it allowed) -> false otherwise.
bool parse_number(const std::string& text, bool allow_sign, int64_t* value) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    bool negative = false;
    if (allow_sign && i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    const size_t digits = i;
    int64_t number = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        number = number * 10 + (text[i] - '0');
        if (number > 0xFFFFFFFFLL)
            return false;
    }
    if (i == digits)
        return false;
    while (i < text.size() && text[i] == ' ')
        ++i;
    if (i != text.size())
        return false;
    *value = negative ? -number : number;
    return true;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

}  // namespace

void shorten_path(const std::string& source, std::string* destination, size_t limit) {
    if (source.size() <= limit) {
        *destination = source;
        return;
    }
    const std::string text = source;  // destination may be source
    const long size = static_cast<long>(text.size());
    const long room = static_cast<long>(limit) - 3;
    long front = -1;   // the last character kept in front
    long back = size;  // the first character kept at the end
    bool front_done = false;
    bool back_done = false;
    while (!front_done || !back_done) {
        if (!front_done) {
            long next = front + 1;
            while (next < back && !is_separator(text[next]))
                ++next;
            if (next + (size - back) <= room)
                front = next;
            else
                front_done = true;
        }
        if (!back_done) {
            long previous = back - 1;
            while (previous > front && !is_separator(text[previous]))
                --previous;
            if (previous < front)
                previous = front;
            if (front + (size - previous) <= room)
                back = previous;
            else
                back_done = true;
        }
    }
    *destination = text.substr(0, static_cast<size_t>(front + 1)) + "..." + text.substr(static_cast<size_t>(back));
}

std::string list_capabilities(ServerFlags flags) {
    std::string lines;
    auto add = [&lines](const char* line) {
        if (!lines.empty())
            lines += "\r\n";
        lines += line;
    };
    if (flags & srvr_inet)
        add("TCP/IP Client Support");
    if (flags & srvr_wnet)
        add("NetBEUI Client Support");
    if (flags & srvr_ipc)
        add("Local Client Support");
    if (lines.size() > kCapabilitiesMax - 1)
        lines.resize(kCapabilitiesMax - 1);
    return lines;
}

PropertySheet::PropertySheet(SheetContext context) : context_(std::move(context)) {
    const std::string fields[] = {"sheet", "open", kSheetTitle, context_.opener};
    ui::log_line(fields, std::size(fields));
    fill_general();
    count();
    // "KO Settings" (dialog 2), added once the sheet stands.
    texts_[127] =
        "The following represent the Kolvane Server settings. Changes to these settings can adversely "
        "affect server performance and can be adjusted by System Database Administrators only.";
    texts_[110] = "Kolvane Settings";
    texts_[120] = "&Database Cache (pages):";
    texts_[119] = "&Client map size (bytes):";
    if (read_server_settings()) {
        enable_settings(false);
        editing_ = false;
        modified_ = false;
    }
}

PropertySheet::~PropertySheet() { forget_password(); }

std::string PropertySheet::text(int control) const {
    auto found = texts_.find(control);
    return found == texts_.end() ? std::string() : found->second;
}

bool PropertySheet::enabled(int control) const {
    auto found = enabled_.find(control);
    return found == enabled_.end() || found->second;
}

void PropertySheet::fill_general() {
    texts_[kCtlTitle] = (context_.flags & (srvr_inet | srvr_wnet)) ? "Kolvane SQL Server for Windows"
                                                                   : "Local Kolvane Server";
    texts_[128] = "Location:";
    shorten_path(context_.program_folder, &texts_[kCtlLocation], kLocationLimit);
    texts_[130] = "Version:";
    texts_[kCtlVersion] = context_.version_text;
    texts_[129] = "Capabilities:";
    texts_[kCtlCapabilities] = list_capabilities(context_.flags);
    texts_[131] = "Number of attachments:";
    texts_[132] = "Number of databases:";
    texts_[kCtlRefresh] = "&Refresh";
}

void PropertySheet::count() {
    uint16_t attachments = 0;
    uint16_t databases = 0;
    if (context_.count_attachments)
        context_.count_attachments(&attachments, &databases);
    texts_[kCtlAttachments] = std::to_string(static_cast<int>(attachments));
    texts_[kCtlDatabases] = std::to_string(static_cast<int>(databases));
}

void PropertySheet::refresh() { count(); }

void PropertySheet::enable_settings(bool on) {
    enabled_[kCtlMapSize] = on;
    enabled_[kCtlCache] = on;
    texts_[kCtlModify] = on ? kResetText : kModifyText;
}

void PropertySheet::press_modify() {
    if (closed_)
        return;
    if (!editing_) {
        if (!password_.empty() || ask_dba_password()) {
            enable_settings(true);
            editing_ = true;
            modified_ = false;
            focus_ = kCtlCache;
        }
        return;
    }
    editing_ = false;
    modified_ = false;
    read_server_settings();
    enable_settings(false);
    page_changed_ = false;
    focus_ = kCtlModify;
}

void PropertySheet::set_cache_text(const std::string& text) {
    if (closed_ || !enabled(kCtlCache))
        return;
    texts_[kCtlCache] = text;
    if (editing_) {
        page_changed_ = true;
        modified_ = true;
    }
}

void PropertySheet::select_map_size(const std::string& text) {
    if (closed_ || !enabled(kCtlMapSize))
        return;
    texts_[kCtlMapSize] = text;
    if (editing_) {
        page_changed_ = true;
        modified_ = true;
    }
}

bool PropertySheet::apply() {
    if (closed_ || !modified_)
        return true;
    if (!write_server_settings())
        return false;
    editing_ = false;
    modified_ = false;
    page_changed_ = false;
    read_server_settings();
    enable_settings(false);
    focus_ = kCtlModify;
    return true;
}

std::string PropertySheet::build_dba_spb(const std::string& password) const {
    std::string block(1, kSpbVersion1);
    add_item(&block, kSpbUserName, "SYSDBA");
    add_item(&block, kSpbPassword, password);
    return block;
}

bool PropertySheet::read_server_settings() {
    cache_pages_ = 0;
    map_size_ = 0;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    qel_svc_handle service = 0;
    // The session names the user who opened the sheet.
    std::string block(1, kSpbVersion1);
    add_item(&block, kSpbSystemUser, context_.opener);
    if (context_.services.attach(status, 0, "anonymous", &service, static_cast<uint16_t>(block.size()), block.data())) {
        report_settings_error(status, 47);
        texts_[kCtlCache] = "0";
        map_sizes_.clear();
        texts_[kCtlMapSize].clear();
        close_whole_sheet();
        return false;
    }
    bool result = false;
    char answer[kGetAnswerSize] = {};
    const char items[] = {kQueryGetConfig};
    if (context_.services.query(status, &service, nullptr, 0, nullptr, sizeof(items), items, sizeof(answer), answer)) {
        report_settings_error(status, 48);
    } else if (answer[0] == kQueryGetConfig) {
        for (size_t at = 1; at + 5 <= sizeof(answer) && answer[at] != 0; at += 5) {
            const uint8_t key = static_cast<uint8_t>(answer[at]);
            const int32_t value = static_cast<int32_t>(get_le32(answer + at + 1));
            if (key == kConfigCachePages)
                cache_pages_ = value;
            else if (key == kConfigMapSize)
                map_size_ = value;
        }
        result = true;
    }
    map_sizes_.clear();
    for (int choice : kMapChoices)
        map_sizes_.push_back(std::to_string(choice));
    const std::string current = std::to_string(map_size_);
    bool listed = false;
    for (const std::string& choice : map_sizes_)
        listed = listed || choice == current;
    if (!listed)
        map_sizes_.push_back(current);
    texts_[kCtlMapSize] = current;
    texts_[kCtlCache] = std::to_string(cache_pages_);
    QEL_STATUS ignored[QEL_STATUS_LENGTH] = {};
    context_.services.detach(ignored, &service);
    if (!result)
        close_whole_sheet();
    return result;
}

bool PropertySheet::write_server_settings() {
    int64_t cache = 0;
    int64_t map = 0;
    if (!parse_number(text(kCtlCache), false, &cache) || cache < kMinCachePages) {
        report_settings_error(nullptr, 72);
        return false;
    }
    if (!parse_number(text(kCtlMapSize), true, &map) || map < kMinMapSize || map > INT32_MAX) {
        focus_ = kCtlMapSize;
        report_settings_error(nullptr, 72);
        return false;
    }
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    qel_svc_handle service = 0;
    std::string block = build_dba_spb(password_);
    const QEL_LONG attached = context_.services.attach(status, 0, "query_server", &service,
                                                       static_cast<uint16_t>(block.size()), block.data());
    MEM_wipe(block.data(), block.size());
    if (attached) {
        report_settings_error(status, 47);
        close_whole_sheet();
        return false;
    }
    std::string request(1, kQuerySetConfig);
    request += static_cast<char>(12);
    request += static_cast<char>(0);
    request += static_cast<char>(kConfigMapSize);
    request += static_cast<char>(4);
    put_le32(&request, static_cast<uint32_t>(map));
    request += static_cast<char>(kConfigCachePages);
    request += static_cast<char>(4);
    put_le32(&request, static_cast<uint32_t>(cache));
    char answer[kSetAnswerSize] = {};
    const QEL_LONG queried = context_.services.query(status, &service, nullptr, 0, nullptr,
                                                     static_cast<uint16_t>(request.size()), request.data(),
                                                     sizeof(answer), answer);
    QEL_STATUS ignored[QEL_STATUS_LENGTH] = {};
    if (queried || answer[1] != 0) {
        report_settings_error(queried ? status : nullptr, 62);
        context_.services.detach(ignored, &service);
        close_whole_sheet();
        return false;
    }
    context_.services.detach(ignored, &service);
    return true;
}

bool PropertySheet::check_password(const std::string& password) {
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    qel_svc_handle service = 0;
    std::string block = build_dba_spb(password);
    const QEL_LONG attached = context_.services.attach(status, 0, "query_server", &service,
                                                       static_cast<uint16_t>(block.size()), block.data());
    MEM_wipe(block.data(), block.size());
    if (attached)
        return false;
    context_.services.detach(status, &service);
    return true;
}

bool PropertySheet::ask_dba_password() {
    forget_password();
    // The dialog stays open after a wrong password: each round takes the
    // next scripted answer, and an unscripted one is Cancel.
    for (;;) {
        std::map<int, std::string> fields;
        const ui::Answer answer = ui::modal_dialog(kPasswordDialog, "Enter DBA Password", &fields);
        std::string& typed = fields[kCtlPasswordEdit];
        if (typed.size() > kPasswordMax)
            typed.resize(kPasswordMax);
        if (answer != ui::Answer::ok) {
            MEM_wipe(typed.data(), typed.size());
            return false;
        }
        const bool right = check_password(typed);
        if (right)
            password_ = typed;
        MEM_wipe(typed.data(), typed.size());
        if (right)
            return true;
        report_settings_error(nullptr, 64);
    }
}

void PropertySheet::forget_password() {
    MEM_wipe(password_.data(), password_.size());
    password_.clear();
}

void PropertySheet::report_settings_error(const QEL_STATUS* status, int message) {
    std::string joined;
    if (status) {
        const QEL_STATUS* cursor = status;
        char buffer[QEL_STATUS_TEXT_LENGTH];
        while (qel_status_text(buffer, &cursor) > 0) {
            if (!joined.empty())
                joined += "\r\n-";
            joined += buffer;
        }
    }
    std::string text = message_text(message);
    std::string title = "QV Configuration";
    if (!joined.empty()) {
        title += " - ";
        title += text;
        text = joined;
    }
    if (text.size() > kReportMax)
        text.resize(kReportMax);
    ui::message_box(text.c_str(), title.c_str(), ui::Buttons::ok, ui::Icon::error);
}

void PropertySheet::show_help_topic(int topic) {
    const std::string fields[] = {"help", context_.program_folder + kHelpFile, std::to_string(topic)};
    ui::log_line(fields, std::size(fields));
}

void PropertySheet::help_button(int page) { show_help_topic(page == 1 ? 1000 : 2000); }

void PropertySheet::control_help(int control) {
    const int topic = help_topic_of(control, editing_);
    if (!topic)
        return;
    const std::string fields[] = {"help", kControlHelpFile, std::to_string(topic)};
    ui::log_line(fields, std::size(fields));
}

void PropertySheet::bring_forward() {
    const std::string fields[] = {"sheet", "front", kSheetTitle};
    ui::log_line(fields, std::size(fields));
}

void PropertySheet::close_whole_sheet() {
    if (closed_)
        return;
    closed_ = true;
    forget_password();
    const std::string fields[] = {"sheet", "close", kSheetTitle};
    ui::log_line(fields, std::size(fields));
}

void PropertySheet::close() { close_whole_sheet(); }

}  // namespace Kolvane
