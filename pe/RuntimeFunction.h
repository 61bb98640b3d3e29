#pragma once

#include <vector>

#include "pe/AbstractStructure.h"
#include "pe/ImageSectionHeader.h"
#include "pe/SafeParser.h"

namespace tessra::pe {

// One entry of the exception table of a 64-bit image.
class RuntimeFunction : public AbstractStructure {
  public:
    static constexpr std::uint64_t kSize = 12;

    RuntimeFunction(IRawFile* file, std::uint64_t offset, const SectionTable* sections)
        : AbstractStructure(file, offset), Sections(sections) {}

    std::uint32_t FunctionStart() const { return U32(0); }
    std::uint32_t FunctionEnd() const { return U32(4); }
    std::uint32_t UnwindInfo() const { return U32(8); }

    const SectionTable* Sections;
};

// Size / 12 entries for a PE32+ image; absent for PE32, at offset 0, and when the file cannot
// hold that many.
class RuntimeFunctionsParser : public SafeParser<std::vector<RuntimeFunction>> {
  public:
    RuntimeFunctionsParser(IRawFile* file, std::uint64_t offset, bool isPe32, std::uint32_t directorySize,
                           const SectionTable& sections)
        : SafeParser(file, offset), isPe32_(isPe32), directorySize_(directorySize), sections_(sections) {}

  protected:
    std::optional<std::vector<RuntimeFunction>> ParseTarget() override;

  private:
    bool isPe32_;
    std::uint32_t directorySize_;
    const SectionTable& sections_;
};

}  // namespace tessra::pe
