// engine_lock_process_test.cpp: engine locks between two processes: the
// holder's blocking routine runs in its own process and its lock data is
// seen across.  The second process is this program run again (fork, exec).

// The child runs EngineLockProcess.DISABLED_Child, which obeys one-line
// commands from a pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>

#include "common/config.h"
#include "common/directories.h"
#include "engine/storage/engine_lock.h"
#include "tests/engine/storage/engine_lock_fixture.h"

using namespace Kolvane;
using namespace kotest;

namespace {

// ---- the child's side ----

std::mutex g_reply_lock;
// Stays -1 until the child test reads its pipe end from the environment; it must be set before the
// first reply.
int g_reply_fd = -1;

// Text and newline go out in one write under the mutex, so a notice from the blocking routine
// can't mix with an answer from the command loop.
void reply(const std::string& line) {
    std::lock_guard<std::mutex> guard(g_reply_lock);
    const std::string text = line + "\n";
    ssize_t ignored = ::write(g_reply_fd, text.data(), text.size());
    (void)ignored;
}

// The holder's blocking routine: drops the lock in a context of its own and
// says so.
int child_give_way(void* argument) {
    // The argument is the lock itself, because the hold command stores held in held->object;
    // another object there would make this cast wrong.
    auto* lock = static_cast<EngineLock*>(argument);
    ContextScope scope(lock->database, lock->attachment);
    // The drop comes before the reply, so a parent that has read "notice" knows the drop call has
    // returned.
    LCK_drop(scope.get(), lock);
    reply("notice");
    return 0;
}

// Reads a byte at a time so that nothing past the newline is consumed. End of input or a read
// error returns false, and a line begun but not ended is not to be used then.
bool read_command(int fd, std::string& line) {
    line.clear();
    char c;
    for (;;) {
        const ssize_t got = ::read(fd, &c, 1);
        if (got <= 0)
            return false;
        if (c == '\n')
            return true;
        line += c;
    }
}

TEST(EngineLockProcess, DISABLED_Child) {
    const char* in = std::getenv("KO_ENGINE_LOCK_CHILD_IN");
    const char* out = std::getenv("KO_ENGINE_LOCK_CHILD_OUT");
    const char* conf = std::getenv("KO_ENGINE_LOCK_CHILD_CONF");
    // Someone may run all disabled tests by hand; without the three variables there is no parent
    // to talk to, so the test skips.
    if (!in || !out || !conf)
        GTEST_SKIP() << "runs only as the second process of another test";
    const int in_fd = std::atoi(in);
    g_reply_fd = std::atoi(out);
    // The configuration is the file of the parent's LockRoot. It has to be loaded, and the
    // directories reset, before LockDatabase is built below, so that both processes work under the
    // same root.
    CONF_set_file_optional(true);
    CONF_reload_for_tests(conf);
    DIR_reset_for_tests();

    LockDatabase database(1, 500);
    database.register_owners();
    EngineLock* held = nullptr;
    std::string line;
    // The loop also ends when the parent closes its end of the pipe; held is then not dropped
    // here, but "bye" is still written.
    while (read_command(in_fd, line)) {
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        if (verb == "hold") {
            // hold <page> <data>: the page's lock, exclusive, given up when
            // another owner asks.
            int32_t page = 0, data = 0;
            words >> page >> data;
            held = database.lock(LKT_PAGE_BUFFER, page);
            // Routine and argument are set before the lock is taken, since another owner may ask
            // for it as soon as it is granted.
            held->blocking_routine = child_give_way;
            held->object = held;
            ContextScope scope(database.db(), database.att(0));
            if (LCK_take(scope.get(), held, LOCK_MODE_EXCLUSIVE, 0)) {
                // The data is stored before "held" is sent, so the parent can peek at it right
                // after reading that answer.
                LCK_put_data(held, data);
                reply("held " + std::to_string(held->request_id));
            } else {
                reply("fail " + std::to_string(scope.status[1]));
            }
        } else if (verb == "exit") {
            if (held) {
                ContextScope scope(database.db(), database.att(0));
                LCK_drop(scope.get(), held);
            }
            break;
        } else {
            reply("fail unknown " + verb);
        }
    }
    // Sent while the database object still exists; its teardown and the process exit follow, which
    // is why finish() goes on to wait for the process.
    reply("bye");
}

// ---- the parent's side ----

class Child {
public:
    explicit Child(LockRoot& root) {
        int to[2], from[2];
        if (::pipe(to) != 0 || ::pipe(from) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        // Fetched before the fork, so the new process only has to copy a finished string into its
        // environment.
        const std::string conf = root.conf_file();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(to[1]);
            ::close(from[0]);
            ::setenv("KO_ENGINE_LOCK_CHILD_IN", std::to_string(to[0]).c_str(), 1);
            ::setenv("KO_ENGINE_LOCK_CHILD_OUT", std::to_string(from[1]).c_str(), 1);
            ::setenv("KO_ENGINE_LOCK_CHILD_CONF", conf.c_str(), 1);
            // Hides the test runner's standard output of the second process; replies use their own
            // pipe and are not affected.
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0)
                ::dup2(null, 1);
            char program[] = "/proc/self/exe";
            char filter[] = "--gtest_filter=EngineLockProcess.DISABLED_Child";
            char disabled[] = "--gtest_also_run_disabled_tests";
            char* argv[] = {program, filter, disabled, nullptr};
            ::execv(program, argv);
            ::_exit(127);
        }
        ::close(to[0]);
        ::close(from[1]);
        to_ = to[1];
        from_ = from[0];
    }

