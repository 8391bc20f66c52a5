// fault_test.cpp: the kinds and texts of faults, guards that come back with
// the kind (nested, repeated, a stack overflow on a thread), and processes
// that fault outside a guard: their text on stderr and in the log file (a
// link in its place not followed), and exit code 3.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "platform/fault.h"
#include "tests/platform/shared_objects_fixture.h"
#include "tests/support/scratch.h"

using namespace Kolvane::plat;

namespace {

// An address in the first page: writing there faults like a null pointer
// (a literal null would be stopped by the undefined-behaviour checks first).
volatile int* null_page_address() { return reinterpret_cast<volatile int*>(static_cast<uintptr_t>(8)); }

void write_null_page() { *null_page_address() = 1; }

#if defined(__x86_64__)
// Divides with the machine instruction, so that the checks of the compiler
// do not catch the division first.
int machine_divide(int a, int b) {
    int quotient;
    asm volatile("cltd\n\tidivl %2" : "=a"(quotient) : "a"(a), "r"(b) : "edx", "cc");
    return quotient;
}
#endif

// Recurses until the stack runs out (the limit only stops the compiler from
// calling the recursion endless).
volatile int depth_limit = 1 << 30;

int recurse(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth >= depth_limit)
        return frame[0];
    return recurse(depth + 1) + frame[0];
}

TEST(FaultTest, KindOfASignal) {
    struct Case {
        int signal;
        int code;
        FaultKind kind;
    };
    const Case cases[] = {
        {SIGSEGV, SEGV_MAPERR, FaultKind::access_violation},
        {SIGSEGV, SI_USER, FaultKind::access_violation},
        {SIGBUS, BUS_ADRALN, FaultKind::datatype_misalignment},
        {SIGBUS, BUS_ADRERR, FaultKind::in_page_error},
        {SIGILL, ILL_ILLOPC, FaultKind::illegal_instruction},
        {SIGILL, ILL_PRVOPC, FaultKind::privileged_instruction},
        {SIGFPE, FPE_INTDIV, FaultKind::integer_divide_by_zero},
        {SIGFPE, FPE_INTOVF, FaultKind::integer_overflow},
        {SIGFPE, FPE_FLTDIV, FaultKind::float_divide_by_zero},
        {SIGFPE, FPE_FLTOVF, FaultKind::float_overflow},
        {SIGFPE, FPE_FLTUND, FaultKind::float_underflow},
        {SIGFPE, FPE_FLTRES, FaultKind::float_inexact_result},
        {SIGFPE, FPE_FLTINV, FaultKind::float_invalid_operation},
        {SIGFPE, FPE_FLTSUB, FaultKind::array_bounds_exceeded},
        {SIGFPE, SI_USER, FaultKind::float_invalid_operation},
        {SIGTERM, SI_USER, FaultKind::none},
    };
    for (const Case& c : cases) {
        siginfo_t info{};
        info.si_signo = c.signal;
        info.si_code = c.code;
        EXPECT_EQ(fault_kind_of(c.signal, &info, nullptr), c.kind) << c.signal << "/" << c.code;
    }
}

TEST(FaultTest, TextsTakeThePrefixAndTheCode) {
    char text[1024];
    const size_t length = format_fault_text(FaultKind::access_violation, "pfx", text, sizeof text);
    const std::string expected =
        "pfx Access violation.\n\t\tThe code attempted to access a virtual\n\t\taddress without privilege to do "
        "so.\n\tThis exception will cause the Kolvane server\n\tto terminate abnormally.";
    EXPECT_EQ(std::string(text, length), expected);
    EXPECT_EQ(std::strlen(text), length);

    format_fault_text(FaultKind::illegal_instruction, nullptr, text, sizeof text);
    EXPECT_EQ(std::string(text),
              " An exception occurred that does\n\t\tnot have a description.  Exception number C000001D.\n\tThis "
              "exception will cause the Kolvane server\n\tto terminate abnormally.");
    EXPECT_EQ(fault_text_template(FaultKind::illegal_instruction), nullptr);
    EXPECT_STREQ(fault_text_template(FaultKind::integer_overflow),
                 "%s Interger overflow.\n\t\tThe result of an integer operation caused the\n\t\tmost significant bit "
                 "of the result to carry.\n\tThis exception will cause the Kolvane server\n\tto terminate "
                 "abnormally.");

    // Cut to the buffer, always terminated.
    char small[8];
    EXPECT_EQ(format_fault_text(FaultKind::access_violation, "pfx", small, sizeof small), 7u);
    EXPECT_STREQ(small, "pfx Acc");
}

