/*
 * Answers time-stamp requests over HTTP in a mode that can be changed while the server runs. The
 * POST handler counts the request and picks its mode under mu_, waits there if the mode calls for
 * it, then lets Signer build the DER reply with OpenSSL outside the lock. The counter, mode, delay
 * and stop flag share mu_. cv_ serves two kinds of waiter: requests held until Stop or the end of
 * their delay, and callers of WaitForRequests.
 */
#include "tests/rig/lib/TsaServer.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace tessra::rig {

// The certificate and key are loaded once; each request gets its own TS_RESP_CTX because a
// context keeps the request it is answering.
struct TsaServer::Signer {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    STACK_OF(X509) * chain = nullptr;
    ASN1_OBJECT* policy = nullptr;

    Signer(const std::string& certFile, const std::string& keyFile, const std::string& caFile) {
        cert = LoadCert(certFile);
        if (BIO* b = BIO_new_file(keyFile.c_str(), "r")) {
            key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
            BIO_free(b);
        }
        chain = sk_X509_new_null();
        X509* ca = LoadCert(caFile);
        // A private test arc; any policy the client does not check will do.
        policy = OBJ_txt2obj("1.3.6.1.4.1.55555.1.1", 1);
        // sk_X509_push runs last and takes ownership of ca when it succeeds, so whenever this
        // branch is entered ca is outside the chain and has to be freed by itself.
        if (cert == nullptr || key == nullptr || chain == nullptr || ca == nullptr || policy == nullptr ||
            sk_X509_push(chain, ca) == 0) {
            X509_free(ca);
            // A destructor does not run for an object whose constructor throws, so what was loaded
            // so far is released here.
            Free();
            throw std::runtime_error("time-stamping authority: cannot load " + certFile + " and its key");
        }
    }
    ~Signer() { Free(); }
    void Free() {
        X509_free(cert);
        EVP_PKEY_free(key);
        sk_X509_pop_free(chain, X509_free);
        ASN1_OBJECT_free(policy);
        cert = nullptr;
        key = nullptr;
        chain = nullptr;
        policy = nullptr;
    }
    static X509* LoadCert(const std::string& file) {
        BIO* b = BIO_new_file(file.c_str(), "r");
        if (b == nullptr) {
            return nullptr;
        }
        X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        return c;
    }

    // Callback that gives a token its serial number: eight random bytes read as a big-endian
    // number. The caller takes ownership of the result, and null reports failure.
    static ASN1_INTEGER* Serial(TS_RESP_CTX*, void*) {
        unsigned char bytes[8];
        ASN1_INTEGER* serial = ASN1_INTEGER_new();
        if (serial == nullptr || RAND_bytes(bytes, sizeof bytes) != 1) {
            ASN1_INTEGER_free(serial);
            return nullptr;
        }
        // Clears the top bit so that the DER integer fits in eight bytes: a first byte of 0xff
        // becomes 0x7f and needs no leading zero byte.
        bytes[0] &= 0x7f;
        BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
        bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, serial) != nullptr;
        BN_free(bn);
        if (!ok) {
            ASN1_INTEGER_free(serial);
            return nullptr;
        }
        return serial;
    }

    // The DER response for a DER request; empty when OpenSSL could not build one at all.
    std::string Respond(const std::string& request, bool reject) const {
        TS_RESP_CTX* ctx = TS_RESP_CTX_new();
        BIO* in = BIO_new_mem_buf(request.data(), static_cast<int>(request.size()));
        std::string out;
        if (ctx != nullptr && in != nullptr && TS_RESP_CTX_set_signer_cert(ctx, cert) == 1 &&
            TS_RESP_CTX_set_signer_key(ctx, key) == 1 && TS_RESP_CTX_set_certs(ctx, chain) == 1 &&
            TS_RESP_CTX_set_def_policy(ctx, policy) == 1 && TS_RESP_CTX_add_md(ctx, EVP_sha1()) == 1 &&
            TS_RESP_CTX_add_md(ctx, EVP_sha256()) == 1 && TS_RESP_CTX_add_md(ctx, EVP_sha384()) == 1 &&
            TS_RESP_CTX_add_md(ctx, EVP_sha512()) == 1) {
            TS_RESP_CTX_set_serial_cb(ctx, &Signer::Serial, nullptr);
            TS_RESP* resp = nullptr;
            if (reject) {
                resp = TS_RESP_new();
                if (resp != nullptr) {
                    TS_STATUS_INFO* si = TS_STATUS_INFO_new();
                    if (si != nullptr && TS_STATUS_INFO_set_status(si, TS_STATUS_REJECTION) == 1) {
                        TS_RESP_set_status_info(resp, si);  // copies si
                    }
                    TS_STATUS_INFO_free(si);
                }
            } else {
                resp = TS_RESP_create_response(ctx, in);
            }
            if (resp != nullptr) {
                unsigned char* der = nullptr;
                int len = i2d_TS_RESP(resp, &der);
                if (len > 0) {
                    out.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
                }
                OPENSSL_free(der);
                TS_RESP_free(resp);
            }
        }
        // OpenSSL keeps errors per thread, so leftovers from a bad request would otherwise show up
        // in later calls on this thread.
        ERR_clear_error();
        BIO_free(in);
        TS_RESP_CTX_free(ctx);
        return out;
    }
};