    // A positive pid_ means the process has not been reaped yet. finish() sets it to -1 after
    // reaping, so a number the system may have reused is not killed.
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (to_ >= 0)
            ::close(to_);
        if (from_ >= 0)
            ::close(from_);
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // The next line from the child, "" when none came in time.
    std::string read_line(int timeout_ms = 15000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            // One read may bring several lines: from "notice\nbye\n" this call returns "notice"
            // and leaves "bye\n" in buffer_ for the next call.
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
            // A timeout or an interrupted poll goes round again, and the deadline test above
            // decides whether to give up.
            if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[256];
            const ssize_t got = ::read(from_, chunk, sizeof chunk);
            if (got <= 0)
                return std::string();
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }

    // Returns the next line whatever caused it, so a pending "notice" must be read first or it is
    // taken for the answer.
    std::string command(const std::string& line) {
        send(line);
        return read_line();
    }

    // Asks the child to end; -> true for a clean exit within the time.
    bool finish() {
        if (command("exit") != "bye")
            return false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < end) {
            int wait_status = 0;
            // With WNOHANG the call gives 0 while the process still runs. If the time runs out,
            // pid_ is kept and the destructor kills the process.
            if (::waitpid(pid_, &wait_status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
            }
            ::usleep(10000);
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
};

TEST(EngineLockProcess, BlockingRoutineRunsInTheHoldersProcess) {
    LockRoot root;
    LockDatabase database(1);
    database.register_owners();
    Child child(root);
    const std::string held = child.command("hold 21 55");
    // rfind with position 0 matches only at the start, so "held 7" passes while "fail 3" and an
    // empty timeout answer do not.
    ASSERT_EQ(held.rfind("held ", 0), 0u) << held;

    ContextScope scope(database.db(), database.att(0));
    EngineLock* wanted = database.lock(LKT_PAGE_BUFFER, 21);
    EXPECT_EQ(LCK_peek_data(wanted), 55) << "the holder's data, read across";
    EXPECT_FALSE(LCK_take(scope.get(), wanted, LOCK_MODE_SHARED_READ, 0));
    EXPECT_EQ(scope.status[1], qel_lock_conflict);

    // Waiting: the holder is asked through its process and gives way.
    const uint32_t delivered = header_word(&LockHeader::lhb_blocks);
    ASSERT_TRUE(LCK_take(scope.get(), wanted, LOCK_MODE_EXCLUSIVE, -10)) << scope.status[1];
    // The child replies after its drop, so the lock may be granted here before the line arrives;
    // read_line waits for it. Reading it also clears the way for the "bye" that finish() expects.
    EXPECT_EQ(child.read_line(), "notice");
    EXPECT_GT(header_word(&LockHeader::lhb_blocks), delivered);
    EXPECT_EQ(LCK_peek_data(wanted), 55) << "the lock kept its data across the change of holder";
    EXPECT_TRUE(child.finish());
    LCK_drop(scope.get(), wanted);
}

}  // namespace
