// window.cpp: windows over Unix datagram sockets, the by-name entries and
// the per-thread message loop with sends served while a send waits.
#include "platform/window.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/object_file.h"
#include "platform/platform_dir.h"
#include "platform/process.h"

namespace Kolvane::plat::win {

namespace {

constexpr uint32_t kMagic = 0x4E49574B;
constexpr size_t kReplyNameSize = 96;
// How often a waiting send looks whether the target's process still lives.
constexpr int kLivenessSliceMs = 200;

enum class Kind : uint32_t { post = 1, send = 2, reply = 3, send_data = 4 };

struct Datagram {
    uint32_t magic;
    uint32_t kind;
    uint32_t serial;
    uint32_t message;
    uint64_t wparam;
    int64_t lparam;
    uint64_t send_id;
    int64_t result;
    char reply_name[kReplyNameSize];
};
static_assert(sizeof(Datagram) == 144);
static_assert(offsetof(Datagram, reply_name) == 48);

struct WindowRecord {
    std::string class_name;
    std::string title;
    WindowProc proc = nullptr;
    void* context = nullptr;
    int fd = -1;
    std::string path;
    std::thread::id owner;
    int name_fd = -1;  // the by-name entry this window holds, or -1
    std::string name_path;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, WindowProc> classes;
    std::map<uint32_t, WindowRecord> windows;
    uint32_t next_serial = 1;
};

Registry& registry() {
    static Registry* state = new Registry;  // never destroyed: windows may outlive statics
    return *state;
}

std::atomic<uint64_t> refused{0};

struct ThreadState {
    uint32_t sender_uid = static_cast<uint32_t>(::geteuid());  // of the message being handled
    int32_t sender_pid = static_cast<int32_t>(::getpid());
    std::vector<uint32_t> serials;                             // the windows this thread owns
    std::deque<Message> posted;
    bool quit = false;
    int quit_code = 0;
    int reply_fd = -1;
    std::string reply_name;
    uint64_t next_send_id = 0;
    ~ThreadState() {
        if (reply_fd >= 0) {
            ::close(reply_fd);
            const std::string run = platform_path("run/win/") + reply_name;
            ::unlink(run.c_str());
        }
    }
};

ThreadState& thread_state() {
    thread_local ThreadState state;
    return state;
}

uint32_t own_pid() { return static_cast<uint32_t>(::getpid()); }

Window handle_of(uint32_t pid, uint32_t serial) { return (static_cast<uint64_t>(pid) << 32) | serial; }

bool fail(OsError* error, Cond cond, int sys = 0) {
    if (error) {
        error->cond = cond;
        error->sys = sys;
    }
    return false;
}

bool fill_address(const std::string& path, sockaddr_un* address, socklen_t* length) {
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof(address->sun_path))
        return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

// Makes a datagram socket bound at run/win/<leaf>, mode 0660, that
// receives its senders' credentials.  -> the descriptor, or -1.
int bind_socket(const std::string& leaf, std::string* path, OsError* error) {
    const std::string folder = ensure_run_dir("win", error);
    if (folder.empty())
        return -1;
    *path = folder + leaf;
    sockaddr_un address;
    socklen_t length = 0;
    if (!fill_address(*path, &address, &length)) {
        fail(error, Cond::invalid, ENAMETOOLONG);
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        set_last_error(error);
        return -1;
    }
    const int on = 1;
    ::unlink(path->c_str());  // a socket left by an earlier process of this pid
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::chmod(path->c_str(), 0660) != 0) {
        set_last_error(error);
        ::close(fd);
        ::unlink(path->c_str());
        return -1;
    }
    return fd;
}

// The one unbound socket this process sends every datagram from.
int sender_socket() {
    static const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return fd;
}

// Sends the datagram, followed by size bytes of data when there are any.
bool send_datagram(const std::string& path, const Datagram& datagram, OsError* error, const void* data = nullptr,
                   uint32_t size = 0) {
    sockaddr_un address;
    socklen_t length = 0;
    if (!fill_address(path, &address, &length))
        return fail(error, Cond::invalid, ENAMETOOLONG);
    const int fd = sender_socket();
    if (fd < 0)
        return fail(error, Cond::too_many, errno);
    iovec parts[2] = {{const_cast<Datagram*>(&datagram), sizeof(datagram)}, {const_cast<void*>(data), size}};
    msghdr header{};
    header.msg_name = &address;
    header.msg_namelen = length;
    header.msg_iov = parts;
    header.msg_iovlen = size ? 2 : 1;
    for (;;) {
        const ssize_t sent = ::sendmsg(fd, &header, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(sizeof(datagram) + size))
            return true;
        if (sent < 0 && errno == EINTR)
            continue;
        const int sys = errno;
        if (sys == ECONNREFUSED || sys == ENOENT)
            return fail(error, Cond::not_found, sys);
        return fail(error, cond_of(sys), sys);
    }
}

std::string window_path(Window window) {
    char leaf[32];
    std::snprintf(leaf, sizeof(leaf), "%u.%u", static_cast<unsigned>(window >> 32),
                  static_cast<unsigned>(window & 0xFFFFFFFFu));
    return platform_path("run/win/") + leaf;
}

// Reads one datagram, and into *data the bytes of a send with data (data
// null: none are taken).  -> false when nothing whole and allowed was read
// (a refused sender is counted; a malformed datagram is dropped).
bool receive_datagram(int fd, Datagram* datagram, uint32_t* sender_uid, int32_t* sender_pid,
                      std::vector<uint8_t>* data = nullptr) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    if (data)
        data->resize(kMaxCopyDataBytes);
    iovec vector[2] = {{datagram, sizeof(*datagram)}, {data ? data->data() : nullptr, data ? data->size() : 0}};
    msghdr header{};
    header.msg_iov = vector;
    header.msg_iovlen = data ? 2 : 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    ssize_t got;
    do {
        got = ::recvmsg(fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return false;
    const ucred* credentials = nullptr;
    for (cmsghdr* item = CMSG_FIRSTHDR(&header); item; item = CMSG_NXTHDR(&header, item))
        if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_CREDENTIALS)
            credentials = reinterpret_cast<const ucred*>(CMSG_DATA(item));
    if (!credentials || !peer_may_post(credentials->uid, static_cast<uint32_t>(::geteuid()))) {
        refused.fetch_add(1);
        return false;
    }
    *sender_uid = credentials->uid;
    *sender_pid = credentials->pid;
    if (got < static_cast<ssize_t>(sizeof(*datagram)) || datagram->magic != kMagic ||
        (header.msg_flags & MSG_TRUNC) != 0)
        return false;
    const size_t extra = static_cast<size_t>(got) - sizeof(*datagram);
    if (datagram->kind != static_cast<uint32_t>(Kind::send_data))
        return extra == 0;
    if (!data)
        return false;
    data->resize(extra);
    return true;
}

int64_t call_procedure(uint32_t serial, uint32_t message, uint64_t wparam, int64_t lparam) {
    WindowProc proc = nullptr;
    void* context = nullptr;
    {
        Registry& state = registry();
        std::lock_guard<std::mutex> guard(state.mutex);
        auto found = state.windows.find(serial);
        if (found == state.windows.end())
            return 0;
        proc = found->second.proc;
        context = found->second.context;
    }
    return proc(handle_of(own_pid(), serial), message, wparam, lparam, context);
}

bool reply_name_is_safe(const char* name) {
    if (!name[0])
        return false;
    for (size_t i = 0; i < kReplyNameSize; ++i) {
        const char c = name[i];
        if (!c)
            return true;
        if (!((c >= '0' && c <= '9') || c == '.' || c == 't'))
            return false;
    }
    return false;
}

// Runs the procedure with the sender's user as the current one.
int64_t call_as(uint32_t sender_uid, int32_t sender_pid, uint32_t serial, uint32_t message, uint64_t wparam,
                int64_t lparam) {
    ThreadState& own = thread_state();
    const uint32_t outer = own.sender_uid;
    const int32_t outer_pid = own.sender_pid;
    own.sender_uid = sender_uid;
    own.sender_pid = sender_pid;
    const int64_t result = call_procedure(serial, message, wparam, lparam);
    own.sender_uid = outer;
    own.sender_pid = outer_pid;
    return result;
}

int64_t copy_data_address(CopyData* copy) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(copy)); }