TsaServer::TsaServer(const std::string& certFile, const std::string& keyFile, const std::string& caFile)
    : signer_(std::make_unique<Signer>(certFile, keyFile, caFile)) {
    http_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
        Mode mode;
        {
            std::unique_lock lock(mu_);
            // Counted before the mode is acted on, so WaitForRequests also sees requests that are
            // held or refused.
            ++requests_;
            cv_.notify_all();
            mode = mode_;
            // The wait gives up mu_, so other requests and SetMode go on meanwhile. A later mode
            // change does not free a request already held here.
            if (mode == Mode::Silent) {
                cv_.wait(lock, [this] { return stopping_; });
                res.status = 503;
                return;
            }
            // wait_for returns true if the server is stopping; when the delay runs out it returns
            // false and the request goes on to be signed.
            if (mode == Mode::Delayed && cv_.wait_for(lock, delay_, [this] { return stopping_; })) {
                res.status = 503;
                return;
            }
        }
        if (mode == Mode::Error) {
            res.status = 500;
            res.set_content("time-stamping authority out of order", "text/plain");
            return;
        }
        std::string der = signer_->Respond(req.body, mode == Mode::Reject);
        if (der.empty()) {
            res.status = 400;
            res.set_content("bad time-stamp request", "text/plain");
            return;
        }
        res.set_content(der, "application/timestamp-reply");
    });
}

// Stop has to run before the members go: mu_ and cv_ are declared after http_ and so are destroyed
// before it, while a held handler still uses both.
TsaServer::~TsaServer() {
    Stop();
}

void TsaServer::Start() {
    {
        std::lock_guard lock(mu_);
        stopping_ = false;
    }
    http_.Start();
}

void TsaServer::Stop() {
    {
        std::lock_guard lock(mu_);
        // Set under the lock so that a handler between testing the flag and going to sleep cannot
        // miss the notification.
        stopping_ = true;
    }
    cv_.notify_all();
    http_.Stop();
}

void TsaServer::SetMode(Mode mode, std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    mode_ = mode;
    delay_ = delay;
}

TsaServer::Mode TsaServer::mode() const {
    std::lock_guard lock(mu_);
    return mode_;
}

int TsaServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

// The count runs from construction and Start does not reset it, so to wait for one more request
// pass requests() + 1.
bool TsaServer::WaitForRequests(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_ >= count; });
}

std::string TsaServer::Url() const {
    return http_.BaseUrl() + "/";
}

// On false, delay is zero and mode keeps its old value. The length limits allow one to six digits,
// so std::stoll cannot overflow: "delay:250" gives 250 ms, while "delay:" and "delay:1234567" (13
// characters) are refused.
bool TsaServer::ParseMode(const std::string& text, Mode& mode, std::chrono::milliseconds& delay) {
    delay = std::chrono::milliseconds(0);
    if (text == "fast") {
        mode = Mode::Fast;
    } else if (text == "error") {
        mode = Mode::Error;
    } else if (text == "reject") {
        mode = Mode::Reject;
    } else if (text == "silent") {
        mode = Mode::Silent;
    } else if (text.rfind("delay:", 0) == 0 && text.size() > 6 && text.size() <= 12 &&
               text.find_first_not_of("0123456789", 6) == std::string::npos) {
        mode = Mode::Delayed;
        delay = std::chrono::milliseconds(std::stoll(text.substr(6)));
    } else {
        return false;
    }
    return true;
}

}  // namespace tessra::rig