TEST(FaultTest, GuardComesBackWithTheKindAndTheProcessGoesOn) {
    EXPECT_FALSE(in_fault_guard());
    auto faulting = [] { write_null_page(); };
    // Twice: the first jump back must leave the signal unblocked.
    EXPECT_EQ(guarded(faulting), FaultKind::access_violation);
    EXPECT_EQ(guarded(faulting), FaultKind::access_violation);
    EXPECT_FALSE(in_fault_guard());

    bool ran = false;
    auto fine = [&] {
        ran = in_fault_guard();
    };
    EXPECT_EQ(guarded(fine), FaultKind::none);
    EXPECT_TRUE(ran);

    auto illegal = [] { ::raise(SIGILL); };
    EXPECT_EQ(guarded(illegal), FaultKind::illegal_instruction);
#if defined(__x86_64__)
    volatile int zero = 0;
    auto divide = [&] { machine_divide(7, zero); };
    EXPECT_EQ(guarded(divide), FaultKind::integer_divide_by_zero);
#endif
}

TEST(FaultTest, GuardsNest) {
    FaultKind inner = FaultKind::none;
    bool after_inner = false;
    auto outer_body = [&] {
        auto inner_body = [] { write_null_page(); };
        inner = guarded(inner_body);
        after_inner = in_fault_guard();  // back inside the outer guard
    };
    EXPECT_EQ(guarded(outer_body), FaultKind::none);
    EXPECT_EQ(inner, FaultKind::access_violation);
    EXPECT_TRUE(after_inner);
    EXPECT_FALSE(in_fault_guard());
}

TEST(FaultTest, StackOverflowOnAThreadIsReported) {
    FaultKind kind = FaultKind::none;
    std::thread worker([&] {
        prepare_thread_for_faults();
        auto deep = [] { recurse(0); };
        kind = guarded(deep);
    });
    worker.join();
    EXPECT_EQ(kind, FaultKind::stack_overflow);
}

TEST(FaultDeathTest, FaultOutsideAGuardWritesItsTextAndExitsWith3) {
    EXPECT_EXIT(
        {
            install_fault_handlers(nullptr);
            write_null_page();
        },
        testing::ExitedWithCode(kFaultExitCode), " Access violation\\.\n\t\tThe code attempted");
    EXPECT_EXIT(
        {
            install_fault_handlers(nullptr);
            ::raise(SIGSEGV);
        },
        testing::ExitedWithCode(kFaultExitCode), "Access violation");
}

TEST(FaultDeathTest, ReportGoesToTheLogFileToo) {
    ko_shm_test::TempRoots roots;
    const std::string log = roots.root() + "kolvane.log";
    EXPECT_EXIT(
        {
            set_fault_log(log.c_str(), "testhost (Server)\t");
            install_fault_handlers(nullptr);
            ::raise(SIGBUS);
        },
        testing::ExitedWithCode(kFaultExitCode), "Exception number C0000006");
    const std::string content = Kolvane::test::read_file(log);
    const std::regex entry(
        "testhost \\(Server\\)\t(Sun|Mon|Tue|Wed|Thu|Fri|Sat) "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
        "[0-9]{4}\n\t An exception occurred that does\n\t\tnot have a description\\.  Exception number "
        "C0000006\\.\n\tThis exception will cause the Kolvane server\n\tto terminate abnormally\\.\n\n");
    EXPECT_TRUE(std::regex_match(content, entry)) << content;

    // The time is the local time of ctime(), to the hour.
    const time_t now = ::time(nullptr);
    char expected[32];
    ::ctime_r(&now, expected);
    EXPECT_NE(content.find(std::string(expected, 13)), std::string::npos) << expected;
}

// A link in the log's place is not followed: the report reaches stderr, and
// the file the link names is left as it was.
TEST(FaultDeathTest, LinkInTheLogsPlaceIsNotFollowed) {
    ko_shm_test::TempRoots roots;
    const std::string log = roots.root() + "kolvane.log";
    const std::string target = roots.root() + "elsewhere";
    Kolvane::test::write_file(target, "precious\n");
    ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);
    EXPECT_EXIT(
        {
            set_fault_log(log.c_str(), "testhost (Server)\t");
            install_fault_handlers(nullptr);
            ::raise(SIGBUS);
        },
        testing::ExitedWithCode(kFaultExitCode), "Exception number C0000006");
    EXPECT_EQ(Kolvane::test::read_file(target), "precious\n");
    ::unlink(log.c_str());
}

}  // namespace
