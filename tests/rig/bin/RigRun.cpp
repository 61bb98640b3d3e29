// rig-run: starts the whole test rig and either runs one command pointed at it or serves until
// stopped. The wrapper tests/rig/rig finds this program in the build folder.
//
//   rig [--dir DIR] [--keep] [--tsa NAME=MODE]... [--account KEY[=RESULT]]... -- COMMAND [ARG]...
//   rig [--dir DIR] [--tsa NAME=MODE]... [--account KEY[=RESULT]]... --serve
//
// The command runs in the client's environment (see Rig::ClientEnv) and its exit code is rig's.
// With --serve the environment is written to DIR/env.sh and the rig serves until SIGINT or
// SIGTERM. DIR (default: a fresh temporary folder) keeps the PKI, the service's recorded
// requests and the log batches; a temporary one is removed at the end unless --keep is given.
// An authority's MODE is fast, delay:MS, error, reject or silent; an account without RESULT
// approves every file, with RESULT (a number) it is always answered that result.
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/rig/lib/Rig.h"
#include "tests/rig/lib/StopSignal.h"
#include "tests/support/Files.h"
#include "tests/support/TestEnv.h"

namespace {

using tessra::rig::Rig;

int Usage() {
    std::fprintf(
        stderr,
        "usage: rig [--dir DIR] [--keep] [--tsa NAME=MODE]... [--account KEY[=RESULT]]... -- COMMAND...\n"
        "       rig [--dir DIR] [--tsa NAME=MODE]... [--account KEY[=RESULT]]... --serve\n");
    return 64;
}

bool SplitPair(const std::string& text, std::string& name, std::string& value) {
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) {
        return false;
    }
    name = text.substr(0, eq);
    value = text.substr(eq + 1);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Rig::Options options;
    std::string dir;
    bool keep = false, serve = false;
    std::vector<std::string> command;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string name, value;
        if (a == "--") {
            command.assign(argv + i + 1, argv + argc);
            break;
        } else if (a == "--keep") {
            keep = true;
        } else if (a == "--serve") {
            serve = true;
        } else if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--tsa" && i + 1 < argc && SplitPair(argv[++i], name, value)) {
            bool found = false;
            for (auto& [n, mode] : options.authorities) {
                if (n == name) {
                    mode = value;
                    found = true;
                }
            }
            if (!found) {
                std::fprintf(stderr, "rig: no authority %s\n", name.c_str());
                return 64;
            }
        } else if (a == "--account" && i + 1 < argc) {
            tessra::rig::RigAccount account;
            std::string text = argv[++i];
            if (SplitPair(text, name, value)) {
                try {
                    account = tessra::rig::RigAccount::Answering(
                        name, static_cast<tessra::SignResult>(std::stoi(value)), "测试台配置的结果 " + value);
                } catch (const std::exception&) {
                    return Usage();
                }
            } else {
                account = tessra::rig::RigAccount::ApproveAll(text);
            }
            options.accounts.push_back(account);
        } else {
            return Usage();
        }
    }
    if (serve == !command.empty()) {
        return Usage();
    }
    if (serve) {
        tessra::rig::BlockStopSignals();
    }
    try {
        std::unique_ptr<tessra::test::TempDir> temp;
        if (dir.empty()) {
            temp = std::make_unique<tessra::test::TempDir>("tessra-rig");
            dir = temp->Path().string();
        }
        options.folder = dir;
        options.recordToFolder = true;
        int status = 0;
        {
            Rig rig(options);
            std::fprintf(stderr, "rig: folder %s\nrig: service %s\nrig: log server %s\n",
                         rig.folder().c_str(), rig.service().BaseUrl().c_str(), rig.log().BaseUrl().c_str());
            for (const std::string& name : rig.AuthorityNames()) {
                std::fprintf(stderr, "rig: authority %s %s\n", name.c_str(), rig.tsa(name).Url().c_str());
            }
            tessra::test::TryWriteFile(rig.folder() + "/env.sh", rig.ClientEnvScript());
            if (serve) {
                std::fprintf(stderr, "rig: serving; the client's environment is in %s/env.sh\n",
                             rig.folder().c_str());
                tessra::rig::WaitForStopSignal();
            } else {
                tessra::test::RunOptions run;
                run.env = rig.ClientEnv();
                run.echoOutput = true;
                run.timeout = std::chrono::minutes(30);
                tessra::test::RunResult r = tessra::test::Run(command, run);
                if (!r.started) {
                    std::fprintf(stderr, "rig: %s\n", r.err.c_str());
                    status = 127;
                } else {
                    status = r.timedOut ? 124 : r.exitCode;
                }
            }
        }
        if (temp && keep) {
            std::fprintf(stderr, "rig: kept %s\n", dir.c_str());
            (void)temp.release();  // the folder stays; the object is dropped
        }
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rig: %s\n", e.what());
        return 1;
    }
}
