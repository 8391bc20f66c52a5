// service.cpp: the service folder, its status files and control socket, the
// dispatcher a service runs under and the manager's start, control and query.
#include "platform/service.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/host.h"
#include "platform/platform_dir.h"
#include "platform/process.h"

namespace Kolvane::plat::service {

namespace {

constexpr const char* kServiceVariable = "KO_SERVICE_NAME";

void fail(OsError* error, Cond cond, int sys = 0) {
    if (error)
        *error = {cond, sys};
}

// A service name becomes one folder name: no separators, no dot names.
bool valid_name(const char* name) {
    if (!name || !*name || std::strlen(name) > 64 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return false;
    return std::strpbrk(name, "/\\") == nullptr;
}

std::string folder_of(const char* name) { return platform_path("services/") + name + "/"; }

bool make_folder(const std::string& path, OsError* error) {
    if (::mkdir(path.c_str(), 0770) != 0 && errno != EEXIST) {
        set_last_error(error);
        return false;
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        fail(error, Cond::invalid);
        return false;
    }
    return true;
}

bool ensure_folder(const char* name, OsError* error) {
    if (!valid_name(name)) {
        fail(error, Cond::invalid);
        return false;
    }
    return ensure_platform_dir(error) && make_folder(platform_path("services"), error) &&
           make_folder(folder_of(name), error);
}

// Writes the whole file under a temporary name, then renames it into place.
bool replace_file(const std::string& path, const std::string& text, OsError* error) {
    const std::string temporary = path + ".tmp" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0) {
        set_last_error(error);
        return false;
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        set_last_error(error);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::string status_line(const Status& status) {
    return std::to_string(static_cast<uint32_t>(status.state)) + " " + std::to_string(status.check_point) + " " +
           std::to_string(status.wait_hint_ms) + " " + std::to_string(status.exit_code) + " " +
           std::to_string(status.pid) + "\n";
}

bool parse_status(const std::string& line, Status* status) {
    std::istringstream in(line);
    uint32_t state = 0;
    if (!(in >> state >> status->check_point >> status->wait_hint_ms >> status->exit_code >> status->pid))
        return false;
    if (state < 1 || state > 4)
        return false;
    status->state = static_cast<State>(state);
    return true;
}

// ---- the dispatcher's state: one service per process ----

struct Dispatcher {
    std::mutex lock;
    std::string name;
    ControlHandler handler = nullptr;
    std::atomic<bool> running{false};
    std::atomic<bool> main_done{false};
};

Dispatcher& dispatcher() {
    static Dispatcher* const instance = new Dispatcher;
    return *instance;
}

int open_control_socket(const std::string& path, OsError* error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        fail(error, Cond::invalid, ENAMETOOLONG);
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        set_last_error(error);
        return -1;
    }
    ::unlink(path.c_str());
    // The socket is made with no access for others and opened to the group
    // only after it exists, so no other user can reach it in between.
    const mode_t old_mask = ::umask(0177);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::umask(old_mask);
    if (!bound || ::chmod(path.c_str(), 0660) != 0 || ::listen(fd, 8) != 0) {
        set_last_error(error);
        ::close(fd);
        return -1;
    }
    return fd;
}

// One control from one client: the peer must be this process's user or root.
void serve_control(int client) {
    ucred peer{};
    socklen_t length = sizeof peer;
    uint8_t answer = 0;
    uint32_t control = 0;
    const bool trusted = ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
                         (peer.uid == ::geteuid() || peer.uid == 0);
    pollfd ready{client, POLLIN, 0};
    if (trusted && ::poll(&ready, 1, 2000) == 1 &&
        ::recv(client, &control, sizeof control, MSG_WAITALL) == static_cast<ssize_t>(sizeof control)) {
        ControlHandler handler;
        {
            std::lock_guard guard(dispatcher().lock);
            handler = dispatcher().handler;
        }
        if (handler)
            handler(control);
        answer = 1;
    }
    ssize_t ignored = ::send(client, &answer, 1, MSG_NOSIGNAL);
    (void)ignored;
}

}  // namespace

const char* state_name(State state) {
    switch (state) {
    case State::stopped:
        return "stopped";
    case State::start_pending:
        return "start_pending";
    case State::stop_pending:
        return "stop_pending";
    case State::running:
        return "running";
    }
    return "unknown";
}

bool started_as_service(const char* name) {
    const char* started_as = std::getenv(kServiceVariable);
    return valid_name(name) && started_as && std::strcmp(started_as, name) == 0;
}

bool run_dispatcher(const char* name, MainRoutine main, OsError* error) {
    if (!started_as_service(name)) {
        fail(error, Cond::not_supported);
        return false;
    }
    if (!ensure_folder(name, error))
        return false;
    const std::string path = folder_of(name) + "control";
    const int listener = open_control_socket(path, error);
    if (listener < 0)
        return false;
    Dispatcher& state = dispatcher();
    {
        std::lock_guard guard(state.lock);
        state.name = name;
        state.handler = nullptr;
    }
    state.main_done = false;
    state.running = true;
    std::string argument = name;
    std::thread body([&] {
        char* argv[] = {argument.data(), nullptr};
        main(1, argv);
        state.main_done = true;
    });
    while (!state.main_done) {
        pollfd ready{listener, POLLIN, 0};
        if (::poll(&ready, 1, 100) == 1) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                serve_control(client);
                ::close(client);
            }
        }
    }
    body.join();
    state.running = false;
    ::close(listener);
    ::unlink(path.c_str());
    return true;
}

