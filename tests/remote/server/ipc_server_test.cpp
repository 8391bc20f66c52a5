// The local IPC server: connection numbers and object names, the slot size
// setting, areas that come and go with their clients, transfers in chunks,
// a killed client caught, objects only the client's user can open, clean
// errors for bad requests, and SQL with the same answers as over TCP.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/object_file.h"
#include "platform/sync.h"
#include "platform/window.h"
#include "qvapi.h"
#include "remote/client/client_start.h"
#include "remote/server/ipc_operations.h"
#include "remote/server/ipc_server.h"
#include "tests/remote/server/ipc_test_client.h"
#include "tests/remote/server/wire_session.h"
#include "tests/support/scratch.h"

namespace Kolvane {
namespace {

using test::IpcAnswer;
using test::IpcBuffer;
using test::IpcTestClient;

// How often the server looks for dead clients, in milliseconds. It is short so that the tests that
// kill a client need not wait long.
constexpr int kCheckMs = 200;

std::vector<uint8_t> login() { return test::wire_login_block(); }

// Row message of SELECT A, B FROM T: A with its null flag, B (VARCHAR(10))
// with its null flag.
const std::vector<uint8_t> kRowBlr{blr_version5, blr_begin, blr_message, 0,  4, 0,         blr_long, 0,
                                   blr_short,    0,         blr_varying, 10, 0, blr_short, 0,        blr_end,
                                   blr_eoc};
// A takes bytes 0 to 3 and its flag 4 to 5, the length of B 6 to 7, its ten characters 8 to 17 and
// its flag 18 to 19: 20 bytes with no padding. It has to change together with kRowBlr and row_of.
constexpr size_t kRowLength = 20;

// A decoded row without its null flags, comparable so that whole result lists can be checked at
// once.
struct Row {
    int32_t a = 0;
    std::string b;
    bool operator==(const Row&) const = default;
};

// Reads by memcpy, since rows lie packed in a byte buffer and need not be aligned. The null flags
// at 4 and 18 are skipped, so a null would show up as whatever the value bytes hold.
Row row_of(const uint8_t* message) {
    Row row;
    std::memcpy(&row.a, message, 4);
    uint16_t length = 0;
    std::memcpy(&length, message + 6, 2);
    // The length comes from the message, so it is capped at the declared 10 characters to keep the
    // read inside the row.
    row.b.assign(reinterpret_cast<const char*>(message + 8), std::min<uint16_t>(length, 10));
    return row;
}

// Runs the server inside the test process and reaches it through IpcTestClient. Each test gets a
// new fixture object, and so its own directory, database and name prefix.
class IpcServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The platform's object files go under the scratch directory. This has to be set before
        // start() makes the first of them.
        env_.set("KO_PLATFORM_DIR", dir_.str() + "platform");
        // The process id keeps parallel test processes apart and the serial keeps tests of one
        // process apart: the second test in process 812 uses KoTest812_2.
        static int serial = 0;
        prefix_ = "KoTest" + std::to_string(::getpid()) + "_" + std::to_string(++serial);
    }
    // Also runs after a failed ASSERT, so no server is left for the next test. Some tests have
    // already shut the server down themselves by then, so a repeated shutdown has to be harmless.
    void TearDown() override { IPS_shutdown(); }

    // Zero for slots or kb leaves the choice to the server, which
    // ConnectionNumbersNamesAndSlotSizes expects to be 10 slots of 8 KB. An empty name means the
    // fixture's own prefix.
    bool start(int slots = 0, int kb = 0, const std::string& name = "") {
        IpcSettings settings;
        settings.slots_per_area = slots;
        settings.slot_kb = kb;
        settings.check_interval_ms = kCheckMs;
        settings.name = name.empty() ? prefix_ : name;
        return IPS_init(settings);
    }

    // Asks the server directly for a connection and skips the window message. The pid is the
    // process whose death ends the connection, so a test can pass a child's pid while it makes the
    // calls itself. A refusal fails the open, and the number is still returned.
    int64_t connect(IpcTestClient* client, int32_t pid = ::getpid(), const std::string& prefix = "") {
        const int64_t number = IPS_connect_process(pid, static_cast<uint32_t>(::geteuid()));
        EXPECT_TRUE(client->open(prefix.empty() ? prefix_ : prefix, number)) << number;
        return number;
    }

