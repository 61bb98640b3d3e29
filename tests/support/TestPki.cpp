#include "tests/support/TestPki.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace tessra::test {
namespace {

struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(FILE* p) const { std::fclose(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;

void Check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test PKI: ") + what);
    }
}

KeyPtr NewKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    Check(key != nullptr, "EC key generation");
    return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    Check(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "certificate extension");
}

// issuer == nullptr: self-signed.
CertPtr NewCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey) {
    CertPtr cert(X509_new());
    Check(cert != nullptr && X509_set_version(cert.get(), 2) == 1, "certificate");
    std::unique_ptr<BIGNUM, Free> serial(BN_new());
    Check(serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr,
          "serial number");
    Check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600) != nullptr,
          "validity");
    X509_NAME* name = X509_get_subject_name(cert.get());
    Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0) == 1,
          "subject");
    Check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");
    Check(X509_set_pubkey(cert.get(), key) == 1, "public key");
    X509* signer = issuer ? issuer : cert.get();
    AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) {
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        AddExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    Check(X509_sign(cert.get(), issuer ? issuerKey : key, EVP_sha256()) > 0, "signature");
    return cert;
}

std::unique_ptr<FILE, Free> Create(const std::filesystem::path& path) {
    std::unique_ptr<FILE, Free> f(std::fopen(path.c_str(), "wb"));
    Check(f != nullptr, "writing a PEM file");
    return f;
}

}  // namespace

TestPki::TestPki() {
    caCert_ = dir_ / "ca.pem";
    serverCert_ = dir_ / "server.pem";
    serverKey_ = dir_ / "server-key.pem";

    KeyPtr caKey = NewKey();
    CertPtr ca = NewCert(caKey.get(), "tessra test CA", nullptr, nullptr);
    KeyPtr serverKey = NewKey();
    CertPtr server = NewCert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get());

    Check(PEM_write_X509(Create(caCert_).get(), ca.get()) == 1, "CA certificate");
    Check(PEM_write_X509(Create(serverCert_).get(), server.get()) == 1, "server certificate");
    Check(PEM_write_PrivateKey(Create(serverKey_).get(), serverKey.get(), nullptr, nullptr, 0, nullptr,
                               nullptr) == 1,
          "server key");
}

}  // namespace tessra::test
