#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/rig/lib/Authenticode.h"
#include "tests/rig/lib/Rig.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestPki.h"

namespace tessra::rig::test {

using tessra::test::PkiFiles;
using tessra::test::ReadFile;
using tessra::test::Run;
using tessra::test::RunOptions;
using tessra::test::RunResult;
using tessra::test::TryReadFile;
using tessra::test::TryWriteFile;

// One PKI and scratch folder per test process, made on first use.
struct Env {
    tessra::test::TempDir folder{"rig-test"};
    PkiFiles pki = tessra::test::TestPki::Generate(folder.Path().string() + "/pki");
    int next = 0;

    // A fresh path in the scratch folder.
    std::string Path(const std::string& name) {
        return folder.Path().string() + "/" + std::to_string(next++) + "-" + name;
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

using Verdict = Authenticode::Verdict;

// osslsigncode's own judgement of a signed file against ca (default: this process's PKI).
inline Verdict Verify(const std::string& file, const std::string& ca = "") {
    return Authenticode::Verify(file, ca.empty() ? TheEnv().pki.caCert : ca);
}

// This process takes the client's environment of a rig for its lifetime, for tests that call
// the client's own code in-process. Not while other threads read the environment: the rig's do,
// so a scope is put back only after its rig has stopped (declared before the rig, made after it).
class ClientEnvScope {
  public:
    explicit ClientEnvScope(const Rig& rig) {
        for (const auto& [name, value] : rig.ClientEnv()) {
            vars_.push_back(std::make_unique<tessra::test::ScopedEnv>(name, value));
        }
    }

  private:
    std::vector<std::unique_ptr<tessra::test::ScopedEnv>> vars_;
};

}  // namespace tessra::rig::test
