#pragma once

#include <functional>
#include <utility>

namespace tessra {

// Runs its action when the scope it guards is left, whichever way: the one shape of "clean up
// on every way out". The action runs in a destructor, so it must not raise.
template <class F = std::function<void()>>
class ScopeGuard {
  public:
    explicit ScopeGuard(F action) : action_(std::move(action)) {}
    ~ScopeGuard() { action_(); }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

  private:
    F action_;
};

}  // namespace tessra
