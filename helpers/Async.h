#pragma once

// The one way work continues elsewhere: each task gets a worker thread of its own, and a future
// that is already there needs no thread at all.

#include <future>
#include <type_traits>
#include <utility>

namespace tessra {

// Runs f on a worker thread; get() waits for it and passes on what it raised.
template <class F>
[[nodiscard]] auto OnWorker(F&& f) {
    return std::async(std::launch::async, std::forward<F>(f));
}

// A future that holds value already.
template <class T>
[[nodiscard]] std::future<std::decay_t<T>> Ready(T&& value) {
    std::promise<std::decay_t<T>> p;
    p.set_value(std::forward<T>(value));
    return p.get_future();
}

}  // namespace tessra
