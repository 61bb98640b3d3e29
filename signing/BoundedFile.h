#pragma once

#include <cstddef>
#include <cstdint>

namespace tessra {

// Reads a file of known length by offset, never outside that length: the one way the checks of a
// merged file read it and its source.
class BoundedFile {
  public:
    BoundedFile(int fd, std::uint64_t length) : fd_(fd), length_(length) {}
    // Of the open file at `fd` as it is now; a file that cannot be measured counts as empty.
    static BoundedFile Of(int fd);

    // Whether [offset, offset + size) lies inside a file of `length` bytes, without overflow.
    static bool Within(std::uint64_t offset, std::uint64_t size, std::uint64_t length) {
        return offset <= length && size <= length - offset;
    }
    bool Within(std::uint64_t offset, std::uint64_t size) const { return Within(offset, size, length_); }

    // Exactly `size` bytes at `offset` (with pread: the descriptor's own offset stays); false when
    // they do not lie inside the file or the read fails or comes up short.
    bool Read(std::uint64_t offset, void* out, std::size_t size) const;

    std::uint64_t Length() const { return length_; }
    int Fd() const { return fd_; }

  private:
    int fd_;
    std::uint64_t length_;
};

// Little-endian fields of a record read into memory.
inline std::uint16_t LittleEndian16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t LittleEndian32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::uint64_t LittleEndian64(const std::uint8_t* p) {
    return LittleEndian32(p) | (static_cast<std::uint64_t>(LittleEndian32(p + 4)) << 32);
}

}  // namespace tessra
