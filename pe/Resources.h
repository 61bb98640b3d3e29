/*
 * Bundles the located version, icon and group-icon resources of an image into one object that
 * SafeParser can hand out. ResourcesParser keeps the locations given to it and passes copies on at
 * the first request; Resources stores them, and the icon arrays are built from it later, when they
 * are asked for.
 */
#pragma once

#include <optional>
#include <vector>

#include "pe/Icons.h"
#include "pe/ResourceLocation.h"
#include "pe/SafeParser.h"

namespace tessra::pe {

// The version, icon and group-icon resources of an image.
class Resources : public AbstractStructure {
  public:
    Resources(IRawFile* file, std::optional<ResourceLocation> version, std::vector<ResourceLocation> icons,
              std::vector<ResourceLocation> groupIcons)
        : AbstractStructure(file, 0),
          Version(std::move(version)),
          IconLocations(std::move(icons)),
          GroupIconLocations(std::move(groupIcons)) {}
    // GetTarget moves the parsed value into its own storage, so moving has to stay possible
    // although copying is ruled out.
    Resources(Resources&&) = default;
    Resources(const Resources&) = delete;
    Resources& operator=(const Resources&) = delete;

    // Built on first use; the same arrays afterwards.
    const std::vector<Icon>& Icons() const;
    const std::vector<GroupIconDirectory>& GroupIconDirectories() const;

    std::optional<ResourceLocation> Version;
    std::vector<ResourceLocation> IconLocations;
    std::vector<ResourceLocation> GroupIconLocations;

  private:
    mutable std::optional<std::vector<Icon>> icons_;
    mutable std::optional<std::vector<GroupIconDirectory>> groups_;
};

class ResourcesParser : public SafeParser<Resources> {
  public:
    // Offset 0 can never lie past the end of the file, so the first GetTarget goes on to
    // ParseTarget.
    ResourcesParser(IRawFile* file, std::optional<ResourceLocation> version,
                    std::vector<ResourceLocation> icons, std::vector<ResourceLocation> groupIcons)
        : SafeParser(file, 0), version_(version), icons_(std::move(icons)), groups_(std::move(groupIcons)) {}

  protected:
    std::optional<Resources> ParseTarget() override {
        return std::optional<Resources>(std::in_place, file_, version_, icons_, groups_);
    }

  private:
    std::optional<ResourceLocation> version_;
    std::vector<ResourceLocation> icons_;
    std::vector<ResourceLocation> groups_;
};

}  // namespace tessra::pe
