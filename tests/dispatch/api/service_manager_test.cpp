// service_manager_test.cpp: the services manager of this process through
// the public service calls: the rights of each session, the start blocks,
// the query's answers, and the services that run here (the server log and
// the users of the security database).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/entry/attach/security_link.h"
#include "engine/entry/ddl/security_setup.h"
#include "tests/dispatch/api/dispatch_fixture.h"
#include "tests/support/scratch.h"

namespace Kolvane {
namespace {

using Bytes = std::vector<uint8_t>;

const char* chars(const Bytes& bytes) { return reinterpret_cast<const char*>(bytes.data()); }
// The service calls take 16-bit lengths. The cast would wrap above 65535 bytes, far more than the
// blocks built here.
uint16_t size16(const Bytes& bytes) { return static_cast<uint16_t>(bytes.size()); }

// Attach block item with a one-byte length, so text must stay within 255 bytes: a longer one would
// be inserted whole behind a length that wrapped. Start blocks use the two-byte form of add_string
// instead.
void add_text(Bytes& block, uint8_t item, const std::string& text) {
    block.push_back(item);
    block.push_back(static_cast<uint8_t>(text.size()));
    block.insert(block.end(), text.begin(), text.end());
}

// A version 2 attach block with a login and, when given, a command line.
Bytes login(const std::string& user, const std::string& password, const std::string& command_line = "") {
    // For user "A" and password "b" the block is 2, 2, 28, 1, 'A', 29, 1, 'b'.
    Bytes block = {2, 2};
    add_text(block, 28, user);
    add_text(block, 29, password);
    if (!command_line.empty())
        add_text(block, 105, command_line);
    return block;
}

// A start block string item {item, 2-byte length, text}.
void add_string(Bytes& block, uint8_t item, const std::string& text) {
    block.push_back(item);
    // Low byte of the length first: "pw" becomes the item, 2, 0, 'p', 'w'.
    block.push_back(static_cast<uint8_t>(text.size()));
    block.push_back(static_cast<uint8_t>(text.size() >> 8));
    block.insert(block.end(), text.begin(), text.end());
}

// The item and then four bytes, lowest first, with no length between them: 42 is written as 42, 0,
// 0, 0.
void add_number(Bytes& block, uint8_t item, uint32_t value) {
    block.push_back(item);
    for (int shift = 0; shift < 32; shift += 8)
        block.push_back(static_cast<uint8_t>(value >> shift));
}

// Reads a length the way the answers carry it, low byte first. There is no bounds check, so at + 1
// must lie inside the bytes.
uint16_t word_at(const Bytes& bytes, size_t at) { return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8)); }

// Wraps the service calls in helpers that take handles by value and keeps a list of the sessions
// granted, so a test can stop at a failed assertion without detaching anything itself.
class ServiceManager : public test::DispatchTest {
protected:
    // Runs before the base class is taken down, while status() and the engine are still there for
    // the detaches.
    ~ServiceManager() override {
        for (qel_svc_handle& handle : open_)
            if (handle) {
                EXPECT_EQ(qel_service_detach(status(), &handle), 0) << status_text();
            }
    }

    // Attaches service with block -> the handle (0 when refused).
    qel_svc_handle attach(const char* service, const Bytes& block) {
        qel_svc_handle handle = 0;
        // A refusal is not a test failure here. It leaves its codes in the status vector, where
        // codes() and string_argument() read them.
        if (qel_service_attach(status(), 0, service, &handle, size16(block), chars(block)))
            return 0;
        // Only a granted session is recorded. The caller gets a copy of the value; the variable
        // passed to the detach later is the one in the list.
        open_.push_back(handle);
        return handle;
    }
    qel_svc_handle sysdba(const std::string& command_line = "") {
        return attach("service_mgr", login("SYSDBA", "masterkey", command_line));
    }