    // The server drops a client on its own time, not within the client's disconnect, so the count
    // is polled every 20 ms. After 15 seconds it gives up and returns false, which the caller has
    // to check.
    static bool wait_clients(int count) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < end) {
            if (IPS_client_count() == count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Attach over the client -> the database record's id (0 on failure).
    uint32_t attach(IpcTestClient* client, const std::string& file, IpcAnswer* answer) {
        // The buffers are handed to the call by pointer, so they are named locals that live until
        // it has returned. Their order matters: file name first, then the parameter block.
        IpcBuffer name = IpcBuffer::in(file);
        IpcBuffer dpb = IpcBuffer::in(login());
        EXPECT_TRUE(client->call(IPC_ATTACH_DATABASE, {}, {&name, &dpb}, answer));
        // The argument words show the answer to the latest call, so a handle has to be read out
        // before the client calls again.
        return client->arg(0);
    }

    uint32_t start_transaction(IpcTestClient* client, uint32_t db, IpcAnswer* answer) {
        // One entry of eight bytes: the database handle at 0 and the length of its TPB at 4. That
        // length stays zero, so no TPB bytes follow. The 1 among the arguments is the number of
        // entries.
        std::vector<uint8_t> entries(8, 0);
        IPS_put32(entries.data(), 0, db);
        EXPECT_TRUE(client->call(IPC_START_TRANSACTION, {0, 1, 0, 0, 0}, {}, answer, 0, entries));
        return client->arg(0);
    }

    // Returns the answer's code and not a handle, so 0 means the statement ran.
    uint32_t execute_immediate(IpcTestClient* client, uint32_t db, uint32_t tr, const std::string& sql) {
        IpcBuffer text = IpcBuffer::in(sql);
        IpcAnswer answer;
        EXPECT_TRUE(client->call(IPC_EXECUTE_IMMEDIATE, {db, tr, 0, 3, 0}, {&text}, &answer));
        return answer.code();
    }

    // Members are destroyed in reverse order: the database goes first, then the environment
    // setting, and the directory they rely on goes last.
    test::ScratchDir dir_{"ipc"};
    test::ScopedEnv env_;
    test::WireDatabase database_;
    std::string prefix_;
};

TEST_F(IpcServerTest, ConnectionNumbersNamesAndSlotSizes) {
    struct {
        int slots, kb;
        const char* name;  // empty: the configured prefix
        int expect_slots, expect_kb;
    } cases[] = {
        {0, 0, "", 10, 8},       // the defaults, as the configured IpcMapSize 4096 leaves them
        {0, 4, nullptr, 10, 4},  // a map size of 4 KB
        {0, 4096, nullptr, 10, 8}, {0, 17, nullptr, 10, 8}, {64, 16, nullptr, 64, 16}, {65, 1, nullptr, 10, 1},
    };
    // The upper limits are probed from both sides: 64 slots and 16 KB are taken, 65 and 17 are
    // not. A value out of range falls back to the default and is not cut to the limit. The two
    // settings are judged apart, so 65 slots with 1 KB gives 10 slots and keeps the 1 KB.
    for (const auto& c : cases) {
        // Just whether the name is null counts here: the first case runs under the fixed prefix,
        // the others under the fixture's own.
        const std::string prefix = c.name ? "KolvaneIPI" : prefix_;
        ASSERT_TRUE(start(c.slots, c.kb, prefix)) << c.slots << "/" << c.kb;
        EXPECT_EQ(IPS_slots_per_area(), c.expect_slots);
        EXPECT_EQ(IPS_slot_kb(), c.expect_kb);
        IpcTestClient client;
        const int64_t number = connect(&client, ::getpid(), prefix);
        // The first client gets area 0 and slot 0, so the two low bytes add nothing. For 10 slots
        // of 8 KB the sum is 167772160 + 524288 + 3333 = 168299781.
        EXPECT_EQ(number, (static_cast<int64_t>(c.expect_slots) << 24 | c.expect_kb << 16) + 3333);
        // A slot gives 376 of its bytes to things other than data: 8 KB leaves 7816 bytes and 1 KB
        // leaves 648.
        EXPECT_EQ(client.data_bytes(), c.expect_kb * 1024u - 376u);
        EXPECT_EQ(IPS_get32(client.slot(), kIpcSlotSetUp), 1u);
        EXPECT_EQ(IPS_get32(client.slot(), kIpcSlotClientPid), static_cast<uint32_t>(::getpid()));
        // Both pids are this process because the server runs inside it.
        EXPECT_EQ(IPS_get32(client.slot(), kIpcSlotServerPid), static_cast<uint32_t>(::getpid()));
        client.disconnect();
        client.close();
        // The client has to be gone and the server shut down before the next round, since the
        // remaining cases start again under the same prefix.
        EXPECT_TRUE(wait_clients(0));
        IPS_shutdown();
    }
    EXPECT_EQ(IPS_area_name("KolvaneIPI", 0), "KolvaneIPIMappedArea0");
    EXPECT_EQ(IPS_client_semaphore_name("KolvaneIPI", 0, 0), "KolvaneIPIClientSem0_0");
    EXPECT_EQ(IPS_server_semaphore_name("KolvaneIPI", 0, 0), "KolvaneIPIServerSem0_0");
    // Area and slot fill the two low bytes: area 1 and slot 3 add 256 + 3, which makes 168300040.
    EXPECT_EQ(IPS_connection_number(10, 8, 1, 3), (10 << 24 | 8 << 16 | 1 << 8 | 3) + 3333);
}

TEST_F(IpcServerTest, SecondServerOfOneNameCannotStart) {
    ASSERT_TRUE(start());
    plat::SharedArea squatter;
    // create_new fails on a name that exists, which shows that start() itself made area 0 before
    // any client came.
    EXPECT_FALSE(
        squatter.open(IPS_area_name(prefix_, 0).c_str(), 4096, plat::ObjectOpen::create_new, nullptr, nullptr));
    IPS_shutdown();
    // The same open succeeds after the shutdown, so the name was given up. Now that it is held by
    // someone else, the server must refuse to start and not share the area.
    ASSERT_TRUE(squatter.open(IPS_area_name(prefix_, 0).c_str(), 4096, plat::ObjectOpen::create_new, nullptr, nullptr));
    EXPECT_FALSE(start());
}

TEST_F(IpcServerTest, AreasComeAndGoWithTheirClients) {
    ASSERT_TRUE(start());
    // Held by pointer, so that the growing vector never moves a connected client.
    std::vector<std::unique_ptr<IpcTestClient>> clients;
    for (int i = 0; i < 11; ++i) {
        clients.push_back(std::make_unique<IpcTestClient>());
        connect(clients.back().get());
    }
    // With ten slots to an area, the tenth client takes the last slot of area 0 and the eleventh
    // opens area 1 at slot 0.
    EXPECT_EQ(clients[9]->area(), 0);
    EXPECT_EQ(clients[9]->slot_number(), 9);
    EXPECT_EQ(clients[10]->area(), 1);
    EXPECT_EQ(clients[10]->slot_number(), 0);
    EXPECT_EQ(IPS_area_count(), 2);
    // The path is worked out here so that the file itself can be looked for after the area has
    // gone.
    const std::string area1 = plat::object_file_path("area", IPS_area_name(prefix_, 1).c_str(), nullptr);
    clients[10]->disconnect();
    clients[10]->close();
    ASSERT_TRUE(wait_clients(10));
    EXPECT_EQ(IPS_area_count(), 1);
    struct stat info;
    // stat has to fail: the count of areas alone would not show that the file was removed.
    EXPECT_NE(::stat(area1.c_str(), &info), 0) << "area 1 outlived its last client";

    // A slot is zeroed when it is freed, while its neighbours still share
    // the mapping.
    clients[0]->disconnect();
    ASSERT_TRUE(wait_clients(9));
    const std::vector<uint8_t> zero(clients[0]->slot_bytes(), 0);
    // This client has disconnected but not closed, so its mapping is still there to read. The wait
    // before this matters, because the slot is cleared when the server frees it and not at the
    // disconnect.
    EXPECT_EQ(std::memcmp(clients[0]->slot(), zero.data(), zero.size()), 0);
    for (int i = 1; i < 10; ++i)
        clients[i]->disconnect();
    ASSERT_TRUE(wait_clients(0));
    EXPECT_EQ(IPS_area_count(), 1) << "area 0 stays while the server runs";
}

TEST_F(IpcServerTest, InputAndOutputTravelInChunks) {
    ASSERT_TRUE(start());
    IpcTestClient client;
    connect(&client);
    EXPECT_EQ(client.data_bytes(), 7816u);

    // Three chunks of the unused third attach buffer: two hand-overs in
    // the middle and the answer's own.  The missing file's name comes back
    // as a text of the status vector, in the data area.
    client.set_chunk_limit(1000);
    const std::string missing = database_.path("missing.kdb");
    IpcBuffer name = IpcBuffer::in(missing);
    IpcBuffer dpb = IpcBuffer::in(login());
    // At a limit of 1000 the 2500 bytes travel as 1000, 1000 and 500.
    IpcBuffer extra = IpcBuffer::in(std::vector<uint8_t>(2500, 7));
    IpcAnswer answer;
    // The hand-over counter has 16 bits and may wrap, so the difference is cut back to 16 bits:
    // from 65534 to 1 still counts as 3.
    const uint16_t before = client.hand_overs();
    ASSERT_TRUE(client.call(IPC_ATTACH_DATABASE, {}, {&name, &dpb, &extra}, &answer));
    EXPECT_EQ(static_cast<uint16_t>(client.hand_overs() - before), 3);
    EXPECT_NE(answer.code(), 0u);
    EXPECT_EQ(client.arg(0), 0u);
    // The name may be in any of the status texts, so all of them are searched.
    bool named = false;
    for (const std::string& text : answer.texts)
        named = named || text.find("missing.kdb") != std::string::npos;
    EXPECT_TRUE(named);
    EXPECT_EQ(answer.status[2], static_cast<uint32_t>(STATUS_ARG_STRING)) << "a text is the word 2 alone";
    client.disconnect();
    client.close();
    ASSERT_TRUE(wait_clients(0));
    // The slot size is fixed when the server starts, so the small slots need a new start.
    IPS_shutdown();

    // A segment longer than a 1 KB slot goes in and comes back whole, each
    // way over several hand-overs (644 bytes of chunks per data area).
    ASSERT_TRUE(start(0, 1));
    IpcTestClient small;
    connect(&small);
    const uint32_t db = attach(&small, database_.file(), &answer);
    ASSERT_NE(db, 0u) << answer.code();
    const uint32_t tr = start_transaction(&small, db, &answer);
    ASSERT_NE(tr, 0u) << answer.code();
    ASSERT_TRUE(small.call(IPC_CREATE_BLOB, {db, tr, 0, 0, 0}, {}, &answer));
    ASSERT_EQ(answer.code(), 0u);
    // The create answers with the blob's handle in argument 2 and its id in 3 and 4. The handle
    // ends with the close, while the id is what opens the blob again.
    const uint32_t blob = small.arg(2);
    const uint32_t id_low = small.arg(3);
    const uint32_t id_high = small.arg(4);
    std::vector<uint8_t> pattern(3000);
    // i * 7 alone would repeat every 256 bytes. The slowly growing i / 251 breaks that up, so a
    // chunk that is lost, doubled or out of place changes the bytes: position 0 holds 0 but
    // position 256 holds 1.
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<uint8_t>(i * 7 + i / 251);
    IpcBuffer segment = IpcBuffer::in(pattern);
    uint16_t mark = small.hand_overs();
    ASSERT_TRUE(small.call(IPC_PUT_SEGMENT, {blob, 0, 0, 0, 0}, {&segment}, &answer));
    EXPECT_EQ(answer.code(), 0u);
    // 3000 bytes make four chunks of 644 and one of 424. The first travels with the request
    // itself, so four more hand-overs carry the rest and the fifth brings the answer.
    EXPECT_EQ(static_cast<uint16_t>(small.hand_overs() - mark), 5) << "four chunks after the first, and the answer";
    ASSERT_TRUE(small.call(IPC_CLOSE_BLOB, {blob, 0, 0, 0, 0}, {}, &answer));
    // The blob is opened in the transaction that made it, as nothing has been committed.
    ASSERT_TRUE(small.call(IPC_OPEN_BLOB, {db, tr, 0, id_low, id_high}, {}, &answer));
    ASSERT_EQ(answer.code(), 0u);
    IpcBuffer back = IpcBuffer::out(pattern.size());
    mark = small.hand_overs();
    ASSERT_TRUE(small.call(IPC_GET_SEGMENT, {small.arg(2), 0, 0, 0, 0}, {&back}, &answer));
    EXPECT_EQ(answer.code(), 0u);
    // The segment's length is in the low 16 bits of the word, so the upper half is masked off
    // before the comparison.
    EXPECT_EQ(small.arg(1) & 0xFFFF, pattern.size());
    EXPECT_EQ(static_cast<uint16_t>(small.hand_overs() - mark), 5) << "ceil(3000 / 644) chunks";
    EXPECT_EQ(back.bytes, pattern);
    small.disconnect();
}

// The window's procedure answers the connect message as the server's does.
int64_t connect_window_proc(plat::win::Window window, uint32_t message, uint64_t wparam, int64_t lparam, void*) {
    // The message carries the pid the sender claims in lparam. The returned connection number goes
    // back to the sender as the result of its send_message.
    if (message == plat::win::kMsgUser + 1)
        return IPS_connect_client(lparam);
    // Posted by the test to end the message loop: after the quit message get_message returns false
    // and the thread can be joined.
    if (message == plat::win::kMsgUser + 99) {
        plat::win::post_quit_message(0);
        return 0;
    }
    return plat::win::default_window_proc(window, message, wparam, lparam);
}

TEST_F(IpcServerTest, TheClientIsTheProcessTheWindowMessageCameFrom) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(plat::win::register_class("KoTestIpcServer", connect_window_proc, nullptr));
    // Written by the loop's thread and polled by the test's, hence atomic. Zero means that the
    // window has not been made yet.
    std::atomic<plat::win::Window> window{0};
    std::thread loop([&window] {
        window = plat::win::create_window("KoTestIpcServer", "ipc", nullptr, nullptr);
        plat::win::Message message;
        while (plat::win::get_message(&message))
            plat::win::dispatch_message(message);
        plat::win::destroy_window(window);
    });
    // The wait has to come before the fork: the child gets a copy of memory as it is then, and the
    // loop's thread does not exist in the child to fill the handle in later.
    while (!window.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int answer_pipe[2];
    ASSERT_EQ(::pipe(answer_pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The message names process 1 as the client: the server must not
        // believe it.
        int64_t number = -1;
        // number stays -1 if the message gets no answer, so the parent's open then fails. After
        // writing it the child pauses and does not exit, because its death would make the server
        // free the slot before the parent has looked at it.
        plat::win::send_message(window.load(), plat::win::kMsgUser + 1, 0, 1, &number, 5000, nullptr);
        (void)!::write(answer_pipe[1], &number, sizeof number);
        ::pause();
        ::_exit(0);
    }
    int64_t number = -1;
    ASSERT_EQ(::read(answer_pipe[0], &number, sizeof number), static_cast<ssize_t>(sizeof number));
    ::close(answer_pipe[0]);
    ::close(answer_pipe[1]);
    IpcTestClient client;
    // The result is kept and not asserted, since an early return here would skip killing the child
    // and joining the loop's thread.
    const bool opened = client.open(prefix_, number);
    EXPECT_TRUE(opened) << number;
    if (opened) {
        // The slot has to name the process that really sent the message, not the 1 the message
        // claimed.
        EXPECT_EQ(IPS_get32(client.slot(), kIpcSlotClientPid), static_cast<uint32_t>(child));
    }
    EXPECT_EQ(IPS_client_count(), 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(wait_clients(0));
    plat::win::post_message(window.load(), plat::win::kMsgUser + 99, 0, 0, nullptr);
    loop.join();
}

TEST_F(IpcServerTest, KilledClientIsCaughtAndItsWorkUndone) {
    ASSERT_TRUE(start());
    // The child does nothing but exist. The connection is opened under its pid while the calls
    // come from this process, so the client can be killed without ending the test.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    {
        IpcTestClient client;
        connect(&client, child);
        IpcAnswer answer;
        const uint32_t db = attach(&client, database_.file(), &answer);
        ASSERT_NE(db, 0u) << answer.code();
        const uint32_t tr = start_transaction(&client, db, &answer);
        ASSERT_NE(tr, 0u) << answer.code();
        // The row is left uncommitted, so it must not survive the client's death.
        ASSERT_EQ(execute_immediate(&client, db, tr, "INSERT INTO T VALUES (41, 'lost')"), 0u);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // The clock starts once the child is dead and reaped. The 10 second limit is tighter than
        // the 15 seconds wait_clients allows, and it leaves wide room over the 200 ms check.
        const auto killed = std::chrono::steady_clock::now();
        ASSERT_TRUE(wait_clients(0));
        EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(10));
    }
    // The row's transaction was rolled back and the database detached: a
    // new connection sees no row.
    IpcTestClient again;
    connect(&again);
    IpcAnswer answer;
    const uint32_t db = attach(&again, database_.file(), &answer);
    ASSERT_NE(db, 0u);
    const uint32_t tr = start_transaction(&again, db, &answer);
    ASSERT_TRUE(again.call(IPC_ALLOCATE_STATEMENT, {db, 0, 0, 0, 0}, {}, &answer));
    const uint32_t statement = again.arg(2);
    IpcBuffer sql = IpcBuffer::in(std::string("SELECT A, B FROM T"));
    IpcBuffer items = IpcBuffer::in(std::vector<uint8_t>{21});
    IpcBuffer info = IpcBuffer::out(32);
    ASSERT_TRUE(again.call(IPC_PREPARE_STATEMENT, {0, tr, statement, 3, 0}, {&sql, &items, &info}, &answer));
    ASSERT_EQ(answer.code(), 0u);
    ASSERT_TRUE(again.call(IPC_EXECUTE, {0, tr, statement, 0, 0}, {}, &answer));
    IpcBuffer blr = IpcBuffer::in(kRowBlr);
    // Room for the four rows the fetch asks for, 4 * 20 = 80 bytes; the count goes in as the
    // call's last argument.
    IpcBuffer rows = IpcBuffer::out(kRowLength * 4);
    ASSERT_TRUE(again.call(IPC_FETCH, {0, 0, statement, 0, 0}, {&blr, &rows}, &answer, 4));
    // 100 is the end of the rows. With a count of 0 beside it, the table is empty and the insert
    // has been undone.
    EXPECT_EQ(again.arg(3), 100u);
    EXPECT_EQ(again.count(), 0);
    again.disconnect();
}

TEST_F(IpcServerTest, ObjectsBelongToTheClientUserAlone) {
    ASSERT_TRUE(start());
    constexpr uint32_t kOtherUser = 65534;
    // The connection is made for another user's id, although the pid is this process. The files
    // must change owner for that, so the test needs to run as root.
    const int64_t number = IPS_connect_process(::getpid(), kOtherUser);
    ASSERT_GE(number, 0) << "a root server gives the objects to the client's user";
    // Undoes IPS_connection_number: without the 3333, bits 8 to 15 hold the area. Area 1 and slot
    // 0 give 0x0A080100, and its second lowest byte is 1.
    const int area = static_cast<int>(((number - 3333) >> 8) & 0xFF);
    EXPECT_EQ(area, 1) << "an area holds one user's slots";
    const std::string paths[] = {
        plat::object_file_path("area", IPS_area_name(prefix_, area).c_str(), nullptr),
        plat::object_file_path("semaphore", IPS_client_semaphore_name(prefix_, area, 0).c_str(), nullptr),
        plat::object_file_path("semaphore", IPS_server_semaphore_name(prefix_, area, 0).c_str(), nullptr),
    };
    for (const std::string& path : paths) {
        struct stat info;
        ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_uid, kOtherUser) << path;
        // The mask takes in the set-user, set-group and sticky bits too, so the mode has to be
        // exactly read and write for the owner.
        EXPECT_EQ(info.st_mode & 07777, 0600u) << path;
    }
    // A process of a third user opens none of them.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to go first, because a process that has given up root may no longer change
        // it. Real, effective and saved ids are all set, so there is no way back to root. Exit
        // code 2 means the switch failed, 1 that a file could be opened and 0 that all were
        // refused.
        if (::setresgid(65533, 65533, 65533) != 0 || ::setresuid(65533, 65533, 65533) != 0)
            ::_exit(2);
        for (const std::string& path : paths)
            if (::open(path.c_str(), O_RDWR) >= 0)
                ::_exit(1);
        ::_exit(0);
    }
    int code = -1;
    ::waitpid(child, &code, 0);
    EXPECT_TRUE(WIFEXITED(code));
    EXPECT_EQ(WEXITSTATUS(code), 0);

    // The slot's objects are made new: a semaphore someone holds under the
    // next slot's name makes the hand-shake refuse, and frees the slot.
    plat::SyncObject* squatter =
        plat::create_semaphore(IPS_client_semaphore_name(prefix_, 0, 0).c_str(), 1, 1, nullptr, nullptr);
    ASSERT_NE(squatter, nullptr);
    // The refusal has to come back as -1, not as a connection that shares the semaphore someone
    // else already holds.
    EXPECT_EQ(IPS_connect_process(::getpid(), static_cast<uint32_t>(::geteuid())), -1);
    plat::close_object(squatter);
    IpcTestClient client;
    // Getting area 0 and slot 0 shows that the refused hand-shake did not leave the slot taken.
    EXPECT_EQ(connect(&client), IPS_connection_number(10, 8, 0, 0));
    client.disconnect();
    // The other user's connection: its client never comes, so it ends with
    // the server.
}

