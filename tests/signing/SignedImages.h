#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "TessraSamples.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestPki.h"

namespace tessra::test {

// A PE image and its signed form.
struct SignedPair {
    std::string original, signedForm;
};

// The sample (PE32+ by default) as osslsigncode signs it with a test PKI's code-signing
// certificate, made once per sample: the shape of a file the service has signed.
inline const SignedPair& SignedImage(const std::string& sample = TESSRA_SAMPLE_EXE_X64) {
    static const TestPki pki;
    static std::map<std::string, SignedPair> made;
    auto [it, fresh] = made.try_emplace(sample);
    if (fresh) {
        TempDir dir("tessra-signed");
        const std::string out = (dir / "signed.exe").string();
        const RunResult r = Run({"osslsigncode", "sign", "-certs", pki.Files().codeCert, "-key",
                                 pki.Files().codeKey, "-h", "sha256", "-in", sample, "-out", out});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        it->second = {ReadFile(sample), TryReadFile(out).value_or("")};
    }
    return it->second;
}

}  // namespace tessra::test