    QEL_LONG start(qel_svc_handle handle, const Bytes& block) {
        return qel_service_start(status(), &handle, nullptr, size16(block), chars(block));
    }

    // The answer to the receive items (and send items) in a buffer of size.
    QEL_LONG query(qel_svc_handle handle, const Bytes& receive, Bytes* answer, uint16_t size = 512,
                   const Bytes& send = {}) {
        // The filler makes bytes that the query did not write differ from zeros and from the end
        // marker 1. It also replaces whatever the previous query left in the caller's vector.
        answer->assign(size, 0xee);
        return qel_service_query(status(), &handle, nullptr, size16(send), send.empty() ? nullptr : chars(send),
                                 size16(receive), chars(receive), size, reinterpret_cast<char*>(answer->data()));
    }

    // Every byte of output until the service has ended and nothing is left
    // (item 63: no marker and nothing read).
    Bytes all_output(qel_svc_handle handle) {
        Bytes output;
        // The bound turns a service that keeps answering without ending into a failure instead of
        // an endless loop.
        for (int round = 0; round < 10000; ++round) {
            Bytes answer;
            EXPECT_EQ(query(handle, {63}, &answer, 300), 0) << status_text();
            EXPECT_EQ(answer[0], 63);
            // The answer is 63, a two-byte length, the text, and then a marker byte directly
            // behind the text.
            const uint16_t length = word_at(answer, 1);
            output.insert(output.end(), answer.begin() + 3, answer.begin() + 3 + length);
            // The length has to be tested first: with text present, index 3 is its first byte and
            // not the marker. An empty text with any marker but 1 means the service may still
            // print, so the loop asks again.
            if (length == 0 && answer[3] == 1)
                return output;
        }
        ADD_FAILURE() << "the service never ended";
        return output;
    }

    // Walks the vector in pairs of kind and value and keeps the codes in order, so a test can
    // compare the whole chain and not just the first code.
    std::vector<QEL_STATUS> codes() {
        std::vector<QEL_STATUS> found;
        for (int i = 0; i < QEL_STATUS_LENGTH && status()[i] != STATUS_ARG_END; i += 2)
            if (status()[i] == STATUS_ARG_CODE)
                found.push_back(status()[i + 1]);
        return found;
    }
    // The first string in the vector, copied out so that it does not depend on the vector
    // afterwards. Without one the result is empty, which the tables below use to expect no
    // argument.
    std::string string_argument() {
        for (int i = 0; i < QEL_STATUS_LENGTH && status()[i] != STATUS_ARG_END; i += 2)
            if (status()[i] == STATUS_ARG_STRING)
                return reinterpret_cast<const char*>(status()[i + 1]);
        return "";
    }

    // Sessions to detach when the test ends.
    std::vector<qel_svc_handle> open_;
};

