// window_test.cpp: windows over datagram sockets: the message loop, sends
// that wait and serve nested sends, find by class and title with a dead
// owner's entry ignored, the socket's mode, and the refusal of a sender of
// another user.
#include "platform/window.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratch.h"

namespace {

namespace win = Kolvane::plat::win;

// Windows are created with one recording procedure, and each writes what it receives into the
// record passed as its context. Most cases run a window and its loop on a second thread, send or
// post to it, and end it with command 5, which destroys the window and makes the loop return 7.
// The record has no lock: the test reads it after the loop's future has been collected, or after a
// send has returned. Other cases use a window on the test's own thread or in a forked child.
struct Seen {
    std::vector<uint32_t> messages;
    // Data blocks add nothing here, so after a mixed run the indexes do not line up with those of
    // messages.
    std::vector<int64_t> lparams;
    std::vector<uint32_t> senders;
    std::vector<std::string> blocks;  // the bytes of each kMsgCopyData
    // Filled together with blocks, so the same index in both belongs to one kMsgCopyData.
    std::vector<uint64_t> words;
    // While it is 0, command 14 is answered like an ordinary command.
    win::Window partner = 0;  // answered with a nested send
    int64_t nested_result = 0;
};

// The return values let a sender check that its own arguments arrived: a plain message gives
// wparam times ten, so 6 gives 60, and a data block gives its size plus wparam, so 5 bytes with 3
// give 8. Creation and destruction are left out of the record, which then holds just what the
// tests sent.
int64_t recording_proc(win::Window window, uint32_t message, uint64_t wparam, int64_t lparam, void* context) {
    Seen* seen = static_cast<Seen*>(context);
    if (message == win::kMsgCreate)
        return 0;
    if (message == win::kMsgDestroy) {
        // 7 travels through the quit message to the loop's wparam, and from there into the future
        // of run_window.
        win::post_quit_message(7);
        return 0;
    }
    seen->messages.push_back(message);
    if (message == win::kMsgCopyData) {
        // For this message lparam carries the address of a CopyData. The bytes are copied into a
        // string at once, so the record does not depend on how long the block lives.
        const auto* copy = reinterpret_cast<const win::CopyData*>(static_cast<uintptr_t>(lparam));
        seen->blocks.emplace_back(static_cast<const char*>(copy->bytes), copy->size);
        seen->words.push_back(copy->word);
        seen->senders.push_back(win::current_sender_uid());
        return static_cast<int64_t>(copy->size) + static_cast<int64_t>(wparam);
    }
    seen->lparams.push_back(lparam);
    seen->senders.push_back(win::current_sender_uid());
    // The command is already recorded by now, so the message that ends a window shows up in the
    // record as well.
    if (message == win::kMsgCommand && wparam == 5)
        win::destroy_window(window);
    if (message == win::kMsgCommand && wparam == 14 && seen->partner) {
        int64_t answer = 0;
        // This blocks inside the procedure until the partner answers. The partner's thread is
        // itself waiting in a send at that moment and must serve the call from there.
        win::send_message(seen->partner, win::kMsgCommand, 15, 4242, &answer, 5000, nullptr);
        return 1;
    }
    return static_cast<int64_t>(wparam) * 10;
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("KO_PLATFORM_DIR", dir_.str() + "platform");
        env_.unset("KO_PLATFORM_FAIL");
        // The class name is the same for every case, so registering it again must succeed when the
        // cases share a process.
        ASSERT_TRUE(win::register_class("KO_Test", recording_proc, nullptr));
    }

    // Runs a window of class KO_Test on a thread of its own until it is
    // destroyed; -> the loop's quit code.
    std::future<int> run_window(const char* title, Seen* seen, std::promise<win::Window>* made) {
        // The future of std::async blocks in its destructor until the thread ends, so a case has
        // to post command 5 before it leaves. Both pointers must stay valid until then.
        return std::async(std::launch::async, [title, seen, made] {
            const win::Window window = win::create_window("KO_Test", title, seen, nullptr);
            // Handing over the window before the loop starts lets the test go on as soon as the
            // window exists; posts made before the first get_message have to wait for it.
            made->set_value(window);
            win::Message message;
            while (win::get_message(&message))
                win::dispatch_message(message);
            return static_cast<int>(message.wparam);
        });
    }

