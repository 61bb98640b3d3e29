#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "signing/MergedFileKinds.h"

namespace tessra {

namespace {

// A catalog is a DER ContentInfo holding PKCS #7 SignedData, whose encapsulated content is the
// catalog's list. The signature around it is small, but a catalog signed with several digests
// nests a signed copy of the whole list for each further digest in its signer's unsigned
// attributes; so the signature is checked without any list in it, and every list is compared
// with the source's.
constexpr std::uint8_t kSequence = 0x30, kSet = 0x31, kOid = 0x06, kInteger = 0x02;
constexpr std::uint8_t kExplicit0 = 0xA0, kImplicit1 = 0xA1;
constexpr std::uint8_t kSignedDataOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
// Authenticode's nested signature attribute, 1.3.6.1.4.1.311.2.4.1.
constexpr std::uint8_t kNestedSignatureOid[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x04, 0x01};
// An object identifier of a content type is a few bytes long.
constexpr std::size_t kMaxOid = 64;
// A tag and a length of up to eight bytes; longer lengths cannot describe a file.
constexpr std::size_t kMaxHeader = 10;
// Elements of one structure that the check walks (signers, attributes, nested signatures): a
// signature has a handful.
constexpr std::size_t kMaxElements = 256;
// Signatures nested in nested signatures; the lists of deeper ones stay in the signature.
constexpr int kMaxNesting = 2;

struct Tlv {
    std::uint64_t at = 0, header = 0, length = 0;
    std::uint8_t tag = 0;

    std::uint64_t Value() const { return at + header; }
    std::uint64_t End() const { return at + header + length; }
};

// The element at `at`, which must end by `end`: a low tag number and a definite length in any
// of its forms.
bool ReadTlv(const BoundedFile& f, std::uint64_t at, std::uint64_t end, Tlv& out) {
    std::uint8_t h[kMaxHeader] = {};
    const std::uint64_t avail = end > at ? std::min<std::uint64_t>(end - at, kMaxHeader) : 0;
    if (avail < 2 || !f.Read(at, h, static_cast<std::size_t>(avail)) || (h[0] & 0x1F) == 0x1F ||
        h[1] == 0x80) {
        return false;
    }
    out.at = at;
    out.tag = h[0];
    if (h[1] < 0x80) {
        out.header = 2;
        out.length = h[1];
    } else {
        const std::size_t n = h[1] & 0x7F;
        if (n > 8 || 2 + n > avail) {
            return false;
        }
        out.header = 2 + n;
        out.length = 0;
        for (std::size_t i = 0; i < n; ++i) {
            out.length = (out.length << 8) | h[2 + i];
        }
    }
    return BoundedFile::Within(out.Value(), out.length, end);
}

// The elements that fill `parent`'s value exactly.
bool Children(const BoundedFile& f, const Tlv& parent, std::vector<Tlv>& out) {
    out.clear();
    for (std::uint64_t at = parent.Value(); at < parent.End();) {
        Tlv t;
        if (out.size() >= kMaxElements || !ReadTlv(f, at, parent.End(), t)) {
            return false;
        }
        out.push_back(t);
        at = t.End();
    }
    return true;
}

bool HasValue(const BoundedFile& f, const Tlv& t, const std::uint8_t* value, std::size_t size) {
    std::uint8_t read[16];
    return t.length == size && size <= sizeof read && f.Read(t.Value(), read, size) &&
           std::memcmp(read, value, size) == 0;
}

// The parts of a ContentInfo that holds SignedData.
struct SignedData {
    Tlv contentType;            // the ContentInfo's OID
    Tlv signedData;             // the SignedData SEQUENCE
    std::vector<Tlv> elements;  // its elements: version, digest algorithms, encapsulated content, ...
    Tlv encapsulated;           // the encapsulated ContentInfo
    Tlv encapsulatedType;       // its content type
};

bool ReadSignedData(const BoundedFile& f, const Tlv& contentInfo, SignedData& sd) {
    std::vector<Tlv> outer, explicit0;
    if (contentInfo.tag != kSequence || !Children(f, contentInfo, outer) || outer.size() != 2 ||
        outer[0].tag != kOid || !HasValue(f, outer[0], kSignedDataOid, sizeof kSignedDataOid) ||
        outer[1].tag != kExplicit0 || !Children(f, outer[1], explicit0) || explicit0.size() != 1 ||
        explicit0[0].tag != kSequence || !Children(f, explicit0[0], sd.elements)) {
        return false;
    }
    sd.contentType = outer[0];
    sd.signedData = explicit0[0];
    const std::vector<Tlv>& e = sd.elements;
    // version, digestAlgorithms, encapContentInfo, [0] certificates, [1] CRLs, signerInfos
    if (e.size() < 4 || e[0].tag != kInteger || e[1].tag != kSet || e[2].tag != kSequence ||
        e.back().tag != kSet) {
        return false;
    }
    for (std::size_t i = 3; i + 1 < e.size(); ++i) {
        if (e[i].tag != kExplicit0 && e[i].tag != kImplicit1) {
            return false;
        }
    }
    std::vector<Tlv> encapsulated;
    if (!Children(f, e[2], encapsulated) || encapsulated.empty() || encapsulated.size() > 2 ||
        encapsulated[0].tag != kOid || (encapsulated.size() == 2 && encapsulated[1].tag != kExplicit0)) {
        return false;
    }
    sd.encapsulated = e[2];
    sd.encapsulatedType = encapsulated[0];
    return true;
}

std::vector<std::uint8_t> Header(std::uint8_t tag, std::uint64_t length) {
    std::vector<std::uint8_t> h = {tag};
    if (length < 0x80) {
        h.push_back(static_cast<std::uint8_t>(length));
        return h;
    }
    std::uint8_t bytes[8];
    std::size_t n = 0;
    for (std::uint64_t v = length; v != 0; v >>= 8) {
        bytes[n++] = static_cast<std::uint8_t>(v);
    }
    h.push_back(static_cast<std::uint8_t>(0x80 | n));
    while (n > 0) {
        h.push_back(bytes[--n]);
    }
    return h;
}

// An encoding put together from new headers and ranges of the merged file.
struct Encoding {
    struct Piece {
        std::vector<std::uint8_t> literal;  // or, when empty, the file's bytes:
        std::uint64_t at = 0, size = 0;
    };
    std::vector<Piece> pieces;
    std::uint64_t size = 0;

