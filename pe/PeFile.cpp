#include "pe/PeFile.h"

#include "pe/ExtensionMethods.h"
#include "pe/ImportHash.h"
#include "pe/PeErrors.h"
#include "pe/StreamFile.h"

namespace tessra::pe {
namespace {

constexpr std::uint8_t kMz[2] = {'M', 'Z'};

bool HasMzSignature(IRawFile& file) {
    std::uint8_t b[2];
    if (file.ReadInto(0, b, 2) != 2) {
        throw EndOfDataError();
    }
    return b[0] == kMz[0] && b[1] == kMz[1];
}

}  // namespace

PeFile::TryOpenResult PeFile::Open(std::unique_ptr<IRawFile> file) {
    // Outside the try, so the EndOfDataError for fewer than 2 bytes reaches the caller, while a
    // failure in the constructor becomes a false result.
    if (!HasMzSignature(*file)) {
        return {};
    }
    try {
        return {true, std::make_unique<PeFile>(std::move(file))};
    } catch (const std::exception&) {
        return {};
    }
}

PeFile::TryOpenResult PeFile::TryOpen(std::istream& stream) {
    return Open(std::make_unique<StreamFile>(stream));
}

PeFile::TryOpenResult PeFile::TryOpen(int fd, int* readError) {
    return Open(std::make_unique<StreamFile>(fd, readError));
}

PeFile::PeFile(std::unique_ptr<IRawFile> file) : file_(std::move(file)), authenticode_(*this) {
    IRawFile* raw = file_.get();
    // The pe:: is needed because inside the class the accessor of the same name hides the type.
    native_ = std::make_unique<pe::NativeStructureParsers>(raw);
    auto* ntParser = native_->NtHeadersParser();
    const pe::ImageNtHeaders* nt = ntParser ? ntParser->GetTarget() : nullptr;
    if (nt == nullptr || nt->Signature() != pe::ImageNtHeaders::kPeSignature) {
        throw PeError(kNotAPeFile);
    }
    auto* sectionParser = native_->SectionHeadersParser();
    const SectionTable* sections = sectionParser ? sectionParser->GetTarget() : nullptr;
    // Without a section table dataDirectories_ stays null, and cli_ is still built, from null
    // pointers.
    if (sections != nullptr) {
        dataDirectories_ = std::make_unique<pe::DataDirectoryParsers>(
            raw, nt->OptionalHeader().DataDirectory(), *sections, ExtensionMethods::IsPe32(*raw));
    }
    auto* cor20Parser = dataDirectories_ ? dataDirectories_->ImageCor20HeaderParser() : nullptr;
    // The header and section pointers belong to the parsers in dataDirectories_ and native_, which
    // are declared before cli_ and so destroyed after it.
    cli_ = std::make_unique<pe::CliStructureParsers>(raw, cor20Parser ? cor20Parser->GetTarget() : nullptr,
                                                     sections);
}

const ImageNtHeaders* PeFile::ImageNtHeaders() {
    auto* parser = native_->NtHeadersParser();
    return parser ? parser->GetTarget() : nullptr;
}

const std::vector<ImportFunction>* PeFile::ImportedFunctions() {
    auto* parser = dataDirectories_ ? dataDirectories_->ImportedFunctionsParser() : nullptr;
    return parser ? parser->GetTarget() : nullptr;
}

Resources* PeFile::Resources() {
    auto* parser = dataDirectories_ ? dataDirectories_->ResourcesParser() : nullptr;
    return parser ? parser->GetTarget() : nullptr;
}

std::optional<std::string> PeFile::ImportHashValue() {
    // An absent result is not remembered: the next call tries again.
    if (!importHash_) {
        importHash_ = ImportHash::ComputeImportHash(ImportedFunctions());
    }
    return importHash_;
}

}  // namespace tessra::pe
