// Second process for the helper library's tests: holds files, probes them as another user,
// and plays a child with known output.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "helpers/FileHelper.h"
#include "helpers/FileStream.h"

using namespace tessra;

namespace {

// hold FILE exclusive|shared MS: keeps the file open, says "ready", then waits MS milliseconds
// (or, for a negative MS, until it is killed).
int Hold(const std::string& file, const std::string& mode, int ms) {
    FileStream f(file, FileMode::Open, FileAccess::ReadWrite,
                 mode == "exclusive" ? FileShare::None : FileShare::ReadWrite);
    std::cout << "ready" << std::endl;
    if (ms >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return 0;
    }
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    try {
        if (cmd == "hold" && argc == 5) {
            return Hold(argv[2], argv[3], std::atoi(argv[4]));
        }
        if (cmd == "emit" && argc == 5) {
            std::fputs(argv[2], stdout);
            std::fputs(argv[3], stderr);
            return std::atoi(argv[4]);
        }
        if (cmd == "flood" && argc == 3) {
            // Much more than a pipe holds, to both streams, before exiting.
            const std::string block(65536, 'e');
            for (long left = std::atol(argv[2]); left > 0; left -= static_cast<long>(block.size())) {
                std::fwrite(block.data(), 1,
                            std::min<std::size_t>(block.size(), static_cast<std::size_t>(left)), stderr);
                std::fputc('o', stdout);
            }
            return 0;
        }
        if (cmd == "args") {
            // One line per argument, its length first, so any byte in it stays visible.
            for (int i = 2; i < argc; ++i) {
                std::cout << std::strlen(argv[i]) << ":" << argv[i] << "\n";
            }
            return 0;
        }
        if (cmd == "startstate") {
            // How the child was started: its signal masks as the kernel reports them, and
            // whether it leads its own process group.
            std::ifstream status("/proc/self/status");
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) {
                    std::cout << line << "\n";
                }
            }
            std::cout << "leader:" << (::getpgrp() == ::getpid()) << "\n";
            return 0;
        }
        if (cmd == "grandchild" && argc == 3) {
            // A child of its own that outlives nothing but its group, then a long sleep.
            const pid_t pid = ::fork();
            if (pid == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
                std::_Exit(0);
            }
            std::cout << pid << std::endl;
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
            return 0;
        }
        if (cmd == "sleep" && argc == 3) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
            return 0;
        }
        if (cmd == "deletefiles" && argc >= 3) {
            std::cout << "ready" << std::endl;
            const auto start = std::chrono::steady_clock::now();
            FileHelper::DeleteFilesAsync(std::vector<std::string>(argv + 3, argv + argc), std::atoi(argv[2]))
                .get();
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            std::cout << ms.count() << std::endl;
            return 0;
        }
        if (cmd == "trydelete" && argc == 3) {
            const auto [ok, err] = FileHelper::TryDelete(argv[2]);
            std::cout << ok << " " << err << std::endl;
            return 0;
        }
        if (cmd == "status" && argc == 3) {
            std::cout << static_cast<int>(FileHelper::CheckFileStatus(argv[2])) << std::endl;
            return 0;
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 99;
    }
    std::cerr << "usage: HelperTool hold|status|trydelete|deletefiles|emit|flood|args|sleep ..." << std::endl;
    return 2;
}
