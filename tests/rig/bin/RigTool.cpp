// rig-tool: the test rig's signing tool, built on osslsigncode. It accepts exactly
//   tessra-digest -h SHA -in IN -out OUT
//   tessra-add -ts URL -in IN -out OUT -index N
//   tessra-merge -sigin SIG -in IN -out OUT [-nest]
// and exits 0 only when OUT holds the result: the extracted Authenticode data for SHA, IN with a
// time stamp added to its signature number N (0 the primary, then the nested ones), or IN with
// the signature SIG attached (nested into IN's own with -nest). A wrong command line exits 64,
// a failed step 1. OUT is written whole or not at all.
//
// The certificate store that attach-signature checks the signature against is
// $TESSRA_RIG_CA_FILE, else $SSL_CERT_FILE, else osslsigncode's default.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/rig/lib/Files.h"
#include "tests/rig/lib/Process.h"

namespace {

using tessra::rig::Run;
using tessra::rig::RunResult;

constexpr int kUsage = 64;
constexpr int kFailed = 1;

int Usage() {
    std::fprintf(stderr,
                 "usage: rig-tool tessra-digest -h sha1|sha256|sha384|sha512 -in IN -out OUT\n"
                 "       rig-tool tessra-add -ts URL -in IN -out OUT -index N\n"
                 "       rig-tool tessra-merge -sigin SIG -in IN -out OUT [-nest]\n");
    return kUsage;
}

bool IsDigestName(const std::string& s) {
    return s == "sha1" || s == "sha256" || s == "sha384" || s == "sha512";
}

bool IsIndex(const std::string& s) {
    if (s.empty() || s.size() > 4) {
        return false;
    }
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

std::string CaFile() {
    for (const char* name : {"TESSRA_RIG_CA_FILE", "SSL_CERT_FILE"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') {
            return v;
        }
    }
    return "";
}

// Runs osslsigncode with its output in a private folder, then copies the result to out, so a
// failed run never leaves a partial file where the caller looks.
int Osslsigncode(std::vector<std::string> args, const std::string& out) {
    tessra::rig::TempFolder work("rig-tool");
    std::string tmp = work.path() + "/out";
    args.insert(args.begin(), "osslsigncode");
    args.push_back("-out");
    args.push_back(tmp);
    RunResult r = Run(args);
    if (!r.started || r.timedOut || r.exitCode != 0 || !std::filesystem::exists(tmp)) {
        std::fprintf(stderr, "osslsigncode %s failed (exit %d%s)\n%s%s", args[1].c_str(), r.exitCode,
                     r.timedOut ? ", timed out" : "", r.out.c_str(), r.err.c_str());
        return kFailed;
    }
    std::error_code ec;
    std::filesystem::copy_file(tmp, out, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        std::filesystem::remove(out, ec);
        std::fprintf(stderr, "cannot write %s\n", out.c_str());
        return kFailed;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 7 && a[0] == "tessra-digest" && a[1] == "-h" && IsDigestName(a[2]) && a[3] == "-in" &&
        a[5] == "-out") {
        return Osslsigncode({"extract-data", "-h", a[2], "-in", a[4]}, a[6]);
    }
    if (a.size() == 9 && a[0] == "tessra-add" && a[1] == "-ts" && a[3] == "-in" && a[5] == "-out" &&
        a[7] == "-index" && IsIndex(a[8])) {
        return Osslsigncode({"add", "-ts", a[2], "-index", a[8], "-in", a[4]}, a[6]);
    }
    if ((a.size() == 7 || (a.size() == 8 && a[7] == "-nest")) && a[0] == "tessra-merge" && a[1] == "-sigin" &&
        a[3] == "-in" && a[5] == "-out") {
        std::vector<std::string> args = {"attach-signature", "-sigin", a[2]};
        if (std::string ca = CaFile(); !ca.empty()) {
            args.insert(args.end(), {"-CAfile", ca, "-TSA-CAfile", ca});
        }
        if (a.size() == 8) {
            args.push_back("-nest");
        }
        args.insert(args.end(), {"-in", a[4]});
        return Osslsigncode(args, a[6]);
    }
    return Usage();
}
