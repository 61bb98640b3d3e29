#pragma once

#include <cstdint>
#include <string>

#include "pe/IRawFile.h"

namespace tessra::pe {

// The most entries a list of small records built from a file of `length` bytes may hold: one per
// 32 bytes of the file, plus room for small files whose tables fill most of them. It keeps the
// memory of a list within a few times the file's size; a linker's tables never come near it.
constexpr std::uint64_t ListLimit(std::uint64_t length) {
    return length / 32 + 65536;
}

// The work one parse may do, in bytes scanned or items made, derived from the file's size. Tables
// whose entries all point at one long string, or at one shared subtree, would otherwise make the
// work grow with the square of the file; a well-formed image never shares them, so it never
// meets the limit. Past it the parse raises LimitExceededError and its structure is absent.
class ScanBudget {
  public:
    explicit ScanBudget(std::uint64_t units) : left_(units) {}

    // Budget for structures whose items each occupy at least `unitSize` distinct bytes of the
    // file: as many as the file can hold.
    static ScanBudget ForFile(IRawFile& file, std::uint64_t unitSize = 1);

    // IRawFile::ReadAsciiString, charging every byte it scans.
    std::string AsciiString(IRawFile& file, std::uint64_t offset);
    void Spend(std::uint64_t units);

  private:
    std::uint64_t left_;
};

}  // namespace tessra::pe
