#pragma once

#include <string>

namespace tessra::rig {

// Where the run-time test PKI lives. Every key is made fresh for one rig and written only into
// the rig's own folder (mode 0600), so no private key is ever part of the repository.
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

class Pki {
  public:
    // Makes a root CA and the three end-entity certificates under folder (created when missing).
    // Throws std::runtime_error with OpenSSL's reason when a step fails.
    static PkiFiles Generate(const std::string& folder);
};

}  // namespace tessra::rig
