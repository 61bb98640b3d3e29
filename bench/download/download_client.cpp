// Downloads URL to PATH through HttpHelper::DownloadFile, as the tool downloads do.
#include <iostream>

#include "helpers/HttpHelper.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: download_client URL PATH\n";
        return 2;
    }
    const tessra::OkErr r = tessra::HttpHelper::DownloadFile(argv[1], argv[2]);
    if (!r.ok) {
        std::cerr << r.err << "\n";
        return 1;
    }
    return 0;
}