    Kolvane::test::ScratchDir dir_{"window"};
    Kolvane::test::ScopedEnv env_;
};

TEST_F(WindowTest, PostsReachTheLoopInOrderAndDestroyEndsIt) {
    Seen seen;
    std::promise<win::Window> made;
    auto loop = run_window("Posts", &seen, &made);
    const win::Window window = made.get_future().get();
    ASSERT_NE(window, 0u);
    EXPECT_EQ(win::window_process(window), ::getpid());
    EXPECT_EQ(win::find_window("KO_Test", "Posts"), window);
    EXPECT_EQ(win::find_window("KO_Test", "Other"), 0u);

    struct stat info;
    // The socket's file name is the process id, a dot and the low 32 bits of the window value.
    const std::string socket = dir_.str() + "platform/run/win/" + std::to_string(::getpid()) + "." +
                               std::to_string(window & 0xFFFFFFFFu);
    ASSERT_EQ(::stat(socket.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0660u);

    ASSERT_TRUE(win::post_message(window, win::kMsgUser + 2, 0, 11, nullptr));
    ASSERT_TRUE(win::post_message(window, win::kMsgCommand, 9, 12, nullptr));
    ASSERT_TRUE(win::post_message(window, win::kMsgCommand, 5, 0, nullptr));
    // Collecting the result also orders the threads: everything the loop wrote to seen is visible
    // after this.
    EXPECT_EQ(loop.get(), 7);
    EXPECT_EQ(seen.messages, (std::vector<uint32_t>{win::kMsgUser + 2, win::kMsgCommand, win::kMsgCommand}));
    // The last 0 belongs to command 5, which is recorded before it destroys the window.
    EXPECT_EQ(seen.lparams, (std::vector<int64_t>{11, 12, 0}));
    EXPECT_EQ(seen.senders[0], static_cast<uint32_t>(::geteuid()));
    EXPECT_EQ(win::find_window("KO_Test", "Posts"), 0u);
    EXPECT_NE(::stat(socket.c_str(), &info), 0);

    Kolvane::plat::OsError error;
    EXPECT_FALSE(win::post_message(window, win::kMsgCommand, 9, 0, &error));
    EXPECT_EQ(error.cond, Kolvane::plat::Cond::not_found);
}

TEST_F(WindowTest, SendWaitsForTheResultAndServesANestedSend) {
    // The guardian's hello: A sends 14 to B; B, inside its procedure, sends
    // 15 back to A while A's send still waits, so A must serve it there.
    Seen seen_b;
    std::promise<win::Window> made_b;
    auto loop_b = run_window("B", &seen_b, &made_b);
    const win::Window b = made_b.get_future().get();

    Seen seen_a;
    // This window lives on the test's thread, which runs no loop, so it can receive the nested
    // command only while the send below is waiting.
    const win::Window a = win::create_window("KO_Test", "A", &seen_a, nullptr);
    ASSERT_NE(a, 0u);
    seen_b.partner = a;  // read by B's thread only after the send below
    int64_t result = 0;
    ASSERT_TRUE(win::send_message(b, win::kMsgCommand, 14, static_cast<int64_t>(a), &result, 5000, nullptr));
    EXPECT_EQ(result, 1);
    // This is the proof of nesting: command 14 returns 1 whether or not its inner send got
    // through, but only a served one leaves a record here.
    EXPECT_EQ(seen_a.messages, (std::vector<uint32_t>{win::kMsgCommand}));
    EXPECT_EQ(seen_a.lparams, (std::vector<int64_t>{4242}));

    ASSERT_TRUE(win::send_message(b, win::kMsgCommand, 6, 0, &result, 5000, nullptr));
    EXPECT_EQ(result, 60);
    // A send to a window of the calling thread runs its procedure directly.
    ASSERT_TRUE(win::send_message(a, win::kMsgCommand, 3, 0, &result, 5000, nullptr));
    EXPECT_EQ(result, 30);

    ASSERT_TRUE(win::post_message(b, win::kMsgCommand, 5, 0, nullptr));
    EXPECT_EQ(loop_b.get(), 7);
    Kolvane::plat::OsError error;
    // The loop has ended, so the window is gone, and the send fails with not_found instead of
    // using up its time limit.
    EXPECT_FALSE(win::send_message(b, win::kMsgCommand, 6, 0, &result, 1000, &error));
    EXPECT_EQ(error.cond, Kolvane::plat::Cond::not_found);
    EXPECT_TRUE(win::destroy_window(a));
}

TEST_F(WindowTest, SendDataHandsTheProcedureACopyOfTheBytes) {
    Seen seen;
    std::promise<win::Window> made;
    auto loop = run_window("Data", &seen, &made);
    const win::Window window = made.get_future().get();
    ASSERT_NE(window, 0u);

    std::string largest(win::kMaxCopyDataBytes, '\0');
    // The step of 7 runs through all 256 byte values before it repeats, so lost or shifted pieces
    // of a large block would show.
    for (size_t i = 0; i < largest.size(); ++i)
        largest[i] = static_cast<char>(i * 7);
    // The blocks cover the empty case, a zero byte in the middle and the largest size. The literal
    // is split after \x01 because the E would otherwise be read as another hex digit, and the
    // length of 5 keeps the bytes from the zero onward.
    const std::string blocks[] = {"", std::string("\x01" "EV\0\x05", 5), largest};
    // From a thread of its own: a thread's reply socket lives in the
    // platform folder of its first send, which an earlier test removed.
    std::async(std::launch::async, [&] {
        int64_t result = 0;
        for (const std::string& block : blocks) {
            Kolvane::plat::OsError failure;
            EXPECT_TRUE(win::send_data(window, 3, 0xABCDEF01u + block.size(), block.data(),
                                       static_cast<uint32_t>(block.size()), &result, 5000, &failure))
                << block.size() << " bytes: errno " << failure.sys;
            // With wparam 3 the results are 3 for the empty block, 8 for the five bytes and the
            // maximum plus 3 for the largest.
            EXPECT_EQ(result, static_cast<int64_t>(block.size()) + 3);
        }
        // Posts and plain sends still go their own way after data sends.
        ASSERT_TRUE(win::send_message(window, win::kMsgCommand, 6, 0, &result, 5000, nullptr));
        EXPECT_EQ(result, 60);

        Kolvane::plat::OsError error;
        // One byte over the limit is refused at the sender. The string's terminating null makes
        // that extra byte readable, and the count of three blocks below shows that nothing was
        // delivered.
        EXPECT_FALSE(win::send_data(window, 0, 0, largest.data(), win::kMaxCopyDataBytes + 1, &result, 5000, &error));
        EXPECT_EQ(error.cond, Kolvane::plat::Cond::invalid);
    }).get();
    ASSERT_TRUE(win::post_message(window, win::kMsgCommand, 5, 0, nullptr));
    EXPECT_EQ(loop.get(), 7);
    ASSERT_EQ(seen.blocks.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen.blocks[i], blocks[i]) << i;
        EXPECT_EQ(seen.words[i], 0xABCDEF01u + blocks[i].size());
    }
    EXPECT_EQ(seen.senders[0], static_cast<uint32_t>(::geteuid()));
    int64_t result = 0;
    Kolvane::plat::OsError error;
    EXPECT_FALSE(win::send_data(window, 0, 0, "x", 1, &result, 1000, &error));
    EXPECT_EQ(error.cond, Kolvane::plat::Cond::not_found);

    // A window of the calling thread gets the block directly.
    Seen own;
    const win::Window mine = win::create_window("KO_Test", "Mine", &own, nullptr);
    ASSERT_TRUE(win::send_data(mine, 0, 9, "abc", 3, &result, 5000, nullptr));
    EXPECT_EQ(result, 3);
    EXPECT_EQ(own.blocks, (std::vector<std::string>{"abc"}));
    EXPECT_EQ(own.words, (std::vector<uint64_t>{9}));
    EXPECT_TRUE(win::destroy_window(mine));
}

