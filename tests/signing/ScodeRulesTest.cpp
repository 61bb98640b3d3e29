/*
 * Fixes the whitelist rules that ScodeHelper applies to a request: comparing import lists, file
 * sizes and names, filtering entries, choosing the best one and giving the reason why a file is
 * not uploaded. The tests start with the measures, such as import differences, size change and
 * string proximity, and go on to the filters and choices that rest on them. Many cases sit right
 * at a limit, one value inside and the next outside. Entry, Make and Request build the whitelist
 * entries and requests; members a case leaves out stay absent, and some rules raise when they need
 * one of these.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "signing/ScodeChangeInfo.h"
#include "signing/ScodeHelper.h"

namespace tessra {
namespace {

using Strings = std::vector<std::string>;

// "L0.f0,L1.f1,..." with `n` entries over a handful of libraries.
std::string List(int n, const std::string& prefix = "f") {
    std::string out;
    for (int i = 0; i < n; ++i) {
        // The running number keeps entries distinct although the libraries repeat: List(8) starts
        // with L0.f0 and ends with L6.f6,L0.f7.
        out += (i ? "," : "") + std::string("L") + std::to_string(i % 7) + "." + prefix + std::to_string(i);
    }
    return out;
}

std::string Join(const std::string& a, const std::string& b) {
    // An empty side adds no comma, since a stray one would count as an empty import.
    return a.empty() ? b : b.empty() ? a : a + "," + b;
}

TEST(ScodeImportArray, SplitsEntriesAndLibraries) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
        Strings imports;
        Strings dlls;
    };
    // Libraries are cut at the first dot and listed once, in order of appearance; an entry without
    // a dot, or starting with one, names none. Empty entries still count as imports, so a lone
    // comma gives two.
    const Case cases[] = {
        {"absent", std::nullopt, {}, {}},
        {"empty", "", {}, {}},
        {"leading dot and no dot", "KERNEL32.a,.x,b", {"KERNEL32.a", ".x", "b"}, {"KERNEL32"}},
        {"empty entries kept", "a,,b", {"a", "", "b"}, {}},
        {"lone comma", ",", {"", ""}, {}},
        {"distinct in first order", "B.f,A.g,B.h,A.i", {"B.f", "A.g", "B.h", "A.i"}, {"B", "A"}},
        {"cut at first dot, nothing trimmed", " a.b.c,a.b", {" a.b.c", "a.b"}, {" a", "a"}},
    };
    for (const auto& c : cases) {
        const auto [dlls, imports] = ScodeHelper::GetImportArray(c.text);
        EXPECT_EQ(imports, c.imports) << c.name;
        EXPECT_EQ(dlls, c.dlls) << c.name;
    }
}

TEST(ScodeChangeInfo, DifferencesAndChangeString) {
    struct Case {
        const char* name;
        std::optional<std::string> from, next;
        Strings dllAdded, dllRemove, importsAdded, importsRemove;
        std::string text;
    };
    // The text gives libraries.imports added, removed, before and after. In the mixed case C and
    // C.h1 come in (+1.1), B leaves with A.f2 and B.g1 (-1.2), and the totals go from 2.3 to 2.2.
    // Repeats count in totals but not in changes: A.f,A.f,A.g adds 1.2 and totals 1.3.
    const Case cases[] = {
        {"mixed",
         "A.f1,A.f2,B.g1",
         "A.f1,C.h1",
         {"C"},
         {"B"},
         {"C.h1"},
         {"A.f2", "B.g1"},
         "+1.1 -1.2 | 2.3 => 2.2 "},
        {"equal", "A.f1,B.g1", "A.f1,B.g1", {}, {}, {}, {}, "=="},
        {"reordered is equal", "A.f1,B.g1", "B.g1,A.f1", {}, {}, {}, {}, "=="},
        {"wildcard", "*", "A.f1", {"A"}, {}, {"A.f1"}, {"*"}, "*"},
        {"only added", "", "A.f,A.f,A.g", {"A"}, {}, {"A.f", "A.g"}, {}, "+1.2 | 0.0 => 1.3 "},
        {"only removed", "A.f,B.g", std::nullopt, {}, {"A", "B"}, {}, {"A.f", "B.g"}, "-2.2 | 2.2 => 0.0 "},
    };
    for (const auto& c : cases) {
        const ScodeChangeInfo info(c.from, c.next);
        EXPECT_EQ(info.ImportRawFrom, c.from) << c.name;
        EXPECT_EQ(info.ImportRawNext, c.next) << c.name;
        EXPECT_EQ(info.DLL_Added, c.dllAdded) << c.name;
        EXPECT_EQ(info.DLL_Remove, c.dllRemove) << c.name;
        EXPECT_EQ(info.ImportsAdded, c.importsAdded) << c.name;
        EXPECT_EQ(info.ImportsRemove, c.importsRemove) << c.name;
        EXPECT_EQ(info.GetImportsChangeString(), c.text) << c.name;
    }
}

TEST(ScodeChangeInfo, ChangeStringReadsReplacedMembers) {
    ScodeChangeInfo info("A.f", "A.f");
    // Both lists are equal, so an unchanged object would say "=="; the added part comes from the
    // members at the time of the call, while the totals still describe A.f on both sides.
    info.ImportsAdded = {"X.y", "X.z"};
    info.DLL_Added = {"X"};
    EXPECT_EQ(info.GetImportsChangeString(), "+1.2 | 1.1 => 1.1 ");
}

TEST(ScodeImportsComparePass, LimitsByOldListLength) {
    struct Case {
        const char* name;
        std::optional<std::string> from, next;
        bool lenient;
        bool pass;
    };
    // Only additions: the first n entries are the old list, and the k new ones have another
    // prefix, so the number of changes is exactly k.
    const auto added = [](int n, int k) { return Join(List(n), List(k, "new")); };
    // Old list of n entries with its first entry renamed: one added and one removed.
    const auto renamed = [](int n) { return "Z.renamed" + List(n).substr(List(n).find(',')); };
    // Changes are added plus removed entries, and the length of the old list sets how many are
    // allowed: none up to 10 entries, 20 from 11 to 100, 60 from 101 to 500, 200 beyond. Lenient
    // does not help a list of 10, where one rename already means two changes.
    const Case cases[] = {
        {"10 unchanged", List(10), List(10), false, true},
        {"10 one renamed", List(10), renamed(10), false, false},
        {"10 one renamed, lenient", List(10), renamed(10), true, false},
        {"11 with 20 changes", List(11), added(11, 20), false, true},
        {"11 with 21 changes", List(11), added(11, 21), false, false},
        {"100 with 20 changes", List(100), added(100, 20), false, true},
        {"100 with 21 changes", List(100), added(100, 21), false, false},
        {"101 with 60 changes", List(101), added(101, 60), false, true},
        {"101 with 61 changes", List(101), added(101, 61), false, false},
        {"500 with 61 changes", List(500), added(500, 61), false, false},
        {"501 with 200 changes", List(501), added(501, 200), false, true},
        {"501 with 201 changes", List(501), added(501, 201), false, false},
        {"both empty", "", "", false, true},
        {"both absent", std::nullopt, std::nullopt, false, true},
        {"empty old, one new", "", "A.f", false, false},
        {"new repeat counts once", List(11), Join(List(11), List(19, "new") + ",X.dup,X.dup"), false, true},
        // Eleven entries, ten distinct: the length counts repeats, so one change is allowed.
        {"old repeats count in length", Join(List(10), "L0.f0"), Join(List(10), "L0.f0,X.y"), false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScodeHelper::ImportsComparePass(c.from, c.next, c.lenient), c.pass) << c.name;
    }
}

TEST(ScodeSizeChange, ThirtyTwoBitRatios) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* name;
        std::int64_t next, from;
        float abs, signedChange;
    };
    // The change is (next - from) / from in float, so 50 against 100 gives -0.5. From zero it is
    // taken as 1. For the extremes the difference would not fit in a 64-bit integer; in float it
    // is -2^64, which divided by 2^63 gives -2.
    const Case cases[] = {
        {"two percent", 102, 100, 2.0f / 100.0f, 2.0f / 100.0f},
        {"shrank", 50, 100, 0.5f, -0.5f},
        {"grew", 150, 100, 0.5f, 0.5f},
        {"equal", 7, 7, 0.0f, 0.0f},
        {"from zero", 5, 0, 1.0f, 1.0f},
        {"both zero", 0, 0, 1.0f, 1.0f},
        {"rounded in 32 bits", 14'500'000, 10'000'000, 4'500'000.0f / 10'000'000.0f,
         4'500'000.0f / 10'000'000.0f},
        {"extremes do not overflow", kMin, kMax, 2.0f, -2.0f},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScodeHelper::GetSizeChangeAbs(c.next, c.from), c.abs) << c.name;
        EXPECT_EQ(ScodeHelper::GetSizeChange(c.next, c.from), c.signedChange) << c.name;
    }
    // 2 % in 32 bits lies just below the 64-bit constant 0.02.
    EXPECT_LT(static_cast<double>(ScodeHelper::GetSizeChangeAbs(102, 100)), 0.02);
}

TEST(ScodeStringProximity, JaroWinklerOverUtf16) {
    struct Case {
        const char* name;
        const char* a;
        const char* b;
        double expected;
    };
    // Jaro first: MARTHA and MARHTA share 6 units with one transposition, so (1 + 1 + 5/6) / 3 =
    // 0.9444. Above 0.7, a tenth of the rest is added per unit of common prefix: 3 units give
    // 0.9444 + 0.3 * 0.0556 = 0.9611. The pair abcdef and azzzzz stays at 0.4444 despite its
    // common a.
    const Case cases[] = {
        {"both empty", "", "", 1.0},
        {"first empty", "", "a", 0.0},
        {"second empty", "a", "", 0.0},
        {"same", "MARTHA", "MARTHA", 1.0},
        {"transposition", "MARTHA", "MARHTA", 0.9611111111111111},
        {"no common unit", "abc", "xyz", 0.0},
        {"no boost at or below 0.7", "abcdef", "azzzzz", (1.0 / 6 + 1.0 / 6 + 1.0) / 3},
        {"case-sensitive", "DIXON", "dixon", 0.0},
        {"classic pair", "DWAYNE", "DUANE", 0.84},
        // 8 and 9 UTF-16 units, prefix of four Chinese characters.
        {"chinese", "签名工具.exe", "签名工具2.exe", 26.4 / 27.0},
        // A supplementary character is two units: both match, then the prefix runs over them.
        {"surrogate pair",
         "\xF0\x9D\x84\x9E"
         "a",
         "\xF0\x9D\x84\x9E"
         "b",
         7.0 / 9.0 + 0.2 * (2.0 / 9.0)},
        {"two-byte character is one unit", "caf\xC3\xA9", "cafe", 2.5 / 3.0 + 0.3 * (0.5 / 3.0)},
        {"ill-formed bytes compare as U+FFFD", "\xFF", "\xFE", 1.0},
        {"a cut sequence is one U+FFFD", "a\xE2\x82", "a\xEF\xBF\xBD", 1.0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(ScodeHelper::CalculateStringProximity(c.a, c.b), c.expected, 1e-12) << c.name;
    }
}

// A whitelist entry with the members the rules read; Id names it in the expectations.
struct Entry {
    std::int32_t id = 0;
    Text scode = {};
    std::optional<std::int64_t> size = {};
    Text name = {};
    Text scodeV2 = {};
    Text scodeV3 = {};
    std::optional<bool> lenient = {};
    std::optional<bool> skipSizeCheck = {};
    std::optional<bool> freeUpload = {};
};

WhiteList Make(const Entry& e) {
    WhiteList w;
    w.Id = e.id;
    w.Scode = e.scode;
    w.FileSize = e.size;
    w.FileName = e.name;
    w.ScodeV2 = e.scodeV2;
    w.ScodeV3 = e.scodeV3;
    w.Lenient = e.lenient;
    w.SkipSizeCheck = e.skipSizeCheck;
    w.FreeUpload = e.freeUpload;
    return w;
}

std::vector<WhiteList> MakeAll(const std::vector<Entry>& entries) {
    std::vector<WhiteList> out;
    for (const auto& e : entries) {
        out.push_back(Make(e));
    }
    return out;
}

std::vector<std::int32_t> Ids(const std::vector<WhiteList>& items) {
    std::vector<std::int32_t> out;
    for (const auto& w : items) {
        out.push_back(w.Id);
    }
    return out;
}

SignRequestBundle Request(std::int64_t size, Text scode = "hash", Text name = "app.exe", Text scodeV2 = {},
                          Text scodeV3 = {}) {
    SignRequestBundle b;
    b.FileSize = size;
    b.Scode = scode;
    b.FileName = name;
    b.ScodeV2 = scodeV2;
    b.ScodeV3 = scodeV3;
    return b;
}

TEST(ScodeFilterByScode, KeepsMatchingEntriesInOrder) {
    // An old list of 11 entries allows 20 changes. The far list makes 41 against it, 30 added and
    // 11 removed.
    const auto imports = List(11);
    const auto far = List(30, "z");  // too far from every entry's import list
    // Entry 7 shows the import rule failing in the first case: its 21 y entries are gone and 3 x
    // entries are new, 24 changes where its 32 entries allow 20. Entry 6 sees only the 3 additions
    // and stays. Entry 9 tests letter case, entry 8 an absent scode.
    const auto items = MakeAll({
        {.id = 1, .scode = "other"},
        {.id = 2, .scode = "*"},
        {.id = 3, .scode = "hash"},
        {.id = 4, .scode = "other", .scodeV3 = "icon"},
        {.id = 5, .scode = "other", .scodeV3 = ""},
        {.id = 6, .scode = "other", .scodeV2 = imports},
        {.id = 7, .scode = "other", .scodeV2 = Join(imports, List(21, "y"))},
        {.id = 8, .scode = std::nullopt},
        {.id = 9, .scode = "HASH"},
    });
    struct Case {
        const char* name;
        SignRequestBundle request;
        std::vector<std::int32_t> kept;
    };
    // One matching criterion is enough: in the first case 3 stays by scode, 4 by icon, 6 by
    // imports, and 2 by its wildcard.
    const Case cases[] = {
        {"scode, icon or imports",
         Request(1, "hash", "a", Join(imports, List(3, "x")), "icon"),
         {2, 3, 4, 6}},
        // An empty ScodeV3 never matches by icon, even against an empty request ScodeV3.
        {"empty icons", Request(1, "none", "a", far, ""), {2}},
        {"absent texts are equal", Request(1, std::nullopt, std::nullopt, far, std::nullopt), {2, 8}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Ids(ScodeHelper::FilterByScode(c.request, items)), c.kept) << c.name;
    }
}

TEST(ScodeFilterByFileSize, AbsoluteAndRelativeLimits) {
    struct Case {
        const char* name;
        std::int64_t request;
        Entry entry;
        bool kept;
    };
    // An entry stays if the sizes differ by at most one MiB (1,048,576 bytes) or if the relative
    // change is small enough. From 10,000,000 to 14,000,000 the absolute limit is exceeded, so the
    // change of 0.4 decides; 0.45 needs lenient, which reaches 0.5 inclusive. An entry size of 0
    // or skipSizeCheck lets even 900,000,000 bytes through.
    const Case cases[] = {
        {"within one MiB", 11'000'000, {.size = 10'000'000}, true},
        {"exactly one MiB more", 2'048'576, {.size = 1'000'000}, true},
        {"one MiB and a byte more", 2'048'577, {.size = 1'000'000}, false},
        {"change 0.4", 14'000'000, {.size = 10'000'000}, true},
        {"shrank by 0.4", 6'000'000, {.size = 10'000'000}, true},
        {"change 0.45", 14'500'000, {.size = 10'000'000}, false},
        {"change 0.45, lenient", 14'500'000, {.size = 10'000'000, .lenient = true}, true},
        {"change 0.45, lenient false", 14'500'000, {.size = 10'000'000, .lenient = false}, false},
        {"change 0.5, lenient", 15'000'000, {.size = 10'000'000, .lenient = true}, true},
        {"just above 0.5, lenient", 15'000'001, {.size = 10'000'000, .lenient = true}, false},
        {"entry size 0", 900'000'000, {.size = 0}, true},
        {"skip size check without a size", 900'000'000, {.skipSizeCheck = true}, true},
        {"skip size check false", 900'000'000, {.size = 10, .skipSizeCheck = false}, false},
    };
    for (const auto& c : cases) {
        const auto kept = ScodeHelper::FilterByFileSize(Request(c.request), {Make(c.entry)});
        EXPECT_EQ(kept.size(), c.kept ? 1u : 0u) << c.name;
    }
    // An entry that needs its absent size raises, whatever came before it.
    const auto mixed = MakeAll({{.id = 1, .size = 0}, {.id = 2}});
    EXPECT_THROW(ScodeHelper::FilterByFileSize(Request(10), mixed), std::bad_optional_access);
}

TEST(ScodeFindBestMatch, SizeThenNameThenSimilarity) {
    struct Case {
        const char* name;
        SignRequestBundle request;
        std::vector<Entry> entries;
        std::optional<std::int32_t> best;
    };
    // Size comes first: 102 against 100 is a change of 0.02, which in float falls just under the
    // limit and beats the equal name of entry 2. For 150, the changes 0.5 and 0.25 are both too
    // large, so an equal name decides, and failing that the highest similarity. Ties go to the
    // earlier entry.
    const Case cases[] = {
        {"empty list", Request(1), {}, std::nullopt},
        {"single entry is taken untested", Request(1), {{.id = 1}}, 1},
        {"2 % in 32 bits qualifies",
         Request(102, "h", "b.exe"),
         {{.id = 1, .size = 100, .name = "a.exe"}, {.id = 2, .size = 110, .name = "b.exe"}},
         1},
        {"smallest change wins", Request(102), {{.id = 1, .size = 110}, {.id = 2, .size = 100}}, 2},
        {"equal changes go to the first", Request(101), {{.id = 1, .size = 100}, {.id = 2, .size = 100}}, 1},
        {"same name",
         Request(150, "h", "b.exe"),
         {{.id = 1, .size = 100, .name = "a.exe"}, {.id = 2, .size = 200, .name = "b.exe"}},
         2},
        {"closest name",
         Request(150, "h", "setup_v2.exe"),
         {{.id = 1, .size = 100, .name = "readme.txt"}, {.id = 2, .size = 200, .name = "setup_v1.exe"}},
         2},
        {"similarity ties go to the first",
         Request(150, "h", "z"),
         {{.id = 1, .size = 100, .name = "x"}, {.id = 2, .size = 200, .name = "y"}},
         1},
        {"absent names are equal",
         Request(150, "h", std::nullopt),
         {{.id = 1, .size = 100, .name = "x"}, {.id = 2, .size = 200}},
         2},
        {"absent request name is empty for similarity",
         Request(150, "h", std::nullopt),
         {{.id = 1, .size = 100, .name = "x"}, {.id = 2, .size = 200, .name = "y"}},
         1},
    };
    for (const auto& c : cases) {
        const auto best = ScodeHelper::FindBestMatchByNameSizeIcon(c.request, MakeAll(c.entries));
        EXPECT_EQ(best ? std::optional(best->Id) : std::nullopt, c.best) << c.name;
    }
    // With two entries the sizes are read, so the absent one raises even though entry 1 fits
    // exactly; a single entry is returned before that.
    const auto missing = MakeAll({{.id = 1, .size = 100}, {.id = 2}});
    EXPECT_THROW(ScodeHelper::FindBestMatchByNameSizeIcon(Request(100), missing), std::bad_optional_access);
}

TEST(ScodeNotUploadString, ReasonCodes) {
    struct Case {
        const char* name;
        std::int64_t request;
        Entry rule;
        const char* reason;
    };
    // Free upload is asked first, then the limit of 655,360,000 bytes, which itself still passes.
    // After that, a file of at least 50 MiB (52,428,800) with the same scode counts as similar
    // while its size changes by at most 0.01: 101,000,000 against 100,000,000 does, 100 bytes more
    // does not.
    const Case cases[] = {
        {"free upload beats size", 700'000'000, {.scode = "hash", .freeUpload = true}, "not_upload_by_rule"},
        {"free upload false", 1, {.scode = "x", .freeUpload = false}, ""},
        {"over size", 655'360'001, {.scode = "x"}, "not_upload_by_over_size"},
        {"at the size limit", 655'360'000, {.scode = "x"}, ""},
        {"similar from 50 MiB", 52'428'800, {.scode = "hash", .size = 52'428'800}, "not_upload_by_similar"},
        {"one byte under 50 MiB", 52'428'799, {.scode = "hash", .size = 52'428'799}, ""},
        {"change 0.01", 101'000'000, {.scode = "hash", .size = 100'000'000}, "not_upload_by_similar"},
        {"change above 0.01", 101'000'100, {.scode = "hash", .size = 100'000'000}, ""},
        {"other scode", 100'000'000, {.scode = "x", .size = 100'000'000}, ""},
        {"small file needs no size", 1'000, {.scode = "hash"}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScodeHelper::GetNotUploadString(Request(c.request), Make(c.rule)), c.reason) << c.name;
    }
    // 60,000,000 bytes lie above 50 MiB and the scode matches, so the comparison needs the size
    // the rule does not have.
    EXPECT_THROW(ScodeHelper::GetNotUploadString(Request(60'000'000), Make({.scode = "hash"})),
                 std::bad_optional_access);
}

TEST(ScodeCandidates, CompareByValueAndRender) {
    const auto a = Make({.id = 1, .scode = "x", .size = 5});
    // Only Remark differs, so the inequality below shows that equality looks beyond id, scode and
    // size.
    auto b = a;
    b.Remark = "changed";
    EXPECT_EQ((SizeErrorCandidate{a, 0.02f}), (SizeErrorCandidate{a, 0.02f}));
    EXPECT_FALSE((SizeErrorCandidate{a, 0.02f}) == (SizeErrorCandidate{b, 0.02f}));
    EXPECT_FALSE((SizeErrorCandidate{a, 0.02f}) == (SizeErrorCandidate{a, 0.03f}));
    EXPECT_EQ((NameProximityCandidate{a, 0.5}), (NameProximityCandidate{a, 0.5}));
    EXPECT_FALSE((NameProximityCandidate{a, 0.5}) == (NameProximityCandidate{b, 0.5}));
    // The item appears by its type name, not its content, and the number in short form, 0.02f as
    // 0.02.
    EXPECT_EQ((SizeErrorCandidate{a, 0.02f}).ToString(), "{ Item = WhiteList, err = 0.02 }");
    EXPECT_EQ((NameProximityCandidate{a, 0.25}).ToString(), "{ Item = WhiteList, Proximity = 0.25 }");
}

}  // namespace
}  // namespace tessra
