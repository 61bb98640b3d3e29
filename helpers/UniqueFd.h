#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tessra {

// The one owner of a file descriptor: it is closed when its owner goes, on every way out, unless
// it was handed on with Release. -1 owns nothing.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const noexcept { return fd_; }
    bool Valid() const noexcept { return fd_ >= 0; }
    // The descriptor, which the caller now closes.
    [[nodiscard]] int Release() noexcept { return std::exchange(fd_, -1); }
    // Closes what it owns, silently, and owns `fd` instead.
    void Reset(int fd = -1) noexcept {
        if (const int old = std::exchange(fd_, fd); old >= 0) {
            ::close(old);
        }
    }
    // Closes what it owns: 0, or the error number close reported. The descriptor is gone either
    // way, so it is never closed twice.
    int Close() noexcept {
        if (fd_ < 0) {
            return 0;
        }
        return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
    }

  private:
    int fd_ = -1;
};

}  // namespace tessra
