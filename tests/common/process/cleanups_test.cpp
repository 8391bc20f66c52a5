// cleanups_test.cpp: the exit-cleanup list.  Each case runs in a child
// process, since the list and its atexit runner belong to the process; the
// routines write one letter each to a pipe that the parent reads.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "common/process/cleanups.h"

using namespace Kolvane;

namespace {

int pipe_out = -1;

void write_letter(void* argument) {
    const char letter = static_cast<char>(reinterpret_cast<intptr_t>(argument));
    if (::write(pipe_out, &letter, 1) != 1)
        ::_exit(99);
}

void write_upper(void* argument) {
    const char letter = static_cast<char>(reinterpret_cast<intptr_t>(argument) - 'a' + 'A');
    if (::write(pipe_out, &letter, 1) != 1)
        ::_exit(99);
}

void* letter(char c) { return reinterpret_cast<void*>(static_cast<intptr_t>(c)); }

// Runs body in a child that ends with exit(0), so that the C run-time runs
// the exit runner; returns everything the child wrote to the pipe.
std::string output_of_child(const std::function<void()>& body) {
    int fds[2];
    if (::pipe(fds) != 0)
        return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        pipe_out = fds[1];
        body();
        std::exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[64];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out += "<child failed>";
    return out;
}

}  // namespace

TEST(Cleanups, RunNewestFirstAtExit) {
    EXPECT_EQ(output_of_child([] {
                  vtd__add_cleanup(write_letter, letter('A'));
                  vtd__add_cleanup(write_letter, letter('B'));
                  vtd__add_cleanup(write_letter, letter('C'));
              }),
              "CBA");
}

TEST(Cleanups, RemoveTakesTheNewestEntryWithThatRoutineAndArgument) {
    EXPECT_EQ(output_of_child([] {
                  vtd__add_cleanup(write_letter, letter('a'));
                  vtd__add_cleanup(write_letter, letter('b'));
                  vtd__add_cleanup(write_upper, letter('a'));
                  vtd__add_cleanup(write_letter, letter('c'));
                  vtd__add_cleanup(write_letter, letter('a'));
                  vtd__add_cleanup(write_letter, letter('d'));
                  // Same routine, other argument; other routine, same argument:
                  // neither may be taken.  Of the two (write_letter, 'a') the
                  // newest goes.
                  vtd__remove_cleanup(write_letter, letter('a'));
                  vtd__remove_cleanup(write_letter, letter('b'));
                  vtd__remove_cleanup(write_letter, letter('z'));  // none: no change
              }),
              "dcAa");
}

TEST(Cleanups, ExplicitRunEmptiesTheListAndAddingAgainReinstalls) {
    EXPECT_EQ(output_of_child([] {
                  vtd__add_cleanup(write_letter, letter('A'));
                  vtd__add_cleanup(write_letter, letter('B'));
                  vtd__run_cleanups();
                  vtd__run_cleanups();  // nothing left to run
                  vtd__add_cleanup(write_letter, letter('C'));
              }),
              "BAC");
}

namespace {

int hook_calls = 0;

// The signal set-up registers a cleanup of its own: the hook must be able to
// do so, and it runs before the entry that triggered it is linked.
void first_use_hook() {
    ++hook_calls;
    vtd__add_cleanup(write_letter, letter('S'));
}

void report_hook_calls(void*) {
    const char count = static_cast<char>('0' + hook_calls);
    if (::write(pipe_out, &count, 1) != 1)
        ::_exit(99);
}

}  // namespace

TEST(Cleanups, FirstUseHookRunsOnceBeforeTheFirstEntry) {
    EXPECT_EQ(output_of_child([] {
                  CLEANUP_set_first_use_hook(first_use_hook);
                  vtd__add_cleanup(write_letter, letter('A'));
                  vtd__add_cleanup(report_hook_calls, nullptr);
              }),
              "1AS");
}

namespace {

// A routine that removes another entry while the list is being run.
void remove_b(void*) { vtd__remove_cleanup(write_letter, letter('B')); }

}  // namespace

TEST(Cleanups, RoutineMayChangeTheListWhileItRuns) {
    EXPECT_EQ(output_of_child([] {
                  vtd__add_cleanup(write_letter, letter('A'));
                  vtd__add_cleanup(write_letter, letter('B'));
                  vtd__add_cleanup(remove_b, nullptr);
                  vtd__add_cleanup(write_letter, letter('C'));
              }),
              "CA");
}
