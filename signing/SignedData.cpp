/*
 * Checks that a merged file's signature is well-formed PKCS #7 signed data and returns the first
 * fault as text, or "" when there is none. Parse decodes one structure and hands it to CheckInner,
 * which walks the signers' unsigned attributes and calls Parse again for each nested signature or
 * time stamp, one level deeper. Only structure is examined: no digest, certificate or signature
 * value is verified.
 */
#include "signing/SignedData.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

namespace tessra {

namespace {

// What signing tools put after a signature to align what follows it to eight bytes.
constexpr std::size_t kMaxPadding = 7;
// Signatures inside signatures: nested ones with their time stamps, and those of a nested one.
constexpr int kMaxDepth = 4;

// The unsigned attributes that hold signatures of their own: Authenticode's nested signature
// and RFC 3161 time stamp (both signed data), and the PKCS #9 countersignature (a signer).
constexpr unsigned char kNestedSignature[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x04, 0x01};
constexpr unsigned char kTimestamp[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x03, 0x03, 0x01};

struct Pkcs7Free {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct SignerFree {
    void operator()(PKCS7_SIGNER_INFO* p) const { PKCS7_SIGNER_INFO_free(p); }
};

// Compares the identifier's content bytes, without tag and length, which is the form OBJ_get0_data
// returns. Sizes are compared first so that memcmp stays within both arrays.
bool Is(const ASN1_OBJECT* object, const unsigned char* der, std::size_t size) {
    return static_cast<std::size_t>(OBJ_length(object)) == size &&
           std::memcmp(OBJ_get0_data(object), der, size) == 0;
}

std::string Parse(const unsigned char* data, std::size_t size, bool padded, int depth);

// Each signature held in a signer's unsigned attributes parses too, exactly.
std::string CheckInner(PKCS7* p7, int depth) {
    // The stack belongs to p7 and must not be freed here.
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7);
    for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(signers); ++i) {
        const STACK_OF(X509_ATTRIBUTE)* attributes = sk_PKCS7_SIGNER_INFO_value(signers, i)->unauth_attr;
        // A signer without unsigned attributes has a null stack, for which the count is -1, so the
        // loop does not run.
        for (int a = 0; a < sk_X509_ATTRIBUTE_num(attributes); ++a) {
            X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, a);
            const ASN1_OBJECT* type = X509_ATTRIBUTE_get0_object(attribute);
            const bool signedData = Is(type, kNestedSignature, sizeof kNestedSignature) ||
                                    Is(type, kTimestamp, sizeof kTimestamp);
            const bool counter = OBJ_obj2nid(type) == NID_pkcs9_countersignature;
            if (!signedData && !counter) {
                continue;
            }
            for (int v = 0; v < X509_ATTRIBUTE_count(attribute); ++v) {
                const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, v);
                if (value == nullptr || value->type != V_ASN1_SEQUENCE) {
                    return "a signature inside the merged file's signature is malformed";
                }
                // For a sequence, OpenSSL keeps the whole encoding, tag and length included, so
                // these bytes can go straight to a decoder.
                const unsigned char* der = ASN1_STRING_get0_data(value->value.sequence);
                const auto length = static_cast<std::size_t>(ASN1_STRING_length(value->value.sequence));
                if (signedData) {
                    if (std::string fault = Parse(der, length, false, depth + 1); !fault.empty()) {
                        return fault;
                    }
                    continue;
                }
                // A countersignature is a bare signer info, not signed data, so it is decoded here
                // instead of through Parse. The decoder advances p; der stays put to show whether
                // all bytes were used.
                const unsigned char* p = der;
                const std::unique_ptr<PKCS7_SIGNER_INFO, SignerFree> signer(
                    d2i_PKCS7_SIGNER_INFO(nullptr, &p, static_cast<long>(length)));
                ERR_clear_error();
                if (!signer || p != der + length) {
                    return "a countersignature in the merged file's signature is malformed";
                }
            }
        }
    }
    return "";
}

std::string Parse(const unsigned char* data, std::size_t size, bool padded, int depth) {
    if (size == 0) {
        return "the merged file's signature is empty";
    }
    // The decoder takes a long; a larger size would not survive the cast below.
    if (size > static_cast<std::size_t>(LONG_MAX)) {
        return "the merged file's signature is too large";
    }
    // The outermost signature has depth 0, so four levels inside it are accepted and a fifth is
    // refused before it is decoded. This bounds the recursion on hostile or broken input.
    if (depth > kMaxDepth) {
        return "the merged file's signatures are nested too deeply";
    }
    const unsigned char* p = data;
    const std::unique_ptr<PKCS7, Pkcs7Free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(size)));
    // A failed decode leaves entries in the thread's OpenSSL error queue, where a later call's
    // error check could mistake them for its own.
    ERR_clear_error();
    if (!p7) {
        return "the merged file's signature is no PKCS #7 structure";
    }
    if (!PKCS7_type_is_signed(p7.get())) {
        return "the merged file's signature is no PKCS #7 signed data";
    }
    const STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
    // Signed data may legally carry certificates alone, so an empty signer set has to be ruled out
    // separately.
    if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) < 1) {
        return "the merged file's signature has no signer";
    }
    // The decoder has moved p just past the structure. With 1003 bytes used of 1008, the 5 left
    // over pass if padded and all zero; 8 left over fail, and inside another signature even one
    // does.
    const auto used = static_cast<std::size_t>(p - data);
    if (size - used > (padded ? kMaxPadding : 0) ||
        !std::all_of(p, data + size, [](unsigned char b) { return b == 0; })) {
        return "data follows the merged file's signature";
    }
    return CheckInner(p7.get(), depth);
}

}  // namespace

// Only this outermost call allows padding, since inner signatures must fill their attribute value
// exactly.
std::string SignedDataFault(const std::uint8_t* data, std::size_t size) {
    return Parse(data, size, true, 0);
}

}  // namespace tessra
