// fault.cpp: the fault handlers: the kind of a caught signal, the texts,
// the report written with write(2) before _exit(3), the per-thread alternate
// signal stacks, and the guards that jump back instead.
#include "platform/fault.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace Kolvane::plat {

namespace {

// Classifies a caught signal as a fault kind, then either jumps back to the innermost guard of the
// faulting thread or writes a report and ends the process. handle_fault_signal() makes that choice
// from the thread-local current_guard, which run_guarded() sets and restores. The reporting path
// works with stack buffers and its own formatting helpers, since printf, malloc and localtime may
// lock or allocate inside a signal handler. Whatever it needs from the C library's time zone code
// is prepared beforehand by set_fault_log(). Handlers are installed once per process, but
// alternate stacks have to be set up for each thread.
constexpr const char* kTextMisalignment =
    "%s Datatype misalignment.\n\t\tThe attempted to read or write a value\n\t\tthat was not stored on a memory "
    "boundary.\n\tThis exception will cause the Kolvane server\n\tto terminate abnormally.";
constexpr const char* kTextAccessViolation =
    "%s Access violation.\n\t\tThe code attempted to access a virtual\n\t\taddress without privilege to do "
    "so.\n\tThis exception will cause the Kolvane server\n\tto terminate abnormally.";
constexpr const char* kTextArrayBounds =
    "%s Array bounds exceeded.\n\t\tThe code attempted to access an array\n\t\telement that is out of "
    "bounds.\n\tThis exception will cause the Kolvane server\n\tto terminate abnormally.";
constexpr const char* kTextFloatDenormal =
    "%s Float denormal operand.\n\t\tOne of the floating-point operands is too\n\t\tsmall to represent as a "
    "standard floating-point\n\t\tvalue.\n\tThis exception will cause the Kolvane server\n\tto terminate "
    "abnormally.";
constexpr const char* kTextFloatDivide =
    "%s Floating-point divide by zero.\n\t\tThe code attempted to divide a floating-point\n\t\tvalue by a "
    "floating-point divisor of zero.\n\tThis exception will cause the Kolvane server\n\tto terminate "
    "abnormally.";
constexpr const char* kTextFloatInexact =
    "%s Floating-point inexact result.\n\t\tThe result of a floating-point operation cannot\n\t\tbe represented "
    "exactly as a decimal fraction.\n\tThis exception will cause the Kolvane server\n\tto terminate abnormally.";
constexpr const char* kTextFloatInvalid =
    "%s Floating-point invalid operand.\n\t\tAn indeterminant error occurred during a\n\t\tfloating-point "
    "operation.\n\tThis exception will cause the Kolvane server\n\tto terminate abnormally.";
constexpr const char* kTextFloatOverflow =
    "%s Floating-point overflow.\n\t\tThe exponent of a floating-point operation\n\t\tis greater than the "
    "magnitude allowed.\n\tThis exception will cause the Kolvane server\n\tto terminate abnormally.";
constexpr const char* kTextFloatStack =
    "%s Floating-point stack check.\n\t\tThe stack overflowed or underflowed as the\nresult of a floating-point "
    "operation.\n\tThis exception will cause the Kolvane server\n\tto terminate abnormally.";
constexpr const char* kTextFloatUnderflow =
    "%s Floating-point underflow.\n\t\tThe exponent of a floating-point operation\n\t\tis less than the "
    "magnitude allowed.\n\tThis exception will cause the Kolvane server\n\tto terminate abnormally.";
constexpr const char* kTextIntegerDivide =
    "%s Integer divide by zero.\n\t\tThe code attempted to divide an integer value\n\t\tby an integer divisor "
    "of zero.\n\tThis exception will cause the Kolvane server\n\tto terminate abnormally.";
constexpr const char* kTextIntegerOverflow =
    "%s Interger overflow.\n\t\tThe result of an integer operation caused the\n\t\tmost significant bit of the "
    "result to carry.\n\tThis exception will cause the Kolvane server\n\tto terminate abnormally.";
// Templates may use only %s and %X, the two conversions format_fault_text() understands.
constexpr const char* kTextGeneric =
    "%s An exception occurred that does\n\t\tnot have a description.  Exception number %X.\n\tThis exception "
    "will cause the Kolvane server\n\tto terminate abnormally.";

// How far below the interrupted stack pointer a fault still reads as the
// stack running out.
constexpr uintptr_t kStackOverflowReach = 64 * 1024;

// The handler's whole call chain has to fit in here, including the 2048 and 3072 byte buffers of
// report_and_exit() and the signal frame pushed by the kernel.
constexpr size_t kAltStackSize = 64 * 1024;

// One guard of the calling thread; the innermost is current.
struct GuardFrame {
    sigjmp_buf jump;
    GuardFrame* outer;
    // Written by the handler after sigsetjmp() and read after the jump; without volatile the value
    // of a changed local would be indeterminate there.
    volatile uint32_t kind;
};

// The initial-exec model reads the variable at a fixed offset from the thread pointer. Other
// models may call into the loader and allocate on first use, which a signal handler must not do.
__attribute__((tls_model("initial-exec"))) thread_local GuardFrame* current_guard = nullptr;

// Set while a report is written: a second fault during it ends the process
// at once.
std::atomic<bool> reporting{false};
std::atomic<bool> installed{false};

// The report target of set_fault_log.  Written in normal context before
// log_ready is set, only read by the handler after.
char log_path[1024];
char log_head[512];
long log_utc_offset = 0;  // seconds east of UTC when set
std::atomic<bool> log_ready{false};

// Alternate stacks made here, freed when their thread ends.
struct AltStack {
    void* memory = nullptr;
    ~AltStack() {
        if (!memory)
            return;
        stack_t none{};
        none.ss_flags = SS_DISABLE;
        stack_t current{};
        // Disable the stack only if it is still the registered one, as someone may have replaced
        // it since. This must come before free(), or a late signal would run on freed memory.
        if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory)
            ::sigaltstack(&none, nullptr);
        std::free(memory);
    }
};
thread_local AltStack thread_alt_stack;

