// koserver_process.h: the built koserver run as a child process of a test,
// in the scratch root of an attach test (its kolvane.conf, security
// database, lock table and platform root), with its output kept.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/net.h"
#include "tests/support/scratch.h"

namespace Kolvane::test {

// How long a test waits for a server to start listening or to end.
inline constexpr int kServerWaitMs = 20000;

inline std::string koserver_path() { return std::string(KO_TEST_BINARY_DIR) + "/bin/koserver"; }

// A TCP port of the loopback address that is free now.
inline uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Whether something accepts connections on the loopback port.
inline bool port_answers(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Polls until the predicate holds -> whether it did within the time.
template <typename Predicate>
bool eventually(Predicate predicate, int timeout_ms = kServerWaitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return predicate();
}

// One run of a program: started with the arguments (or a shell command),
// the test's environment inherited; killed and collected with the object.
class ProgramRun {
public:
    // Runs the program with argv[1..] = arguments.
    ProgramRun(const std::string& program, const std::vector<std::string>& arguments) {
        std::vector<std::string> words{program};
        words.insert(words.end(), arguments.begin(), arguments.end());
        start(words);
    }
    // Runs the command line through /bin/sh in this process (its variable
    // assignments through env), so pid() is the program's own.
    static std::vector<std::string> shell(const std::string& command) {
        return {"/bin/sh", "-c", "exec env " + command};
    }
    explicit ProgramRun(const std::vector<std::string>& words) { start(words); }

    ~ProgramRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            ::close(out_);
    }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    pid_t pid() const { return pid_; }

    // Waits for the end -> the exit code, 128 + N for signal N, -1 on time-out.
    int wait_exit(int timeout_ms = kServerWaitMs) {
        int code = -1;
        eventually(
            [&] {
                drain();
                int wait_status = 0;
                if (pid_ > 0 && ::waitpid(pid_, &wait_status, WNOHANG) == pid_) {
                    pid_ = -1;
                    code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
                    return true;
                }
                return false;
            },
            timeout_ms);
        drain();
        return code;
    }

    // Ends the program with SIGKILL and collects it.
    void kill_now() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    // What it wrote to its standard output so far.
    const std::string& output() {
        drain();
        return output_;
    }

private:
    void start(const std::vector<std::string>& words) {
        int pipe_ends[2];
        ASSERT_EQ(::pipe(pipe_ends), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pipe_ends[0]);
            ::dup2(pipe_ends[1], 1);
            std::vector<char*> argv;
            for (const std::string& word : words)
                argv.push_back(const_cast<char*>(word.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(pipe_ends[1]);
        out_ = pipe_ends[0];
        ::fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    void drain() {
        char chunk[512];
        for (ssize_t got; out_ >= 0 && (got = ::read(out_, chunk, sizeof chunk)) > 0;)
            output_.append(chunk, static_cast<size_t>(got));
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

}  // namespace Kolvane::test
