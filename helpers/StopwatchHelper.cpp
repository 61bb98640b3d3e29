/*
 * Measures elapsed milliseconds on a monotonic clock, with one process-wide stopwatch or with ones
 * the caller holds. The shared one is created by the first Restart or Stop, and its mutex is held
 * across the whole read and change, so calls from several threads cannot interleave. Stopwatches
 * held by the caller have no lock.
 */
#include "helpers/StopwatchHelper.h"

#include <mutex>
#include <optional>

namespace tessra {
namespace {

struct Shared {
    std::mutex mutex;
    std::optional<Stopwatch> watch;
};

Shared& SharedWatch() {
    static Shared shared;
    return shared;
}

}  // namespace

void Stopwatch::Start() {
    if (!running_) {
        started_ = Clock::now();
        running_ = true;
    }
}

void Stopwatch::Stop() {
    if (running_) {
        // Adds this run to the earlier ones: runs of 300 ms and 200 ms with a pause between them
        // read 500.
        elapsed_ += Clock::now() - started_;
        running_ = false;
    }
}

void Stopwatch::Restart() {
    elapsed_ = {};
    started_ = Clock::now();
    running_ = true;
}

std::int64_t Stopwatch::ElapsedMilliseconds() const {
    // The current run is added without being stored, so reading changes nothing; the cast then
    // drops fractions, and 1.9 ms reads 1.
    const Clock::duration total = running_ ? elapsed_ + (Clock::now() - started_) : elapsed_;
    return std::chrono::duration_cast<std::chrono::milliseconds>(total).count();
}

std::int64_t StopwatchHelper::Restart() {
    Shared& s = SharedWatch();
    std::lock_guard lock(s.mutex);
    const std::int64_t ms = s.watch ? s.watch->ElapsedMilliseconds() : 0;
    if (!s.watch) {
        s.watch.emplace();
    }
    s.watch->Restart();
    return ms;
}

void StopwatchHelper::Stop() {
    Shared& s = SharedWatch();
    std::lock_guard lock(s.mutex);
    if (!s.watch) {
        s.watch.emplace();
    }
    s.watch->Stop();
}

std::int32_t StopwatchHelper::GetMs() {
    Shared& s = SharedWatch();
    std::lock_guard lock(s.mutex);
    return s.watch ? static_cast<std::int32_t>(s.watch->ElapsedMilliseconds()) : 0;
}

std::int32_t StopwatchHelper::GetTimeThenStop() {
    Shared& s = SharedWatch();
    std::lock_guard lock(s.mutex);
    if (!s.watch) {
        return 0;
    }
    const auto ms = static_cast<std::int32_t>(s.watch->ElapsedMilliseconds());
    s.watch->Stop();
    return ms;
}

Stopwatch StopwatchHelper::CreateRun() {
    Stopwatch w;
    w.Start();
    return w;
}

std::int64_t StopwatchHelper::GetMs(const Stopwatch& watch) {
    return watch.ElapsedMilliseconds();
}

std::int64_t StopwatchHelper::Restart(Stopwatch& watch) {
    const std::int64_t ms = watch.ElapsedMilliseconds();
    watch.Restart();
    return ms;
}

}  // namespace tessra
