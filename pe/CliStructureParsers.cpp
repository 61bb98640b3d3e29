/*
 * Finds the metadata root through the COM descriptor and sets up a parser for each of five
 * streams, looked up by name. The root parser has to be made first, because each lookup goes
 * through its target. When the descriptor, a mappable address or the named header is absent, the
 * parser concerned stays empty and no error is raised here.
 */
#include "pe/CliStructureParsers.h"

#include "pe/ExtensionMethods.h"

namespace tessra::pe {

CliStructureParsers::CliStructureParsers(IRawFile* file, const ImageCor20Header* cor20Header,
                                         const SectionTable* sections)
    : file_(file), sections_(sections), cor20Header_(cor20Header) {
    if (cor20Header_ != nullptr) {
        std::uint32_t root = 0;
        if (ExtensionMethods::TryRvaToFileOffset(cor20Header_->MetaData().VirtualAddress(), sections_,
                                                 root)) {
            metaDataHdr_.emplace(file_, root);
        }
    }
    InitMetaDataStreamStringParser();
    InitMetaDataStreamUSParser();
    InitMetaDataStreamTablesHeaderParser();
    InitMetaDataStreamGUIDParser();
    InitMetaDataStreamBlobParser();
}

std::optional<std::pair<std::uint64_t, std::uint32_t>> CliStructureParsers::FindStream(
    const std::string& name) {
    const MetaDataHdr* root = metaDataHdr_ ? metaDataHdr_->GetTarget() : nullptr;
    const MetaDataStreamHdr* h = root ? root->FirstStreamNamed(name) : nullptr;
    if (h == nullptr) {
        return std::nullopt;
    }
    // A stream header counts its offset from the metadata root, so the root's file offset is
    // added: root 0x400 and stream 0x6C give 0x46C.
    return std::make_pair(root->Offset + h->Offset(), h->Size());
}

void CliStructureParsers::InitMetaDataStreamStringParser() {
    if (auto s = FindStream("#Strings")) {
        strings_.emplace(file_, s->first, s->second);
    }
}

void CliStructureParsers::InitMetaDataStreamUSParser() {
    if (auto s = FindStream("#US")) {
        us_.emplace(file_, s->first, s->second);
    }
}

void CliStructureParsers::InitMetaDataStreamTablesHeaderParser() {
    // The stream's size is not passed on, since the tables record reads a single byte at a fixed
    // place in its header.
    if (auto s = FindStream("#~")) {
        tables_.emplace(file_, s->first);
    }
}

void CliStructureParsers::InitMetaDataStreamGUIDParser() {
    if (auto s = FindStream("#GUID")) {
        guid_.emplace(file_, s->first, s->second);
    }
}

void CliStructureParsers::InitMetaDataStreamBlobParser() {
    if (auto s = FindStream("#Blob")) {
        blob_.emplace(file_, s->first, s->second);
    }
}

}  // namespace tessra::pe
