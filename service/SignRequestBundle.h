#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "helpers/Base64FileText.h"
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

    // How many of SHA1, SHA256, SHA384, SHA512 are present and not empty; written last. A member
    // that stands for a file counts as its text would.
    std::int32_t DigestCount() const;

    // MD5 (32 lower-case hex digits) of the compact JSON of this bundle with CheckCode set to the
    // shared check constant. The bundle itself is left as it is.
    std::string CalculateCheckCode() const;

    // For the kinds the service signs whole, a digest member (SHA1, SHA256, SHA384 or SHA512)
    // stands for the file itself: written as the file's Base64, read from disk each time the
    // JSON is written, so that the bytes are never held. Its own value stays absent. One file
    // may stand for several members; copies of the bundle share it.
    void SetFromFile(Text SignRequestBundle::*member, std::shared_ptr<const Base64FileText> file);
    // The file that stands for the member called name, or nullptr.
    const Base64FileText* MemberFromFile(std::string_view name) const;

  private:
    std::array<std::shared_ptr<const Base64FileText>, 4> digestFiles_;  // SHA1 to SHA512
};
BOOST_DESCRIBE_STRUCT(SignRequestBundle, (),
                      (UserId, CertId, FileName, FileSize, Digest, Type, Scode, ScodeV2, ScodeV3, CheckCode,
                       SHA1, SHA256, SHA384, SHA512, Method, Password, ClientVersion, Environment,
                       DigestCount))

}  // namespace tessra
