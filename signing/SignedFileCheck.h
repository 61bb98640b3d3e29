#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessra {

// Whether a merged file is a well-formed file of the source's kind that carries a signature,
// judged while the caller reads the merged file once from start to end, so that a merge that
// reports success but wrote something else never takes the source's place.
//
// PE images ("exe", "dll"): the reader opens it, its certificate table is present, non-empty
// and last in the file, and everything else equals the source's image byte for byte, apart from
// the checksum field, the certificate-table entry, the source's own certificate table and the
// zero padding that aligns the table. The source is read in step with the merged file for that.
// Catalogs, installer databases and cabinets: the container's signature bytes are those of the
// kind and its headers say it carries a signature, as far as a few reads can tell.
class SignedFileCheck {
  public:
    // Reads the headers it needs from both descriptors (with pread; their offsets stay as they
    // are). The merged file is `mergedLength` bytes long.
    SignedFileCheck(const std::string& kind, int sourceFd, int mergedFd, std::uint64_t mergedLength);

    // The merged file's next bytes, in order from its start.
    void Feed(const std::uint8_t* data, std::size_t size);
    // "" when the merged file passed, else why not.
    std::string Finish();

  private:
    void StartPe(int mergedFd);
    void CheckCatalog(int mergedFd);
    void CheckCabinet(int mergedFd);
    void CheckInstaller(int mergedFd);
    void Fail(const std::string& why);
    void ComparePe(std::uint64_t offset, const std::uint8_t* data, std::size_t size);

    bool pe_ = false;
    int sourceFd_;
    std::uint64_t length_;
    std::uint64_t fed_ = 0;
    std::string fault_;
    // The PE image's layout: the source's content ends at contentEnd_, the merged file's
    // certificate table spans [tableStart_, tableEnd_), and two fields inside the content may
    // differ.
    std::uint64_t contentEnd_ = 0, tableStart_ = 0, tableEnd_ = 0;
    std::uint64_t checksumAt_ = 0, entryAt_ = 0;
    std::vector<std::uint8_t> sourceChunk_;
};

}  // namespace tessra
