#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "signing/BoundedFile.h"

namespace tessra {

// The directory and the sector chains of a compound file (the container of installer
// databases), read through a BoundedFile. Every count and index taken from the file is bounded
// by what the file can hold, so that a chain that loops or points nowhere ends the walk.
class CompoundFile {
  public:
    static constexpr std::uint8_t kStorage = 1, kStream = 2, kRoot = 5;

    struct Entry {
        std::vector<std::u16string> path;  // names from below the root down; empty for the root
        std::uint8_t type = 0;
        std::array<std::uint8_t, 16> clsid{};
        std::uint64_t size = 0;
        std::uint32_t start = 0;
    };
    // A range of the file, by offset and size.
    struct Run {
        std::uint64_t at, size;
    };

    // "" or why `file` cannot be read as a compound file; `whose` names it in the message. The
    // file must outlive the object.
    std::string Open(const BoundedFile& file, const std::string& whose);

    // Every storage and stream reachable from the root, the root first.
    const std::vector<Entry>& Entries() const { return entries_; }

    // The file ranges that hold the stream's bytes, in the stream's order, adjacent ones joined;
    // false when its chain leaves the file or ends early.
    bool Runs(const Entry& stream, std::vector<Run>& runs) const;

  private:
    struct Raw {
        std::u16string name;
        std::uint8_t type = 0;
        std::uint32_t left = 0, right = 0, child = 0, start = 0;
        std::array<std::uint8_t, 16> clsid{};
        std::uint64_t size = 0;
    };
    // One sector of a table (FAT or mini FAT) at a time, kept while the next lookups fall into it.
    struct TableCache {
        std::uint64_t sector = UINT64_MAX;
        std::vector<std::uint8_t> bytes;
    };

    bool ReadSector(std::uint32_t index, std::uint8_t* out) const;
    // The entry after `index` in a table whose sectors are `table`.
    bool Lookup(const std::vector<std::uint32_t>& table, TableCache& cache, std::uint32_t index,
                std::uint32_t& next) const;
    // The sectors of the chain from `first`, at most `limit` of them; false when it leaves the
    // file or runs longer.
    bool Chain(std::uint32_t first, std::uint64_t limit, std::vector<std::uint32_t>& out) const;
    std::string ReadDirectory(std::uint32_t first);
    bool Walk();

    const BoundedFile* file_ = nullptr;
    std::string whose_;
    std::uint32_t sectorSize_ = 512;
    std::uint64_t sectors_ = 0;  // sectors that begin inside the file
    bool version3_ = true;
    std::vector<std::uint32_t> fat_, miniFat_, miniStream_;
    std::uint64_t miniStreamSize_ = 0;
    mutable TableCache fatCache_, miniFatCache_;
    std::vector<Raw> raw_;
    std::vector<Entry> entries_;
};

}  // namespace tessra
