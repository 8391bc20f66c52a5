// exceptions.h: the exception classes shared by the server and the tools,
// and the routines that throw them.  None of the classes allocates: the
// fatal exception's text lives inside the object, so throwing one cannot
// fail for lack of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>

namespace Kolvane {

// Unwinds a failed operation whose error has already been posted into the
// thread's status vector; carries the vector's primary code (-1 when the
// thrower has none).
class status_exception : public std::exception {
public:
    explicit status_exception(int32_t status) noexcept : status_(status) {}
    status_exception(const status_exception&) noexcept = default;
    status_exception& operator=(const status_exception&) noexcept = default;
    ~status_exception() override = default;
    const char* what() const noexcept override;
    int32_t value() const noexcept { return status_; }

private:
    int32_t status_;
};

// Stack space exhausted.
class red_zone_error : public std::exception {
public:
    ~red_zone_error() override = default;
    const char* what() const noexcept override;
};

// A pool found its own structure damaged.
class memory_corrupt : public std::exception {
public:
    ~memory_corrupt() override = default;
    const char* what() const noexcept override;
};

// An operating-system call of the thread support failed.
class system_call_failed : public std::exception {
public:
    ~system_call_failed() override = default;
    const char* what() const noexcept override;
};

// An unrecoverable misuse, described by a text of at most 255 characters.
class fatal_exception : public std::exception {
public:
    static constexpr size_t TEXT_SIZE = 256;
    // Keeps the first 255 characters of `text` (null: empty).
    explicit fatal_exception(const char* text) noexcept;
    fatal_exception(const fatal_exception&) noexcept = default;
    fatal_exception& operator=(const fatal_exception&) noexcept = default;
    ~fatal_exception() override = default;
    const char* what() const noexcept override { return text_; }

private:
    char text_[TEXT_SIZE];
};

[[noreturn]] void STATUS_throw_exception(int32_t status);
[[noreturn]] void STATUS_throw_red_zone();
[[noreturn]] void STATUS_throw_memory_corrupt();
[[noreturn]] void STATUS_throw_system_call_failed();
[[noreturn]] void STATUS_throw_fatal(const char* text);

}  // namespace Kolvane
