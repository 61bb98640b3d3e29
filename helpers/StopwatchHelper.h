#pragma once

#include <chrono>
#include <cstdint>

namespace tessra {

// A monotonic stopwatch: accumulates time while running; Stop keeps the time readable.
class Stopwatch {
  public:
    void Start();
    void Stop();
    // Resets to zero and starts.
    void Restart();
    bool IsRunning() const { return running_; }
    std::int64_t ElapsedMilliseconds() const;

  private:
    using Clock = std::chrono::steady_clock;
    bool running_ = false;
    Clock::time_point started_{};
    Clock::duration elapsed_{};
};

// Elapsed milliseconds of one shared stopwatch, or of stopwatches that the caller holds.
class StopwatchHelper {
  public:
    // The shared stopwatch's milliseconds so far (0 when it did not exist yet), then reset and
    // started.
    static std::int64_t Restart();
    static void Stop();
    // 0 before the first Restart or Stop.
    static std::int32_t GetMs();
    static std::int32_t GetTimeThenStop();

    static Stopwatch CreateRun();
    static std::int64_t GetMs(const Stopwatch& watch);
    static std::int64_t Restart(Stopwatch& watch);
};

}  // namespace tessra
