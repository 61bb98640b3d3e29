/*
 * Compares two import list texts and sums up the difference in one short line. The constructor
 * parses both texts and takes the set difference in each direction. The string method then works
 * from the stored lists without parsing again, so replacing one list does not update the others.
 */
#include "signing/ScodeChangeInfo.h"

#include <string_view>
#include <unordered_set>
#include <utility>

#include "signing/ScodeHelper.h"

namespace tessra {

namespace {

// Elements of `first` missing from `second`, each once, in order of first occurrence.
std::vector<std::string> Except(const std::vector<std::string>& first,
                                const std::vector<std::string>& second) {
    std::unordered_set<std::string_view> seen(second.begin(), second.end());
    std::vector<std::string> out;
    for (const auto& s : first) {
        // The insert both tests and records: a, b, a, c without b yields a, c. The views stay
        // valid because both vectors outlive the set.
        if (seen.insert(s).second) {
            out.push_back(s);
        }
    }
    return out;
}

}  // namespace

ScodeChangeInfo::ScodeChangeInfo(const std::optional<std::string>& importRawFrom,
                                 const std::optional<std::string>& importRawNext)
    : ImportRawFrom(importRawFrom), ImportRawNext(importRawNext) {
    auto from = ScodeHelper::GetImportArray(ImportRawFrom);
    auto next = ScodeHelper::GetImportArray(ImportRawNext);
    DLL_From = std::move(from.dlls);
    ImportsFrom = std::move(from.imports);
    DLL_Next = std::move(next.dlls);
    ImportsNext = std::move(next.imports);
    DLL_Added = Except(DLL_Next, DLL_From);
    DLL_Remove = Except(DLL_From, DLL_Next);
    ImportsAdded = Except(ImportsNext, ImportsFrom);
    ImportsRemove = Except(ImportsFrom, ImportsNext);
}

std::string ScodeChangeInfo::GetImportsChangeString() const {
    if (ImportRawFrom == "*") {
        return "*";
    }
    // Entries are compared as sets, so merely reordering or repeating them still gives "==".
    if (ImportsAdded.empty() && ImportsRemove.empty()) {
        return "==";
    }
    auto pair = [](const std::vector<std::string>& dlls, const std::vector<std::string>& imports) {
        return std::to_string(dlls.size()) + "." + std::to_string(imports.size());
    };
    std::string out;
    // From A.x,A.y,B.z to A.x,C.w, one entry and library C arrive, two entries but only library B
    // go: "+1.1 -1.2 | 2.3 => 2.2 ".
    if (!ImportsAdded.empty()) {
        out += "+" + pair(DLL_Added, ImportsAdded) + " ";
    }
    if (!ImportsRemove.empty()) {
        out += "-" + pair(DLL_Remove, ImportsRemove) + " ";
    }
    out += "| " + pair(DLL_From, ImportsFrom) + " => " + pair(DLL_Next, ImportsNext) + " ";
    return out;
}

}  // namespace tessra
