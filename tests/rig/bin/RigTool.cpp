// rig-tool: the test rig's signing tool, built on osslsigncode. It accepts exactly
//   tessra-digest -h SHA -in IN -out OUT
//   tessra-add -ts URL -in IN -out OUT -index N
//   tessra-merge -sigin SIG -in IN -out OUT [-nest]
// and exits 0 only when OUT holds the result: the extracted Authenticode data for SHA, IN with a
// time stamp added to its signature number N (0 the primary, then the nested ones), or IN with
// the signature SIG attached (nested into IN's own with -nest; an IN without a signature is
// signed as without it, as a signing tool does). A wrong command line exits 64, a failed step 1.
// OUT is written whole or not at all, but for one failure osslsigncode does not notice: a write
// of its own output that fails (a full temporary folder) leaves OUT empty with exit 0, as a
// careless signing tool would.
//
// Signature number N is counted the way the client counts its digests: in the order SHA-1,
// SHA-256, SHA-384, SHA-512 of the signatures' digest algorithms. Their place in the file is no
// help, because DER sorts the set of nested signatures anew whenever one of them changes; nor is
// osslsigncode's own -index, which numbers nested signatures by signing time, in no fixed order
// among those signed in the same second. So a nested signature is taken out, stamped on its own
// and put back in its place.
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
#include <string_view>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/TestEnv.h"

namespace {

using tessra::test::Run;
using tessra::test::RunResult;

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

struct Signature {
    std::string der;
    bool detached = false;  // the input file is the signature itself
};

// The signature of a detached .p7 file, or the one embedded in a signed file.
std::optional<Signature> SignatureOf(const std::string& in) {
    std::optional<std::string> data = tessra::test::TryReadFile(in);
    if (data && ParseP7(*data)) {
        return Signature{std::move(*data), true};
    }
    tessra::test::TempDir work("rig-tool");
    std::string sig = work.Path().string() + "/sig";
    RunResult r = Run({"osslsigncode", "extract-signature", "-in", in, "-out", sig});
    std::optional<std::string> der = r.exitCode == 0 ? tessra::test::TryReadFile(sig) : std::nullopt;
    return der ? std::optional<Signature>(Signature{std::move(*der), false}) : std::nullopt;
}

// The values of outer's nested-signature attribute, or nullptr when it has none.
X509_ATTRIBUTE* NestedAttribute(PKCS7* outer) {
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(outer);
    PKCS7_SIGNER_INFO* si = infos != nullptr ? sk_PKCS7_SIGNER_INFO_value(infos, 0) : nullptr;
    ASN1_OBJECT* nested = OBJ_txt2obj("1.3.6.1.4.1.311.2.4.1", 1);
    int at = si != nullptr && nested != nullptr ? X509at_get_attr_by_OBJ(si->unauth_attr, nested, -1) : -1;
    ASN1_OBJECT_free(nested);
    return at >= 0 ? X509at_get_attr(si->unauth_attr, at) : nullptr;
}

// Where the signature the caller calls number index is: -1 the primary, else its position among
// the nested signatures as stored.
std::optional<int> Locate(PKCS7* outer, int index) {
    struct Entry {
        int rank, stored;
    };
    std::vector<Entry> entries = {{Rank(outer), -1}};
    if (X509_ATTRIBUTE* attr = NestedAttribute(outer)) {
        for (int i = 0; i < X509_ATTRIBUTE_count(attr); ++i) {
            ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(attr, i);
            if (t == nullptr || t->type != V_ASN1_SEQUENCE) {
                return std::nullopt;
            }
            const unsigned char* p = t->value.sequence->data;
            P7 inner(d2i_PKCS7(nullptr, &p, t->value.sequence->length));
            if (!inner) {
                return std::nullopt;
            }
            entries.push_back({Rank(inner.get()), i});
        }
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.rank < b.rank; });
    if (index < 0 || index >= static_cast<int>(entries.size())) {
        return std::nullopt;
    }
    return entries[static_cast<size_t>(index)].stored;
}

// Copies a finished result to out; a failed copy leaves no out.
int Deliver(const std::string& tmp, const std::string& out) {
    std::error_code ec;
    std::filesystem::copy_file(tmp, out, std::filesystem::copy_options::overwrite_existing, ec);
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
    return Deliver(tmp, out);
}

// attach-signature of sig, checked against the trusted store before anything is written.
std::vector<std::string> Attach(const std::string& sig, const std::string& in, bool nest) {
    std::vector<std::string> args = {"attach-signature", "-sigin", sig};
    if (std::string ca = CaFile(); !ca.empty()) {
        args.insert(args.end(), {"-CAfile", ca, "-TSA-CAfile", ca});
    }
    if (nest) {
        args.push_back("-nest");
    }
    args.insert(args.end(), {"-in", in});
    return args;
}

// The primary signature is stamped in place. A nested one is stamped as a signature of its own
// and put back where it was; a signed file then takes the whole signature anew, which replaces
// the old one.
int AddTimestamp(const std::string& url, const std::string& in, const std::string& out, int index) {
    std::optional<Signature> sig = SignatureOf(in);
    P7 outer = sig ? ParseP7(sig->der) : nullptr;
    std::optional<int> at = outer ? Locate(outer.get(), index) : std::nullopt;
    if (!at) {
        std::fprintf(stderr, "%s holds no signature number %d\n", in.c_str(), index);
        return kFailed;
    }
    if (*at < 0) {
        return Osslsigncode({"add", "-ts", url, "-index", "0", "-in", in}, out);
    }
    tessra::test::TempDir work("rig-tool");
    const std::string dir = work.Path().string();
    ASN1_STRING* value = X509_ATTRIBUTE_get0_type(NestedAttribute(outer.get()), *at)->value.sequence;
    std::string_view nested(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                            static_cast<size_t>(ASN1_STRING_length(value)));
    if (!tessra::test::TryWriteFile(dir + "/nested.p7", nested)) {
        std::fprintf(stderr, "cannot write %s/nested.p7\n", dir.c_str());
        return kFailed;
    }
    if (int rc =
            Osslsigncode({"add", "-ts", url, "-index", "0", "-in", dir + "/nested.p7"}, dir + "/stamped.p7");
        rc != 0) {
        return rc;
    }
    std::optional<std::string> stamped = tessra::test::TryReadFile(dir + "/stamped.p7");
    unsigned char* der = nullptr;
    int len = stamped && ASN1_STRING_set(value, stamped->data(), static_cast<int>(stamped->size())) == 1
                  ? i2d_PKCS7(outer.get(), &der)
                  : -1;
    bool written = len > 0 && tessra::test::TryWriteFile(
                                  dir + "/sig.p7",
                                  std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
    OPENSSL_free(der);
    if (!written) {
        std::fprintf(stderr, "cannot put the stamped signature back into %s\n", in.c_str());
        return kFailed;
    }
    return sig->detached ? Deliver(dir + "/sig.p7", out)
                         : Osslsigncode(Attach(dir + "/sig.p7", in, false), out);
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
        // osslsigncode refuses to nest into a file that has no signature yet.
        const bool nest = a.size() == 8 && SignatureOf(a[4]).has_value();
        return Osslsigncode(Attach(a[2], a[4], nest), a[6]);
    }
    return Usage();
}