// The blocks a client's window was given, with their data words.
struct Deliveries {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> seen;

    // Static so that it can serve as a window procedure; the object comes back through the context
    // given to create_window. The close message goes to the default procedure, which destroys the
    // window, and the destroy message then ends the loop.
    static int64_t proc(plat::win::Window window, uint32_t message, uint64_t, int64_t lparam, void* context) {
        auto* self = static_cast<Deliveries*>(context);
        if (message == plat::win::kMsgClose)
            return plat::win::default_window_proc(window, message, 0, 0);
        if (message == plat::win::kMsgDestroy)
            plat::win::post_quit_message(0);
        if (message != plat::win::kMsgCopyData)
            return 0;
        const auto* copy = reinterpret_cast<const plat::win::CopyData*>(static_cast<uintptr_t>(lparam));
        const auto* bytes = static_cast<const uint8_t*>(copy->bytes);
        std::lock_guard guard(self->lock);
        // The bytes are copied out, because the sender's block is only good while the message is
        // being handled.
        self->seen.emplace_back(copy->word, std::vector<uint8_t>(bytes, bytes + copy->size));
        self->changed.notify_all();
        return 1;
    }
    size_t wait_for(size_t count) {
        std::unique_lock guard(lock);
        // The predicate is checked before the first sleep, so a delivery that came earlier is not
        // missed. On a timeout the smaller count is returned, and the caller's comparison then
        // shows how many did arrive.
        changed.wait_for(guard, std::chrono::seconds(10), [&] { return seen.size() >= count; });
        return seen.size();
    }
    // Looks without waiting, for checks that nothing more has come.
    size_t now() {
        std::lock_guard guard(lock);
        return seen.size();
    }
    // A copy of delivery n, read under the lock: the window's thread may be
    // adding another (and moving the list) meanwhile.
    std::pair<uint64_t, std::vector<uint8_t>> at(size_t n) {
        std::lock_guard guard(lock);
        return seen.at(n);
    }
};

