// scope_guard.h: ScopeGuard, which runs a cleanup when the scope it guards is
// left, by return or by exception, unless it was dismissed first. It stands
// in for the "catch (...) { undo; throw; }" pattern: the undo is written once,
// next to the step it undoes, and no path out of the function can skip it.
//
//   auto undo = make_scope_guard([&] { release(page); });
//   ... work that may throw ...
//   undo.dismiss();            // success: keep what was done
//
// The cleanup must not throw; if it does while an exception is already
// unwinding, the program ends (as for any destructor).
#pragma once

#include <utility>

namespace Kolvane {

template <typename Cleanup>
class ScopeGuard {
public:
    explicit ScopeGuard(Cleanup cleanup) : cleanup_(std::move(cleanup)) {}
    ScopeGuard(ScopeGuard&& other) noexcept
        : cleanup_(std::move(other.cleanup_)), armed_(other.armed_) {
        other.armed_ = false;
    }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    ScopeGuard& operator=(ScopeGuard&&) = delete;

    ~ScopeGuard() {
        if (armed_) cleanup_();
    }

    // Keeps the work: the cleanup will not run.
    void dismiss() noexcept { armed_ = false; }

private:
    Cleanup cleanup_;
    bool armed_ = true;
};

template <typename Cleanup>
[[nodiscard]] ScopeGuard<Cleanup> make_scope_guard(Cleanup cleanup) {
    return ScopeGuard<Cleanup>(std::move(cleanup));
}

}  // namespace Kolvane
