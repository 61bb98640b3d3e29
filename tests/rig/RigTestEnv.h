#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/rig/lib/Files.h"
#include "tests/rig/lib/Pki.h"
#include "tests/rig/lib/Process.h"

namespace tessra::rig::test {

// One PKI and scratch folder per test process, made on first use.
struct Env {
    TempFolder folder{"rig-test"};
    PkiFiles pki = Pki::Generate(folder.path() + "/pki");
    int next = 0;

    // A fresh path in the scratch folder.
    std::string Path(const std::string& name) {
        return folder.path() + "/" + std::to_string(next++) + "-" + name;
    }
};

inline Env& TheEnv() {
    static Env env;
    return env;
}

// The rig's signing tool, trusting ca (default: this process's PKI).
inline RunResult Tool(const std::vector<std::string>& args, const std::string& ca = "") {
    std::vector<std::string> argv = {TESSRA_RIG_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.env["TESSRA_RIG_CA_FILE"] = ca.empty() ? TheEnv().pki.caCert : ca;
    return Run(argv, o);
}

struct Verdict {
    bool ok = false;
    int signatures = 0;  // signatures osslsigncode looked at
    int timestamps = 0;  // time stamps whose authority signature verified
    std::string output;
};

// osslsigncode's own judgement of a signed file against ca (default: this process's PKI).
inline Verdict Verify(const std::string& file, std::string ca = "") {
    if (ca.empty()) {
        ca = TheEnv().pki.caCert;
    }
    RunResult r = Run({"osslsigncode", "verify", "-CAfile", ca, "-TSA-CAfile", ca, "-in", file});
    Verdict v;
    v.ok = r.started && r.exitCode == 0;
    v.output = r.out + r.err;
    for (size_t at = 0; (at = r.out.find("Signature Index:", at)) != std::string::npos; ++at) {
        ++v.signatures;
    }
    for (size_t at = 0;
         (at = r.out.find("Timestamp Server Signature verification: ok", at)) != std::string::npos; ++at) {
        ++v.timestamps;
    }
    return v;
}

}  // namespace tessra::rig::test