// One event, version 1, its counted name and the count seen so far.
std::vector<uint8_t> event_block(uint32_t count) {
    // Eight bytes in all: version, name length, two letters, then the count low byte first. A
    // count of 258 ends the block in 2, 1, 0, 0.
    std::vector<uint8_t> block{1, 2, 'E', 'V'};
    for (int i = 0; i < 4; ++i)
        block.push_back(static_cast<uint8_t>(count >> (8 * i)));
    return block;
}

uint32_t block_count(const std::vector<uint8_t>& block) {
    // The inverse of event_block for its two-letter name: the count starts at byte 4. The top byte
    // is made unsigned before the shift, as 128 or more would not fit a signed int. A block that
    // is too short reads as 0.
    return block.size() < 8 ? 0 : block[4] | block[5] << 8 | block[6] << 16 | static_cast<uint32_t>(block[7]) << 24;
}

TEST_F(IpcServerTest, FiredEventsReachTheClientsWindowOnlyWhileArmed) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(plat::win::register_class("KO_IpcEvents", &Deliveries::proc, nullptr));
    Deliveries deliveries;
    // Hands the window from the loop's thread to this one. The window is made on the thread that
    // then runs its message loop.
    std::promise<plat::win::Window> made;
    auto loop = std::async(std::launch::async, [&] {
        const plat::win::Window window = plat::win::create_window("KO_IpcEvents", "client", &deliveries, nullptr);
        made.set_value(window);
        plat::win::Message message;
        while (plat::win::get_message(&message))
            plat::win::dispatch_message(message);
        return window;
    });
    const plat::win::Window window = made.get_future().get();
    ASSERT_NE(window, 0u);
    ASSERT_EQ(plat::win::window_process(window), ::getpid());
    // The argument words have 32 bits, so just the low half of the window handle is sent.
    const auto serial = static_cast<uint32_t>(window & 0xFFFFFFFFu);

    IpcTestClient client;
    connect(&client);
    IpcAnswer answer;
    const uint32_t db = attach(&client, database_.file(), &answer);
    ASSERT_NE(db, 0u);
    // word comes back with the delivery, so each queued event gets its own value and a delivery
    // can be matched to the call that asked for it. armed decides whether the window is told at
    // all. The result is the event's id, which a cancel needs.
    auto queue = [&](uint32_t word, uint32_t armed, uint32_t count) {
        IpcBuffer block = IpcBuffer::in(event_block(count));
        EXPECT_TRUE(client.call(IPC_QUE_EVENTS, {db, word, serial, armed, 77}, {&block}, &answer));
        EXPECT_EQ(answer.code(), 0u);
        return client.arg(1);
    };
    // Each post runs in a transaction of its own and is committed at once, since an event goes out
    // with the commit. The lambda returns nothing, so ASSERT is allowed in it, but a failure
    // leaves the lambda only.
    auto post = [&] {
        const uint32_t tr = start_transaction(&client, db, &answer);
        IpcBuffer blr = IpcBuffer::in(std::vector<uint8_t>{blr_version5, blr_begin, blr_post, blr_literal, blr_text2,
                                                           3, 0, 2, 0, 'E', 'V', blr_end, blr_eoc});
        ASSERT_TRUE(client.call(IPC_TRANSACT_REQUEST, {db, tr, 0, 0, 0}, {&blr}, &answer));
        ASSERT_EQ(answer.code(), 0u);
        ASSERT_TRUE(client.call(IPC_COMMIT, {tr, 0, 0, 0, 0}, {}, &answer));
        ASSERT_EQ(answer.code(), 0u);
    };

    // A count of 0 fires at once: the block with the count there is.
    const uint32_t first = queue(0x51, 1, 0);
    EXPECT_NE(first, 0u);
    ASSERT_EQ(deliveries.wait_for(1), 1u);
    EXPECT_EQ(deliveries.at(0).first, 0x51u);
    ASSERT_EQ(deliveries.at(0).second.size(), 8u);
    // The count is taken from the delivery and not assumed, and the later steps work relative to
    // it.
    const uint32_t count = block_count(deliveries.at(0).second);

    // Armed and waiting for the next post, it fires once; queued without
    // arming, the same post sends nothing.
    queue(0x52, 1, count);
    queue(0x53, 0, count);
    post();
    ASSERT_EQ(deliveries.wait_for(2), 2u);
    EXPECT_EQ(deliveries.at(1).first, 0x52u);
    EXPECT_EQ(block_count(deliveries.at(1).second), count + 1);

    // A cancelled event is disarmed: the next post reaches nothing.
    const uint32_t cancelled = queue(0x54, 1, count + 1);
    ASSERT_TRUE(client.call(IPC_CANCEL_EVENTS, {db, cancelled, 0, 0, 0}, {}, &answer));
    EXPECT_EQ(answer.code(), 0u);
    post();
    // There is nothing to wait for when no message should come, so a fixed time is given for a
    // wrong one to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(deliveries.now(), 2u);

    // Bad handles are clean errors.
    IpcBuffer block = IpcBuffer::in(event_block(0));
    // An offset of 1000 makes a handle that was never given out.
    ASSERT_TRUE(client.call(IPC_QUE_EVENTS, {db + 1000, 1, serial, 1, 0}, {&block}, &answer));
    EXPECT_EQ(answer.code(), static_cast<uint32_t>(qel_bad_db_handle));
    ASSERT_TRUE(client.call(IPC_CANCEL_EVENTS, {db + 1000, 1, 0, 0, 0}, {}, &answer));
    EXPECT_EQ(answer.code(), static_cast<uint32_t>(qel_bad_db_handle));

    // An event left queued when the client goes is never delivered.
    queue(0x55, 1, count + 2);
    client.disconnect();
    // The server has to be done with the client before the window closes, so that a late delivery
    // would still be seen and counted.
    ASSERT_TRUE(wait_clients(0));
    plat::win::post_message(window, plat::win::kMsgClose, 0, 0, nullptr);
    loop.get();
    EXPECT_EQ(deliveries.now(), 2u);
}

