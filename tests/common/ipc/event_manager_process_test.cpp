// event_manager_process_test.cpp: the event manager between two processes.
// The second process is this test program started again (fork and exec) to
// run EventManagerProcess.DISABLED_Child, which maps the same table through
// KOLVANE_LOCK, obeys one-line commands from a pipe and reports each
// delivery of its routines as a line.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "common/config/directories.h"
#include "common/ipc/event_manager.h"
#include "common/ipc/event_table.h"
#include "common/process/named_mutex.h"
#include "tests/common/ipc/event_manager_fixture.h"
#include "tests/support/child_process.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

// ---- the child's side ----

// "delivered <tag> <name>=<count> ..."
void child_routine(void* argument, uint16_t length, const uint8_t* result) {
    std::string line = "delivered " + std::to_string(reinterpret_cast<intptr_t>(argument));
    std::vector<EventItem> items;
    if (EVT_parse_event_block(result, length, &items)) {
        for (const EventItem& item : items)
            line += " " + std::string(reinterpret_cast<const char*>(item.name), item.length) + "=" +
                    std::to_string(item.count);
    }
    child_reply(line);
}

TEST(EventManagerProcess, DISABLED_Child) {
    const char* conf = std::getenv("KO_CHILD_CONF");
    if (!child_open_pipes() || !conf)
        GTEST_SKIP() << "runs only as the second process of another test";
    CONF_set_file_optional(true);
    CONF_reload_for_tests(conf);
    DIR_reset_for_tests();

    std::string line;
    while (child_read_command(line)) {
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        if (verb == "session") {
            const uint32_t session = EVT_open_session(status);
            child_reply(session ? "session " + std::to_string(session) : "fail " + status_text(status));
        } else if (verb == "close") {
            uint32_t session = 0;
            words >> session;
            EVT_close_session(session);
            child_reply("closed");
        } else if (verb == "queue") {
            // queue <session> <parent> <name> <count> <tag>
            uint32_t session = 0;
            std::string parent, name;
            int32_t count = 0;
            intptr_t tag = 0;
            words >> session >> parent >> name >> count >> tag;
            const uint32_t id = queue_events(session, parent, {{name, count}}, child_routine,
                                             reinterpret_cast<void*>(tag), status);
            child_reply(id ? "queued " + std::to_string(id) : "fail " + status_text(status));
        } else if (verb == "post") {
            std::string parent, name;
            int32_t count = 0;
            words >> parent >> name >> count;
            child_reply("posted " + std::to_string(post_event(parent, name, count)));
        } else if (verb == "fill") {
            // fill <session> <parent> <prefix> <count>: that many events,
            // each awaited with count 1.
            uint32_t session = 0;
            std::string parent, prefix;
            int count = 0;
            words >> session >> parent >> prefix >> count;
            std::string result = "filled ok";
            for (int i = 0; i < count; ++i) {
                if (!queue_events(session, parent, {{prefix + std::to_string(i), 1}}, child_routine,
                                  reinterpret_cast<void*>(intptr_t{1000} + i), status)) {
                    result = "filled failed " + std::to_string(i) + " " + status_text(status);
                    break;
                }
            }
            child_reply(result);
        } else if (verb == "length") {
            child_reply("length " + std::to_string(EVT_mapped_length_for_tests()));
        } else if (verb == "check") {
            const std::string problem = EVT_check_for_tests();
            child_reply(problem.empty() ? "check ok" : "check " + problem);
        } else if (verb == "process") {
            child_reply("process " + std::to_string(EVT_process_block_for_tests()));
        } else if (verb == "abandon") {
            // Takes the table mutex, leaves the removal of this process's
            // block from the process queue half done, and dies holding it.
            void* base = EVT_attach_table(status);
            const uint32_t process = EVT_process_block_for_tests();
            NamedMutex mutex;
            if (!base || !process || SYNC_named_mutex_init(&mutex, EVENT_TABLE_FILE) != 0 ||
                SYNC_named_mutex_lock(&mutex) != 0) {
                child_reply("fail abandon");
                continue;
            }
            const uint32_t link = process + offsetof(EventProcessBlock, prb_processes);
            const OffsetQueue* node = EVT_at<OffsetQueue>(base, link);
            EventTable* header = EVT_header(base);
            header->evh_current_process = process;
            header->evh_remove_node = link;
            EVT_at<OffsetQueue>(base, node->srq_backward)->srq_forward = node->srq_forward;
            ::kill(::getpid(), SIGKILL);
        } else if (verb == "exit") {
            EVT_detach_table();
            child_reply("bye");
            break;
        } else {
            child_reply("fail unknown " + verb);
        }
    }
}

// ---- the parent's side ----

class Child : public ChildProcess {
public:
    explicit Child(EventRoot& root)
        : ChildProcess("EventManagerProcess.DISABLED_Child", {{"KO_CHILD_CONF", root.conf_file()}}) {}

