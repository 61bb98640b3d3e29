// The check of a merged file before it replaces the source, per kind: its cost per MB over the
// read of the merged file alone (which the replacement does anyway, for the record's SHA-256 and
// any copy), and the bytes of the source it reads. The files are signed as the rig signs them:
// PE images and installer databases with one digest, cabinets and catalogs with one and four
// (a catalog then carries its list four times, each compared with the source's).
// Usage: signed_file_check_bench [MEGABYTES [FOLDER]]   (default 64 MB, in the temporary folder)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "signing/SignedFileCheck.h"
#include "tests/pe/builder/PeBuilder.h"
#include "tests/rig/lib/Authenticode.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/TestPki.h"

namespace {

namespace fs = std::filesystem;
using namespace tessra;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 64 << 10;  // as the replacement reads

[[noreturn]] void Die(const std::string& why) {
    std::fprintf(stderr, "signed_file_check_bench: %s\n", why.c_str());
    std::exit(2);
}

void Must(const std::vector<std::string>& argv) {
    test::RunOptions o;
    o.timeout = std::chrono::minutes(10);
    const test::RunResult r = test::Run(argv, o);
    if (r.exitCode != 0) {
        Die(argv[0] + " failed: " + r.out + r.err);
    }
}

std::string Random(std::size_t size, std::uint64_t seed) {
    std::string data(size, '\0');
    std::mt19937_64 rng(seed);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t v = rng();
        std::copy_n(reinterpret_cast<const char*>(&v), 8, data.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return data;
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

struct Pass {
    double seconds = 0;
    std::uint64_t read = 0;
    std::string fault;
};

// Reads the merged file in chunks, with the check fed alongside or not.
Pass Read(const std::string& kind, const std::string& source, const std::string& merged, bool check) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(merged.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0 || out < 0) {
        Die("cannot open " + source + " or " + merged);
    }
    const auto length = static_cast<std::uint64_t>(fs::file_size(merged));
    std::vector<std::uint8_t> chunk(kChunk);
    Pass p;
    const std::uint64_t before = BytesRead();
    const auto start = Clock::now();
    std::optional<SignedFileCheck> c;
    if (check) {
        c.emplace(kind, in, out, length);
    }
    for (std::uint64_t done = 0;;) {
        const ssize_t n = ::pread(out, chunk.data(), chunk.size(), static_cast<off_t>(done));
        if (n <= 0) {
            break;
        }
        if (c) {
            c->Feed(chunk.data(), static_cast<std::size_t>(n));
        }
        done += static_cast<std::uint64_t>(n);
    }
    if (c) {
        p.fault = c->Finish();
    }
    p.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    p.read = BytesRead() - before;
    ::close(in);
    ::close(out);
    return p;
}

double Sha256Seconds(const std::string& file) {
    const std::string data = test::ReadFile(file);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    const auto start = Clock::now();
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Signs `file` as the rig's service does a whole file, with these digests.
std::string SignWhole(const test::PkiFiles& pki, const std::string& file,
                      const std::vector<std::string>& shas, const std::string& work) {
    std::vector<rig::Authenticode::Digest> digests;
    const std::string data = test::ReadFile(file);
    for (const std::string& sha : shas) {
        digests.push_back({sha, data});
    }
    fs::create_directories(work);
    rig::Authenticode::Signed s = rig::Authenticode::SignFile(pki, digests, work);
    if (!s.ok) {
        Die(s.err);
    }
    const std::string out = file + "." + std::to_string(shas.size()) + ".signed";
    test::WriteFile(out, s.data);
    fs::remove_all(work);
    return out;
}

std::string SignImage(const test::PkiFiles& pki, const std::string& file) {
    const std::string out = file + ".signed";
    Must({"osslsigncode", "sign", "-certs", pki.codeCert, "-key", pki.codeKey, "-h", "sha256", "-in", file,
          "-out", out});
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mb = argc > 1 ? std::stoul(argv[1]) : 64;
    std::string tmpl =
        ((argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path()) / "check-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        Die("cannot make a folder in " + tmpl);
    }
    const std::string dir = tmpl;
    const test::PkiFiles pki = test::TestPki::Generate(dir + "/pki");
    const std::size_t size = mb << 20;

    struct File {
        std::string kind, what, source, merged;
    };
    std::vector<File> files;
    {
        pebuilder::PeBuilder b(true);
        b.Padding(size);
        const std::string exe = dir + "/image.exe";
        pebuilder::WriteFile(exe, b.Build().bytes);
        files.push_back({"exe", "PE image, 1 digest", exe, SignImage(pki, exe)});
    }
    {
        const std::string msi = dir + "/setup.msi", stream = dir + "/stream";
        test::WriteFile(stream, Random(size, 1));
        Must({"msibuild", msi, "-s", "Bench", "Bench", "1033", "{6F0D1A7E-8C2B-4D3F-9A51-0B7E2C4D8F13}"});
        Must({"msibuild", msi, "-a", "payload", stream});
        fs::remove(stream);
        files.push_back({"msi", "installer database, 1 digest", msi, SignImage(pki, msi)});
    }
    {
        const std::string payload = dir + "/payload.bin", cab = dir + "/files.cab";
        test::WriteFile(payload, Random(size, 2));
        Must({"gcab", "-c", "-n", cab, payload});
        fs::remove(payload);
        for (const auto& shas : {std::vector<std::string>{"sha256"},
                                 std::vector<std::string>{"sha1", "sha256", "sha384", "sha512"}}) {
            files.push_back({"cab", "cabinet, " + std::to_string(shas.size()) + " digest(s)", cab,
                             SignWhole(pki, cab, shas, dir + "/work")});
        }
    }
    {
        // Catalogs stop short of 16 MiB: the source's kind is known by its two shorter length forms.
        std::string entries;
        for (int i = 0; entries.size() + 64 < std::min<std::size_t>(size, 15u << 20); ++i) {
            entries += "catalog entry " + std::to_string(i) + "\n";
        }
        const std::string list = dir + "/entries", key = dir + "/cat.key", cert = dir + "/cat.pem";
        const std::string cat = dir + "/list.cat";
        test::WriteFile(list, entries);
        Must({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
              "-subj", "/CN=catalog", "-days", "2", "-keyout", key, "-out", cert});
        Must({"openssl", "cms", "-sign", "-binary", "-nodetach", "-noattr", "-econtent_type",
              "1.3.6.1.4.1.311.10.1", "-in", list, "-signer", cert, "-inkey", key, "-outform", "DER", "-out",
              cat});
        for (const auto& shas : {std::vector<std::string>{"sha256"},
                                 std::vector<std::string>{"sha1", "sha256", "sha384", "sha512"}}) {
            files.push_back({"cat", "catalog, " + std::to_string(shas.size()) + " digest(s)", cat,
                             SignWhole(pki, cat, shas, dir + "/work")});
        }
    }

    std::printf("check of the merged file before it replaces the source (best of 5, warm page cache)\n");
    std::printf("  %-32s %9s %12s %12s %12s %12s\n", "kind", "merged MB", "read ms/MB", "check ms/MB",
                "source read", "SHA-256 ms/MB");
    for (const File& f : files) {
        const double merged = static_cast<double>(fs::file_size(f.merged)) / (1 << 20);
        double read = 1e9, checked = 1e9;
        Pass last;
        for (int run = 0; run < 5; ++run) {
            read = std::min(read, Read(f.kind, f.source, f.merged, false).seconds);
            last = Read(f.kind, f.source, f.merged, true);
            if (!last.fault.empty()) {
                Die(f.what + " did not pass: " + last.fault);
            }
            checked = std::min(checked, last.seconds);
        }
        const double sourceRead = static_cast<double>(last.read - fs::file_size(f.merged)) /
                                  static_cast<double>(fs::file_size(f.source));
        std::printf("  %-32s %9.1f %12.3f %12.3f %11.2fx %12.3f\n", f.what.c_str(), merged,
                    read * 1e3 / merged, (checked - read) * 1e3 / merged, sourceRead,
                    Sha256Seconds(f.merged) * 1e3 / merged);
    }
    std::printf(
        "  (check ms/MB: the check's own cost over the read; source read: bytes of the source read by\n"
        "   the check over the source's size, headers and the PE reader's own reads included)\n");
    fs::remove_all(dir);
    return 0;
}