TEST_F(IpcServerTest, BadRequestsAreCleanErrors) {
    ASSERT_TRUE(start());
    IpcTestClient client;
    connect(&client);
    IpcAnswer answer;
    const uint32_t db = attach(&client, database_.file(), &answer);
    ASSERT_NE(db, 0u);
    ASSERT_TRUE(client.call(IPC_ALLOCATE_STATEMENT, {db, 0, 0, 0, 0}, {}, &answer));
    const uint32_t statement = client.arg(2);
    ASSERT_NE(statement, 0u);
    // Builds start-transaction entries: handle, TPB length, then the TPB filled up to a multiple
    // of four. A length of 5 would take 8 bytes, while 1100 already fits and gives an entry of
    // 1108.
    auto entries = [db](int count, uint32_t tpb_length) {
        std::vector<uint8_t> data;
        for (int i = 0; i < count; ++i) {
            std::vector<uint8_t> entry(8 + ((tpb_length + 3) & ~3u), 0);
            IPS_put32(entry.data(), 0, db);
            IPS_put32(entry.data(), 4, tpb_length);
            if (tpb_length)
                entry[8] = 3;
            data.insert(data.end(), entry.begin(), entry.end());
        }
        return data;
    };
    IpcBuffer blr = IpcBuffer::in(kRowBlr);
    IpcBuffer rows = IpcBuffer::out(kRowLength);
    struct {
        const char* what;
        uint16_t operation;
        std::array<uint32_t, 5> args;
        std::vector<IpcBuffer*> buffers;
        uint16_t count;
        std::vector<uint8_t> data;
        QEL_STATUS code;
    } cases[] = {
        {"no database", IPC_START_TRANSACTION, {0, 0, 0, 0, 0}, {}, 0, entries(1, 0), qel_badhndcnt},
        {"17 databases", IPC_START_TRANSACTION, {0, 17, 0, 0, 0}, {}, 0, entries(17, 0), qel_badhndcnt},
        {"1100 TPB bytes", IPC_START_TRANSACTION, {0, 1, 0, 0, 0}, {}, 0, entries(1, 1100), qel_bad_tpb_form},
        {"a TPB past the data area", IPC_START_TRANSACTION, {0, 1, 0, 0, 0}, {}, 0, {}, qel_bad_tpb_form},
        {"a statement as database", IPC_START_TRANSACTION, {0, 1, 0, 0, 0}, {}, 0, {}, qel_bad_db_handle},
        {"fetch of 0 rows", IPC_FETCH, {0, 0, statement, 0, 0}, {&blr, &rows}, 0, {}, qel_bad_msg_vec},
        {"detach of nothing", IPC_DETACH_DATABASE, {999, 0, 0, 0, 0}, {}, 0, {}, qel_bad_db_handle},
        {"commit of a database", IPC_COMMIT, {db, 0, 0, 0, 0}, {}, 0, {}, qel_bad_trans_handle},
        {"release of nothing", IPC_RELEASE_REQUEST, {999, 0, 0, 0, 0}, {}, 0, {}, qel_bad_req_handle},
        {"segment of nothing", IPC_GET_SEGMENT, {999, 0, 0, 0, 0}, {}, 0, {}, qel_bad_segstr_handle},
        {"free of a database", IPC_FREE_STATEMENT, {db, 0, 0, 0, 0}, {}, 0, {}, qel_bad_stmt_handle},
        {"service query of nothing", IPC_SERVICE_QUERY, {999, 0, 0, 0, 0}, {}, 0, {}, qel_bad_svc_handle},
        {"service detach of a database", IPC_SERVICE_DETACH, {db, 0, 0, 0, 0}, {}, 0, {}, qel_bad_svc_handle},
    };
    std::vector<uint8_t> statement_entry(8, 0);
    IPS_put32(statement_entry.data(), 0, statement);
    // These two cases need data built at run time and are filled in by position, so a case added
    // or moved near the top of the table has to be matched by the indexes here. A real statement
    // handle stands where a database is wanted, which shows that the kind of a handle is checked
    // and not just its number.
    cases[4].data = statement_entry;
    std::vector<uint8_t> long_entry = entries(1, 0);
    // The length claims far more than the data holds. It is also close to the 32-bit limit, where
    // a careless sum wraps around: 0xFFFFFFF0 + 16 is 0.
    IPS_put32(long_entry.data(), 4, 0xFFFFFFF0u);
    cases[3].data = long_entry;
    for (auto& c : cases) {
        // All cases go over one connection, so each also shows that the refusals before it left
        // the connection working.
        ASSERT_TRUE(client.call(c.operation, c.args, c.buffers, &answer, c.count, c.data)) << c.what;
        EXPECT_EQ(answer.code(), static_cast<uint32_t>(c.code)) << c.what;
    }
    // An answer refused before the request's buffers were taken sends none
    // back: nothing of an earlier request's buffers reaches the client.
    IpcBuffer items = IpcBuffer::in(std::vector<uint8_t>{4, 1});
    IpcBuffer info = IpcBuffer::out(64);
    // This call has to succeed first, so that the server has just handled an output buffer of the
    // same size when the refused call follows.
    ASSERT_TRUE(client.call(IPC_DATABASE_INFO, {db, 0, 0, 0, 0}, {&items, &info}, &answer));
    ASSERT_EQ(answer.code(), 0u);
    IpcBuffer untouched = IpcBuffer::out(64);
    // Filled with a pattern, so that anything the server sends back, even zeros, would show.
    std::fill(untouched.bytes.begin(), untouched.bytes.end(), 0xEE);
    ASSERT_TRUE(client.call(IPC_DATABASE_INFO, {999, 0, 0, 0, 0}, {&items, &untouched}, &answer));
    EXPECT_EQ(answer.code(), static_cast<uint32_t>(qel_bad_db_handle));
    EXPECT_EQ(untouched.bytes, std::vector<uint8_t>(64, 0xEE));

    // The connection still serves: the database detaches.
    ASSERT_TRUE(client.call(IPC_DETACH_DATABASE, {db, 0, 0, 0, 0}, {}, &answer));
    EXPECT_EQ(answer.code(), 0u);
    // Operation 52 is unknown: the connection ends.
    client.send_unanswered(IPC_UNUSED);
    EXPECT_TRUE(wait_clients(0));
}