void serve_send(uint32_t serial, const Datagram& datagram, uint32_t sender_uid, int32_t sender_pid,
                const std::vector<uint8_t>& data) {
    Datagram reply{};
    reply.magic = kMagic;
    reply.kind = static_cast<uint32_t>(Kind::reply);
    reply.send_id = datagram.send_id;
    if (datagram.kind == static_cast<uint32_t>(Kind::send_data)) {
        CopyData copy{static_cast<uint64_t>(datagram.lparam), static_cast<uint32_t>(data.size()), data.data()};
        reply.result = call_as(sender_uid, sender_pid, serial, kMsgCopyData, datagram.wparam, copy_data_address(&copy));
    } else {
        reply.result = call_as(sender_uid, sender_pid, serial, datagram.message, datagram.wparam, datagram.lparam);
    }
    if (reply_name_is_safe(datagram.reply_name))
        send_datagram(platform_path("run/win/") + datagram.reply_name, reply, nullptr);
}

// Takes what waits on one of this thread's windows: a send is served, a
// post queued.
void take_window_datagram(uint32_t serial, int fd) {
    Datagram datagram;
    uint32_t sender_uid = 0;
    int32_t sender_pid = 0;
    std::vector<uint8_t> data;  // each its own: a procedure's nested send takes datagrams too
    if (!receive_datagram(fd, &datagram, &sender_uid, &sender_pid, &data) || datagram.serial != serial)
        return;
    if (datagram.kind == static_cast<uint32_t>(Kind::send) || datagram.kind == static_cast<uint32_t>(Kind::send_data)) {
        serve_send(serial, datagram, sender_uid, sender_pid, data);
    } else if (datagram.kind == static_cast<uint32_t>(Kind::post)) {
        thread_state().posted.push_back(Message{handle_of(own_pid(), serial), datagram.message, datagram.wparam,
                                                datagram.lparam, sender_uid, sender_pid});
    }
}

