#pragma once

#include <vector>

#include "pe/ExportRecords.h"
#include "pe/ImportParsers.h"
#include "pe/SafeParser.h"

namespace tessra::pe {

// The delay-load descriptors up to the first one whose seven words before TimeDateStamp are all
// zero; absent at offset 0.
class ImageDelayImportDescriptorParser : public SafeParser<std::vector<ImageDelayImportDescriptor>> {
  public:
    using SafeParser::SafeParser;

  protected:
    std::optional<std::vector<ImageDelayImportDescriptor>> ParseTarget() override;
};

// The delay-imported functions, descriptor by descriptor; every address is taken as an RVA.
class DelayImportedFunctionsParser : public SafeParser<std::vector<ImportFunction>> {
  public:
    DelayImportedFunctionsParser(IRawFile* file, const std::vector<ImageDelayImportDescriptor>* descriptors,
                                 const SectionTable& sections, const DataDirectories& directories, bool is64)
        : SafeParser(file, 0),
          descriptors_(descriptors),
          sections_(sections),
          directories_(directories),
          is64_(is64) {}

  protected:
    std::optional<std::vector<ImportFunction>> ParseTarget() override;

  private:
    const std::vector<ImageDelayImportDescriptor>* descriptors_;
    const SectionTable& sections_;
    const DataDirectories& directories_;
    bool is64_;
};

}  // namespace tessra::pe
