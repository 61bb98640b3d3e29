#include <algorithm>
#include <map>
#include <string_view>
#include <vector>

#include "signing/CompoundFile.h"
#include "signing/MergedFileKinds.h"

namespace tessra {

namespace {

// The streams, in the root storage, that hold an installer database's signature.
constexpr std::u16string_view kSignature =
    u"\x05"
    u"DigitalSignature";
constexpr std::u16string_view kSignatureEx =
    u"\x05"
    u"MsiDigitalSignatureEx";

bool IsSignature(const CompoundFile::Entry& e) {
    return e.path.size() == 1 && (e.path[0] == kSignature || e.path[0] == kSignatureEx);
}

using Content = std::map<std::vector<std::u16string>, const CompoundFile::Entry*>;

// Every entry but the signature streams, by path; false when two share one, which makes the file
// ambiguous.
bool ContentOf(const CompoundFile& file, Content& content) {
    for (const CompoundFile::Entry& e : file.Entries()) {
        if (!IsSignature(e) && !content.emplace(e.path, &e).second) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string LayOutInstaller(const BoundedFile& source, const BoundedFile& merged, MergedFileLayout& layout) {
    CompoundFile m, s;
    if (std::string fault = m.Open(merged, "the merged file"); !fault.empty()) {
        return fault;
    }
    if (std::string fault = s.Open(source, "the source"); !fault.empty()) {
        return fault;
    }
    Content content, original;
    if (!ContentOf(m, content)) {
        return "the merged file's compound file is malformed";
    }
    if (!ContentOf(s, original)) {
        return "the source's compound file is malformed";
    }
    if (content.size() != original.size()) {
        return "the merged installer database's streams and storages differ from the source's";
    }
    const char* const differs = "the merged installer database's streams differ from the source's";
    std::vector<CompoundFile::Run> mine, theirs;
    for (const auto& [path, e] : content) {
        const auto it = original.find(path);
        if (it == original.end() || it->second->type != e->type ||
            (e->type == CompoundFile::kStream ? it->second->size != e->size
                                              : it->second->clsid != e->clsid)) {
            return "the merged installer database's streams and storages differ from the source's";
        }
        if (e->type != CompoundFile::kStream) {
            continue;
        }
        if (!m.Runs(*e, mine)) {
            return "the merged file's compound file is malformed";
        }
        if (!s.Runs(*it->second, theirs)) {
            return "the source's compound file is malformed";
        }
        // The stream's bytes, piece by piece where either file's sectors break off.
        std::size_t a = 0, b = 0;
        std::uint64_t inA = 0, inB = 0;
        while (a < mine.size() && b < theirs.size()) {
            const std::uint64_t n = std::min(mine[a].size - inA, theirs[b].size - inB);
            layout.Same(mine[a].at + inA, n, theirs[b].at + inB, differs);
            inA += n;
            inB += n;
            if (inA == mine[a].size) {
                ++a, inA = 0;
            }
            if (inB == theirs[b].size) {
                ++b, inB = 0;
            }
        }
    }
    const CompoundFile::Entry* signature = nullptr;
    for (const CompoundFile::Entry& e : m.Entries()) {
        if (e.path.size() == 1 && e.path[0] == kSignature) {
            if (signature != nullptr) {
                return "the merged file's compound file is malformed";
            }
            signature = &e;
        }
    }
    if (signature == nullptr || signature->type != CompoundFile::kStream || signature->size == 0) {
        return "the merged installer database carries no signature";
    }
    if (signature->size > MergedFileLayout::kMaxSignature) {
        return "the merged file's signature is larger than any signature";
    }
    if (!m.Runs(*signature, mine)) {
        return "the merged file's compound file is malformed";
    }
    std::uint64_t at = 0;
    for (const CompoundFile::Run& r : mine) {
        layout.Signature(r.at, r.size, at);
        at += r.size;
    }
    return "";
}

}  // namespace tessra
