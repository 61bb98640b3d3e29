// The whitelist matching rules of ScodeHelper.
#include <algorithm>
#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <charconv>
#include <unordered_set>

#include "helpers/Text.h"
#include "signing/ScodeChangeInfo.h"
#include "signing/ScodeHelper.h"

namespace tessra {

namespace {

// |a - b| without signed overflow, whatever the two values are.
std::uint64_t AbsDiff(std::int64_t a, std::int64_t b) {
    const auto ua = static_cast<std::uint64_t>(a);
    const auto ub = static_cast<std::uint64_t>(b);
    return a >= b ? ua - ub : ub - ua;
}

// Limits of the rules. Sizes in bytes; changes are 32-bit ratios, as the service computes them.
constexpr std::int64_t kOverSize = 655'360'000;        // no upload above this size
constexpr std::int64_t kSimilarFromSize = 52'428'800;  // the similarity rule starts here
constexpr float kSimilarChange = 0.01f;
constexpr std::uint64_t kSizeSlack = 1'048'576;  // always close enough
constexpr float kSizeChange = 0.4f;
constexpr float kLenientSizeChange = 0.5f;
constexpr double kBestMatchChange = 0.02;

bool IsSet(const std::optional<bool>& flag) {
    return flag.value_or(false);
}

// These rules need the entry's size; an absent one is the caller's error and raises.
std::int64_t RequiredSize(const WhiteList& entry) {
    return entry.FileSize.value();
}

template <class Record>
bool SameRecord(const Record& a, const Record& b) {
    bool same = true;
    boost::mp11::mp_for_each<boost::describe::describe_members<Record, boost::describe::mod_public>>(
        [&](auto member) { same = same && a.*member.pointer == b.*member.pointer; });
    return same;
}

// Shortest text that reads back as the same number.
template <class Number>
std::string NumberText(Number n) {
    char buf[64];
    const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    return std::string(buf, end);
}

}  // namespace

bool SizeErrorCandidate::operator==(const SizeErrorCandidate& other) const {
    return err == other.err && SameRecord(Item, other.Item);
}

std::string SizeErrorCandidate::ToString() const {
    return "{ Item = " + std::string(WhiteList::TypeName) + ", err = " + NumberText(err) + " }";
}

bool NameProximityCandidate::operator==(const NameProximityCandidate& other) const {
    return Proximity == other.Proximity && SameRecord(Item, other.Item);
}

std::string NameProximityCandidate::ToString() const {
    return "{ Item = " + std::string(WhiteList::TypeName) + ", Proximity = " + NumberText(Proximity) + " }";
}

std::string ScodeHelper::GetNotUploadString(const SignRequestBundle& bundle, const WhiteList& rule) {
    if (IsSet(rule.FreeUpload)) {
        return "not_upload_by_rule";
    }
    if (bundle.FileSize > kOverSize) {
        return "not_upload_by_over_size";
    }
    if (bundle.FileSize >= kSimilarFromSize && bundle.Scode == rule.Scode &&
        GetSizeChangeAbs(bundle.FileSize, RequiredSize(rule)) <= kSimilarChange) {
        return "not_upload_by_similar";
    }
    return "";
}

std::vector<WhiteList> ScodeHelper::FilterByScode(const SignRequestBundle& bundle,
                                                  const std::vector<WhiteList>& items) {
    std::vector<WhiteList> out;
    for (const auto& item : items) {
        if (item.Scode == "*" || item.Scode == bundle.Scode ||
            (item.ScodeV3 && !item.ScodeV3->empty() && item.ScodeV3 == bundle.ScodeV3) ||
            ImportsComparePass(item.ScodeV2, bundle.ScodeV2, IsSet(item.Lenient))) {
            out.push_back(item);
        }
    }
    return out;
}

std::vector<WhiteList> ScodeHelper::FilterByFileSize(const SignRequestBundle& bundle,
                                                     const std::vector<WhiteList>& items) {
    std::vector<WhiteList> out;
    for (const auto& item : items) {
        if (item.FileSize == 0 || IsSet(item.SkipSizeCheck)) {
            out.push_back(item);
            continue;
        }
        const auto size = RequiredSize(item);
        const float limit = IsSet(item.Lenient) ? kLenientSizeChange : kSizeChange;
        if (AbsDiff(bundle.FileSize, size) <= kSizeSlack ||
            GetSizeChangeAbs(bundle.FileSize, size) <= limit) {
            out.push_back(item);
        }
    }
    return out;
}

std::optional<WhiteList> ScodeHelper::FindBestMatchByNameSizeIcon(const SignRequestBundle& bundle,
                                                                  const std::vector<WhiteList>& items) {
    if (items.empty()) {
        return std::nullopt;
    }
    if (items.size() == 1) {
        return items.front();
    }
    // Every size is needed before any is compared, so an absent one raises whatever the order.
    std::vector<SizeErrorCandidate> bySize;
    bySize.reserve(items.size());
    for (const auto& item : items) {
        bySize.push_back({item, GetSizeChangeAbs(bundle.FileSize, RequiredSize(item))});
    }
    const auto best = std::min_element(bySize.begin(), bySize.end(),
                                       [](const auto& a, const auto& b) { return a.err < b.err; });
    if (static_cast<double>(best->err) < kBestMatchChange) {
        return best->Item;
    }
    for (const auto& item : items) {
        if (item.FileName == bundle.FileName) {
            return item;
        }
    }
    const std::string name = bundle.FileName.value_or("");
    std::vector<NameProximityCandidate> byName;
    byName.reserve(items.size());
    for (const auto& item : items) {
        byName.push_back({item, CalculateStringProximity(name, item.FileName.value_or(""))});
    }
    const auto closest = std::max_element(
        byName.begin(), byName.end(), [](const auto& a, const auto& b) { return a.Proximity < b.Proximity; });
    return closest->Item;
}

ScodeHelper::ImportArray ScodeHelper::GetImportArray(const std::optional<std::string>& import) {
    ImportArray out;
    if (!import || import->empty()) {
        return out;
    }
    std::string_view rest = *import;
    while (true) {
        const auto comma = rest.find(',');
        out.imports.emplace_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    std::unordered_set<std::string_view> seen;
    std::vector<std::string_view> names;
    for (const auto& entry : out.imports) {
        const auto dot = entry.find('.');
        if (dot == std::string::npos || dot == 0) {
            continue;
        }
        const std::string_view name(entry.data(), dot);
        if (seen.insert(name).second) {
            names.push_back(name);
        }
    }
    out.dlls.assign(names.begin(), names.end());
    return out;
}

bool ScodeHelper::ImportsComparePass(const std::optional<std::string>& importFrom,
                                     const std::optional<std::string>& importNext,
                                     [[maybe_unused]] bool lenient) {
    const ScodeChangeInfo info(importFrom, importNext);
    const auto changes = info.ImportsAdded.size() + info.ImportsRemove.size();
    const auto n = info.ImportsFrom.size();
    if (n > 500) {
        return changes <= 200;
    }
    if (n > 100) {
        return changes <= 60;
    }
    if (n > 10) {
        return changes <= 20;
    }
    return changes == 0;
}

float ScodeHelper::GetSizeChangeAbs(std::int64_t sizeNext, std::int64_t sizeFrom) {
    if (sizeFrom == 0) {
        return 1.0f;
    }
    return static_cast<float>(AbsDiff(sizeNext, sizeFrom)) / static_cast<float>(sizeFrom);
}

float ScodeHelper::GetSizeChange(std::int64_t sizeNext, std::int64_t sizeFrom) {
    if (sizeFrom == 0) {
        return 1.0f;
    }
    // Float rounding is symmetric, so negating the magnitude equals converting the signed value.
    const float magnitude = static_cast<float>(AbsDiff(sizeNext, sizeFrom));
    const float diff = sizeNext >= sizeFrom ? magnitude : -magnitude;
    return diff / static_cast<float>(sizeFrom);
}

double ScodeHelper::CalculateStringProximity(std::string_view aString1, std::string_view aString2) {
    const std::u16string s1 = ToUtf16(aString1);
    const std::u16string s2 = ToUtf16(aString2);
    const std::size_t len1 = s1.size(), len2 = s2.size();
    if (len1 == 0) {
        return len2 == 0 ? 1.0 : 0.0;
    }
    const std::size_t longer = std::max(len1, len2);
    const std::size_t window = longer / 2 > 0 ? longer / 2 - 1 : 0;

    std::vector<bool> matched1(len1), matched2(len2);
    std::size_t m = 0;
    for (std::size_t i = 0; i < len1; ++i) {
        const std::size_t from = i > window ? i - window : 0;
        const std::size_t to = std::min(i + window + 1, len2);
        for (std::size_t j = from; j < to; ++j) {
            if (!matched2[j] && s1[i] == s2[j]) {
                matched1[i] = matched2[j] = true;
                ++m;
                break;
            }
        }
    }
    if (m == 0) {
        return 0.0;
    }
    std::size_t half = 0;
    for (std::size_t i = 0, j = 0; i < len1; ++i) {
        if (!matched1[i]) {
            continue;
        }
        while (!matched2[j]) {
            ++j;
        }
        if (s1[i] != s2[j]) {
            ++half;
        }
        ++j;
    }
    const std::size_t t = half / 2;
    const double dm = static_cast<double>(m);
    const double jaro = (dm / static_cast<double>(len1) + dm / static_cast<double>(len2) +
                         (dm - static_cast<double>(t)) / dm) /
                        3.0;
    if (jaro <= 0.7) {
        return jaro;
    }
    const std::size_t limit = std::min<std::size_t>({4, len1, len2});
    std::size_t p = 0;
    while (p < limit && s1[p] == s2[p]) {
        ++p;
    }
    return jaro + 0.1 * static_cast<double>(p) * (1.0 - jaro);
}

}  // namespace tessra
