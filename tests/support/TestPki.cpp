/*
 * Builds a small certificate hierarchy with OpenSSL and writes it as PEM files. Generate makes a
 * self-signed root first, then issues each leaf from the root's certificate and key, which stay in
 * memory until it returns. NewCert assembles and signs one certificate from a Profile, and
 * WriteCert and WriteKey store the results. Failures leave as exceptions, and the unique_ptr
 * aliases release the OpenSSL objects on the way out.
 */
#include "tests/support/TestPki.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tessra::test {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
// Freeing the BIO also closes its file descriptor when it was created with BIO_CLOSE, as in
// OpenForWrite.
struct BioFree {
    void operator()(BIO* b) const { BIO_free_all(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Reports the oldest entry in OpenSSL's per-thread error queue, usually the root cause, and drops
// the rest so that a later failure does not show a stale reason. With an empty queue the message
// has no reason part.
[[noreturn]] void Fail(const std::string& what) {
    std::string reason;
    if (unsigned long e = ERR_get_error(); e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        reason = std::string(": ") + buf;
    }
    ERR_clear_error();
    throw std::runtime_error("test PKI: " + what + reason);
}

// For OpenSSL calls that return a positive value on success and 0 or a negative one on failure.
void Check(int rc, const char* what) {
    if (rc <= 0) {
        Fail(what);
    }
}

// P-256 keeps generation fast enough to make a fresh PKI for every test process; osslsigncode,
// OpenSSL's TS code and TLS all accept ECDSA.
Key NewKey() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) {
        Fail("key generation");
    }
    return key;
}

// The context tells OpenSSL which certificates to derive values from: "hash" takes the key
// identifier from cert's public key, and "keyid" copies the one in issuer. So cert must already
// have its public key, and issuer its subject key identifier.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) {
        Fail(std::string("extension ") + OBJ_nid2sn(nid));
    }
    // X509_add_ext stores a copy, so ext is freed here in either case; the result is checked only
    // afterwards so that a failure does not leak it.
    int rc = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    Check(rc, "add extension");
}

// Each extension pairs an OpenSSL NID with its value in OpenSSL's configuration syntax, where a
// leading "critical," marks the extension critical. The pointers are not owned; Generate passes
// string literals.
struct Profile {
    const char* commonName;
    std::vector<std::pair<int, const char*>> extensions;
};

// issuer == nullptr makes a self-signed certificate.
Cert NewCert(const Profile& profile, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
    Cert cert(X509_new());
    if (!cert) {
        Fail("certificate");
    }
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    Check(X509_set_version(cert.get(), 2), "version");
    unsigned char serial[16];
    Check(RAND_bytes(serial, sizeof serial), "serial");
    // Clearing the top bit turns a first byte of 0xff into 0x7f, for example, and leaves 127
    // random bits, so two certificates practically never share a serial.
    serial[0] &= 0x7f;  // positive
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    // Writes into the serial number the certificate already owns, so only bn needs freeing;
    // BN_free accepts null.
    if (bn == nullptr || BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) == nullptr) {
        BN_free(bn);
        Fail("serial");
    }
    BN_free(bn);
    // A day back covers clock differences; a month ahead outlives any test run.
    if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) == nullptr) {
        Fail("validity");
    }
    X509_NAME* name = X509_get_subject_name(cert.get());
    Check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("Tessra Test Rig"), -1, -1, 0),
          "subject");
    Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(profile.commonName), -1, -1, 0),
          "subject");
    // A self-signed certificate acts as its own issuer, for the name here and for the extension
    // context below.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)), "issuer");
    Check(X509_set_pubkey(cert.get(), key), "public key");
    // Runs after the public key is set, because the key identifier is computed from it.
    for (const auto& [nid, value] : profile.extensions) {
        AddExt(cert.get(), signer, nid, value);
    }
    // The signature covers all the fields above, so this comes last. X509_sign returns the
    // signature's length, not 1, on success.
    if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) <= 0) {
        Fail("signing certificate");
    }
    return cert;
}

