#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pe/AuthenticodeParser.h"
#include "pe/CliStructureParsers.h"
#include "pe/DataDirectoryParsers.h"
#include "pe/IRawFile.h"
#include "pe/NativeStructureParsers.h"

namespace tessra::pe {

// The parsed view of one PE image over a stream the caller owns and keeps unchanged while the
// image is used. The headers, the section table, the import, export and delay-import
// descriptors, the resource tree and the metadata headers are parsed while it is built; every
// other structure once, on first use. A structure that cannot be read is absent (nullptr).
// Pointers it hands out stay valid while it lives. One thread at a time.
class PeFile {
  public:
    struct TryOpenResult {
        bool ok = false;
        std::unique_ptr<PeFile> pe;  // absent on failure
    };

    // The way to open an image: false for anything that is not a readable PE image. A stream of
    // fewer than 2 bytes raises EndOfDataError.
    static TryOpenResult TryOpen(std::istream& stream);
    // The same over an open file descriptor, read with pread; `readError` as StreamFile takes it,
    // also for the reads the image makes later.
    static TryOpenResult TryOpen(int fd, int* readError = nullptr);

    // Raises "Not a PE file" when the NT headers are unreadable or their signature is wrong.
    explicit PeFile(std::unique_ptr<IRawFile> file);
    PeFile(const PeFile&) = delete;
    PeFile& operator=(const PeFile&) = delete;

    const pe::ImageNtHeaders* ImageNtHeaders();
    const std::vector<ImportFunction>* ImportedFunctions();
    pe::Resources* Resources();
    // The import hash, computed once it can be.
    std::optional<std::string> ImportHashValue();

    IRawFile& RawFile() { return *file_; }
    pe::NativeStructureParsers& NativeStructureParsers() { return *native_; }
    // Absent when the section table cannot be read.
    pe::DataDirectoryParsers* DataDirectoryParsers() { return dataDirectories_.get(); }
    pe::CliStructureParsers& CliStructureParsers() { return *cli_; }
    pe::AuthenticodeParser& AuthenticodeParser() { return authenticode_; }

  private:
    static TryOpenResult Open(std::unique_ptr<IRawFile> file);

    std::unique_ptr<IRawFile> file_;
    std::unique_ptr<pe::NativeStructureParsers> native_;
    std::unique_ptr<pe::DataDirectoryParsers> dataDirectories_;
    std::unique_ptr<pe::CliStructureParsers> cli_;
    pe::AuthenticodeParser authenticode_;
    std::optional<std::string> importHash_;
};

}  // namespace tessra::pe