// One session of SQL calls, answered by code and rows.
struct SqlAnswers {
    std::vector<QEL_STATUS> codes;
    std::vector<Row> rows;
    bool operator==(const SqlAnswers&) const = default;
};

TEST_F(IpcServerTest, SqlGivesTheSameAnswersAsTcp) {
    const char* const inserts[] = {"INSERT INTO T VALUES (1, 'one')", "INSERT INTO T VALUES (2, 'two')",
                                   "INSERT INTO T VALUES (3, 'three')"};
    const std::string select = "SELECT A, B FROM T ORDER BY A";
    const std::string wrong = "SELEC A FROM T";

    // Over the remote client and TCP.
    REM_install_client();
    SqlAnswers tcp;
    {
        // The block ends the TCP server before the IPC part opens the same database file.
        test::WireServer server;
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        const std::string name = "127.0.0.1/" + std::to_string(server.port()) + ":" + database_.file();
        const std::vector<uint8_t> block = login();
        qel_db_handle db = 0;
        tcp.codes.push_back(qel_attach_database(status, 0, name.c_str(), &db, static_cast<int16_t>(block.size()),
                                                reinterpret_cast<const char*>(block.data())));
        qel_tr_handle tr = 0;
        tcp.codes.push_back(qel_start_transaction(status, &tr, 1, &db, 0, nullptr));
        for (const char* sql : inserts)
            tcp.codes.push_back(qel_dsql_execute_immediate_msg(status, &db, &tr, 0, sql, 3, 0, nullptr, 0, 0, nullptr));
        qel_stmt_handle statement = 0;
        tcp.codes.push_back(qel_dsql_allocate_statement(status, &db, &statement));
        char info[32];
        const char item = 21;
        // The bad text is prepared first and on the same statement, so the good one after it also
        // shows that a failed prepare leaves the statement usable.
        tcp.codes.push_back(qel_dsql_prepare_msg(status, &tr, &statement, static_cast<uint16_t>(wrong.size()),
                                                 wrong.c_str(), 3, 1, &item, sizeof info, info));
        tcp.codes.push_back(qel_dsql_prepare_msg(status, &tr, &statement, static_cast<uint16_t>(select.size()),
                                                 select.c_str(), 3, 1, &item, sizeof info, info));
        tcp.codes.push_back(
            qel_dsql_execute2_msg(status, &tr, &statement, 0, nullptr, 0, 0, nullptr, 0, nullptr, 0, 0, nullptr));
        for (;;) {
            uint8_t message[kRowLength] = {};
            const QEL_LONG code = qel_dsql_fetch_msg(status, &statement, static_cast<uint16_t>(kRowBlr.size()),
                                                     reinterpret_cast<const char*>(kRowBlr.data()), 0, kRowLength,
                                                     reinterpret_cast<char*>(message));
            // Just the code that ends the loop is kept, not the 0 of each row. That gives one code
            // for all the fetching, as the single IPC fetch gives.
            if (code != 0) {
                tcp.codes.push_back(code);
                break;
            }
            tcp.rows.push_back(row_of(message));
        }
        tcp.codes.push_back(qel_dsql_free_statement(status, &statement, QEL_DSQL_DROP));
        // The rollback takes the three rows out again, so the IPC session starts from the same
        // empty table.
        tcp.codes.push_back(qel_rollback_transaction(status, &tr));
        tcp.codes.push_back(qel_detach_database(status, &db));
    }

    // Over the local IPC: the rows come in one fetch of 10, which answers
    // 100 with the 3 rows there were.
    ASSERT_TRUE(start());
    IpcTestClient client;
    connect(&client);
    SqlAnswers ipc;
    IpcAnswer answer;
    const uint32_t db = attach(&client, database_.file(), &answer);
    ipc.codes.push_back(answer.code());
    const uint32_t tr = start_transaction(&client, db, &answer);
    ipc.codes.push_back(answer.code());
    for (const char* sql : inserts)
        ipc.codes.push_back(execute_immediate(&client, db, tr, sql));
    ASSERT_TRUE(client.call(IPC_ALLOCATE_STATEMENT, {db, 0, 0, 0, 0}, {}, &answer));
    ipc.codes.push_back(answer.code());
    const uint32_t statement = client.arg(2);
    // Pointers, so that the loop does not copy the strings; the order has to match the TCP
    // session, the wrong text first.
    for (const std::string* sql : {&wrong, &select}) {
        IpcBuffer text = IpcBuffer::in(*sql);
        IpcBuffer items = IpcBuffer::in(std::vector<uint8_t>{21});
        IpcBuffer info = IpcBuffer::out(32);
        ASSERT_TRUE(client.call(IPC_PREPARE_STATEMENT, {0, tr, statement, 3, 0}, {&text, &items, &info}, &answer));
        ipc.codes.push_back(answer.code());
    }
    ASSERT_TRUE(client.call(IPC_EXECUTE, {0, tr, statement, 0, 0}, {}, &answer));
    ipc.codes.push_back(answer.code());
    EXPECT_EQ(client.arg(1), tr) << "the transaction stays";
    IpcBuffer blr = IpcBuffer::in(kRowBlr);
    IpcBuffer rows = IpcBuffer::out(kRowLength * 10);
    ASSERT_TRUE(client.call(IPC_FETCH, {0, 0, statement, 0, 0}, {&blr, &rows}, &answer, 10));
    EXPECT_EQ(client.count(), 3);
    // Rows lie one after another, 20 bytes each: the third starts at byte 40.
    for (uint16_t i = 0; i < client.count(); ++i)
        ipc.rows.push_back(row_of(rows.bytes.data() + i * kRowLength));
    // For a fetch the end code is in argument 3, and this is the value that has to equal the last
    // fetch code of the TCP session.
    ipc.codes.push_back(client.arg(3));
    ASSERT_TRUE(client.call(IPC_FREE_STATEMENT, {statement, QEL_DSQL_DROP, 0, 0, 0}, {}, &answer));
    ipc.codes.push_back(answer.code());
    EXPECT_EQ(client.arg(0), 0u);
    ASSERT_TRUE(client.call(IPC_ROLLBACK, {tr, 0, 0, 0, 0}, {}, &answer));
    ipc.codes.push_back(answer.code());
    ASSERT_TRUE(client.call(IPC_DETACH_DATABASE, {db, 0, 0, 0, 0}, {}, &answer));
    ipc.codes.push_back(answer.code());
    client.disconnect();

    EXPECT_EQ(ipc, tcp);
    // Two sessions that both failed in the same way would also be equal, so the rows are checked
    // for themselves.
    ASSERT_EQ(ipc.rows.size(), 3u);
    EXPECT_EQ(ipc.rows[2], (Row{3, "three"}));
}

