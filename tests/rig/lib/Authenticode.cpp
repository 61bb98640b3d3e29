/*
 * Produces and checks Authenticode signatures by running osslsigncode as a child process, and
 * edits PKCS#7 structures with OpenSSL where signatures have to be joined. Both signing methods
 * place the input in the caller's work folder, sign once per digest and stop at the first failure.
 * Detached signatures and catalogs are signed separately and then joined by Nest; other files pass
 * through a chain in which each run signs the previous run's output. Failures come back as a
 * result with ok false and a message in err. Verification reads its counts out of osslsigncode's
 * printed text.
 */
#include "tests/rig/lib/Authenticode.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>

#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"

namespace tessra::rig {
namespace {

// Authenticode's nested signature attribute (SPC_NESTED_SIGNATURE).
constexpr const char* kNestedSignatureOid = "1.3.6.1.4.1.311.2.4.1";

struct P7Free {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};

// Reports the oldest queued OpenSSL error, then empties the queue so that a later failure cannot
// pick up a leftover. With nothing queued the text stays "unknown error".
std::string OpenSslError() {
    char buf[256] = "unknown error";
    if (unsigned long e = ERR_get_error(); e != 0) {
        ERR_error_string_n(e, buf, sizeof buf);
    }
    ERR_clear_error();
    return buf;
}

Authenticode::Signed Failed(std::string err) {
    Authenticode::Signed s;
    s.err = std::move(err);
    return s;
}

// True when the bytes begin with a parsable PKCS#7 object of the signed type. Other input is a
// normal answer here, so the parse errors it queues are dropped rather than left for OpenSslError
// to report later.
bool IsSignature(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<PKCS7, P7Free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    return p7 != nullptr && PKCS7_type_is_signed(p7.get());
}

// Puts a digest's data at path: written, or the file that holds it copied.
bool PlaceDigest(const Authenticode::Digest& d, const std::string& path) {
    // A non-empty file name wins over data, which is then ignored.
    if (d.file.empty()) {
        return tessra::test::TryWriteFile(path, d.data);
    }
    std::error_code ec;
    std::filesystem::copy_file(d.file, path, std::filesystem::copy_options::overwrite_existing, ec);
    return !ec;
}

// osslsigncode sign -h sha, with -nest when in already carries a signature; with onDisk the
// output is left where it is.
Authenticode::Signed Osslsign(const tessra::test::PkiFiles& pki, const std::string& sha,
                              const std::string& in, const std::string& out, bool nest, bool onDisk = false) {
    std::vector<std::string> argv = {"osslsigncode", "sign",      "-certs", pki.codeCert,
                                     "-key",         pki.codeKey, "-h",     sha};
    if (nest) {
        argv.push_back("-nest");
    }
    argv.insert(argv.end(), {"-in", in, "-out", out});
    tessra::test::RunResult r = tessra::test::Run(argv);
    if (!r.started || r.exitCode != 0) {
        return Failed("osslsigncode sign -h " + sha + " failed: " + r.out + r.err);
    }
    // Only the existence of the output is checked here; data stays empty and the caller finds the
    // result through file.
    if (onDisk) {
        Authenticode::Signed s;
        s.ok = std::filesystem::exists(out);
        s.err = s.ok ? "" : "osslsigncode wrote no " + out;
        s.file = out;
        return s;
    }
    std::optional<std::string> data = tessra::test::TryReadFile(out);
    if (!data) {
        return Failed("osslsigncode wrote no " + out);
    }
    Authenticode::Signed s;
    s.ok = true;
    s.data = std::move(*data);
    return s;
}

}  // namespace

Authenticode::Signed Authenticode::SignDigests(const tessra::test::PkiFiles& pki,
                                               const std::vector<Digest>& digests,
                                               const std::string& workDir) {
    // The code below takes sigs[0] and sigs.begin() + 1, so at least one digest is required.
    if (digests.empty()) {
        return Failed("no digest to sign");
    }
    std::vector<std::string> sigs;
    for (size_t i = 0; i < digests.size(); ++i) {
        // The index keeps the names apart even if an algorithm occurs twice: digests sha1 and
        // sha256 give 0-sha1.dg and 1-sha256.dg, with a .p7 beside each.
        std::string base = workDir + "/" + std::to_string(i) + "-" + digests[i].sha;
        if (!PlaceDigest(digests[i], base + ".dg")) {
            return Failed("cannot write " + base + ".dg");
        }
        Signed s = Osslsign(pki, digests[i].sha, base + ".dg", base + ".p7", false);
        if (!s.ok) {
            return s;
        }
        sigs.push_back(std::move(s.data));
    }
    std::vector<std::string> inner(sigs.begin() + 1, sigs.end());
    // A single signature is returned as it is, since Nest reads inner[0] and must not get an empty
    // list.
    return inner.empty() ? Signed{true, "", sigs[0], ""} : Nest(sigs[0], inner);
}

// The content comes from digests[0] alone; the later entries contribute just their algorithm.
Authenticode::Signed Authenticode::SignFile(const tessra::test::PkiFiles& pki,
                                            const std::vector<Digest>& digests, const std::string& workDir,
                                            bool onDisk) {
    if (digests.empty()) {
        return Failed("no file to sign");
    }
    std::string current = workDir + "/file-0";
    if (!PlaceDigest(digests[0], current)) {
        return Failed("cannot write " + current);
    }
    // Only a catalog begins as a DER sequence; a cabinet is never read whole here.
    std::string read;
    // Points at the bytes to test for a catalog: the data in memory, or for a file on disk read,
    // which stays empty unless the first byte is 0x30. Empty bytes fail IsSignature and lead to
    // the chain below.
    const std::string* der = &digests[0].data;
    if (!digests[0].file.empty()) {
        std::ifstream in(current, std::ios::binary);
        char first = 0;
        if (in.get(first) && first == 0x30) {
            read = tessra::test::TryReadFile(current).value_or("");
        }
        der = &read;
    }
    if (IsSignature(*der)) {
        // A catalog is itself a signature, and osslsigncode's -nest on one replaces the signature
        // it has: each digest signs the catalog on its own, and the later ones are nested here.
        std::vector<std::string> sigs;
        for (size_t i = 0; i < digests.size(); ++i) {
            // Each pass signs the same untouched input. The result is always read into data here,
            // even when the caller asked for onDisk, because Nest works on bytes.
            Signed one = Osslsign(pki, digests[i].sha, current, workDir + "/cat-" + std::to_string(i), false);
            if (!one.ok) {
                return one;
            }
            sigs.push_back(std::move(one.data));
        }
        std::vector<std::string> inner(sigs.begin() + 1, sigs.end());
        return inner.empty() ? Signed{true, "", sigs[0], ""} : Nest(sigs[0], inner);
    }
    Signed s;
    // Two digests go file-0 to file-1 without -nest, then file-1 to file-2 with it, so the second
    // signature joins the first instead of replacing it. The last s describes the file with all of
    // them.
    for (size_t i = 0; i < digests.size(); ++i) {
        std::string next = workDir + "/file-" + std::to_string(i + 1);
        s = Osslsign(pki, digests[i].sha, current, next, i > 0, onDisk);
        if (!s.ok) {
            return s;
        }
        current = next;
    }
    return s;
}

// Requires a non-empty inner. The inner signatures are embedded byte for byte without being
// parsed, while outer must parse as signed PKCS#7 with at least one signer.
Authenticode::Signed Authenticode::Nest(const std::string& outer, const std::vector<std::string>& inner) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(outer.data());
    std::unique_ptr<PKCS7, P7Free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(outer.size())));
    if (!p7 || !PKCS7_type_is_signed(p7.get())) {
        return Failed("not a PKCS#7 signature: " + OpenSslError());
    }
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
    if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) < 1) {
        return Failed("signature without a signer");
    }
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, 0);
    ASN1_OBJECT* oid = OBJ_txt2obj(kNestedSignatureOid, 1);
    if (oid == nullptr) {
        return Failed(OpenSslError());
    }
    // One attribute whose value set holds every nested signature, as signed images carry them.
    X509_ATTRIBUTE* attr = X509_ATTRIBUTE_create_by_OBJ(nullptr, oid, V_ASN1_SEQUENCE, inner[0].data(),
                                                        static_cast<int>(inner[0].size()));
    // The attribute holds its own copy of the object identifier, so this one can go whether or not
    // creation succeeded.
    ASN1_OBJECT_free(oid);
    bool ok = attr != nullptr;
    for (size_t i = 1; ok && i < inner.size(); ++i) {
        ok = X509_ATTRIBUTE_set1_data(attr, V_ASN1_SEQUENCE, inner[i].data(),
                                      static_cast<int>(inner[i].size())) == 1;
    }
    if (ok) {
        // A signer without unsigned attributes has no stack yet. The signature does not cover
        // these attributes, so adding one leaves it valid.
        if (si->unauth_attr == nullptr) {
            si->unauth_attr = sk_X509_ATTRIBUTE_new_null();
        }
        // A successful push hands attr to the stack, and p7 frees it from then on. It must be
        // freed by hand only on the failure path, where it was never pushed or is null.
        ok = si->unauth_attr != nullptr && sk_X509_ATTRIBUTE_push(si->unauth_attr, attr) > 0;
    }
    if (!ok) {
        X509_ATTRIBUTE_free(attr);
        return Failed("cannot nest signatures: " + OpenSslError());
    }
    // A null pointer makes i2d_PKCS7 allocate the buffer, which is released once its bytes are
    // copied.
    unsigned char* der = nullptr;
    int len = i2d_PKCS7(p7.get(), &der);
    if (len <= 0) {
        return Failed(OpenSslError());
    }
    Signed s{true, "", std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)), ""};
    OPENSSL_free(der);
    return s;
}