// Appends text (not terminated by the caller) to buffer at *at.
void put(char* buffer, size_t size, size_t* at, const char* text, size_t length) {
    // Keeps one byte back for the terminator that format_fault_text() adds; text that does not fit
    // is dropped silently.
    while (length-- && *at + 1 < size)
        buffer[(*at)++] = *text++;
}

void put_text(char* buffer, size_t size, size_t* at, const char* text) {
    put(buffer, size, at, text, std::strlen(text));
}

// Collects the digits lowest first and then emits them in reverse. The do loop gives 0 its one
// digit, and 24 places are enough for a 64-bit value in base 10 or 16. Value 5 with width 2 and
// pad '0' gives "05"; width is a minimum and never cuts digits.
void put_number(char* buffer, size_t size, size_t* at, unsigned long value, int width, char pad, int base) {
    char digits[24];
    int count = 0;
    do {
        const unsigned long digit = value % static_cast<unsigned long>(base);
        digits[count++] = static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10);
        value /= static_cast<unsigned long>(base);
    } while (value && count < 24);
    while (width-- > count)
        put(buffer, size, at, &pad, 1);
    while (count)
        put(buffer, size, at, &digits[--count], 1);
}

// The 25 characters of ctime() for a local time, computed without the C
// library's time routines (they may lock or allocate).
void put_ctime(char* buffer, size_t size, size_t* at, long seconds) {
    static const char* days = "SunMonTueWedThuFriSat";
    static const char* months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    long day_number = seconds / 86400;
    long in_day = seconds % 86400;
    // C++ division rounds toward zero, so a negative time needs moving to the day before: -1
    // becomes day -1, second 86399.
    if (in_day < 0) {
        in_day += 86400;
        --day_number;
    }
    // Day 0 gives 11 % 7 = 4, which is "Thu" counting from Sunday = 0. Adding 11 rather than 4
    // keeps the sum positive for negative days: day -1 gives 10 % 7 = 3, "Wed".
    const long weekday = ((day_number % 7) + 11) % 7;  // 1 January 1970 was a Thursday
    // Civil date from a day count (proleptic Gregorian).
    const long z = day_number + 719468;
    // An era is 400 years, or 146097 days; the adjustment makes the division round down for
    // negative z.
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months are numbered from March = 0 to February = 11. (153 * mp + 2) / 5 is the number of
    // days before month mp, for example 31 for April (mp = 1).
    const long mp = (5 * doy + 2) / 153;
    const long day = doy - (153 * mp + 2) / 5 + 1;
    const long month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the counting year that began the previous March, so they belong
    // to the next calendar year.
    const long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    put(buffer, size, at, days + 3 * weekday, 3);
    put(buffer, size, at, " ", 1);
    put(buffer, size, at, months + 3 * (month - 1), 3);
    put(buffer, size, at, " ", 1);
    // The day is padded with a space and the clock fields with zeros, as ctime() does; this also
    // keeps the length at 25 for four-digit years.
    put_number(buffer, size, at, static_cast<unsigned long>(day), 2, ' ', 10);
    put(buffer, size, at, " ", 1);
    put_number(buffer, size, at, static_cast<unsigned long>(in_day / 3600), 2, '0', 10);
    put(buffer, size, at, ":", 1);
    put_number(buffer, size, at, static_cast<unsigned long>(in_day / 60 % 60), 2, '0', 10);
    put(buffer, size, at, ":", 1);
    put_number(buffer, size, at, static_cast<unsigned long>(in_day % 60), 2, '0', 10);
    put(buffer, size, at, " ", 1);
    put_number(buffer, size, at, static_cast<unsigned long>(year), 4, '0', 10);
    put(buffer, size, at, "\n", 1);
}

