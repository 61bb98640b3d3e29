#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/rig/lib/Authenticode.h"
#include "tests/rig/lib/LogServer.h"
#include "tests/rig/lib/RigService.h"
#include "tests/rig/lib/TsaServer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestPki.h"

namespace tessra::rig {

// The whole rig for one test or one demo run: a fresh PKI, the service, one time-stamping
// authority per built-in authority name, the log server, and a home folder for the client.
// Everything starts in the constructor and stops in the destructor, also when a test fails.
class Rig {
  public:
    struct Options {
        std::string folder;  // empty: a fresh temporary folder, removed at the end
        // One authority per name, in the order of the client's built-in table; the text is a
        // mode of TsaServer::ParseMode.
        std::vector<std::pair<std::string, std::string>> authorities = {
            {"DigiCert", "fast"}, {"Microsoft", "fast"},   {"GlobalSign", "fast"}, {"Certum", "fast"},
            {"SSL.com", "fast"},  {"GlobalTrust", "fast"}, {"Sectigo", "fast"},
        };
        // The account "demo" is always there: every file is approved, the upload is wanted.
        std::vector<RigAccount> accounts;
        bool recordToFolder = false;  // keep requests and log batches as files too
        // The service's RigService::Options::keptBody: longer API bodies are read as they arrive.
        std::size_t keptBody = 64 * 1024 * 1024;
    };

    // The demo account's key.
    static constexpr const char* kDemoKey = "demo";

    Rig();
    explicit Rig(Options options);
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;
    ~Rig();

    const tessra::test::PkiFiles& pki() const { return pki_; }
    const std::string& folder() const { return folder_; }
    RigService& service() { return *service_; }
    LogServer& log() { return *log_; }
    TsaServer& tsa(const std::string& name);
    std::vector<std::string> AuthorityNames() const;

    // The client's home, and its application folder inside it.
    std::string Home() const { return folder_ + "/home"; }
    std::string AppFolder() const { return Home() + "/.config/DuzododidArudod"; }
    // The client's temporary folder ($TMPDIR), inside the rig's folder.
    std::string ClientTempDir() const { return folder_ + "/tmp"; }

    // The environment that points the client at the rig and nowhere else.
    std::map<std::string, std::optional<std::string>> ClientEnv() const;
    // Shell lines that set ClientEnv ("export NAME='value'" or "unset NAME").
    std::string ClientEnvScript() const;

    // A fresh copy of the sample Windows program (with an icon) in the rig's folder, to sign.
    std::string CopySample(const std::string& name = "sample.exe");
    // osslsigncode's judgement of a signed file, trusting the rig's CA.
    Authenticode::Verdict Verify(const std::string& file) const;

    // Runs the client program with these arguments in ClientEnv.
    tessra::test::RunResult RunClient(const std::vector<std::string>& args,
                                      std::chrono::milliseconds timeout = std::chrono::minutes(3)) const;
    static std::string ClientProgram();
    static std::string SigningTool();

  private:
    std::unique_ptr<tessra::test::TempDir> temp_;
    std::string folder_;
    tessra::test::PkiFiles pki_;
    std::unique_ptr<RigService> service_;
    std::unique_ptr<LogServer> log_;
    std::vector<std::pair<std::string, std::unique_ptr<TsaServer>>> tsas_;
};

}  // namespace tessra::rig
