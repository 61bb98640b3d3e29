#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "service/ServiceRecords.h"

namespace tessra {

// The signing request. Its JSON text, member for member in this order, is what the check code
// digests, so the order and the writer's rules are part of the protocol.
struct SignRequestBundle {
    std::int32_t UserId = 0;
    std::int32_t CertId = 0;
    Text FileName;
    std::int64_t FileSize = 0;
    Text Digest;  // never filled by this client
    Text Type;
    Text Scode;
    Text ScodeV2;
    Text ScodeV3;
    Text CheckCode;
    Text SHA1;
    Text SHA256;
    Text SHA384;
    Text SHA512;
    Text Method;
    Text Password;
    Text ClientVersion;
    Text Environment;

    // How many of SHA1, SHA256, SHA384, SHA512 are present and not empty; written last.
    std::int32_t DigestCount() const;

    // MD5 (32 lower-case hex digits) of the compact JSON of this bundle with CheckCode set to the
    // shared check constant. The bundle itself is left as it is.
    std::string CalculateCheckCode() const;
};
BOOST_DESCRIBE_STRUCT(SignRequestBundle, (),
                      (UserId, CertId, FileName, FileSize, Digest, Type, Scode, ScodeV2, ScodeV3, CheckCode,
                       SHA1, SHA256, SHA384, SHA512, Method, Password, ClientVersion, Environment,
                       DigestCount))

}  // namespace tessra
