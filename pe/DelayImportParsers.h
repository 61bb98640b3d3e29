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
class DelayImportedFunctionsParser : public FunctionListParser<ImageDelayImportDescriptor> {
  public:
    using FunctionListParser::FunctionListParser;

  protected:
    std::optional<std::vector<ImportFunction>> ParseTarget() override;
};

}  // namespace tessra::pe
