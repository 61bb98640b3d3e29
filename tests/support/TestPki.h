#pragma once

#include <filesystem>
#include <string>

#include "tests/support/TestEnv.h"

namespace tessra::test {

// A test CA and a server certificate for 127.0.0.1 and localhost signed by it, made at run time
// (EC P-256, valid from an hour ago for two days) and written as PEM files to a folder of its own.
// Point SSL_CERT_FILE at CaCertPath() to make the client trust the servers that use it; a second
// TestPki is a CA that the first one's trust does not cover.
class TestPki {
  public:
    TestPki();

    const std::filesystem::path& CaCertPath() const { return caCert_; }
    const std::filesystem::path& ServerCertPath() const { return serverCert_; }
    const std::filesystem::path& ServerKeyPath() const { return serverKey_; }
    const std::filesystem::path& Folder() const { return dir_.Path(); }

  private:
    TempDir dir_{"tessra-pki"};
    std::filesystem::path caCert_;
    std::filesystem::path serverCert_;
    std::filesystem::path serverKey_;
};

}  // namespace tessra::test