    void Add(const Tlv& t) {
        pieces.push_back({{}, t.at, t.End() - t.at});
        size += t.End() - t.at;
    }
    void Add(Encoding&& e) {
        for (Piece& p : e.pieces) {
            pieces.push_back(std::move(p));
        }
        size += e.size;
    }
    // This encoding as the value of an element tagged `tag`.
    Encoding Wrapped(std::uint8_t tag) && {
        Encoding w;
        std::vector<std::uint8_t> h = Header(tag, size);
        w.size = h.size();
        w.pieces.push_back({std::move(h), 0, 0});
        w.Add(std::move(*this));
        return w;
    }
};

// Takes the lists out of a ContentInfo of the merged file: each SignedData's encapsulated
// content (its own and that of the signatures nested in it) is left to `lists` and only its type
// stays in the encoding.
class ListsTakenOut {
  public:
    ListsTakenOut(const BoundedFile& f, std::vector<Tlv>& lists) : f_(f), lists_(lists) {}

    std::optional<Encoding> ContentInfo(const Tlv& contentInfo, int depth) {
        SignedData sd;
        if (!ReadSignedData(f_, contentInfo, sd)) {
            return std::nullopt;
        }
        lists_.push_back(sd.encapsulated);
        Encoding inner;
        inner.Add(sd.elements[0]);
        inner.Add(sd.elements[1]);
        // The content's type is part of what is compared with the source, so it is copied here.
        Encoding type;
        std::vector<std::uint8_t> oid(
            static_cast<std::size_t>(sd.encapsulatedType.End() - sd.encapsulatedType.at));
        if (oid.size() > kMaxOid || !f_.Read(sd.encapsulatedType.at, oid.data(), oid.size())) {
            return std::nullopt;
        }
        type.size = oid.size();
        type.pieces.push_back({std::move(oid), 0, 0});
        inner.Add(std::move(type).Wrapped(kSequence));
        for (std::size_t i = 3; i + 1 < sd.elements.size(); ++i) {
            inner.Add(sd.elements[i]);
        }
        std::optional<Encoding> signers = Signers(sd.elements.back(), depth);
        if (!signers) {
            return std::nullopt;
        }
        inner.Add(std::move(*signers));
        Encoding outer;
        outer.Add(sd.contentType);
        outer.Add(std::move(inner).Wrapped(kSequence).Wrapped(kExplicit0));
        return std::move(outer).Wrapped(kSequence);
    }