Authenticode::Verdict Authenticode::Verify(const std::string& file, const std::string& caFile) {
    tessra::test::RunResult r =
        tessra::test::Run({"osslsigncode", "verify", "-CAfile", caFile, "-TSA-CAfile", caFile, "-in", file});
    Verdict v;
    v.ok = r.started && r.exitCode == 0;
    v.output = r.out + r.err;
    // Counts non-overlapping occurrences in standard output; standard error goes into output but
    // is not searched.
    auto count = [&r](const std::string& what) {
        int n = 0;
        for (size_t at = 0; (at = r.out.find(what, at)) != std::string::npos; at += what.size()) {
            ++n;
        }
        return n;
    };
    v.signatures = count("Signature Index:");
    v.timestamps = count("Timestamp Server Signature verification: ok");
    const std::string index = "Signature Index:", algorithm = "Message digest algorithm  : ";
    // Cuts the text into one block per signature, from its index line up to the next one, or to
    // the end for the last. A block without a verified stamp adds nothing, so stamped can be
    // shorter than signatures.
    for (size_t at = r.out.find(index); at != std::string::npos;) {
        size_t next = r.out.find(index, at + index.size());
        std::string block = r.out.substr(at, next == std::string::npos ? std::string::npos : next - at);
        size_t a = block.find(algorithm);
        if (a != std::string::npos &&
            block.find("Timestamp Server Signature verification: ok") != std::string::npos) {
            a += algorithm.size();
            // Takes the word after the label, up to a space or line end: "Message digest algorithm
            // : SHA256" yields "SHA256".
            v.stamped.push_back(block.substr(a, block.find_first_of(" \n", a) - a));
        }
        at = next;
    }
    return v;
}

}  // namespace tessra::rig
