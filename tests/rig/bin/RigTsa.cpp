// rig-tsa: RFC 3161 time-stamping authorities over plain HTTP on 127.0.0.1, one per --mode
// (fast, delay:MS, error, reject, silent; default one fast). Prints one address per line and
// serves until SIGINT or SIGTERM.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "tests/rig/lib/StopSignal.h"
#include "tests/rig/lib/TsaServer.h"

// The modes are started one by one in the order given, so the addresses are printed in that order
// too. An unknown mode is found only after the servers before it have started, and the return then
// destroys them with the vector.
int main(int argc, char** argv) {
    using tessra::rig::TsaServer;
    std::string cert, key, ca;
    std::vector<std::string> modes;
    // Options are name and value pairs, so a last name without a value is not read. With --cert a
    // --key b --ca, argc is 6: two pairs are read, and the even argc then leads to the usage text
    // and 64.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--cert") {
            cert = argv[i + 1];
        } else if (opt == "--key") {
            key = argv[i + 1];
        } else if (opt == "--ca") {
            ca = argv[i + 1];
        } else if (opt == "--mode") {
            modes.push_back(argv[i + 1]);
        } else {
            // An empty cert fails the check after the loop, whatever was read before.
            cert.clear();
            break;
        }
    }
    if (cert.empty() || key.empty() || ca.empty() || argc % 2 == 0) {
        std::fprintf(stderr, "usage: rig-tsa --cert TSA.pem --key TSA.key --ca CA.pem [--mode MODE]...\n");
        return 64;
    }
    if (modes.empty()) {
        modes.push_back("fast");
    }
    tessra::rig::BlockStopSignals();
    try {
        std::vector<std::unique_ptr<TsaServer>> servers;
        for (const std::string& text : modes) {
            TsaServer::Mode mode;
            std::chrono::milliseconds delay;
            if (!TsaServer::ParseMode(text, mode, delay)) {
                std::fprintf(stderr, "rig-tsa: unknown mode %s\n", text.c_str());
                return 64;
            }
            servers.push_back(std::make_unique<TsaServer>(cert, key, ca));
            servers.back()->SetMode(mode, delay);
            servers.back()->Start();
            std::printf("%s\n", servers.back()->Url().c_str());
        }
        // A stdout that is a pipe is fully buffered: without the flush, a parent reading the
        // addresses would wait while this process waits for its signal.
        std::fflush(stdout);
        tessra::rig::WaitForStopSignal();
        for (auto& s : servers) {
            s->Stop();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rig-tsa: %s\n", e.what());
        return 1;
    }
    return 0;
}
