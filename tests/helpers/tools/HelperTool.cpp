// Second process for the helper library's tests: holds files, probes them as another user,
// and plays a child with known output.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "helpers/FileHelper.h"
#include "helpers/FileStream.h"

using namespace tessra;

namespace {

// hold FILE exclusive|shared MS: keeps the file open, says "ready", then waits MS milliseconds
// (or, for a negative MS, until stdin closes).
int Hold(const std::string& file, const std::string& mode, int ms) {
    FileStream f(file, FileMode::Open, FileAccess::ReadWrite,
                 mode == "exclusive" ? FileShare::None : FileShare::ReadWrite);
    std::cout << "ready" << std::endl;
    if (ms >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else {
        std::string ignored;
        while (std::getline(std::cin, ignored)) {
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    try {
        if (cmd == "hold" && argc == 5) {
            return Hold(argv[2], argv[3], std::atoi(argv[4]));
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
    std::cerr << "usage: HelperTool hold|status|trydelete ..." << std::endl;
    return 2;
}