TEST_F(ServiceManager, AttachChecksTheServiceAndTheLogin) {
    // The expected list is the complete chain of codes. In the last block item 28 claims nine
    // bytes while one follows, so reading it by its length would run past the end.
    const struct {
        const char* label;
        const char* service;
        Bytes block;
        std::vector<QEL_STATUS> codes;
    } cases[] = {
        {"unknown service", "no_such_service", login("SYSDBA", "masterkey"),
         {qel_service_att_err, qel_svcnotdef}},
        {"names are case-sensitive", "SERVICE_MGR", login("SYSDBA", "masterkey"),
         {qel_service_att_err, qel_svcnotdef}},
        {"bad version", "service_mgr", {3, 28, 1, 'A'}, {qel_bad_spb_form, qel_wrospbver}},
        {"no user", "service_mgr", {2, 2}, {qel_service_att_err, qel_svcnouser}},
        {"wrong password", "service_mgr", login("ALICE", "wrong"), {qel_login}},
        {"an item past the block", "service_mgr", {2, 2, 28, 9, 'A'}, {qel_bad_spb_form}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(attach(c.service, c.block), 0u) << c.label;
        EXPECT_EQ(codes(), c.codes) << c.label;
    }
    // The anonymous service takes an empty block, where service_mgr insists on a user.
    EXPECT_NE(attach("anonymous", {}), 0u) << status_text();
    // A leading slash is accepted, and the user name matches in lower case although the service
    // name does not match in upper case.
    EXPECT_NE(attach("/service_mgr", login("alice", "secret")), 0u) << status_text();
}

// Asks similar items of three sessions, anonymous, user and administrator, on one server. The
// order matters at the end: once the server is off line no further session could be attached.
TEST_F(ServiceManager, EachSessionGetsTheItemsItsRightsAllow) {
    Bytes answer;
    // Anonymous: items 53, 58 and 77 only, and only the first is answered.
    const qel_svc_handle anonymous = attach("anonymous", {});
    ASSERT_NE(anonymous, 0u) << status_text();
    // With 54 in first place the whole query is refused; behind the permitted 58, as in the next
    // query, it is passed over without an error.
    EXPECT_EQ(query(anonymous, {54}, &answer), qel_bad_spb_form);
    ASSERT_EQ(query(anonymous, {58, 54}, &answer), 0) << status_text();
    const std::string security = path("security.kvb");
    ASSERT_EQ(answer[0], 58);
    EXPECT_EQ(word_at(answer, 1), security.size());
    EXPECT_EQ(std::string(answer.begin() + 3, answer.begin() + 3 + security.size()), security);
    // The end marker stands right behind the path, after one item byte, two length bytes and the
    // text, so item 54 added nothing to the answer.
    EXPECT_EQ(answer[3 + security.size()], 1);
    ASSERT_EQ(query(anonymous, {53}, &answer), 0) << status_text();
    EXPECT_EQ(answer[0], 53);
    const Bytes start_block = {7};
    // Action 7 is one that an administrator's session can start, so the refusal here is due to the
    // rights of the session.
    EXPECT_EQ(start(anonymous, start_block), qel_bad_spb_form);

    // A user: facts, but not the administrator's items.
    const qel_svc_handle user = attach("service_mgr", login("ALICE", "secret"));
    ASSERT_NE(user, 0u) << status_text();
    ASSERT_EQ(query(user, {54, 57}, &answer), 0) << status_text();
    // Each number takes its item and four bytes, lowest first: 54 with 2, then 57 with 0x0606.
    // With the closing 1 that makes 5 + 5 + 1 = 11 bytes.
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 11), (Bytes{54, 2, 0, 0, 0, 57, 0x06, 0x06, 0, 0, 1}));
    for (uint8_t item : {73, 74, 75, 76}) {
        EXPECT_EQ(query(user, {item}, &answer), qel_insufficient_svc_privileges) << int(item);
        // The refusal names the item that was asked for, which tells apart four refusals with the
        // same code.
        EXPECT_EQ(string_argument(), item == 74 ? "qel_info_svc_svr_offline"
                                     : item == 73 ? "qel_info_svc_svr_online"
                                     : item == 75 ? "qel_info_svc_set_config"
                                                  : "qel_info_svc_default_config");
    }
    // The refused item took nothing off line.
    EXPECT_NE(attach("anonymous", {}), 0u) << status_text();

    // SYSDBA, in any case: the administrator's items.
    const qel_svc_handle administrator = attach("service_mgr", login("sysdba", "masterkey"));
    ASSERT_NE(administrator, 0u) << status_text();
    // Off line: no new attachment (the server would stop at this session's
    // detach); back on line before that.
    ASSERT_EQ(query(administrator, {74}, &answer), 0) << status_text();
    // The item is echoed without a value, and the end marker follows at once.
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 2), (Bytes{74, 1}));
    EXPECT_EQ(attach("anonymous", {}), 0u);
    EXPECT_EQ(status()[1], qel_shutwarn);
    ASSERT_EQ(query(administrator, {73}, &answer), 0) << status_text();
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 2), (Bytes{73, 1}));
    // Attaching works again, which shows that item 73 undid the effect of item 74.
    EXPECT_NE(attach("anonymous", {}), 0u) << status_text();
}

