#pragma once

#include <vector>

#include "pe/ExportRecords.h"
#include "pe/ImageNtHeaders.h"
#include "pe/ImageSectionHeader.h"
#include "pe/SafeParser.h"

namespace tessra::pe {

using ImageExportDirectoriesParser = StructureParser<ImageExportDirectory>;

// The export list in function-table order, with names and forwarders; absent as a whole when any
// address lies in no section, a name index is out of range or the table cannot fit in the file.
class ExportedFunctionsParser : public SafeParser<std::vector<ExportFunction>> {
  public:
    ExportedFunctionsParser(IRawFile* file, const ImageExportDirectory* directory,
                            const SectionTable& sections, const ImageDataDirectory& exportDirectory)
        : SafeParser(file, 0),
          directory_(directory),
          sections_(sections),
          exportDirectory_(exportDirectory) {}

  protected:
    std::optional<std::vector<ExportFunction>> ParseTarget() override;

  private:
    bool IsForwarded(std::uint32_t address) const;

    const ImageExportDirectory* directory_;
    const SectionTable& sections_;
    ImageDataDirectory exportDirectory_;
};

}  // namespace tessra::pe
