#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "signing/MergedFileLayout.h"

namespace tessra {

// Whether a merged file is the source's content plus a signature, judged while the caller reads
// the merged file once from start to end, so that a merge that reports success but wrote
// something else never takes the source's place. The source is read at most once, in step.
//
// PE images ("exe", "dll"): everything equals the source's image byte for byte, apart from the
// checksum field, the certificate-table entry, the source's own certificate table and the zero
// padding that aligns the new one, which is last in the file and whose first certificate is
// PKCS #7 signed data.
// Cabinets ("cab"): the folders, file entries and data blocks equal the source's, moved by the
// reserved space that signing adds to the header, which points at PKCS #7 signed data right
// after the cabinet.
// Installer databases ("msi"): every storage and stream equals the source's, but for the
// signature streams; the signature stream holds PKCS #7 signed data.
// Catalogs ("cat"): the file is one DER signed data (any definite length form) whose
// encapsulated content, and that of every signature nested in it, is the source's.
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
    void Fail(const std::string& why);

    MergedFileLayout layout_;
    std::uint64_t length_;
    std::uint64_t fed_ = 0;
    std::string fault_;
};

}  // namespace tessra
