#pragma once

#include "pe/ResourceRecords.h"
#include "pe/SafeParser.h"

namespace tessra::pe {

// The resource tree: type, name or ID, and language levels, linked down to the data entries.
// Absent at offset 0, after any error in the walk, and when the tree needs more nodes than the
// bytes from its base to the end of the file can hold.
class ImageResourceDirectoryParser : public SafeParser<ResourceTree> {
  public:
    ImageResourceDirectoryParser(IRawFile* file, std::uint64_t offset, std::uint32_t directorySize)
        : SafeParser(file, offset), directorySize_(directorySize) {}

    ImageResourceDirectory* Root() {
        ResourceTree* tree = GetTarget();
        return tree ? tree->root.get() : nullptr;
    }

  protected:
    std::optional<ResourceTree> ParseTarget() override;

  private:
    std::uint32_t directorySize_;
};

}  // namespace tessra::pe
