// rig-service: the stand-in signing service alone, over HTTPS on 127.0.0.1. It makes a fresh
// PKI in DIR/pki (the client must trust DIR/pki/ca.pem), prints the address of the remote
// configuration document and serves until SIGINT or SIGTERM. The account "demo" approves every
// file; --account KEY=RESULT adds one that is always answered RESULT.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "tests/rig/lib/Rig.h"
#include "tests/rig/lib/RigService.h"
#include "tests/rig/lib/StopSignal.h"
#include "tests/support/TestPki.h"

int main(int argc, char** argv) {
    std::string dir;
    std::vector<tessra::rig::RigAccount> accounts;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i], value = argv[i + 1];
        size_t eq = value.find('=');
        if (opt == "--dir") {
            dir = value;
        } else if (opt == "--account" && eq != std::string::npos && eq > 0) {
            accounts.push_back(tessra::rig::RigAccount::Answering(
                value.substr(0, eq), static_cast<tessra::SignResult>(std::atoi(value.c_str() + eq + 1)),
                "测试台配置的结果 " + value.substr(eq + 1)));
        } else {
            dir.clear();
            break;
        }
    }
    if (dir.empty() || argc % 2 == 0) {
        std::fprintf(stderr, "usage: rig-service --dir DIR [--account KEY=RESULT]...\n");
        return 64;
    }
    tessra::rig::BlockStopSignals();
    try {
        dir = std::filesystem::absolute(dir).string();
        tessra::rig::RigService::Options o;
        o.pki = tessra::test::TestPki::Generate(dir + "/pki");
        o.folder = dir + "/service";
        o.signingTool = tessra::rig::Rig::SigningTool();
        o.verifyTool = o.signingTool;
        o.latestVersion = "v0.0.0";
        o.recordToFolder = true;
        tessra::rig::RigService service(o);
        service.AddAccount(tessra::rig::RigAccount::ApproveAll(tessra::rig::Rig::kDemoKey));
        for (auto& a : accounts) {
            service.AddAccount(a);
        }
        service.Start();
        std::printf("%s\n", service.ConfigUrl().c_str());
        std::fflush(stdout);
        tessra::rig::WaitForStopSignal();
        service.Stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rig-service: %s\n", e.what());
        return 1;
    }
    return 0;
}
