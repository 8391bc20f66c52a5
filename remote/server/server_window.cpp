// server_window.cpp: the server window's start, message loop and
// procedure: tray, menus, guardian hello, shutdown questions, session end
// and device removal.
#include "remote/server/server_window.h"

#include <unistd.h>

#include <iterator>
#include <memory>

#include "dispatch/api/database_calls.h"
#include "dispatch/api/service_calls.h"
#include "platform/host.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/ui.h"
#include "qvapi.h"
#include "remote/server/ipc_server.h"
#include "remote/server/server_tray.h"

namespace Kolvane {

// Runs the server's window from class registration to the end of its message loop. window_main
// publishes its local state through one pointer, and the window procedure hands each message to a
// handler that reads it there. Work outside the window goes through a table of calls, some of
// which may be unset. The ways to shut down meet in destroying the window, which posts the quit
// message and ends the loop. Other threads should reach the window by posting a message, since the
// state has no lock.
const char* const kServerWindowClass = "KO_Server";
const char* const kDisabledWindowClass = "KO_Disabled";
const char* const kServerWindowTitle = "Kolvane Server";

namespace {

namespace ui = plat::ui;
namespace win = plat::win;

// Both limits count a closing zero, so the text itself holds at most 63 or 511 characters.
constexpr size_t kQuestionMax = 64;
constexpr size_t kRemovalTextMax = 512;

const char* const kClassErrorText = "Error registering main window class";
const char* const kExitQuestionText = "connections active; Are you sure you want to exit?";
const char* const kRemovalText =
    "A device which is in use by Kolvane is going to be removed.  The Kolvane server will have to be shotdown "
    "before the device can be removed.";
const char* const kRemovalLossText =
    "Any uncommitted data will be lost.  Choose OK when you are ready to shutdown the server, or Cancel to abort "
    "the removal of the device.";
const char* const kRemovalNoteText =
    "Note: The removal of this device may not be cancelable in which case another warning will follow.";

// The window's state: made by window_main, touched only on its thread.
struct WindowState {
    ServerFlags flags = 0;
    ServerWindowCalls calls;
    win::Window window = 0;
    // True only when the shell took the icon. It decides between hiding and minimising, and who
    // handles the system menu.
    bool tray_added = false;
    std::unique_ptr<PropertySheet> sheet;
    // The units the cancellable removal warning was last shown for; 0 before the first one.
    uint32_t last_warned_mask = 0;
};

// Points at a local of window_main while its window runs and is null otherwise.
WindowState* state = nullptr;

void count_attachments(uint16_t* attachments, uint16_t* databases) {
    DISP_describe_attachments(nullptr, 0, 0, attachments, databases);
}

uint32_t drives_in_use() {
    uint8_t mask[4] = {};
    uint16_t attachments = 0;
    uint16_t databases = 0;
    // The call may answer in the buffer given or in another one, so the result is read through the
    // returned pointer; null counts as no drives.
    void* filled = DISP_describe_attachments(mask, sizeof(mask), 1, &attachments, &databases);
    uint32_t value = 0;
    // Puts the bytes together with the lowest first: 04 00 00 00 gives 4, which is bit 2, drive C.
    if (filled)
        for (int i = 3; i >= 0; --i)
            value = (value << 8) | static_cast<const uint8_t*>(filled)[i];
    // Only a buffer other than the local one was allocated and has to be freed.
    if (filled && filled != mask)
        vtd__dealloc(filled);
    return value;
}

void purge_attachments() { DISP_purge_all_attachments(); }

void normal_priority() {
    plat::OsError ignored;
    plat::process::set_priority(0, &ignored);
}

bool application_mode() { return (state->flags & srvr_application) != 0; }

void log_window(const char* action) {
    const std::string fields[] = {"window", action};
    ui::log_line(fields, std::size(fields));
}

void cut(std::string* text, size_t limit) {
    // The limit must be at least 1, because limit - 1 would wrap round at 0.
    if (text->size() > limit - 1)
        text->resize(limit - 1);
}

void purge_all() {
    if (state->calls.purge_all_attachments)
        state->calls.purge_all_attachments();
}

void open_or_front_sheet() {
    // One sheet at a time: a second request brings the open one forward. window_main drops it once
    // it has closed.
    if (state->sheet) {
        state->sheet->bring_forward();
        return;
    }
    SheetContext context;
    context.flags = state->flags;
    context.program_folder = state->calls.program_folder;
    context.version_text = state->calls.version_text;
    context.opener = plat::user_name_of(win::current_sender_uid(), nullptr);
    context.count_attachments = state->calls.count_attachments;
    context.services = state->calls.services;
    state->sheet = std::make_unique<PropertySheet>(std::move(context));
}

void on_create() {
    // A service, or an application started with switch n, gets neither the icon nor the system
    // menu items.
    if (!application_mode() || (state->flags & srvr_no_icon))
        return;
    state->tray_added = TRAY_add_icon(state->calls.version_text);
    if (!state->tray_added)
        TRAY_extend_system_menu();
}

void on_close(win::Window window) {
    // A service ignores a close. In an application the user may still refuse, so nothing is
    // changed before the question is answered.
    if (!application_mode() || !confirm_exit(window))
        return;
    if (state->calls.set_normal_priority)
        state->calls.set_normal_priority();
    // The attachments go before the window, since destroying it ends the message loop.
    purge_all();
    win::destroy_window(window);
}

void on_show() {
    // Minimised only when an application wanted the icon and did not get it: the window is then
    // the user's only handle on the server.
    if (!application_mode() || (state->flags & srvr_no_icon) || state->tray_added)
        log_window("hide");
    else
        log_window("minimise");
}

void on_guardian_hello(int64_t guardian) {
    TRAY_remove_icon();  // the tray flag keeps its value: the window stays hidden
    int64_t ignored = 0;
    // Answers the guardian's window with this process's id.
    win::send_message(static_cast<win::Window>(guardian), win::kMsgCommand, SRVR_CMD_SERVER_PID, ::getpid(), &ignored,
                      -1, nullptr);
}

int64_t on_command(win::Window window, uint64_t command, int64_t argument) {
    switch (command) {
    case SRVR_CMD_SHUTDOWN: {
        int64_t ignored = 0;
        // Sent rather than posted, so the close, with its question, is over before this returns.
        // The 1 means the command was handled, not that the server is going down.
        win::send_message(window, win::kMsgClose, 0, 0, &ignored, -1, nullptr);
        return 1;
    }
    case SRVR_CMD_SHOW:
        on_show();
        return 1;
    case SRVR_CMD_MENU: {
        log_window("foreground");
        // The chosen number is posted back as a command message and so passes through this switch
        // again; 0, no choice, posts nothing.
        const int chosen = TRAY_track_menu();
        if (chosen)
            win::post_message(window, win::kMsgCommand, static_cast<uint64_t>(chosen), 0, nullptr);
        return 1;
    }
    case SRVR_CMD_PROPERTIES:
        open_or_front_sheet();
        return 1;
    case SRVR_CMD_GUARDIAN_HELLO:
        on_guardian_hello(argument);
        return 1;
    default:
        return 0;
    }
}

int64_t on_system_command(win::Window window, uint64_t command, int64_t argument) {
    // With the icon in place the system menu was not extended, so its commands are left to the
    // default procedure.
    if (state->tray_added)
        return win::default_window_proc(window, win::kMsgSysCommand, command, argument);
    if (command == SRVR_CMD_SHUTDOWN) {
        win::post_message(window, win::kMsgClose, 0, 0, nullptr);
        return 1;
    }
    if (command == SRVR_CMD_PROPERTIES) {
        open_or_front_sheet();
        return 1;
    }
    // Swallowed, so the window cannot be restored from its minimised state this way.
    if (command == kSysCommandRestore)
        return 1;
    return win::default_window_proc(window, win::kMsgSysCommand, command, argument);
}

// The device record comes by value: the device type in the high word, the
// unit mask in the low one (never a pointer from another process).
int64_t on_device_change(win::Window window, uint64_t event, int64_t data) {
    // For example, 0x0000000200000004 splits into device type 2 and unit mask 4.
    const uint32_t device_type = static_cast<uint32_t>(static_cast<uint64_t>(data) >> 32);
    const uint32_t unit_mask = static_cast<uint32_t>(data & 0xFFFFFFFF);
    const uint32_t in_use = state->calls.drive_mask ? state->calls.drive_mask() : 0;
    // Other devices, drives not in use and other events are answered with 1, which lets them
    // proceed.
    if (device_type != kDeviceTypeVolume || !(unit_mask & in_use) ||
        (event != kDeviceQueryRemove && event != kDeviceRemovePending))
        return 1;
    const std::string caption = drive_letters_of_mask(unit_mask);
    // The first query for a set of units offers Cancel. A repeated query for the same units, or a
    // removal already pending, takes the other branch, where OK is the only button.
    if (event == kDeviceQueryRemove && unit_mask != state->last_warned_mask) {
        std::string text = std::string(kRemovalText) + "\r\n" + kRemovalLossText + "\r\n" + kRemovalNoteText;
        cut(&text, kRemovalTextMax);
        // Stored before the box is shown, because Cancel returns right below and the units must
        // count as warned then too.
        state->last_warned_mask = unit_mask;
        // Any answer but OK returns 0, which refuses the removal and leaves the databases running.
        if (ui::message_box(text.c_str(), caption.c_str(), ui::Buttons::ok_cancel, ui::Icon::error) != ui::Answer::ok)
            return 0;
    } else {
        std::string text = std::string(kRemovalText) + "\r\n" + kRemovalLossText;
        cut(&text, kRemovalTextMax);
        ui::message_box(text.c_str(), caption.c_str(), ui::Buttons::ok, ui::Icon::error);
    }
    purge_all();
    // Posted so that this message is answered before the window is destroyed.
    win::post_message(window, WM_SERVER_DESTROY, 0, 0, nullptr);
    return 1;
}

int64_t server_window_proc(win::Window window, uint32_t message, uint64_t wparam, int64_t lparam, void*) {
    switch (message) {
    case win::kMsgCreate:
        on_create();
        return 0;
    case win::kMsgDestroy:
        if (state->tray_added)
            TRAY_remove_icon();
        // Makes get_message return false in window_main; the 0 becomes its return value.
        win::post_quit_message(0);
        return 0;
    case WM_SERVER_DESTROY:
        win::destroy_window(window);
        return 0;
    case win::kMsgClose:
        on_close(window);
        return 0;
    case win::kMsgQueryEndSession:
        // A yes or no only: nothing is shut down yet, since the session end may still be called
        // off. A service agrees without asking.
        return application_mode() ? confirm_exit(window) : 1;
    case win::kMsgEndSession:
        // The session ends: the databases go down with it, cleanly.
        if (wparam && application_mode()) {
            purge_all();
            win::destroy_window(window);
        }
        return 0;
    case win::kMsgQueryOpen:
        // Without the tray icon the 0 refuses to open the minimised window.
        return state->tray_added ? win::default_window_proc(window, message, wparam, lparam) : 0;
    case win::kMsgCommand:
        return on_command(window, wparam, lparam);
    case win::kMsgSysCommand:
        return on_system_command(window, wparam, lparam);
    case win::kMsgDeviceChange:
        return on_device_change(window, wparam, lparam);
    case WM_IPC_CONNECT:
        return state->calls.ipc_connect_client ? state->calls.ipc_connect_client(lparam) : 0;
    case WM_TRAY_NOTIFY:
        // Mouse events on the icon become posted commands, so the tray and the menus share
        // on_command.
        if (lparam == kTrayLeftDoubleClick)
            win::post_message(window, win::kMsgCommand, SRVR_CMD_PROPERTIES, 0, nullptr);
        else if (lparam == kTrayRightButtonUp)
            win::post_message(window, win::kMsgCommand, SRVR_CMD_MENU, 0, nullptr);
        return 0;
    default:
        return win::default_window_proc(window, message, wparam, lparam);
    }
}

}  // namespace

std::string drive_letters_of_mask(uint32_t mask) {
    std::string letters;
    // Mask 5 has bits 0 and 2 set and gives "AC". Bits above 25 have no letter and are skipped.
    for (int bit = 0; bit < 26; ++bit)
        if (mask & (1u << bit))
            letters += static_cast<char>('A' + bit);
    return letters;
}

bool confirm_exit(win::Window) {
    uint16_t attachments = 0;
    uint16_t databases = 0;
    // Without a running window, or without the call, the count stays 0 and the exit is allowed
    // without a question.
    if (state && state->calls.count_attachments)
        state->calls.count_attachments(&attachments, &databases);
    if (!attachments)
        return true;
    std::string text = std::to_string(attachments) + " " + kExitQuestionText;
    // The question has 50 characters and a 16-bit count at most five digits, so with the blank it
    // comes to 56 at most and fits.
    cut(&text, kQuestionMax);
    return ui::message_box(text.c_str(), kServerWindowTitle, ui::Buttons::ok_cancel, ui::Icon::question) ==
           ui::Answer::ok;
}

ServerWindowCalls SRVR_window_calls() {
    // open_local_servers is not set here: SRVR_main has already taken the mutex and shared memory
    // before it runs the window.
    ServerWindowCalls calls;
    calls.count_attachments = count_attachments;
    calls.drive_mask = drives_in_use;
    calls.purge_all_attachments = purge_attachments;
    calls.set_normal_priority = normal_priority;
    calls.set_shutdown_callback = DISP_set_service_shutdown;
    calls.ipc_connect_client = IPS_connect_client;
    char version[256] = {};
    vtd__client_version_text(version);
    calls.version_text = version;
    calls.program_folder = plat::program_directory(nullptr);
    return calls;
}

void window_post_destroy(void* argument) {
    // The argument is the window handle itself carried in a pointer. Posting lets another thread
    // call this, as the stop signal's watcher does.
    win::post_message(static_cast<win::Window>(reinterpret_cast<uintptr_t>(argument)), WM_SERVER_DESTROY, 0, 0,
                      nullptr);
}

int window_main(ServerFlags flags, const ServerWindowCalls& calls) {
    const char* class_name = kDisabledWindowClass;
    // Only with local IPC does the window get the class name that the stop signal's watcher
    // searches for.
    if (flags & srvr_ipc) {
        if (calls.open_local_servers && !calls.open_local_servers(flags))
            return kWindowStartFailed;
        class_name = kServerWindowClass;
    }
    if (!win::register_class(class_name, server_window_proc, nullptr)) {
        std::string text = kClassErrorText;
        if (flags & srvr_application)
            ui::message_box(text.c_str(), kServerWindowTitle, ui::Buttons::ok, ui::Icon::none);
        vtd__write_log("%s", text.c_str());
        return kWindowStartFailed;
    }
    WindowState own;
    own.flags = flags;
    own.calls = calls;
    // Set before the window is created, because the create message already runs on_create, which
    // reads it.
    state = &own;
    own.window = win::create_window(class_name, kServerWindowTitle, nullptr, nullptr);
    if (!own.window) {
        vtd__write_log("%s", kClassErrorText);
        // The state must not outlive this frame, so each way out after it was set clears the
        // pointer.
        state = nullptr;
        return kWindowStartFailed;
    }
    // Registered only now that there is a window handle to pass along.
    if (calls.set_shutdown_callback)
        calls.set_shutdown_callback(window_post_destroy, reinterpret_cast<void*>(static_cast<uintptr_t>(own.window)));
    int64_t ignored = 0;
    // Sent, so the window is hidden or minimised before the first message is fetched.
    win::send_message(own.window, win::kMsgCommand, SRVR_CMD_SHOW, 0, &ignored, -1, nullptr);

    win::Message message;
    while (win::get_message(&message)) {
        win::dispatch_message(message);
        // A sheet the user (or a settings failure) closed goes with the
        // message that closed it.
        if (own.sheet && own.sheet->closed())
            own.sheet.reset();
    }
    // Withdrawn once the loop has ended, so that no later shutdown posts to a window that is gone.
    if (calls.set_shutdown_callback)
        calls.set_shutdown_callback(nullptr, nullptr);
    state = nullptr;
    // The quit message carries the exit code in wparam, 0 after a normal destroy.
    return static_cast<int>(message.wparam);
}

}  // namespace Kolvane