struct PollSet {
    std::vector<pollfd> fds;
    std::vector<uint32_t> serials;  // parallel to fds; 0 for the reply socket
};

PollSet own_windows() {
    PollSet set;
    Registry& state = registry();
    std::lock_guard<std::mutex> guard(state.mutex);
    for (uint32_t serial : thread_state().serials) {
        auto found = state.windows.find(serial);
        if (found == state.windows.end())
            continue;
        set.fds.push_back(pollfd{found->second.fd, POLLIN, 0});
        set.serials.push_back(serial);
    }
    return set;
}

bool ensure_reply_socket(OsError* error) {
    ThreadState& own = thread_state();
    if (own.reply_fd >= 0)
        return true;
    static std::atomic<uint32_t> next_thread{1};
    char leaf[32];
    std::snprintf(leaf, sizeof(leaf), "%u.t%u", own_pid(), next_thread.fetch_add(1));
    std::string path;
    own.reply_fd = bind_socket(leaf, &path, error);
    if (own.reply_fd < 0)
        return false;
    own.reply_name = leaf;
    return true;
}

std::string by_name_path(const char* class_name, const char* title, OsError* error) {
    const std::string folder = ensure_run_dir("win", error);
    if (folder.empty())
        return {};
    const std::string names = folder + "by-name";
    if (::mkdir(names.c_str(), 0770) != 0 && errno != EEXIST) {
        set_last_error(error);
        return {};
    }
    struct stat info;
    if (::lstat(names.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        fail(error, Cond::invalid);
        return {};
    }
    ::chmod(names.c_str(), 0770);
    return names + "/" + object_safe_name(class_name) + "@" + object_safe_name(title);
}

// Writes the by-name entry when no live window holds it; the record then
// keeps the descriptor (and its shared flock) until the window goes.
void claim_name(WindowRecord* record, Window handle) {
    const std::string path = by_name_path(record->class_name.c_str(), record->title.c_str(), nullptr);
    if (path.empty())
        return;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0)
        return;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);  // a live window of another holder has the name
        return;
    }
    ::fchmod(fd, 0660);
    char text[32];
    const int length = std::snprintf(text, sizeof(text), "%u %u\n", static_cast<unsigned>(handle >> 32),
                                     static_cast<unsigned>(handle & 0xFFFFFFFFu));
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text, static_cast<size_t>(length), 0) != length ||
        ::flock(fd, LOCK_SH) != 0) {
        ::close(fd);
        return;
    }
    record->name_fd = fd;
    record->name_path = path;
}

void release_name(WindowRecord* record) {
    if (record->name_fd < 0)
        return;
    ::unlink(record->name_path.c_str());
    ::close(record->name_fd);
    record->name_fd = -1;
}

}  // namespace

bool peer_may_post(uint32_t peer_uid, uint32_t own_uid) { return peer_uid == own_uid || peer_uid == 0; }

uint64_t refused_message_count() { return refused.load(); }

bool register_class(const char* class_name, WindowProc proc, OsError* error) {
    if (test_fail("window_class"))
        return fail(error, Cond::access_denied, EACCES);
    if (!class_name || !class_name[0] || !proc)
        return fail(error, Cond::invalid, EINVAL);
    Registry& state = registry();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.classes[class_name] = proc;
    return true;
}