// Truncates an existing file. open applies mode only when it creates the file, so the fchmod also
// resets the permissions of one left from an earlier run.
Bio OpenForWrite(const std::string& path, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        throw std::runtime_error("test PKI: cannot write " + path);
    }
    ::fchmod(fd, mode);  // umask must not widen or narrow what the rig relies on
    // From here the BIO owns fd and closes it; if its creation fails, fd still has to be closed by
    // hand.
    Bio bio(BIO_new_fd(fd, BIO_CLOSE));
    if (!bio) {
        ::close(fd);
        Fail("file " + path);
    }
    return bio;
}

void WriteCert(const std::string& path, X509* cert) {
    Bio bio = OpenForWrite(path, 0644);
    Check(PEM_write_bio_X509(bio.get(), cert), "write certificate");
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
    Bio bio = OpenForWrite(path, 0600);
    // No cipher and no passphrase: the PEM is unencrypted, so programs can load it without a
    // prompt. Access is limited by the 0600 mode alone.
    Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "write key");
}

}  // namespace

// Relies on dir_ being declared before files_: the folder exists when Generate runs and is removed
// only after files_ is gone.
TestPki::TestPki() : files_(Generate(dir_.Path().string())) {}

PkiFiles TestPki::Generate(const std::string& folder) {
    std::filesystem::create_directories(folder);
    PkiFiles f;
    f.folder = folder;
    f.caCert = folder + "/ca.pem";
    f.tlsCert = folder + "/tls.pem";
    f.tlsKey = folder + "/tls.key";
    f.codeCert = folder + "/code.pem";
    f.codeKey = folder + "/code.key";
    f.tsaCert = folder + "/tsa.pem";
    f.tsaKey = folder + "/tsa.key";

    // With no issuer and no issuer key, NewCert signs the root with its own key. Its subject key
    // identifier is what the leaves' "keyid" refers to.
    Key caKey = NewKey();
    Cert ca = NewCert({"Tessra Rig Root CA",
                       {{NID_basic_constraints, "critical,CA:TRUE"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                        {NID_subject_key_identifier, "hash"}}},
                      caKey.get(), nullptr, nullptr);
    WriteCert(f.caCert, ca.get());
    // The CA key is never written: nothing after this point issues certificates.

    struct Leaf {
        // References into f, which outlives the table, so each leaf names its output files without
        // copying the paths.
        Profile profile;
        const std::string& cert;
        const std::string& key;
    };
    const Leaf leaves[] = {
        {{"127.0.0.1",
          {{NID_basic_constraints, "critical,CA:FALSE"},
           {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
           {NID_ext_key_usage, "serverAuth"},
           {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
           {NID_subject_key_identifier, "hash"},
           {NID_authority_key_identifier, "keyid"}}},
         f.tlsCert,
         f.tlsKey},
        {{"Tessra Rig Code Signing",
          {{NID_basic_constraints, "critical,CA:FALSE"},
           {NID_key_usage, "critical,digitalSignature"},
           {NID_ext_key_usage, "codeSigning"},
           {NID_subject_key_identifier, "hash"},
           {NID_authority_key_identifier, "keyid"}}},
         f.codeCert,
         f.codeKey},
        {{"Tessra Rig Time Stamping",
          {{NID_basic_constraints, "critical,CA:FALSE"},
           {NID_key_usage, "critical,digitalSignature"},
           {NID_ext_key_usage, "critical,timeStamping"},
           {NID_subject_key_identifier, "hash"},
           {NID_authority_key_identifier, "keyid"}}},
         f.tsaCert,
         f.tsaKey},
    };
    // Every leaf gets its own key pair; the root contributes only its name, key identifier and
    // signature.
    for (const Leaf& leaf : leaves) {
        Key key = NewKey();
        Cert cert = NewCert(leaf.profile, key.get(), ca.get(), caKey.get());
        WriteCert(leaf.cert, cert.get());
        WriteKey(leaf.key, key.get());
    }
    return f;
}

}  // namespace tessra::test