// Continues after partial writes and interruptions. Any other failure is dropped, because the
// process is about to end and has nowhere to report it.
void write_all(int fd, const char* text, size_t length) {
    while (length > 0) {
        const ssize_t done = ::write(fd, text, length);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return;
        text += done;
        length -= static_cast<size_t>(done);
    }
}

[[noreturn]] void report_and_exit(FaultKind kind) {
    // The exchange tests and sets in one step, so a fault that comes back in here while reporting
    // exits instead of recursing.
    if (reporting.exchange(true))
        ::_exit(kFaultExitCode);
    char text[2048];
    // stderr is served first, so the text is out before anything is tried with the log file. With
    // the empty prefix it starts with the blank that follows %s in the template.
    const size_t length = format_fault_text(kind, "", text, sizeof text);
    write_all(STDERR_FILENO, text, length);
    write_all(STDERR_FILENO, "\n", 1);
    // Pairs with the release store in set_fault_log(): once true is seen here, the path, head and
    // offset are completely written.
    if (log_ready.load(std::memory_order_acquire)) {
        // Large enough for the longest parts together: 511 bytes of head, 25 of time, a tab, 2047
        // of text and two line ends make 2586. Recheck this sum when changing any of those
        // buffers.
        char entry[3072];
        size_t at = 0;
        put_text(entry, sizeof entry, &at, log_head);
        put_ctime(entry, sizeof entry, &at, static_cast<long>(::time(nullptr)) + log_utc_offset);
        put(entry, sizeof entry, &at, "\t", 1);
        put(entry, sizeof entry, &at, text, length);
        put(entry, sizeof entry, &at, "\n\n", 2);
        const int fd = ::open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd >= 0) {
            // The assembled entry goes out in one write where possible, which with O_APPEND keeps
            // it together at the end of the file.
            write_all(fd, entry, at);
            ::close(fd);
        }
    }
    ::_exit(kFaultExitCode);
}

void fault_handler(int signal, siginfo_t* info, void* context) { handle_fault_signal(signal, info, context); }

}  // namespace