    // The next line that starts with `prefix`; others are kept for later.
    std::string read_reply(const std::string& prefix, int timeout_ms = 15000) {
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (it->rfind(prefix, 0) == 0) {
                std::string line = *it;
                held_.erase(it);
                return line;
            }
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::string();
            std::string line = read_line(static_cast<int>(left.count()));
            if (line.empty())
                return line;
            if (line.rfind(prefix, 0) == 0 || line.rfind("fail", 0) == 0)
                return line;
            held_.push_back(line);
        }
    }

    // Sends a command and waits for its answer (a line starting with verb,
    // or a failure).
    std::string command(const std::string& line, const std::string& verb, int timeout_ms = 15000) {
        send(line);
        return read_reply(verb, timeout_ms);
    }

    // Asks the child to detach and end; -> true for a clean exit.
    bool finish() { return command("exit", "bye") == "bye" && exited_cleanly(); }

private:
    std::vector<std::string> held_;
};

uint32_t child_session(Child& child) {
    const long long session = Child::number(child.command("session", "session"), "session");
    EXPECT_GT(session, 0);
    return static_cast<uint32_t>(session);
}

std::string queue_command(uint32_t session, const std::string& parent, const std::string& name, int32_t count,
                          int tag) {
    return "queue " + std::to_string(session) + " " + parent + " " + name + " " + std::to_string(count) + " " +
           std::to_string(tag);
}

uint32_t open_session() {
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    const uint32_t session = EVT_open_session(status);
    EXPECT_NE(session, 0u) << status_text(status);
    return session;
}

size_t processes_in(const std::vector<uint8_t>& copy) {
    const uint32_t head = offsetof(EventTable, evh_processes);
    size_t count = 0;
    for (uint32_t link = EVT_at<OffsetQueue>(copy.data(), head)->srq_forward; link != head && count < 100;
         link = EVT_at<OffsetQueue>(copy.data(), link)->srq_forward)
        ++count;
    return count;
}

TEST(EventManagerProcess, DeliveryBetweenProcesses) {
    EventRoot root;
    Inbox inbox;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    Child child(root);
    const uint32_t theirs = child_session(child);

    // Our post reaches the child's watcher.
    EXPECT_GT(Child::number(child.command(queue_command(theirs, "db", "E", 1, 7), "queued"), "queued"), 0);
    EXPECT_EQ(post_event("db", "E", 1), 0);
    EXPECT_EQ(child.read_reply("delivered"), "delivered 7 E=2");
    // A post of an event the child does not await reaches nobody.
    EXPECT_EQ(post_event("db", "F", 1), 0);
    EXPECT_EQ(child.read_reply("delivered", 300), "");

    // And the child's post reaches ours.
    const uint32_t ours = open_session();
    ASSERT_NE(queue_events(ours, "db", {{"F", 2}}, inbox, 1, status), 0u);
    ASSERT_NE(queue_events(ours, "db", {{"G", 1}}, inbox, 2, status), 0u);
    EXPECT_EQ(child.command("post db F 2", "posted"), "posted 0");
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.at(0).tag, 1);
    EXPECT_EQ(result_counts(inbox.at(0).result), (EventCounts{{"F", 3}}));
    EXPECT_FALSE(inbox.wait_for(2, 200));

    // Both sides wait on one event; one post wakes both.
    EXPECT_GT(Child::number(child.command(queue_command(theirs, "db", "G", 1, 8), "queued"), "queued"), 0);
    EXPECT_EQ(child.command("post db G 4", "posted"), "posted 0");
    EXPECT_EQ(child.read_reply("delivered"), "delivered 8 G=5");
    ASSERT_TRUE(inbox.wait_for(2));
    EXPECT_EQ(result_counts(inbox.at(1).result), (EventCounts{{"G", 5}}));

    EXPECT_EQ(child.command("check", "check"), "check ok");
    EXPECT_TRUE(child.finish());
    EXPECT_EQ(EVT_check_for_tests(), "");
}

TEST(EventManagerProcess, TableGrowsWhileBothAreAttached) {
    EventRoot root("EventMemSize = 1024\n");
    Inbox inbox;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    const uint32_t ours = open_session();
    Child child(root);
    const uint32_t theirs = child_session(child);
    EXPECT_EQ(child.command("length", "length"), "length 1024");

    // Both fill the table at once; each follows the other's growth.
    child.send("fill " + std::to_string(theirs) + " db c 400");
    for (int i = 0; i < 400; ++i)
        ASSERT_NE(queue_events(ours, "db", {{"p" + std::to_string(i), 1}}, inbox, i, status), 0u)
            << i << " " << status_text(status);
    EXPECT_EQ(child.read_reply("filled", 60000), "filled ok");

    const std::vector<uint8_t> copy = EVT_table_copy_for_tests();
    const uint32_t length = header_of(copy)->evh_length;
    EXPECT_GE(length, 1024u + EVT_TABLE_GROWTH);
    EXPECT_EQ((length - 1024) % EVT_TABLE_GROWTH, 0u);
    EXPECT_EQ(EVT_check_table(copy.data()), "");
    EXPECT_EQ(EVT_mapped_length_for_tests(), length);
    // The child reads blocks made far beyond its first view.
    EXPECT_EQ(child.command("check", "check"), "check ok");
    EXPECT_EQ(child.command("length", "length"), "length " + std::to_string(length));

    // Events made by either side reach the other.
    EXPECT_EQ(post_event("db", "c399", 1), 0);
    EXPECT_EQ(child.read_reply("delivered"), "delivered 1399 c399=2");
    EXPECT_EQ(child.command("post db p399 1", "posted"), "posted 0");
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.at(0).tag, 399);
    EXPECT_TRUE(child.finish());
    EXPECT_EQ(EVT_check_for_tests(), "");
}