// Varies the buffer size around one answer whose length is known: item 54 needs five bytes, and
// the end marker one more.
TEST_F(ServiceManager, AnAnswerThatDoesNotFitEndsWithTheTruncationByte) {
    const qel_svc_handle handle = sysdba();
    ASSERT_NE(handle, 0u) << status_text();
    Bytes answer;
    // Three bytes cannot hold the number, so the buffer starts with 2 and not with a part of the
    // value.
    ASSERT_EQ(query(handle, {54}, &answer, 3), 0) << status_text();
    EXPECT_EQ(answer[0], 2);
    // Six bytes are exactly enough, 1 + 4 + 1; the end marker is counted in the room needed.
    ASSERT_EQ(query(handle, {54}, &answer, 6), 0) << status_text();
    EXPECT_EQ(answer, (Bytes{54, 2, 0, 0, 0, 1}));
    // Texts come as clusters.
    ASSERT_EQ(query(handle, {55, 56}, &answer), 0) << status_text();
    ASSERT_EQ(answer[0], 55);
    // The next cluster begins after the item byte, the two length bytes and the text of the first.
    const size_t second = 3 + word_at(answer, 1);
    EXPECT_EQ(std::string(answer.begin() + 3, answer.begin() + 5), "KO");
    EXPECT_EQ(answer[second], 56);
    EXPECT_GT(word_at(answer, second + 1), 0);
    // Unknown items are skipped.
    ASSERT_EQ(query(handle, {99, 54}, &answer, 6), 0) << status_text();
    // The buffer again has no byte to spare, so a skipped item must not leave even its own number
    // in the answer.
    EXPECT_EQ(answer, (Bytes{54, 2, 0, 0, 0, 1}));
}

TEST_F(ServiceManager, StartBlocksAreCheckedInOrder) {
    const qel_svc_handle handle = sysdba();
    ASSERT_NE(handle, 0u) << status_text();
    // A complete block with both file names, so that the start gets through the block checks and
    // is refused for the tool itself.
    Bytes backup = {1};
    add_string(backup, 106, path("a.kdb"));
    add_string(backup, 5, path("a.kbk"));
    add_number(backup, 108, 1);
    // Gives item 8 where item 7 has to come first; the action itself is a known one.
    Bytes add_without_name = {4};
    add_string(add_without_name, 8, "pw");
    // Each block is refused by a start on the same session. The block {5, 7, 1, 0, 'A', 99} is
    // good up to its last byte: action 5, item 7 with the one-byte text "A", and then an item that
    // action 5 does not know.
    const struct {
        const char* label;
        Bytes block;
        std::vector<QEL_STATUS> codes;
        std::string argument;
    } cases[] = {
        {"action 9", {9}, {qel_service_att_err, qel_service_not_supported}, ""},
        {"action 10", {10}, {qel_service_att_err, qel_service_not_supported}, ""},
        {"action 15", {15}, {qel_service_att_err, qel_service_not_supported}, ""},
        {"no action", {}, {qel_service_att_err, qel_service_not_supported}, ""},
        {"add without a user name first", add_without_name, {qel_unexp_spb_form}, "qel_spb_sec_username"},
        {"display of anything but a user name", {7, 99}, {qel_unexp_spb_form}, "qel_spb_sec_username"},
        {"an item the action does not take", {5, 7, 1, 0, 'A', 99}, {qel_bad_spb_form}, ""},
        // The backup tool is not in this server: its start names it.
        {"backup", backup, {qel_svcnoexe}, "Backup Database"},
        {"the placeholder", {13}, {qel_service_not_supported, qel_svcnoexe}, "Lock Stats"},
        // Action 14 finds "print_cache", whose start block gives no
        // command line.
        {"action 14", {14}, {qel_bad_spb_form}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_NE(start(handle, c.block), 0) << c.label;
        EXPECT_EQ(codes(), c.codes) << c.label;
        // Cases with an empty argument also check that the refusal carries no string at all.
        EXPECT_EQ(string_argument(), c.argument) << c.label;
    }
    // None of them left the session running.
    Bytes answer;
    // A refused start that still marked the session as busy would show here as a number other than
    // 0.
    ASSERT_EQ(query(handle, {67}, &answer), 0) << status_text();
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 6), (Bytes{67, 0, 0, 0, 0, 1}));
}