  private:
    std::optional<Encoding> Signers(const Tlv& set, int depth) {
        std::vector<Tlv> signers;
        if (!Children(f_, set, signers)) {
            return std::nullopt;
        }
        Encoding e;
        for (const Tlv& signer : signers) {
            std::vector<Tlv> fields;
            if (signer.tag != kSequence || !Children(f_, signer, fields)) {
                return std::nullopt;
            }
            Encoding s;
            for (const Tlv& field : fields) {
                if (field.tag != kImplicit1 || depth >= kMaxNesting) {
                    s.Add(field);
                    continue;
                }
                std::optional<Encoding> unsigned_ = UnsignedAttributes(field, depth);
                if (!unsigned_) {
                    return std::nullopt;
                }
                s.Add(std::move(*unsigned_));
            }
            e.Add(std::move(s).Wrapped(kSequence));
        }
        return std::move(e).Wrapped(kSet);
    }

    std::optional<Encoding> UnsignedAttributes(const Tlv& attributes, int depth) {
        std::vector<Tlv> list;
        if (!Children(f_, attributes, list)) {
            return std::nullopt;
        }
        Encoding e;
        for (const Tlv& attribute : list) {
            std::vector<Tlv> parts, values;
            if (attribute.tag != kSequence || !Children(f_, attribute, parts) || parts.size() != 2 ||
                parts[0].tag != kOid || parts[1].tag != kSet) {
                return std::nullopt;
            }
            if (!HasValue(f_, parts[0], kNestedSignatureOid, sizeof kNestedSignatureOid)) {
                e.Add(attribute);
                continue;
            }
            if (!Children(f_, parts[1], values)) {
                return std::nullopt;
            }
            Encoding set;
            for (const Tlv& value : values) {
                std::optional<Encoding> nested = ContentInfo(value, depth + 1);
                if (!nested) {
                    return std::nullopt;
                }
                set.Add(std::move(*nested));
            }
            Encoding a;
            a.Add(parts[0]);
            a.Add(std::move(set).Wrapped(kSet));
            e.Add(std::move(a).Wrapped(kSequence));
        }
        return std::move(e).Wrapped(kImplicit1);
    }

    const BoundedFile& f_;
    std::vector<Tlv>& lists_;
};

}  // namespace

std::string LayOutCatalog(const BoundedFile& source, const BoundedFile& merged, MergedFileLayout& layout) {
    Tlv outer;
    if (!ReadTlv(merged, 0, merged.Length(), outer) || outer.tag != kSequence) {
        return "the merged file is not a catalog";
    }
    if (outer.End() != merged.Length()) {
        return "the merged catalog's outer structure does not span the file";
    }
    std::vector<Tlv> lists;
    std::optional<Encoding> signature = ListsTakenOut(merged, lists).ContentInfo(outer, 0);
    if (!signature) {
        return "the merged catalog holds no signed data";
    }
    Tlv original;
    SignedData sd;
    if (!ReadTlv(source, 0, source.Length(), original) || !ReadSignedData(source, original, sd)) {
        return "the source is not a catalog";
    }
    // What each signed data encapsulates (the content's type and the content) is the source's:
    // the outer one's is compared with the source, each nested one's with the outer one's.
    const char* const differs = "the merged catalog's content differs from the source's";
    for (const Tlv& list : lists) {
        if (list.length != sd.encapsulated.length) {
            return differs;
        }
        if (&list == &lists.front()) {
            layout.Same(list.Value(), list.length, sd.encapsulated.Value(), differs);
        } else {
            layout.SameAsEarlier(list.Value(), list.length, lists.front().Value(), differs);
        }
    }
    std::uint64_t at = 0;
    for (Encoding::Piece& p : signature->pieces) {
        if (p.literal.empty()) {
            layout.Signature(p.at, p.size, at);
            at += p.size;
        } else {
            at += p.literal.size();
            layout.SignatureBytes(at - p.literal.size(), p.literal);
        }
    }
    return "";
}

}  // namespace tessra
