#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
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
        out += (i ? "," : "") + std::string("L") + std::to_string(i % 7) + "." + prefix + std::to_string(i);
    }
    return out;
}

std::string Join(const std::string& a, const std::string& b) {
    return a.empty() ? b : b.empty() ? a : a + "," + b;
}

TEST(ScodeImportArray, SplitsEntriesAndLibraries) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
        Strings imports;
        Strings dlls;
    };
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
    const auto added = [](int n, int k) { return Join(List(n), List(k, "new")); };
    // Old list of n entries with its first entry renamed: one added and one removed.
    const auto renamed = [](int n) { return "Z.renamed" + List(n).substr(List(n).find(',')); };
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
        {"ill-formed bytes compare as U+FFFD", "\xFF", "\xFE", 1.0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(ScodeHelper::CalculateStringProximity(c.a, c.b), c.expected, 1e-12) << c.name;
    }
}

}  // namespace
}  // namespace tessra