// The start blocks hold nothing but the action, so the arguments come from the command line given
// at attach. Bad ones are refused before the tool is looked for, which is why the two codes tell
// the cases apart.
TEST_F(ServiceManager, ACommandLineHoldsOnlyWhatTheToolKnows) {
    const struct {
        const char* label;
        uint8_t action;
        const char* command_line;
        QEL_STATUS code;
    } cases[] = {
        {"an unknown switch", 7, "-svc -DISPLAY -FOO", qel_bad_spb_form},
        {"a second user name", 7, "-svc -DISPLAY CAROL BOB", qel_bad_spb_form},
        {"a second database name", 3, "-svc -validate /db/a.kdb /db/b.kdb", qel_bad_spb_form},
        {"a switch without its number", 3, "-svc /db/a.kdb -buffers many", qel_bad_spb_form},
        // What passes reaches the tool, which this server lacks.
        {"one database name", 3, "-svc -validate /db/a.kdb", qel_svcnoexe},
    };
    for (const auto& c : cases) {
        // The command line belongs to the attach, so each case needs a session of its own.
        const qel_svc_handle handle = sysdba(c.command_line);
        ASSERT_NE(handle, 0u) << status_text();
        EXPECT_EQ(start(handle, {c.action}), c.code) << c.label;
        if (c.code == qel_bad_spb_form) {
            // The second code is checked for refused command lines; the accepted one is judged by
            // its return value alone.
            EXPECT_EQ(codes(), (std::vector<QEL_STATUS>{qel_bad_spb_form, qel_unexp_spb_form})) << c.label;
        }
    }
}

TEST_F(ServiceManager, TheServerLogArrivesWholeAndABusySessionRefusesASecondStart) {
    // More than the ring holds, so the service is still running while
    // nothing is read.
    std::string log;
    for (int i = 0; log.size() < 5000; ++i)
        log += "entry " + std::to_string(i) + " of the server log, long enough to be cut in pieces: " +
               std::string(80, 'x') + "\n";
    // Has to exist before the start, because the service opens the file when it runs.
    test::write_file(path("kolvane.log"), log);
    const qel_svc_handle handle = sysdba();
    ASSERT_NE(handle, 0u) << status_text();
    ASSERT_EQ(start(handle, {12}), 0) << status_text();
    // Nothing has been read since the first start, so that run is still waiting for room and holds
    // the session.
    EXPECT_EQ(start(handle, {12}), qel_svc_in_use);
    EXPECT_EQ(string_argument(), "Get Log File");
    // Reading makes the room the service waits for, and going on to the end marker frees the
    // session for the next start.
    const Bytes output = all_output(handle);
    EXPECT_EQ(std::string(output.begin(), output.end()), log);
    // Ended: a new run may start.
    ASSERT_EQ(start(handle, {12}), 0) << status_text();
    // The full length again: the second run starts from the top of the log, with nothing left over
    // from the first.
    EXPECT_EQ(all_output(handle).size(), log.size());
}

