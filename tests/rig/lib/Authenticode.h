#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestPki.h"

namespace tessra::rig {

// How the rig's service signs: osslsigncode with the rig's code-signing certificate, and
// OpenSSL where osslsigncode has no command for a step (nesting into a detached signature).
class Authenticode {
  public:
    struct Signed {
        bool ok = false;
        std::string err;
        std::string data;  // DER signature, or the signed file
        // Instead of data, when asked to leave a signed file on disk: where it is.
        std::string file;
    };

    struct Digest {
        Digest(std::string s, std::string d, std::string f = "")
            : sha(std::move(s)), data(std::move(d)), file(std::move(f)) {}
        std::string sha;   // "sha1", "sha256", "sha384" or "sha512"
        std::string data;  // what the signing tool extracted, or the whole file
        std::string file;  // instead of data: a file that holds it
    };

    // One signature per digest, the later ones nested in the first's unsigned attributes, as a
    // signed image carries them; index i of the result is digests[i].
    static Signed SignDigests(const tessra::test::PkiFiles& pki, const std::vector<Digest>& digests,
                              const std::string& workDir);

    // For catalog and cabinet files: the file itself, signed once per digest (later ones nested;
    // a catalog's by Nest, as osslsigncode cannot nest into one).
    // With onDisk, a signed cabinet is left in workDir (Signed::file) rather than read.
    static Signed SignFile(const tessra::test::PkiFiles& pki, const std::vector<Digest>& digests,
                           const std::string& workDir, bool onDisk = false);

    // outer with every inner signature added as a nested signature. DER in and out.
    static Signed Nest(const std::string& outer, const std::vector<std::string>& inner);

    struct Verdict {
        bool ok = false;     // osslsigncode verify accepted the file
        int signatures = 0;  // signatures it looked at, nested ones included
        int timestamps = 0;  // time stamps whose authority signature verified
        // The digest algorithm ("SHA256") of each signature with such a stamp, in osslsigncode's order.
        std::vector<std::string> stamped;
        std::string output;  // what it said
    };
    // osslsigncode's own judgement of a signed file, trusting caFile for signatures and stamps.
    static Verdict Verify(const std::string& file, const std::string& caFile);
};

}  // namespace tessra::rig
