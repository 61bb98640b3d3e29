#pragma once

#include <string>

#include "signing/BoundedFile.h"
#include "signing/MergedFileLayout.h"

namespace tessra {

// For each kind of file, how a merged file relates to its source: what must equal the source's,
// what must be zero and where its signature lies. Each reads the headers it needs from both
// files and returns "" or why the merged file cannot be a signed copy of the source.

// PE images: everything but the checksum field, the certificate-table entry, the source's own
// certificate table and the zero padding that aligns the new one; the signature is the table's
// first certificate.
std::string LayOutImage(const BoundedFile& source, const BoundedFile& merged, MergedFileLayout& layout);
// Cabinets: the folders, file entries and data blocks, moved by the header's signature reserve;
// the signature is where the reserve says, right after the cabinet.
std::string LayOutCabinet(const BoundedFile& source, const BoundedFile& merged, MergedFileLayout& layout);
// Installer databases (compound files): every stream and storage but the signature streams; the
// signature is the signature stream.
std::string LayOutInstaller(const BoundedFile& source, const BoundedFile& merged, MergedFileLayout& layout);
// Catalogs: the content that the signed data encapsulates; the signature is the signed data
// without that content.
std::string LayOutCatalog(const BoundedFile& source, const BoundedFile& merged, MergedFileLayout& layout);

}  // namespace tessra