bool register_control_handler(const char* name, ControlHandler handler, OsError* error) {
    Dispatcher& state = dispatcher();
    std::lock_guard guard(state.lock);
    if (!state.running || !name || state.name != name) {
        fail(error, Cond::invalid);
        return false;
    }
    state.handler = handler;
    return true;
}

bool report_status(const char* name, const Status& status, OsError* error) {
    if (test_fail("service_status")) {
        fail(error, Cond::io);
        return false;
    }
    if (!ensure_folder(name, error))
        return false;
    Status stamped = status;
    stamped.pid = ::getpid();
    const std::string line = status_line(stamped);
    const std::string folder = folder_of(name);
    const int fd = ::open((folder + "history").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd >= 0) {
        ssize_t ignored = ::write(fd, line.data(), line.size());
        (void)ignored;
        ::close(fd);
    }
    return replace_file(folder + "status", line, error);
}

bool create_service(const char* name, const Config& config, OsError* error) {
    if (!ensure_folder(name, error))
        return false;
    std::string text = "image = " + config.image + "\narguments =";
    for (const std::string& argument : config.arguments)
        text += " " + argument;
    text += "\naccount = " + config.account + "\n";
    return replace_file(folder_of(name) + "config", text, error);
}

bool remove_service(const char* name, OsError* error) {
    Status status;
    if (!query_service(name, &status, error))
        return false;
    if (status.state != State::stopped) {
        fail(error, Cond::busy);
        return false;
    }
    const std::string folder = folder_of(name);
    for (const char* file : {"config", "status", "history", "control"})
        ::unlink((folder + file).c_str());
    if (::rmdir(folder.c_str()) != 0) {
        set_last_error(error);
        return false;
    }
    return true;
}

bool read_config(const char* name, Config* config, OsError* error) {
    if (!valid_name(name)) {
        fail(error, Cond::invalid);
        return false;
    }
    std::ifstream in(folder_of(name) + "config");
    if (!in) {
        fail(error, Cond::not_found, ENOENT);
        return false;
    }
    *config = Config();
    std::string line;
    while (std::getline(in, line)) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        std::istringstream words(line.substr(equals + 1));
        if (key == "image") {
            words >> config->image;
        } else if (key == "account") {
            words >> config->account;
        } else if (key == "arguments") {
            for (std::string word; words >> word;)
                config->arguments.push_back(word);
        }
    }
    return true;
}

bool start_service(const char* name, OsError* error) {
    Config config;
    if (!read_config(name, &config, error))
        return false;
    Status status;
    if (query_service(name, &status, nullptr) && status.state != State::stopped) {
        fail(error, Cond::busy);
        return false;
    }
    // The account to run as, resolved before anything starts.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (!config.account.empty()) {
        passwd entry{};
        passwd* found = nullptr;
        char scratch[4096];
        if (::getpwnam_r(config.account.c_str(), &entry, scratch, sizeof scratch, &found) != 0 || !found) {
            fail(error, Cond::not_found);
            return false;
        }
        if (found->pw_uid != ::geteuid() && ::geteuid() != 0) {
            fail(error, Cond::access_denied, EPERM);
            return false;
        }
        uid = found->pw_uid;
        gid = found->pw_gid;
    }
    const std::string folder = folder_of(name);
    ::unlink((folder + "history").c_str());
    ::unlink((folder + "status").c_str());
    std::vector<std::string> words{config.image};
    words.insert(words.end(), config.arguments.begin(), config.arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string user = config.account;
    const pid_t first = ::fork();
    if (first < 0) {
        set_last_error(error);
        return false;
    }
    if (first == 0) {
        ::setsid();
        if (::fork() != 0)
            ::_exit(0);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        if (uid != ::geteuid()) {
            if (::setgid(gid) != 0 || ::initgroups(user.c_str(), gid) != 0 || ::setuid(uid) != 0)
                ::_exit(126);
        }
        ::setenv(kServiceVariable, name, 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int ignored = 0;
    ::waitpid(first, &ignored, 0);
    return true;
}

bool control_service(const char* name, uint32_t control, OsError* error) {
    if (!valid_name(name)) {
        fail(error, Cond::invalid);
        return false;
    }
    const std::string path = folder_of(name) + "control";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        fail(error, Cond::invalid, ENAMETOOLONG);
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        set_last_error(error);
        return false;
    }
    uint8_t answer = 0;
    bool sent = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (!sent) {
        fail(error, Cond::not_found, errno);
    } else if (::send(fd, &control, sizeof control, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof control) ||
               ::recv(fd, &answer, 1, MSG_WAITALL) != 1) {
        fail(error, Cond::broken, errno);
        sent = false;
    } else if (answer != 1) {
        fail(error, Cond::access_denied, EPERM);
        sent = false;
    }
    ::close(fd);
    return sent;
}

bool query_service(const char* name, Status* status, OsError* error) {
    if (!valid_name(name)) {
        fail(error, Cond::invalid);
        return false;
    }
    *status = Status();
    std::ifstream in(folder_of(name) + "status");
    std::string line;
    if (in && std::getline(in, line) && parse_status(line, status) && status->state != State::stopped &&
        !process::exists(status->pid)) {
        status->state = State::stopped;
    }
    return true;
}

std::vector<Status> status_history(const char* name) {
    std::vector<Status> history;
    if (!valid_name(name))
        return history;
    std::ifstream in(folder_of(name) + "history");
    for (std::string line; std::getline(in, line);) {
        Status status;
        if (parse_status(line, &status))
            history.push_back(status);
    }
    return history;
}

}  // namespace Kolvane::plat::service
