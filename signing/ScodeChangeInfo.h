#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tessra {

// How one import list text differs from another: the entries and library names each side
// holds, and what was added and removed. The members are plain values so a caller can
// replace any of them; GetImportsChangeString only reads them.
class ScodeChangeInfo {
  public:
    ScodeChangeInfo(const std::optional<std::string>& importRawFrom,
                    const std::optional<std::string>& importRawNext);

    std::optional<std::string> ImportRawFrom;
    std::optional<std::string> ImportRawNext;
    std::vector<std::string> DLL_From;
    std::vector<std::string> DLL_Next;
    std::vector<std::string> ImportsFrom;
    std::vector<std::string> ImportsNext;
    std::vector<std::string> DLL_Added;
    std::vector<std::string> DLL_Remove;
    std::vector<std::string> ImportsAdded;
    std::vector<std::string> ImportsRemove;

    // "*" for a wildcard old list, "==" when nothing changed, else e.g. "+1.1 -1.2 | 2.3 => 2.2 ".
    std::string GetImportsChangeString() const;
};

}  // namespace tessra
