#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessra {

// "" when `data` is one DER-encoded PKCS #7 SignedData with at least one signer, followed by at
// most seven zero bytes of alignment padding, and every signature that its signers' unsigned
// attributes hold (nested signatures, time stamps, countersignatures) parses as well; else why
// not.
std::string SignedDataFault(const std::uint8_t* data, std::size_t size);

}  // namespace tessra
