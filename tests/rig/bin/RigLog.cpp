// rig-log: a log server on 127.0.0.1 that keeps every batch it receives; with --dir each batch
// is written there as batch-NNNN.txt. HTTPS with --cert and --key, plain HTTP otherwise.
// Prints its address and serves until SIGINT or SIGTERM.
#include <cstdio>
#include <exception>
#include <string>

#include "tests/rig/lib/LogServer.h"
#include "tests/rig/lib/StopSignal.h"

int main(int argc, char** argv) {
    std::string cert, key, dir;
    bool ok = argc % 2 == 1;
    for (int i = 1; ok && i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--cert") {
            cert = argv[i + 1];
        } else if (opt == "--key") {
            key = argv[i + 1];
        } else if (opt == "--dir") {
            dir = argv[i + 1];
        } else {
            ok = false;
        }
    }
    if (!ok || cert.empty() != key.empty()) {
        std::fprintf(stderr, "usage: rig-log [--cert TLS.pem --key TLS.key] [--dir FOLDER]\n");
        return 64;
    }
    tessra::rig::BlockStopSignals();
    try {
        tessra::rig::LogServer server(cert, key, dir);
        server.Start();
        std::printf("%s/\n", server.BaseUrl().c_str());
        std::fflush(stdout);
        tessra::rig::WaitForStopSignal();
        server.Stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rig-log: %s\n", e.what());
        return 1;
    }
    return 0;
}
