// os_exception_test.cpp: the report of an operating-system exception: every
// message with its prefix, the codes that pass on, a stack overflow raised
// as the engine error, the unknown code, and the process that logs and exits
// with code 3 (also after a guard came back with the fault's kind).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/errors/exceptions.h"
#include "common/threads/os_exception.h"
#include "platform/fault.h"
#include "qvapi.h"
#include "tests/common/process/shm_fixture.h"

using namespace Kolvane;

namespace {

namespace plat = Kolvane::plat;

// Expected end of each non-empty text in MessagesByCode. It starts with the newline that closes
// the last line of the body, so the bodies in the table carry none.
constexpr const char* tail = "\n\tThis exception will cause the Kolvane server\n\tto terminate abnormally.";

// googletest builds a new fixture object for each test, so roots_ and the log below it start fresh
// and log_text() sees only what the running test caused.
class OsExceptionTest : public ko_shm_test::CommonRootTest {
protected:
    // Clears both hooks however the test ended, so a hook set in one test cannot change the result
    // of the next.
    ~OsExceptionTest() override { SYNC_set_os_exception_hooks(nullptr, nullptr); }
    std::string log_text() const {
        // The name is appended directly, so root() has to end with a separator. When no log was
        // written the open fails, nothing is copied and the result is "", the same as for an empty
        // log.
        std::ifstream in(roots_.root() + "kolvane.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(OsExceptionTest, MessagesByCode) {
    struct Case {
        plat::FaultKind kind;
        const char* body;
    };
    // Each body begins with the "P" passed as prefix and the space that joins it. The comparison
    // is exact down to tabs and spelling, so a changed message has to be changed here too.
    const Case cases[] = {
        {plat::FaultKind::datatype_misalignment,
         "P Datatype misalignment.\n\t\tThe attempted to read or write a value\n\t\tthat was not stored on a memory "
         "boundary."},
        {plat::FaultKind::access_violation,
         "P Access violation.\n\t\tThe code attempted to access a virtual\n\t\taddress without privilege to do so."},
        {plat::FaultKind::array_bounds_exceeded,
         "P Array bounds exceeded.\n\t\tThe code attempted to access an array\n\t\telement that is out of bounds."},
        {plat::FaultKind::float_denormal_operand,
         "P Float denormal operand.\n\t\tOne of the floating-point operands is too\n\t\tsmall to represent as a "
         "standard floating-point\n\t\tvalue."},
        {plat::FaultKind::float_divide_by_zero,
         "P Floating-point divide by zero.\n\t\tThe code attempted to divide a floating-point\n\t\tvalue by a "
         "floating-point divisor of zero."},
        {plat::FaultKind::float_inexact_result,
         "P Floating-point inexact result.\n\t\tThe result of a floating-point operation cannot\n\t\tbe represented "
         "exactly as a decimal fraction."},
        {plat::FaultKind::float_invalid_operation,
         "P Floating-point invalid operand.\n\t\tAn indeterminant error occurred during a\n\t\tfloating-point "
         "operation."},
        {plat::FaultKind::float_overflow,
         "P Floating-point overflow.\n\t\tThe exponent of a floating-point operation\n\t\tis greater than the "
         "magnitude allowed."},
        {plat::FaultKind::float_stack_check,
         "P Floating-point stack check.\n\t\tThe stack overflowed or underflowed as the\nresult of a floating-point "
         "operation."},
        {plat::FaultKind::float_underflow,
         "P Floating-point underflow.\n\t\tThe exponent of a floating-point operation\n\t\tis less than the "
         "magnitude allowed."},
        {plat::FaultKind::integer_divide_by_zero,
         "P Integer divide by zero.\n\t\tThe code attempted to divide an integer value\n\t\tby an integer divisor of "
         "zero."},
        {plat::FaultKind::integer_overflow,
         "P Interger overflow.\n\t\tThe result of an integer operation caused the\n\t\tmost significant bit of the "
         "result to carry."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SYNC_os_exception_text(static_cast<uint32_t>(c.kind), "P"), std::string(c.body) + tail);
    // A null prefix still leaves the joining space in front. The number appears in uppercase hex
    // without 0x: 0xC0000135u gives C0000135.
    EXPECT_EQ(SYNC_os_exception_text(0xC0000135u, nullptr),
              std::string(" An exception occurred that does\n\t\tnot have a description.  Exception number "
                          "C0000135.") +
                  tail);
}

TEST_F(OsExceptionTest, CodesThatPassOnLogNothing) {
    const plat::FaultKind passed[] = {
        plat::FaultKind::guard_page,           plat::FaultKind::breakpoint,
        plat::FaultKind::single_step,          plat::FaultKind::in_page_error,
        plat::FaultKind::illegal_instruction,  plat::FaultKind::noncontinuable_exception,
        plat::FaultKind::invalid_disposition,  plat::FaultKind::privileged_instruction,
    };
    for (plat::FaultKind kind : passed) {
        EXPECT_EQ(SYNC_describe_os_exception(static_cast<uint32_t>(kind), "x"), 0);
        EXPECT_EQ(SYNC_os_exception_text(static_cast<uint32_t>(kind), "x"), "");
    }
    // An unknown code while the thread already has an error posted.
    SYNC_set_os_exception_hooks(nullptr, [] { return true; });
    // The second hook answers true here, and the unknown code returns 0. With no hooks set,
    // LoggedAndExitsWith3 shows an unknown code ending the process.
    EXPECT_EQ(SYNC_describe_os_exception(0xE06D7363u, "x"), 0);
    // Read once after all nine calls, so an entry from any of them fails the test.
    EXPECT_EQ(log_text(), "");
}

TEST_F(OsExceptionTest, StackOverflowRaisesTheEngineError) {
    try {
        SYNC_describe_os_exception(static_cast<uint32_t>(plat::FaultKind::stack_overflow), nullptr);
        // FAIL returns from the test body, so the hook half below runs only after the exception
        // was caught.
        FAIL() << "nothing was raised";
    } catch (const status_exception& e) {
        EXPECT_EQ(e.value(), qel_exception_stack_overflow);
        // The literal pins the number itself; the line above would still pass if the constant were
        // renumbered.
        EXPECT_EQ(e.value(), 335544781);
    }
    // Static, so that the hook lambda can set it without a capture.
    static bool posted = false;
    SYNC_set_os_exception_hooks([] { posted = true; }, nullptr);
    // With the first hook set, the call posts through it and returns -1 instead of throwing; 0 is
    // the result for codes that pass on.
    EXPECT_EQ(SYNC_describe_os_exception(static_cast<uint32_t>(plat::FaultKind::stack_overflow), nullptr), -1);
    EXPECT_TRUE(posted);
}

TEST_F(OsExceptionTest, LoggedAndExitsWith3) {
    // The call runs in a child process, so its exit does not end the test, and the parent then
    // reads the log file the child left. The empty pattern accepts any stderr output.
    EXPECT_EXIT(SYNC_describe_os_exception(static_cast<uint32_t>(plat::FaultKind::float_overflow), "In request:"),
                testing::ExitedWithCode(SYNC_os_exception_exit_code), "");
    const std::string log = log_text();
    EXPECT_NE(log.find("testhost (Server)\t"), std::string::npos) << log;
    EXPECT_NE(log.find("\tIn request: Floating-point overflow.\n"), std::string::npos) << log;

    // The literal 3 fixes the value that the check above takes from the constant.
    EXPECT_EXIT(SYNC_describe_os_exception(0xC0000135u, nullptr), testing::ExitedWithCode(3), "");
    EXPECT_NE(log_text().find("Exception number C0000135."), std::string::npos);
}

TEST_F(OsExceptionTest, GuardThatCameBackIsReported) {
    // The write to address 8 faults inside guarded, which returns the kind instead of letting the
    // process die. Only the following call logs and exits; volatile keeps the compiler from
    // dropping the write.
    EXPECT_EXIT(
        {
            auto faulting = [] { *reinterpret_cast<volatile int*>(static_cast<uintptr_t>(8)) = 1; };
            const plat::FaultKind kind = plat::guarded(faulting);
            SYNC_describe_os_exception(static_cast<uint32_t>(kind), "External function:");
        },
        testing::ExitedWithCode(3), "");
    EXPECT_NE(log_text().find("External function: Access violation."), std::string::npos) << log_text();
}

TEST_F(OsExceptionTest, FaultHandlerWritesToTheServerLog) {
    // Logging is enabled and the handlers are installed before the signal is raised, all in the
    // child, so the test process keeps its own handlers. The last argument is matched against
    // stderr, so the report must appear there as well as in the log.
    EXPECT_EXIT(
        {
            SYNC_enable_fault_log();
            plat::install_fault_handlers(nullptr);
            ::raise(SIGSEGV);
        },
        testing::ExitedWithCode(3), "Access violation");
    const std::string log = log_text();
    // rfind from position 0 can match only at the start, so the entry header must be the first
    // text in the file.
    EXPECT_EQ(log.rfind("testhost (Server)\t", 0), 0u) << log;
    EXPECT_NE(log.find("\t Access violation.\n"), std::string::npos) << log;
}

}  // namespace