TEST_F(WindowTest, AWindowOfADeadProcessIsNotFoundAndASendToItEnds) {
    // The pipe holds the parent back until the child has created its window; without it the search
    // below could run too early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not return from this block: it would run the rest of the test and the
    // fixture's clean-up on the folder it shares with the parent. It ends by signal or by _exit.
    if (child == 0) {
        Seen seen;
        win::register_class("KO_Test", recording_proc, nullptr);
        // Never served: the parent's send waits until this process dies.
        const win::Window window = win::create_window("KO_Test", "Dead", &seen, nullptr);
        const char byte = window ? 1 : 0;
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    const win::Window window = win::find_window("KO_Test", "Dead");
    ASSERT_NE(window, 0u);
    EXPECT_EQ(win::window_process(window), child);

    auto killer = std::async(std::launch::async, [child] {
        // The delay gives the parent time to be waiting inside its send when the child dies.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(child, SIGKILL);
    });
    int64_t result = 0;
    Kolvane::plat::OsError error;
    // With -1 there is no time limit, so only the owner's death can end the wait. The child has
    // not been reaped yet, so a process that is dead but still listed must already count as gone.
    EXPECT_FALSE(win::send_message(window, win::kMsgCommand, 6, 0, &result, -1, &error));
    EXPECT_EQ(error.cond, Kolvane::plat::Cond::not_found);
    killer.get();
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(win::find_window("KO_Test", "Dead"), 0u);
}

TEST_F(WindowTest, ASenderOfAnotherUserIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching to a second user needs root";
    // Let a process of another user in group 0 reach the socket, so that
    // only the credential check stands in its way.
    ::chmod(dir_.path().c_str(), 0770);
    Seen seen;
    std::promise<win::Window> made;
    auto loop = run_window("Guarded", &seen, &made);
    const win::Window window = made.get_future().get();
    const uint64_t refused_before = win::refused_message_count();

    // The exit code tells the outcomes apart: 0 for a post that went out, 2 for one that failed, 3
    // for a failed change of user, and -1 when the child did not exit normally.
    auto post_as = [window](uid_t uid) {
        const pid_t child = ::fork();
        if (child == 0) {
            // The group ids are set first, since a process that has given up root could no longer
            // change them freely.
            if (::setresgid(0, 0, 0) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(3);
            ::_exit(win::post_message(window, win::kMsgCommand, 5, 0, nullptr) ? 0 : 2);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // The datagram goes out (the file mode lets the group in) but is
    // dropped unread.
    EXPECT_EQ(post_as(65534), 0);
    // The refusal is counted on the receiving side, some time after the post has returned, so the
    // test polls for up to 200 times 10 ms, about two seconds.
    for (int i = 0; i < 200 && win::refused_message_count() == refused_before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(win::refused_message_count(), refused_before + 1);
    // The refused command was number 5, which would have destroyed the window; finding it shows
    // that the procedure did not get it.
    EXPECT_NE(win::find_window("KO_Test", "Guarded"), 0u);

    // The same command from root is taken.
    EXPECT_EQ(post_as(0), 0);
    EXPECT_EQ(loop.get(), 7);
    // Only root's command is in the record.
    ASSERT_EQ(seen.messages.size(), 1u);
    EXPECT_EQ(seen.senders[0], 0u);
}

// The rule is checked directly on pairs of user ids, so it is covered even where the case above is
// skipped for lack of root.
TEST(WindowPeerRule, OwnUserOrRoot) {
    struct Case {
        uint32_t peer;
        uint32_t own;
        bool allowed;
    };
    // Root's privilege works one way: 0 may post to 1000, but 1000 may not post to 0.
    const Case cases[] = {{1000, 1000, true}, {0, 1000, true}, {1001, 1000, false},
                          {1000, 0, false},   {0, 0, true},    {65534, 1000, false}};
    for (const Case& c : cases)
        EXPECT_EQ(win::peer_may_post(c.peer, c.own), c.allowed) << c.peer << " to " << c.own;
}

TEST_F(WindowTest, ClassErrors) {
    Kolvane::plat::OsError error;
    EXPECT_EQ(win::create_window("KO_Never", "x", nullptr, &error), 0u);
    EXPECT_EQ(error.cond, Kolvane::plat::Cond::not_found);
    // The failure is switched on only now, because the fixture's own registration has to succeed
    // first.
    env_.set("KO_PLATFORM_FAIL", "window_class");
    EXPECT_FALSE(win::register_class("KO_Other", recording_proc, &error));
    EXPECT_EQ(error.cond, Kolvane::plat::Cond::access_denied);
}

}  // namespace
