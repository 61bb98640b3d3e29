#pragma once

#include <filesystem>
#include <string>

#include "tests/support/TestEnv.h"

namespace tessra::test {

// Where a test PKI lives.
struct PkiFiles {
    std::string folder;
    std::string caCert;   // the root that everything below chains to
    std::string tlsCert;  // server certificate for 127.0.0.1 and localhost
    std::string tlsKey;
    std::string codeCert;  // code signing (extended key usage codeSigning)
    std::string codeKey;
    std::string tsaCert;  // time stamping (critical extended key usage timeStamping)
    std::string tsaKey;
};

// A test PKI made at run time: a root CA and, signed by it, a server certificate, a code-signing
// and a time-stamping certificate (EC P-256). Every key is made fresh and written only into the
// PKI's own folder (mode 0600), so no private key is ever part of the repository. Point
// SSL_CERT_FILE at CaCertPath() to make a client trust the servers that use it; a second TestPki
// is a CA that the first one's trust does not cover.
class TestPki {
  public:
    TestPki();  // in a temporary folder of its own

    // Makes one under folder (created when missing), which the caller owns. Throws
    // std::runtime_error with OpenSSL's reason when a step fails.
    static PkiFiles Generate(const std::string& folder);

    const PkiFiles& Files() const { return files_; }
    std::filesystem::path CaCertPath() const { return files_.caCert; }
    std::filesystem::path ServerCertPath() const { return files_.tlsCert; }
    std::filesystem::path ServerKeyPath() const { return files_.tlsKey; }

  private:
    TempDir dir_{"tessra-pki"};
    PkiFiles files_;
};

}  // namespace tessra::test