// No log is written in this test. The start still succeeds, since the file is opened by the
// running service; the failure reaches the client through the next query.
TEST_F(ServiceManager, AMissingServerLogIsAnOperatingSystemError) {
    const qel_svc_handle handle = sysdba();
    ASSERT_NE(handle, 0u) << status_text();
    ASSERT_EQ(start(handle, {12}), 0) << status_text();
    Bytes answer;
    EXPECT_EQ(query(handle, {62}, &answer), qel_sys_request);
    // The string names the operation that failed.
    EXPECT_EQ(string_argument(), "qv_fopen");
    // Answered once.
    EXPECT_EQ(query(handle, {62}, &answer), 0) << status_text();
}

TEST_F(ServiceManager, AReadOfALineWaitsNoLongerThanItsTimeLimit) {
    // The log is a pipe that the test holds open: the service runs and
    // prints nothing until the test writes.
    const std::string fifo = path("kolvane.log");
    // Opening a pipe for writing blocks until someone opens it for reading. The writer therefore
    // needs its own thread, and gets past its open once the service has opened the log.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> release{false};
    std::thread writer([&] {
        const int fd = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Holds the pipe open and silent, so the service neither gets data nor sees the end of the
        // file while the timed read is tested.
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::string line = "a line\n";
        EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        // Closing the last writing end is what lets the service see the end of its log and finish.
        close(fd);
    });
    const qel_svc_handle handle = sysdba();
    ASSERT_NE(handle, 0u) << status_text();
    ASSERT_EQ(start(handle, {12}), 0) << status_text();
    Bytes answer;
    // Item 64 with a length of 4 and the number 1, low byte first, closed by 1.
    const Bytes one_second = {64, 4, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(query(handle, {62}, &answer, 64, one_second), 0) << status_text();
    // An empty text of length 0, then 64 to report that the time ran out, then the end marker. The
    // call itself succeeds: a timeout is an answer and not an error.
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 5), (Bytes{62, 0, 0, 64, 1}));
    release.store(true);
    // After the join the line is in the pipe and the writer has closed it, so the next read needs
    // no time limit.
    writer.join();
    EXPECT_EQ(query(handle, {62}, &answer, 64), 0) << status_text();
    // Seven bytes for "a line" and its newline, which comes back as a space at the end of the
    // text.
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 3), (Bytes{62, 7, 0}));
    EXPECT_EQ(std::string(answer.begin() + 3, answer.begin() + 10), "a line ");
    // Drains the rest so that the service has ended before the session is detached.
    all_output(handle);
}

// For tests that replace the source of the users: it restores the test users afterwards, so later
// tests find the logins they expect.
class ServiceUsers : public ServiceManager {
protected:
    ~ServiceUsers() override {
        // The sessions are detached here and not left to the base, so that they are gone before
        // the users are changed back.
        for (qel_svc_handle& handle : open_)
            if (handle) {
                EXPECT_EQ(qel_service_detach(status(), &handle), 0) << status_text();
            }
        // Leaves the base destructor, which runs next, nothing to detach a second time.
        open_.clear();
        install_test_users();
    }
};

// One user record of the output: items 7, 10, 11, 12, 5, 6.
struct UserRecord {
    std::string name, first, middle, last;
    int32_t uid = 0, gid = 0;
    // Lets a test compare a whole record at once, fields that should be empty included.
    bool operator==(const UserRecord&) const = default;
};

// Parses the output as records of six fixed fields, with no separator or count between them. An
// unexpected item fails a check but is still read by the same layout, so the first failure
// reported is the one to look at.
std::vector<UserRecord> read_users(const Bytes& output) {
    std::vector<UserRecord> users;
    size_t at = 0;
    const auto text = [&](uint8_t item) {
        EXPECT_EQ(output.at(at), item);
        const uint16_t length = word_at(output, at + 1);
        std::string value(output.begin() + at + 3, output.begin() + at + 3 + length);
        // Moves on by the item byte, the two length bytes and the text, so the position stands at
        // the next item.
        at += 3 + length;
        return value;
    };
    const auto number = [&](uint8_t item) {
        EXPECT_EQ(output.at(at), item);
        // The highest byte is made unsigned before its shift, since shifting it as an int could
        // run into the sign bit.
        const int32_t value = static_cast<int32_t>(output[at + 1] | output[at + 2] << 8 | output[at + 3] << 16 |
                                                   static_cast<uint32_t>(output[at + 4]) << 24);
        at += 5;
        return value;
    };
    while (at < output.size()) {
        UserRecord user;
        // The order of these six reads is the record layout itself and must follow the order in
        // which the service prints.
        user.name = text(7);
        user.first = text(10);
        user.middle = text(11);
        user.last = text(12);
        user.uid = number(5);
        user.gid = number(6);
        users.push_back(user);
    }
    return users;
}

