// shared_objects_fixture.h: what the tests of shared objects share: a fresh
// KO_PLATFORM_DIR and KOLVANE_LOCK per test, child processes made by fork
// that end with _exit, waits on them with a time-out, and a pipe to step
// parent and child in turn with bounded reads.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/scratch.h"

namespace ko_shm_test {

// A temporary directory holding the platform root and the lock directory,
// pointed at by KO_PLATFORM_DIR and KOLVANE_LOCK (and KOLVANE, the root of
// the server log) for the object's lifetime; the computer's name is fixed to
// "testhost".
class TempRoots {
public:
    TempRoots() {
        env_.set("KO_PLATFORM_DIR", dir_ + "/platform");
        env_.set("KOLVANE_LOCK", dir_ + "/lock");
        env_.set("KOLVANE", dir_ + "/root");
        env_.set("KO_COMPUTER_NAME", "testhost");
        env_.unset("KO_PLATFORM_FAIL");
        std::filesystem::create_directories(dir_ + "/root");
    }
    TempRoots(const TempRoots&) = delete;
    TempRoots& operator=(const TempRoots&) = delete;

    const std::string& dir() const { return dir_; }
    std::string platform() const { return dir_ + "/platform/"; }
    std::string objects() const { return dir_ + "/platform/run/obj/"; }
    std::string lock() const { return dir_ + "/lock/"; }
    std::string root() const { return dir_ + "/root/"; }

private:
    Kolvane::test::ScratchDir scratch_{"shm"};
    const std::string dir_ = scratch_.path().string();
    Kolvane::test::ScopedEnv env_;
};

// A pipe between a parent and one child: each side writes single bytes and
// reads them with a time-out.
class StepPipe {
public:
    StepPipe() {
        if (::pipe(to_child_) != 0 || ::pipe(to_parent_) != 0)
            ADD_FAILURE() << "pipe failed";
    }
    ~StepPipe() {
        for (int fd : {to_child_[0], to_child_[1], to_parent_[0], to_parent_[1]})
            if (fd >= 0)
                ::close(fd);
    }
    StepPipe(const StepPipe&) = delete;
    StepPipe& operator=(const StepPipe&) = delete;

    void tell_child(char c) { (void)!::write(to_child_[1], &c, 1); }
    void tell_parent(char c) { (void)!::write(to_parent_[1], &c, 1); }
    // -> the byte, or -1 after timeout_ms without one.
    int from_child(int timeout_ms = 5000) { return read_one(to_parent_[0], timeout_ms); }
    int from_parent(int timeout_ms = 5000) { return read_one(to_child_[0], timeout_ms); }

private:
    static int read_one(int fd, int timeout_ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1)
            return -1;
        unsigned char c;
        return ::read(fd, &c, 1) == 1 ? c : -1;
    }
    int to_child_[2] = {-1, -1};
    int to_parent_[2] = {-1, -1};
};

// Forks a child that runs body and leaves with _exit(its result); -> the
// child's id (-1 when fork failed).  No gtest assertion may run in the
// child: it reports through its exit code.
inline pid_t fork_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 100;
        try {
            code = body();
        } catch (...) {
            code = 101;
        }
        ::_exit(code);
    }
    return pid;
}

// Waits for a child's end, at most timeout_ms; a child still running then is
// killed.  -> its exit code, 128 + N for death by signal N, -1 when it had to
// be killed.
inline int wait_child(pid_t pid, int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status))
                return WEXITSTATUS(status);
            if (WIFSIGNALED(status))
                return 128 + WTERMSIG(status);
            return -1;
        }
        if (done < 0)
            return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Kills a child with SIGKILL and reaps it.
inline void kill_child(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace ko_shm_test
