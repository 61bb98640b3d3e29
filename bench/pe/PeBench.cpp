// Prints, in one run, the ratios the PE reader is held to:
//  - opening a 200 MB PE32+ image with 5,000 imports and a 256-pixel icon and reading its import
//    hash, import list and main icon reads under 1% of the file and takes under 5% of the time
//    sha256sum takes on the same file;
//  - the reader's MD5 over 64 MB runs within 2.5 times OpenSSL's MD5.
// Exits 1 when a goal is missed. Takes an optional folder for the temporary image.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "pe/Hash.h"
#include "pe/PeFile.h"
#include "tests/pe/builder/PeBuilder.h"

namespace {

using namespace tessra;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Bytes this process has read through read(2) and pread(2) so far.
std::uint64_t BytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    return 0;
}

template <class F>
double Best(int runs, F f) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        best = std::min(best, Seconds(start));
    }
    return best;
}

pebuilder::Image BigImage() {
    using namespace pebuilder;
    PeBuilder b(true);
    for (int lib = 0; lib < 50; ++lib) {
        ImportLibrary l{"LIBRARY" + std::to_string(lib) + ".dll", {}};
        for (int f = 0; f < 100; ++f) {
            l.functions.push_back(f % 10 == 9
                                      ? Thunk::Ordinal(static_cast<std::uint16_t>(f))
                                      : Thunk::Name("ImportedFunction" + std::to_string(lib * 100 + f), 0));
        }
        b.Import(std::move(l));
    }
    b.IconGroup(ResKey::Id(1), {IconImage::Bmp(1, 16), IconImage::Bmp(2, 48), IconImage::Png(3, 256)});
    b.Padding(200ULL * 1024 * 1024);
    return b.Build();
}

// What the file fingerprint reads: the headers, the import hash and list, the main icon.
std::size_t Fingerprint(int fd) {
    auto [ok, pe] = pe::PeFile::TryOpen(fd);
    if (!ok) {
        std::fprintf(stderr, "the benchmark image did not open\n");
        std::exit(2);
    }
    std::size_t work = pe->ImageNtHeaders()->FileHeader().Characteristics();
    work += pe->ImportHashValue().value_or("").size();
    for (const auto& f : *pe->ImportedFunctions()) {
        work += f.DLL.size() + (f.Name ? f.Name->size() : 5);
    }
    const auto& group = pe->Resources()->GroupIconDirectories().front().DirectoryEntries();
    const auto widest = std::max_element(group.begin(), group.end(),
                                         [](const auto& a, const auto& b) { return a.Width() < b.Width(); });
    const auto icons = widest->AssociatedIcons(*pe);
    work += icons->front()->ToIcoBytes().value_or(pe::Bytes{}).size();
    return work;
}

bool Report(const char* what, double value, double limit) {
    const bool met = value < limit;
    std::printf("  %-44s %8.4f  (goal < %g) %s\n", what, value, limit, met ? "met" : "MISSED");
    return met;
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::string tmpl =
        ((argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path()) / "pe-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const fs::path dir = tmpl;
    const std::string path = (dir / "big.exe").string();
    bool met = true;
    {
        const auto image = BigImage();
        pebuilder::WriteFile(path, image.bytes);
        const double size = static_cast<double>(image.bytes.size());
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        Fingerprint(fd);  // warm up, as sha256sum gets the page cache too
        const std::uint64_t before = BytesRead();
        const auto start = Clock::now();
        const std::size_t work = Fingerprint(fd);
        const double open = Seconds(start);
        const double read = static_cast<double>(BytesRead() - before);
        ::close(fd);
        const std::string command = "sha256sum '" + path + "' > /dev/null";
        const double sha = Best(3, [&] {
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "sha256sum failed\n");
                std::exit(2);
            }
        });
        std::printf("fingerprint of a %.0f MB PE32+ image, 5000 imports, 256-pixel icon (%zu)\n",
                    size / 1048576, work);
        std::printf("  bytes read %.0f of %.0f; open and read %.2f ms; sha256sum %.1f ms\n", read, size,
                    open * 1e3, sha * 1e3);
        met &= Report("bytes read / file size", read / size, 0.01);
        met &= Report("time / sha256sum time", open / sha, 0.05);
    }
    fs::remove_all(dir);
    {
        pe::Bytes data(64 * 1024 * 1024);
        std::mt19937_64 rng(1);
        for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
            const std::uint64_t v = rng();
            std::copy_n(reinterpret_cast<const std::uint8_t*>(&v), 8,
                        data.begin() + static_cast<std::ptrdiff_t>(i));
        }
        std::string ours;
        const double reader = Best(3, [&] { ours = pe::Hash::HexDigest(data, 0); });
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        const double openssl =
            Best(3, [&] { EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr); });
        std::printf("MD5 of 64 MB: reader %.1f ms, OpenSSL %.1f ms\n", reader * 1e3, openssl * 1e3);
        met &= Report("reader MD5 time / OpenSSL MD5 time", reader / openssl, 2.5);
    }
    return met ? 0 : 1;
}