Window create_window(const char* class_name, const char* title, void* context, OsError* error) {
    Registry& state = registry();
    WindowRecord record;
    uint32_t serial = 0;
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        auto found = state.classes.find(class_name ? class_name : "");
        if (found == state.classes.end()) {
            fail(error, Cond::not_found, ENOENT);
            return 0;
        }
        record.proc = found->second;
        serial = state.next_serial++;
    }
    record.class_name = class_name;
    record.title = title ? title : "";
    record.context = context;
    record.owner = std::this_thread::get_id();
    char leaf[32];
    std::snprintf(leaf, sizeof(leaf), "%u.%u", own_pid(), serial);
    record.fd = bind_socket(leaf, &record.path, error);
    if (record.fd < 0)
        return 0;
    const Window handle = handle_of(own_pid(), serial);
    claim_name(&record, handle);
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        state.windows.emplace(serial, std::move(record));
    }
    thread_state().serials.push_back(serial);
    call_procedure(serial, kMsgCreate, 0, 0);
    return handle;
}

bool destroy_window(Window window) {
    if (static_cast<uint32_t>(window_process(window)) != own_pid())
        return false;
    const uint32_t serial = static_cast<uint32_t>(window & 0xFFFFFFFFu);
    Registry& state = registry();
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        auto found = state.windows.find(serial);
        if (found == state.windows.end() || found->second.owner != std::this_thread::get_id())
            return false;
    }
    call_procedure(serial, kMsgDestroy, 0, 0);
    WindowRecord record;
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        auto found = state.windows.find(serial);
        if (found == state.windows.end())
            return true;
        record = std::move(found->second);
        state.windows.erase(found);
    }
    release_name(&record);
    ::close(record.fd);
    ::unlink(record.path.c_str());
    ThreadState& own = thread_state();
    std::erase(own.serials, serial);
    std::erase_if(own.posted, [window](const Message& queued) { return queued.window == window; });
    return true;
}

Window find_window(const char* class_name, const char* title) {
    const std::string path = by_name_path(class_name ? class_name : "", title ? title : "", nullptr);
    if (path.empty())
        return 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    Window found = 0;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        char text[32] = {};
        unsigned pid = 0;
        unsigned serial = 0;
        if (::pread(fd, text, sizeof(text) - 1, 0) > 0 && std::sscanf(text, "%u %u", &pid, &serial) == 2)
            found = handle_of(pid, serial);
    }
    ::close(fd);  // closing drops a stale test's LOCK_EX with it
    return found;
}

bool post_message(Window window, uint32_t message, uint64_t wparam, int64_t lparam, OsError* error) {
    if (!window)
        return fail(error, Cond::not_found, ENOENT);
    Datagram datagram{};
    datagram.magic = kMagic;
    datagram.kind = static_cast<uint32_t>(Kind::post);
    datagram.serial = static_cast<uint32_t>(window & 0xFFFFFFFFu);
    datagram.message = message;
    datagram.wparam = wparam;
    datagram.lparam = lparam;
    return send_datagram(window_path(window), datagram, error);
}

