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

// Every imported function, descriptor by descriptor, each in thunk order; absent as a whole when
// any address lies in no section or any read runs past the end.
class ImportedFunctionsParser : public SafeParser<std::vector<ImportFunction>> {
  public:
    ImportedFunctionsParser(IRawFile* file, const std::vector<ImageImportDescriptor>* descriptors,
                            const SectionTable& sections, const DataDirectories& directories, bool is64)
        : SafeParser(file, 0),
          descriptors_(descriptors),
          sections_(sections),
          directories_(directories),
          is64_(is64) {}

  protected:
    std::optional<std::vector<ImportFunction>> ParseTarget() override;

  private:
    const std::vector<ImageImportDescriptor>* descriptors_;
    const SectionTable& sections_;
    const DataDirectories& directories_;
    bool is64_;
};

}  // namespace tessra::pe
