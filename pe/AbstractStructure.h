#pragma once

#include <cstdint>

#include "pe/IRawFile.h"

namespace tessra::pe {

// Base of every header record: where the record starts. Fields are read from the raw file each
// time they are asked for, so a record is a cheap value that copies nothing of the image. Records
// are valid while the image object that made them lives.
class AbstractStructure {
  public:
    AbstractStructure(IRawFile* file, std::uint64_t offset) : file_(file), Offset(offset) {}

    IRawFile* RawFile() const { return file_; }

  protected:
    std::uint8_t U8(std::uint64_t field) const { return file_->ReadByteAt(Offset + field); }
    std::uint16_t U16(std::uint64_t field) const { return file_->ReadUInt16At(Offset + field); }
    std::uint32_t U32(std::uint64_t field) const { return file_->ReadUInt32At(Offset + field); }
    std::uint64_t U64(std::uint64_t field) const { return file_->ReadUInt64At(Offset + field); }

    IRawFile* file_;

  public:
    std::uint64_t Offset;
};

}  // namespace tessra::pe
