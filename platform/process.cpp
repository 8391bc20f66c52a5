// process.cpp: program entry and exit, the exit records in run/proc/, and
// the process's priority and processor affinity.
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fault.h"
#include "platform/platform_dir.h"

namespace Kolvane::plat::process {

namespace {

bool write_record(const std::string& directory, long pid, int code) {
    const std::string path = directory + std::to_string(pid);
    const std::string temp = path + ".tmp";
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0)
        return false;
    const std::string text = std::to_string(code & 0xff) + "\n";
    const bool ok = ::fchmod(fd, 0660) == 0 &&
                    ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace

void enter(int /*argc*/, char** /*argv*/) {
    ::unlink(exit_record_path(static_cast<long>(::getpid())).c_str());
    OsError ignored;
    install_fault_handlers(&ignored);
}

bool exists(long pid) {
    // kill(0, ...) and negative ids address process groups: they say nothing
    // about one process.  EPERM: it exists, it is another user's.
    if (pid <= 0 || pid > INT_MAX)
        return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0)
        return true;
    return errno == EPERM;
}

bool alive(long pid) {
    if (!exists(pid))
        return false;
    char path[32];
    std::snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
    FILE* file = std::fopen(path, "re");
    if (!file)
        return true;
    char line[512] = {};
    const size_t got = std::fread(line, 1, sizeof(line) - 1, file);
    std::fclose(file);
    const char* close = std::strrchr(line, ')');  // the command may hold blanks and parentheses
    return !(got && close && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X'));
}

bool set_priority(int nice, OsError* error) {
    if (::setpriority(PRIO_PROCESS, 0, nice) == 0)
        return true;
    if (error)
        *error = last_error();
    return false;
}

bool set_affinity_mask(uint64_t mask, OsError* error) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < 64; ++cpu)
        if (mask & (uint64_t{1} << cpu))
            CPU_SET(cpu, &set);
    // Every thread of the process: the ones started later inherit it from
    // the thread that starts them.
    bool all = true;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks) {
        while (const dirent* entry = ::readdir(tasks)) {
            const pid_t tid = static_cast<pid_t>(std::atol(entry->d_name));
            if (tid > 0 && ::sched_setaffinity(tid, sizeof set, &set) != 0)
                all = false;
        }
        ::closedir(tasks);
    } else {
        all = ::sched_setaffinity(0, sizeof set, &set) == 0;
    }
    if (!all && error)
        *error = last_error();
    return all;
}

void exit(int code) {
    const std::string directory = ensure_run_dir("proc", nullptr);
    if (!directory.empty())
        write_record(directory, static_cast<long>(::getpid()), code);
    std::exit(code);
}

std::string exit_record_path(long pid) {
    return platform_path("run/proc/") + std::to_string(pid);
}

bool read_exit_record(long pid, int* code, OsError* error) {
    FILE* file = std::fopen(exit_record_path(pid).c_str(), "re");
    if (!file) {
        set_last_error(error);
        return false;
    }
    int value = 0;
    const int read = std::fscanf(file, "%d", &value);
    std::fclose(file);
    if (read != 1) {
        if (error)
            *error = OsError{Cond::invalid, EINVAL};
        return false;
    }
    *code = value;
    return true;
}

}  // namespace Kolvane::plat::process
