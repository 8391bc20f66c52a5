// child_process.h: a second process for tests that need two: this test
// program started again (fork and exec) to run one disabled test, which
// obeys one-line commands from a pipe and answers with lines on another.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Kolvane::test {

// The variables that carry the pipe descriptors to the child.
inline constexpr const char* kChildInVariable = "KO_CHILD_IN";
inline constexpr const char* kChildOutVariable = "KO_CHILD_OUT";

// ---- the parent's side ----

// Starts the child running only the test `child_test` ("Suite.DISABLED_Child"),
// with `environment` set besides the pipe descriptors and its standard output
// sent to /dev/null. The child is killed and collected with the object.
class ChildProcess {
public:
    ChildProcess(const std::string& child_test, const std::vector<std::pair<std::string, std::string>>& environment) {
        int to[2], from[2];
        if (::pipe(to) != 0 || ::pipe(from) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        std::string filter_text = "--gtest_filter=" + child_test;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(to[1]);
            ::close(from[0]);
            ::setenv(kChildInVariable, std::to_string(to[0]).c_str(), 1);
            ::setenv(kChildOutVariable, std::to_string(from[1]).c_str(), 1);
            for (const auto& [name, value] : environment)
                ::setenv(name.c_str(), value.c_str(), 1);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0)
                ::dup2(null, 1);
            char program[] = "/proc/self/exe";
            char disabled[] = "--gtest_also_run_disabled_tests";
            char* argv[] = {program, filter_text.data(), disabled, nullptr};
            ::execv(program, argv);
            ::_exit(127);
        }
        ::close(to[0]);
        ::close(from[1]);
        to_ = to[1];
        from_ = from[0];
    }

    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (to_ >= 0)
            ::close(to_);
        if (from_ >= 0)
            ::close(from_);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    void send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // The next line from the child, "" when none came in time.
    std::string read_line(int timeout_ms = 15000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const size_t newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::string();
            pollfd poll_fd{from_, POLLIN, 0};
            if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[256];
            const ssize_t got = ::read(from_, chunk, sizeof chunk);
            if (got <= 0)
                return std::string();
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }

    // The number after "<verb> " in a reply, or -1.
    static long long number(const std::string& reply, const std::string& verb) {
        if (reply.rfind(verb + " ", 0) != 0)
            return -1;
        return std::atoll(reply.c_str() + verb.size() + 1);
    }

    // Ends the child and collects it; -> its wait status.
    int kill_now() {
        int wait_status = 0;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &wait_status, 0);
        pid_ = -1;
        return wait_status;
    }

    // Waits for the child to end by itself; -> its wait status, -1 on time-out.
    int wait_exit(int timeout_ms = 15000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            int wait_status = 0;
            if (::waitpid(pid_, &wait_status, WNOHANG) == pid_) {
                pid_ = -1;
                return wait_status;
            }
            ::usleep(10000);
        }
        return -1;
    }

    // Waits for the child to end by itself; -> true when it exited with 0.
    bool exited_cleanly(int timeout_ms = 15000) {
        const int wait_status = wait_exit(timeout_ms);
        return wait_status != -1 && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
};

// ---- the child's side ----

// The child's ends of the two pipes, and the lock that keeps reply lines
// from different threads whole.
struct ChildPipes {
    static inline std::mutex reply_lock;
    static inline int in_fd = -1;
    static inline int out_fd = -1;
};

// Takes the pipes from the environment; false when this process was not
// started by a ChildProcess.
inline bool child_open_pipes() {
    const char* in = std::getenv(kChildInVariable);
    const char* out = std::getenv(kChildOutVariable);
    if (!in || !out)
        return false;
    ChildPipes::in_fd = std::atoi(in);
    ChildPipes::out_fd = std::atoi(out);
    return true;
}

// The next command line, without its newline; false at the end of input.
inline bool child_read_command(std::string& line) {
    line.clear();
    char c;
    for (;;) {
        const ssize_t got = ::read(ChildPipes::in_fd, &c, 1);
        if (got <= 0)
            return false;
        if (c == '\n')
            return true;
        line += c;
    }
}

// Writes one reply line; safe from any thread.
inline void child_reply(const std::string& line) {
    std::lock_guard<std::mutex> guard(ChildPipes::reply_lock);
    const std::string text = line + "\n";
    ssize_t ignored = ::write(ChildPipes::out_fd, text.data(), text.size());
    (void)ignored;
}

}  // namespace Kolvane::test