FaultKind fault_kind_of(int signal, const siginfo_t* info, const void* context) {
    const int code = info ? info->si_code : SI_USER;
    // On Linux the kernel gives faults a positive si_code, while kill() and raise() give zero or a
    // negative one. Null info counts as SI_USER, so it takes the path of a sent signal.
    const bool from_kernel = code > 0;
    switch (signal) {
    case SIGSEGV:
#if defined(__x86_64__)
        if (from_kernel && context) {
            const auto* uc = static_cast<const ucontext_t*>(context);
            const auto sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
            const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
            // Accepts addresses from 64 KiB below the stack pointer to 256 bytes above it: with sp
            // = 0x20000, that is 0x10000 to 0x20100. Adding to address instead of subtracting from
            // sp avoids wrapping for a small sp. A null pointer access under an ordinary, high
            // stack pointer fails the second test and stays an access violation.
            if (address <= sp + 256 && address + kStackOverflowReach >= sp)
                return FaultKind::stack_overflow;
        }
#else
        (void)context;
#endif
        return FaultKind::access_violation;
    case SIGBUS:
        // BUS_ADRALN only has meaning in a signal from the kernel; every other SIGBUS, sent ones
        // included, is an in-page error.
        return from_kernel && code == BUS_ADRALN ? FaultKind::datatype_misalignment : FaultKind::in_page_error;
    case SIGILL:
        return from_kernel && (code == ILL_PRVOPC || code == ILL_PRVREG) ? FaultKind::privileged_instruction
                                                                         : FaultKind::illegal_instruction;
    case SIGFPE:
        // The FPE_ codes below describe kernel faults only, so a sent SIGFPE gets the same kind as
        // an unknown code.
        if (!from_kernel)
            return FaultKind::float_invalid_operation;
        switch (code) {
        case FPE_INTDIV:
            return FaultKind::integer_divide_by_zero;
        case FPE_INTOVF:
            return FaultKind::integer_overflow;
        case FPE_FLTDIV:
            return FaultKind::float_divide_by_zero;
        case FPE_FLTOVF:
            return FaultKind::float_overflow;
        case FPE_FLTUND:
            return FaultKind::float_underflow;
        case FPE_FLTRES:
            return FaultKind::float_inexact_result;
        case FPE_FLTSUB:
            return FaultKind::array_bounds_exceeded;
        default:
            return FaultKind::float_invalid_operation;
        }
    default:
        return FaultKind::none;
    }
}

const char* fault_text_template(FaultKind kind) {
    switch (kind) {
    case FaultKind::datatype_misalignment:
        return kTextMisalignment;
    case FaultKind::access_violation:
        return kTextAccessViolation;
    case FaultKind::array_bounds_exceeded:
        return kTextArrayBounds;
    case FaultKind::float_denormal_operand:
        return kTextFloatDenormal;
    case FaultKind::float_divide_by_zero:
        return kTextFloatDivide;
    case FaultKind::float_inexact_result:
        return kTextFloatInexact;
    case FaultKind::float_invalid_operation:
        return kTextFloatInvalid;
    case FaultKind::float_overflow:
        return kTextFloatOverflow;
    case FaultKind::float_stack_check:
        return kTextFloatStack;
    case FaultKind::float_underflow:
        return kTextFloatUnderflow;
    case FaultKind::integer_divide_by_zero:
        return kTextIntegerDivide;
    case FaultKind::integer_overflow:
        return kTextIntegerOverflow;
    // Stack overflow, in-page error and illegal or privileged instruction are among the kinds that
    // end up here; format_fault_text() then uses the generic text with the number.
    default:
        return nullptr;
    }
}

const char* fault_generic_template() { return kTextGeneric; }

size_t format_fault_text(FaultKind kind, const char* prefix, char* buffer, size_t size) {
    if (!buffer || size == 0)
        return 0;
    const char* format = fault_text_template(kind);
    if (!format)
        format = kTextGeneric;
    size_t at = 0;
    for (const char* p = format; *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            // The prefix is copied as plain text, so a percent sign inside it is not expanded.
            put_text(buffer, size, &at, prefix ? prefix : "");
            ++p;
        } else if (p[0] == '%' && p[1] == 'X') {
            // The enum value is the number itself: stack_overflow prints as C00000FD.
            put_number(buffer, size, &at, static_cast<uint32_t>(kind), 1, '0', 16);
            ++p;
        } else {
            put(buffer, size, &at, p, 1);
        }
    }
    // at is at most size - 1 here, because put() stops one byte early.
    buffer[at] = '\0';
    return at;
}

