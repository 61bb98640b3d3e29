// Downloads URL to PATH through HttpHelper::DownloadFile, as the tool downloads do; with --tool,
// through the tool download itself (FileDto: a temporary file beside PATH, flushed to disk and
// renamed over PATH under the named mutex).
#include <iostream>
#include <string>

#include "helpers/FileDto.h"
#include "helpers/HttpHelper.h"

int main(int argc, char** argv) {
    const bool tool = argc == 4 && std::string(argv[1]) == "--tool";
    if (argc != 3 && !tool) {
        std::cerr << "usage: download_client [--tool] URL PATH\n";
        return 2;
    }
    const std::string url = argv[argc - 2], path = argv[argc - 1];
    const tessra::OkErr r =
        tool ? tessra::FileDto(url).Download_If_Missing_With_MUTEX(path, "TESSRA_BENCH_MUTEX").get()
             : tessra::HttpHelper::DownloadFile(url, path);
    if (!r.ok) {
        std::cerr << r.err << "\n";
        return 1;
    }
    return 0;
}