namespace {

// Hands the datagram (a send, or a send with data) to the window and waits
// for its result, serving the calling thread's own windows meanwhile.
bool send_and_wait(Window window, Datagram& datagram, const void* data, uint32_t size, int64_t* result,
                   int timeout_ms, OsError* error) {
    if (!window)
        return fail(error, Cond::not_found, ENOENT);
    const uint32_t serial = static_cast<uint32_t>(window & 0xFFFFFFFFu);
    if (static_cast<uint32_t>(window_process(window)) == own_pid()) {
        bool own_thread = false;
        {
            Registry& state = registry();
            std::lock_guard<std::mutex> guard(state.mutex);
            auto found = state.windows.find(serial);
            if (found == state.windows.end())
                return fail(error, Cond::not_found, ENOENT);
            own_thread = found->second.owner == std::this_thread::get_id();
        }
        if (own_thread) {
            CopyData copy{static_cast<uint64_t>(datagram.lparam), size, data};
            const bool with_data = datagram.kind == static_cast<uint32_t>(Kind::send_data);
            const int64_t answer = call_procedure(serial, datagram.message, datagram.wparam,
                                                  with_data ? copy_data_address(&copy) : datagram.lparam);
            if (result)
                *result = answer;
            return true;
        }
    }
    if (!ensure_reply_socket(error))
        return false;
    ThreadState& own = thread_state();
    datagram.magic = kMagic;
    datagram.serial = serial;
    datagram.send_id = ++own.next_send_id;
    std::snprintf(datagram.reply_name, sizeof(datagram.reply_name), "%s", own.reply_name.c_str());
    if (!send_datagram(window_path(window), datagram, error, data, size))
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int slice = kLivenessSliceMs;
        if (timeout_ms >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0)
                return fail(error, Cond::timed_out, ETIMEDOUT);
            slice = static_cast<int>(std::min<int64_t>(left, slice));
        }
        PollSet set = own_windows();
        set.fds.push_back(pollfd{own.reply_fd, POLLIN, 0});
        set.serials.push_back(0);
        const int ready = ::poll(set.fds.data(), set.fds.size(), slice);
        if (ready < 0 && errno != EINTR)
            return fail(error, cond_of(errno), errno);
        if (ready <= 0) {
            if (!process::alive(window_process(window)))
                return fail(error, Cond::not_found, ESRCH);
            continue;
        }
        for (size_t i = 0; i < set.fds.size(); ++i) {
            if (!(set.fds[i].revents & POLLIN))
                continue;
            if (set.serials[i]) {
                take_window_datagram(set.serials[i], set.fds[i].fd);
                continue;
            }
            Datagram reply;
            uint32_t replier = 0;
            int32_t replier_pid = 0;
            if (receive_datagram(own.reply_fd, &reply, &replier, &replier_pid) && reply.kind == static_cast<uint32_t>(Kind::reply) &&
                reply.send_id == datagram.send_id) {
                if (result)
                    *result = reply.result;
                return true;
            }
        }
    }
}

}  // namespace

bool send_message(Window window, uint32_t message, uint64_t wparam, int64_t lparam, int64_t* result, int timeout_ms,
                  OsError* error) {
    Datagram datagram{};
    datagram.kind = static_cast<uint32_t>(Kind::send);
    datagram.message = message;
    datagram.wparam = wparam;
    datagram.lparam = lparam;
    return send_and_wait(window, datagram, nullptr, 0, result, timeout_ms, error);
}

bool send_data(Window window, uint64_t wparam, uint64_t word, const void* bytes, uint32_t size, int64_t* result,
               int timeout_ms, OsError* error) {
    if (size > kMaxCopyDataBytes || (size && !bytes))
        return fail(error, Cond::invalid, EINVAL);
    Datagram datagram{};
    datagram.kind = static_cast<uint32_t>(Kind::send_data);
    datagram.message = kMsgCopyData;
    datagram.wparam = wparam;
    datagram.lparam = static_cast<int64_t>(word);
    return send_and_wait(window, datagram, bytes, size, result, timeout_ms, error);
}

bool get_message(Message* message) {
    ThreadState& own = thread_state();
    for (;;) {
        if (own.quit) {
            own.quit = false;
            *message = Message{0, kMsgQuit, static_cast<uint64_t>(own.quit_code), 0};
            return false;
        }
        if (!own.posted.empty()) {
            *message = own.posted.front();
            own.posted.pop_front();
            return true;
        }
        PollSet set = own_windows();
        if (set.fds.empty()) {
            *message = Message{0, kMsgQuit, 0, 0};
            return false;
        }
        const int ready = ::poll(set.fds.data(), set.fds.size(), -1);
        if (ready <= 0)
            continue;
        for (size_t i = 0; i < set.fds.size(); ++i)
            if (set.fds[i].revents & POLLIN)
                take_window_datagram(set.serials[i], set.fds[i].fd);
    }
}

int64_t dispatch_message(const Message& message) {
    if (static_cast<uint32_t>(window_process(message.window)) != own_pid())
        return 0;
    return call_as(message.sender_uid, message.sender_pid, static_cast<uint32_t>(message.window & 0xFFFFFFFFu), message.message,
                   message.wparam, message.lparam);
}

uint32_t current_sender_uid() { return thread_state().sender_uid; }

int32_t current_sender_pid() { return thread_state().sender_pid; }

void post_quit_message(int code) {
    ThreadState& own = thread_state();
    own.quit = true;
    own.quit_code = code;
}

int64_t default_window_proc(Window window, uint32_t message, uint64_t, int64_t) {
    switch (message) {
    case kMsgClose:
        destroy_window(window);
        return 0;
    case kMsgQueryEndSession:
    case kMsgQueryOpen:
        return 1;
    default:
        return 0;
    }
}

}  // namespace Kolvane::plat::win
