// engine_harness.h: an engine context for the tests of the engine's lowest
// layers: a fresh temporary directory with its own configuration, the
// database and attachment records in a permanent pool, and an entered engine
// context.  No database file; the storage tests build theirs on top of it.
#pragma once

// Using it:
//
//   #include "tests/engine/shared/engine_harness.h"
//
//   TEST(MyEngineThing, Works) {
//       Kolvane::test::EngineHarness harness;              // holds the engine scheduler
//       // or: Kolvane::test::EngineHarness harness({.enter_engine = false});
//       Kolvane::EngineContext* context = harness.context();
//       EXPECT_EQ(harness.error_of([&] { BITMAP_add(context, &bitmap, -5); }), qel_random);
//       EXPECT_EQ(harness.status()[1], qel_random);   // the vector stays for a look
//   }
//
// What the constructor builds, in this order:
//   1. a temporary directory "/tmp/ko_storage_XXXXXX" (mkdtemp) holding a
//      "kolvane.conf" whose RootDirectory is the directory itself; KOLVANE
//      (so the server log "kolvane.log" lands there), KO_PLATFORM_DIR and
//      QEL_MSGS (the built message file, when the build says where it is) are
//      pointed at it and restored by the destructor;
//   2. the DatabaseRecord (owned by the harness) with its permanent pool, the
//      file name ("test.kdb" in the directory), and one AttachmentRecord in
//      that pool;
//   3. the engine context (kind 3, the thread's current context), with the
//      database, the attachment, the default pool (the permanent pool) and a
//      status vector of the harness's own; then, unless enter_engine is
//      false, the thread enters the engine scheduler.
// The destructor undoes all of it in reverse, on every path: it leaves the
// scheduler, pops the context, deletes the pool (the attachment with it)
// and removes the directory.
//
// Errors inside the engine are thrown as Kolvane::status_exception; run a
// call with error_of() to get the primary code it posted (0 when none).
// One harness per test, made and dropped on the test's thread.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "engine/shared/objects/engine_records.h"
#include "qvapi.h"
#include "tests/support/scratch.h"

namespace Kolvane::test {

class EngineHarness {
public:
    struct Options {
        bool enter_engine = true;  // hold the engine scheduler meanwhile
    };

    EngineHarness() : EngineHarness(Options{}) {}
    explicit EngineHarness(const Options& options);
    ~EngineHarness();
    EngineHarness(const EngineHarness&) = delete;
    EngineHarness& operator=(const EngineHarness&) = delete;

    Kolvane::DatabaseRecord* database() { return database_.get(); }
    Kolvane::AttachmentRecord* attachment() { return attachment_; }
    Kolvane::EngineContext* context() { return &context_; }
    QEL_STATUS* status() { return status_; }

    // The temporary directory (ending with "/"), a name in it, and the
    // database file's name.
    const std::string& directory() const { return directory_.str(); }
    std::string path(const std::string& name) const { return directory_ / name; }
    const std::string& database_path() const { return database_path_; }

    // Clears the status vector, runs call, and -> the primary code of the
    // error it raised (the vector's word 1), 0 when it returned.
    QEL_STATUS error_of(const std::function<void()>& call);

    // The server log written so far (empty when none).
    std::string server_log() const;

private:
    ScratchDir directory_{"storage"};
    ScopedEnv environment_;
    std::string database_path_;
    std::unique_ptr<Kolvane::DatabaseRecord> database_;
    Kolvane::AttachmentRecord* attachment_ = nullptr;
    Kolvane::EngineContext context_{};
    QEL_STATUS status_[QEL_STATUS_LENGTH] = {};
    bool context_entered_ = false;
    bool engine_entered_ = false;
};

}  // namespace Kolvane::test
