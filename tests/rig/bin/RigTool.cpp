// rig-tool: the test rig's signing tool, built on osslsigncode. It accepts exactly
//   tessra-digest -h SHA -in IN -out OUT
//   tessra-add -ts URL -in IN -out OUT -index N
//   tessra-merge -sigin SIG -in IN -out OUT [-nest]
// and exits 0 only when OUT holds the result: the extracted Authenticode data for SHA, IN with a
// time stamp added to its signature number N (0 the primary, then the nested ones), or IN with
// the signature SIG attached (nested into IN's own with -nest). A wrong command line exits 64,
// a failed step 1. OUT is written whole or not at all.
//
// Signature number N is counted the way the client counts its digests: in the order SHA-1,
// SHA-256, SHA-384, SHA-512 of the signatures' digest algorithms. Their place in the file is no
// help, because DER sorts the set of nested signatures anew whenever one of them changes.
//
// The certificate store that attach-signature checks the signature against is
// $TESSRA_RIG_CA_FILE, else $SSL_CERT_FILE, else osslsigncode's default.
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/rig/lib/Files.h"
#include "tests/rig/lib/Process.h"
#include "tests/support/TestEnv.h"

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

struct P7Free {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using P7 = std::unique_ptr<PKCS7, P7Free>;

P7 ParseP7(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return P7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
}

int Rank(const PKCS7* p7) {
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(const_cast<PKCS7*>(p7));
    if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) < 1) {
        return 99;
    }
    switch (OBJ_obj2nid(sk_PKCS7_SIGNER_INFO_value(infos, 0)->digest_alg->algorithm)) {
        case NID_sha1:
            return 1;
        case NID_sha256:
            return 2;
        case NID_sha384:
            return 3;
        case NID_sha512:
            return 4;
        default:
            return 5;
    }
}

// The signature of a detached .p7 file, or the one embedded in a signed file.
std::optional<std::string> SignatureOf(const std::string& in) {
    std::optional<std::string> data = tessra::rig::ReadFile(in);
    if (data && ParseP7(*data)) {
        return data;
    }
    tessra::test::TempDir work("rig-tool");
    std::string sig = work.Path().string() + "/sig";
    RunResult r = Run({"osslsigncode", "extract-signature", "-in", in, "-out", sig});
    return r.exitCode == 0 ? tessra::rig::ReadFile(sig) : std::nullopt;
}

// The DER of a signature's RFC 3161 time stamp, "" when it has none.
std::string StampOf(PKCS7_SIGNER_INFO* si) {
    ASN1_OBJECT* stamp = OBJ_txt2obj("1.3.6.1.4.1.311.3.3.1", 1);
    int at = stamp != nullptr ? X509at_get_attr_by_OBJ(si->unauth_attr, stamp, -1) : -1;
    ASN1_OBJECT_free(stamp);
    if (at < 0) {
        return "";
    }
    unsigned char* der = nullptr;
    int n = i2d_X509_ATTRIBUTE(X509at_get_attr(si->unauth_attr, at), &der);
    std::string out = n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)) : "";
    OPENSSL_free(der);
    return out;
}

struct Signature {
    int rank;    // its place in the caller's count
    int stored;  // 0 the primary, then the nested ones as stored
    std::string stamp;
};

// The signatures of a .p7 or signed file in the caller's order: by digest algorithm.
std::optional<std::vector<Signature>> Signatures(const std::string& in) {
    std::optional<std::string> der = SignatureOf(in);
    P7 outer = der ? ParseP7(*der) : nullptr;
    STACK_OF(PKCS7_SIGNER_INFO)* infos = outer ? PKCS7_get_signer_info(outer.get()) : nullptr;
    PKCS7_SIGNER_INFO* si = infos != nullptr ? sk_PKCS7_SIGNER_INFO_value(infos, 0) : nullptr;
    if (si == nullptr) {
        return std::nullopt;
    }
    std::vector<Signature> entries = {{Rank(outer.get()), 0, StampOf(si)}};
    ASN1_OBJECT* nested = OBJ_txt2obj("1.3.6.1.4.1.311.2.4.1", 1);
    int at = nested != nullptr ? X509at_get_attr_by_OBJ(si->unauth_attr, nested, -1) : -1;
    ASN1_OBJECT_free(nested);
    if (at >= 0) {
        X509_ATTRIBUTE* attr = X509at_get_attr(si->unauth_attr, at);
        for (int i = 0; i < X509_ATTRIBUTE_count(attr); ++i) {
            ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(attr, i);
            if (t == nullptr || t->type != V_ASN1_SEQUENCE) {
                return std::nullopt;
            }
            const unsigned char* p = t->value.sequence->data;
            P7 inner(d2i_PKCS7(nullptr, &p, t->value.sequence->length));
            STACK_OF(PKCS7_SIGNER_INFO)* innerInfos = inner ? PKCS7_get_signer_info(inner.get()) : nullptr;
            if (innerInfos == nullptr || sk_PKCS7_SIGNER_INFO_num(innerInfos) < 1) {
                return std::nullopt;
            }
            entries.push_back({Rank(inner.get()), static_cast<int>(entries.size()),
                               StampOf(sk_PKCS7_SIGNER_INFO_value(innerInfos, 0))});
        }
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Signature& a, const Signature& b) { return a.rank < b.rank; });
    return entries;
}

