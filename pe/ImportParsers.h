#pragma once

#include <array>
#include <vector>

#include "pe/ImageNtHeaders.h"
#include "pe/ImageSectionHeader.h"
#include "pe/ImportRecords.h"
#include "pe/SafeParser.h"

namespace tessra::pe {

using DataDirectories = std::array<ImageDataDirectory, ImageOptionalHeader::kDataDirectoryCount>;

// The import directory up to its all-zero entry; absent at offset 0.
class ImageImportDescriptorsParser : public SafeParser<std::vector<ImageImportDescriptor>> {
  public:
    using SafeParser::SafeParser;

  protected:
    std::optional<std::vector<ImageImportDescriptor>> ParseTarget() override;
};

// A list of functions read from descriptors' name tables: the import and the delay-import lists.
template <class Descriptor>
class FunctionListParser : public SafeParser<std::vector<ImportFunction>> {
  public:
    FunctionListParser(IRawFile* file, const std::vector<Descriptor>* descriptors,
                       const SectionTable& sections, const DataDirectories& directories, bool is64)
        : SafeParser(file, 0),
          descriptors_(descriptors),
          sections_(sections),
          directories_(directories),
          is64_(is64) {}

  protected:
    const std::vector<Descriptor>* descriptors_;
    const SectionTable& sections_;
    const DataDirectories& directories_;
    bool is64_;
};

// Every imported function, descriptor by descriptor, each in thunk order; absent as a whole when
// any address lies in no section or any read runs past the end.
class ImportedFunctionsParser : public FunctionListParser<ImageImportDescriptor> {
  public:
    using FunctionListParser::FunctionListParser;

  protected:
    std::optional<std::vector<ImportFunction>> ParseTarget() override;
};

}  // namespace tessra::pe