TEST_F(IpcServerTest, StatementsThatEndOrBeginTransactionsKeepTheRecordsRight) {
    ASSERT_TRUE(start());
    IpcTestClient client;
    connect(&client);
    IpcAnswer answer;
    const uint32_t db = attach(&client, database_.file(), &answer);
    ASSERT_NE(db, 0u);
    const uint32_t tr = start_transaction(&client, db, &answer);
    ASSERT_TRUE(client.call(IPC_ALLOCATE_STATEMENT, {db, 0, 0, 0, 0}, {}, &answer));
    const uint32_t statement = client.arg(2);
    // Prepares on the one statement handle again and again, with transaction 0 where none is
    // running. The code is returned for the caller to judge.
    auto prepare = [&](const std::string& sql, uint32_t transaction) {
        IpcBuffer text = IpcBuffer::in(sql);
        IpcBuffer items = IpcBuffer::in(std::vector<uint8_t>{21});
        IpcBuffer info = IpcBuffer::out(32);
        EXPECT_TRUE(
            client.call(IPC_PREPARE_STATEMENT, {0, transaction, statement, 3, 0}, {&text, &items, &info}, &answer));
        return answer.code();
    };
    // A commit run as a statement ends the transaction: its record goes.
    ASSERT_EQ(prepare("COMMIT", tr), 0u);
    ASSERT_TRUE(client.call(IPC_EXECUTE, {0, tr, statement, 0, 0}, {}, &answer));
    EXPECT_EQ(answer.code(), 0u);
    // The execute answers with the transaction that is now current, and 0 means there is none. The
    // commit below then has to be refused, which shows that the old handle really is gone.
    EXPECT_EQ(client.arg(1), 0u);
    ASSERT_TRUE(client.call(IPC_COMMIT, {tr, 0, 0, 0, 0}, {}, &answer));
    EXPECT_EQ(answer.code(), static_cast<uint32_t>(qel_bad_trans_handle));
    // SET TRANSACTION without one begins a transaction: a new record.
    ASSERT_EQ(prepare("SET TRANSACTION", 0), 0u);
    ASSERT_TRUE(client.call(IPC_EXECUTE, {0, 0, statement, 0, 0}, {}, &answer));
    EXPECT_EQ(answer.code(), 0u);
    // The new handle comes back in the same argument that held 0 after the COMMIT. The commit that
    // follows proves it stands for a real transaction.
    const uint32_t begun = client.arg(1);
    EXPECT_NE(begun, 0u);
    ASSERT_TRUE(client.call(IPC_COMMIT, {begun, 0, 0, 0, 0}, {}, &answer));
    EXPECT_EQ(answer.code(), 0u);
    // Close keeps the statement; drop ends it.
    ASSERT_TRUE(client.call(IPC_FREE_STATEMENT, {statement, QEL_DSQL_CLOSE, 0, 0, 0}, {}, &answer));
    // The answer repeats the handle while the statement lives and gives 0 once it is dropped.
    EXPECT_EQ(client.arg(0), statement);
    ASSERT_TRUE(client.call(IPC_FREE_STATEMENT, {statement, QEL_DSQL_DROP, 0, 0, 0}, {}, &answer));
    EXPECT_EQ(client.arg(0), 0u);
    client.disconnect();
}

}  // namespace
}  // namespace Kolvane