TEST(EventManagerProcess, BlocksOfAnEndedProcessArePurged) {
    EventRoot root;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    ASSERT_NE(EVT_attach_table(status), nullptr);
    {
        Child child(root);
        const uint32_t theirs = child_session(child);
        EXPECT_GT(Child::number(child.command(queue_command(theirs, "db", "E", 1, 7), "queued"), "queued"), 0);
        EXPECT_GT(Child::number(child.command(queue_command(theirs, "db2", "F", 0, 8), "queued"), "queued"), 0);
        EXPECT_EQ(child.read_reply("delivered"), "delivered 8 F=1");
        const int wait_status = child.kill_now();
        EXPECT_TRUE(WIFSIGNALED(wait_status));
    }
    std::vector<uint8_t> copy = EVT_table_copy_for_tests();
    EXPECT_EQ(processes_in(copy), 1u);
    EXPECT_EQ(blocks_of(copy, EVT_TYPE_EVENT), 4u);  // db, db/E, db2 and db2/F (kept)

    // Our first session makes our block and purges the dead one.
    Inbox inbox;
    const uint32_t ours = open_session();
    copy = EVT_table_copy_for_tests();
    EXPECT_EQ(processes_in(copy), 1u);
    EXPECT_EQ(blocks_of(copy, EVT_TYPE_EVENT), 0u);
    EXPECT_EQ(blocks_of(copy, EVT_TYPE_SESSION), 1u);
    EXPECT_EQ(EVT_check_table(copy.data()), "");
    ASSERT_NE(queue_events(ours, "db", {{"E", 1}}, inbox, 1, status), 0u);
    EXPECT_EQ(post_event("db", "E", 1), 0);
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(result_counts(inbox.at(0).result), (EventCounts{{"E", 2}}));  // a new event, counted from 0
}

TEST(EventManagerProcess, AbandonedMutexIsRepaired) {
    EventRoot root;
    Inbox inbox;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    const uint32_t ours = open_session();
    ASSERT_NE(queue_events(ours, "db", {{"E", 1}}, inbox, 1, status), 0u);
    uint32_t dead_block = 0;
    {
        Child child(root);
        // A process block without sessions, so that it is the one loss below.
        EXPECT_EQ(child.command("close " + std::to_string(child_session(child)), "closed"), "closed");
        dead_block = static_cast<uint32_t>(Child::number(child.command("process", "process"), "process"));
        ASSERT_GT(dead_block, 0u);
        child.send("abandon");
        const int wait_status = child.wait_exit();
        ASSERT_NE(wait_status, -1);
        EXPECT_TRUE(WIFSIGNALED(wait_status));
    }
    // Left half done: the queue's head still points back at the dead link.
    const auto* raw = static_cast<const EventTable*>(EVT_attach_table(status));
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->evh_processes.srq_backward, dead_block + offsetof(EventProcessBlock, prb_processes));
    EXPECT_EQ(raw->evh_remove_node, dead_block + offsetof(EventProcessBlock, prb_processes));

    // The next taker of the table finishes the removal: every queue is whole,
    // and the only loss is the block whose removal was under way.
    const std::vector<uint8_t> copy = EVT_table_copy_for_tests();
    EXPECT_EQ(header_of(copy)->evh_remove_node, 0u);
    EXPECT_EQ(header_of(copy)->evh_processes.srq_backward,
              EVT_process_block_for_tests() + offsetof(EventProcessBlock, prb_processes));
    EXPECT_EQ(processes_in(copy), 1u);
    const std::string problem = EVT_check_table(copy.data());
    EXPECT_NE(problem.find("reached by no queue at " + std::to_string(dead_block)), std::string::npos) << problem;
    EXPECT_EQ(EVT_header(static_cast<const void*>(EVT_table_copy_for_tests().data()))->evh_current_process, 0u);

    // And the table goes on working.
    EXPECT_EQ(post_event("db", "E", 1), 0);
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(result_counts(inbox.at(0).result), (EventCounts{{"E", 2}}));
}

}  // namespace
