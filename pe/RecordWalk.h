#pragma once

#include <cstdint>

#include "pe/IRawFile.h"
#include "pe/PeErrors.h"

namespace tessra::pe {

inline std::uint32_t LoadU32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Walks fixed-size records one after another from an offset, reading many at a time. A record
// that is not whole before the end of the data raises EndOfDataError.
class RecordWalk {
  public:
    RecordWalk(IRawFile& file, std::uint64_t start, std::uint64_t size)
        : file_(file), next_(start), size_(size) {}

    // The next record's bytes, valid until the next call. Only its first `whole` bytes need lie
    // before the end of the data (a walk's terminator may be tested on fewer than a record's).
    const std::uint8_t* Next(std::uint64_t whole) {
        if (pos_ + size_ > have_) {
            have_ = file_.ReadInto(next_, chunk_, static_cast<std::size_t>(sizeof chunk_ / size_ * size_));
            pos_ = 0;
            if (have_ < whole) {
                throw EndOfDataError();
            }
        }
        at_ = next_;
        next_ += size_;
        const std::uint8_t* p = chunk_ + pos_;
        pos_ += size_;
        return p;
    }
    const std::uint8_t* Next() { return Next(size_); }
    // Where the record that Next returned starts.
    std::uint64_t At() const { return at_; }

  private:
    IRawFile& file_;
    std::uint64_t next_;
    std::uint64_t size_;
    std::uint64_t at_ = 0;
    std::uint8_t chunk_[2048];
    std::size_t have_ = 0;
    std::size_t pos_ = 0;
};

}  // namespace tessra::pe