// Takes one user through adding, listing, login and removal on a real security database, with an
// administrator's session doing the changes.
TEST_F(ServiceUsers, UsersAreAddedAndListedInTheSecurityDatabase) {
    constexpr const char* kPassword = "setup-pw";
    ASSERT_EQ(ENG_create_security_database(status(), nullptr, kPassword), 0) << status_text();
    // Comes after the database is created and before the first attach, because from here on logins
    // are checked against that database.
    ENG_install_security_link();
    const qel_svc_handle handle = attach("service_mgr", login("SYSDBA", kPassword));
    ASSERT_NE(handle, 0u) << status_text();

    // The user name comes right after the action, as an add demands. The middle and last names are
    // left out and are expected back as empty texts.
    Bytes add = {4};
    add_string(add, 7, "CAROL");
    add_string(add, 8, "carol-pw");
    add_string(add, 10, "Carol Ann");
    add_number(add, 5, 42);
    add_number(add, 6, 7);
    ASSERT_EQ(start(handle, add), 0) << status_text();
    // An add prints nothing. Reading to the end also waits for the run to finish; a start made
    // earlier could be refused because the session is in use.
    EXPECT_TRUE(all_output(handle).empty());
    Bytes answer;
    ASSERT_EQ(query(handle, {67}, &answer), 0) << status_text();

    // Without a user name the action lists every user.
    ASSERT_EQ(start(handle, {7}), 0) << status_text();
    std::vector<UserRecord> users = read_users(all_output(handle));
    ASSERT_EQ(users.size(), 2u);
    // The order of the list is not part of the check, so the two records are put in a known order
    // first.
    if (users[0].name != "SYSDBA")
        std::swap(users[0], users[1]);
    EXPECT_EQ(users[0].name, "SYSDBA");
    EXPECT_EQ(users[1], (UserRecord{"CAROL", "Carol Ann", "", "", 42, 7}));

    // The new user logs in to the services manager, but is no
    // administrator of the security database.
    const qel_svc_handle carol = attach("service_mgr", login("CAROL", "carol-pw"));
    ASSERT_NE(carol, 0u) << status_text();
    // The start is accepted although this user may not list the others: the right is checked
    // during the run, and the refusal comes with the next query.
    ASSERT_EQ(start(carol, {7}), 0) << status_text();
    // The read waits for the end of the run, which posted its refusal.
    EXPECT_EQ(query(carol, {63}, &answer, 300), qel_adm_task_denied);
    // The refusal was handed over once; after it the session reads as ended, with no user record
    // printed.
    EXPECT_TRUE(all_output(carol).empty());

    Bytes remove = {5};
    add_string(remove, 7, "CAROL");
    ASSERT_EQ(start(handle, remove), 0) << status_text();
    // Waits for the removal to finish, so that the display below sees its result and finds the
    // session free.
    all_output(handle);
    Bytes display_one = {7};
    add_string(display_one, 7, "CAROL");
    ASSERT_EQ(start(handle, display_one), 0) << status_text();
    // Displaying a user who no longer exists is not an error: the run ends normally with empty
    // output.
    EXPECT_TRUE(all_output(handle).empty());
}

}  // namespace
}  // namespace Kolvane