void prepare_thread_for_faults() {
    stack_t current{};
    // A stack that is already active is kept, whoever set it up, so calling this repeatedly on one
    // thread allocates only once.
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return;
    void* memory = std::malloc(kAltStackSize);
    // Failure is not reported; the thread merely goes without an alternate stack, and its handlers
    // run on the normal one.
    if (!memory)
        return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kAltStackSize;
    stack.ss_flags = 0;
    if (::sigaltstack(&stack, nullptr) != 0) {
        std::free(memory);
        return;
    }
    // Ownership passes to the thread-local object only once the kernel has accepted the stack; its
    // destructor frees the memory when the thread ends.
    thread_alt_stack.memory = memory;
}

bool install_fault_handlers(OsError* error) {
    // Done before the installed check because alternate stacks belong to a thread, while signal
    // handlers are shared by the process.
    prepare_thread_for_faults();
    if (installed.load())
        return true;
    struct sigaction action{};
    action.sa_sigaction = fault_handler;
    // SA_SIGINFO supplies the info and context that fault_kind_of() reads. SA_ONSTACK moves the
    // handler to the alternate stack, without which an exhausted stack would leave it no room to
    // run.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
        if (::sigaction(signal, &action, nullptr) != 0) {
            set_last_error(error);
            return false;
        }
    }
    // Set only after all four calls succeeded, so after a failure the next call goes through the
    // whole list again.
    installed.store(true);
    return true;
}

bool fault_handlers_installed() { return installed.load(); }

void set_fault_log(const char* path, const char* entry_head) {
    // Withdraws the old target before its buffers are overwritten; a fault during the copying then
    // reports to stderr only. A null or empty path returns with the log left off.
    log_ready.store(false, std::memory_order_release);
    if (!path || !path[0])
        return;
    std::strncpy(log_path, path, sizeof log_path - 1);
    // strncpy() adds no terminator when the source fills the given length, so it is set
    // explicitly.
    log_path[sizeof log_path - 1] = '\0';
    std::strncpy(log_head, entry_head ? entry_head : "", sizeof log_head - 1);
    log_head[sizeof log_head - 1] = '\0';
    const time_t now = ::time(nullptr);
    struct tm local{};
    ::localtime_r(&now, &local);
    // Taken now because localtime_r() may lock or read time zone data; the handler just adds this
    // offset to time().
    log_utc_offset = local.tm_gmtoff;
    log_ready.store(true, std::memory_order_release);
}

void handle_fault_signal(int signal, siginfo_t* info, void* context) {
    const FaultKind kind = fault_kind_of(signal, info, context);
    if (GuardFrame* frame = current_guard) {
        frame->kind = static_cast<uint32_t>(kind);
        // The guard is removed before the jump, so a later fault goes to the next outer guard and
        // not to a frame that has already been used.
        current_guard = frame->outer;
        siglongjmp(frame->jump, 1);
    }
    report_and_exit(kind);
}

// The frame lives on this function's stack and is linked to the previous guard, which is how
// guards nest. sigsetjmp() returns twice: 0 on the way in, and 1 when handle_fault_signal() jumps
// back.
FaultKind run_guarded(void (*body)(void* argument), void* argument) {
    if (!installed.load())
        install_fault_handlers(nullptr);
    GuardFrame frame;
    frame.outer = current_guard;
    frame.kind = 0;
    // The second argument saves the signal mask. The caught signal is blocked while its handler
    // runs, and the jump skips the normal return that would unblock it; without restoring the
    // mask, the next fault of that type would kill the process.
    if (sigsetjmp(frame.jump, 1) == 0) {
        // Published only now that jump is filled in; a fault before this line still belongs to the
        // outer guard.
        current_guard = &frame;
        body(argument);
        current_guard = frame.outer;
        return FaultKind::none;
    }
    // Reading outer after the jump is valid because it was not changed after sigsetjmp().
    current_guard = frame.outer;
    return static_cast<FaultKind>(frame.kind);
}

bool in_fault_guard() { return current_guard != nullptr; }

}  // namespace Kolvane::plat