// True when `after` differs from `before` by a new time stamp on signature number index alone.
bool StampedOnly(const std::vector<Signature>& before, const std::vector<Signature>& after, size_t index) {
    if (before.size() != after.size()) {
        return false;
    }
    for (size_t i = 0; i < before.size(); ++i) {
        bool changed = after[i].stamp != before[i].stamp;
        if (after[i].rank != before[i].rank || changed != (i == index) ||
            (i == index && after[i].stamp.empty())) {
            return false;
        }
    }
    return true;
}

// Copies a finished result to where the caller looks; on failure nothing is left there.
int CopyOut(const std::string& from, const std::string& out) {
    std::error_code ec;
    std::filesystem::copy_file(from, out, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        std::filesystem::remove(out, ec);
        std::fprintf(stderr, "cannot write %s\n", out.c_str());
        return kFailed;
    }
    return 0;
}

// Runs osslsigncode with its output in a private folder, then copies the result to out, so a
// failed run never leaves a partial file where the caller looks.
int Osslsigncode(std::vector<std::string> args, const std::string& out) {
    tessra::test::TempDir work("rig-tool");
    std::string tmp = work.Path().string() + "/out";
    args.insert(args.begin(), "osslsigncode");
    args.push_back("-out");
    args.push_back(tmp);
    RunResult r = Run(args);
    if (!r.started || r.timedOut || r.exitCode != 0 || !std::filesystem::exists(tmp)) {
        std::fprintf(stderr, "osslsigncode %s failed (exit %d%s)\n%s%s", args[1].c_str(), r.exitCode,
                     r.timedOut ? ", timed out" : "", r.out.c_str(), r.err.c_str());
        return kFailed;
    }
    return CopyOut(tmp, out);
}

// Stamps signature number index of IN. The stored place that the caller's number maps to is the
// first guess, but osslsigncode does not always count nested signatures in the order they are
// stored; so each try is checked, and a try that stamped another signature is thrown away.
int AddTimestamp(const std::string& url, const std::string& in, const std::string& out, int index) {
    std::optional<std::vector<Signature>> before = Signatures(in);
    if (!before || index < 0 || index >= static_cast<int>(before->size())) {
        std::fprintf(stderr, "%s holds no signature number %d\n", in.c_str(), index);
        return kFailed;
    }
    std::vector<int> tries = {(*before)[static_cast<size_t>(index)].stored};
    for (const Signature& s : *before) {
        if (s.stored != tries.front()) {
            tries.push_back(s.stored);
        }
    }
    tessra::test::TempDir work("rig-tool");
    for (int stored : tries) {
        std::string attempt = work.Path().string() + "/stamped-" + std::to_string(stored);
        int rc = Osslsigncode({"add", "-ts", url, "-index", std::to_string(stored), "-in", in}, attempt);
        if (rc != 0) {
            return rc;
        }
        std::optional<std::vector<Signature>> after = Signatures(attempt);
        if (after && StampedOnly(*before, *after, static_cast<size_t>(index))) {
            return CopyOut(attempt, out);
        }
    }
    std::fprintf(stderr, "no index of osslsigncode stamps signature number %d of %s\n", index, in.c_str());
    return kFailed;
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
        return AddTimestamp(a[2], a[4], a[6], std::stoi(a[8]));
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
