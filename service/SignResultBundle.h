#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "helpers/SharedFile.h"
#include "service/ServiceRecords.h"
#include "service/SignMethod.h"

namespace tessra {

// The service's verdict on a signing request; carried as its integer.
enum class SignResult : std::int32_t {
    OK = 0,
    CommonError = 1,
    UserLicenseExpired = 2,
    UserWhiteListEmpty = 3,
    UserRuleNotMatch = 4,
    UserRuleBigChange = 5,
    RealNameNeeded = 6,
    Suspend = 7,
    GeoMismatch = 8,
    PwdLimitReach = 20,
    PwdEmpty = 21,
    PwdNeedSet = 22,
    PwdNotMactch = 23,
    RequestDataErr = 40,
    CertNotAuthorized = 41,
    ServerException = 50,
    ServerSignFail = 51,
    UpdateNeed = 60,
};

// The service's answer to a signing request.
struct SignResultBundle {
    SignResultBundle() = default;
    explicit SignResultBundle(Text message);
    SignResultBundle(SignResult result, Text message);

    SignResult Result = SignResult::OK;
    Text StringMessage;
    Text DigestSigned;  // the signed data, Base64
    std::int32_t RuleId = 0;
    std::int32_t RecordId = 0;
    Text NotUploadReason = std::string();  // empty: the service wants the signed file

    // Not part of the JSON. A reply read with a folder for its signed data (SignResultReader)
    // keeps DigestSigned absent: its bytes are decoded into a private file there as they arrive.
    // When the text was no Base64 (DigestSignedFailure then holds the std::invalid_argument that
    // decoding it whole raises) or its bytes could not be stored, the file is absent and
    // DigestSignedFailure holds why.
    std::shared_ptr<const SharedFile> DigestSignedFile;
    std::exception_ptr DigestSignedFailure;

    // The user's text for Result: a fixed text for the codes that have one, else StringMessage.
    Text GetMessageGUI() const;
    Text GetMessageCLI() const;
    Text GetMessageAPI() const { return GetMessageCLI(); }
    Text GetMessage(SignMethod method) const;
    std::string GetShortCode() const;
};
BOOST_DESCRIBE_STRUCT(SignResultBundle, (),
                      (Result, StringMessage, DigestSigned, RuleId, RecordId, NotUploadReason))

}  // namespace tessra
