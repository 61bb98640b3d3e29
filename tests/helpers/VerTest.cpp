/*
 * Pins down the version type: which texts parse and which exception a bad one raises, how versions
 * compare, hash and print, and how they are read from bytes. Ordering and equality follow
 * different rules. Ordering folds the three numbers into one key, while equality compares the
 * numbers themselves, so two versions can be unequal with neither below the other.
 */
#include "helpers/Ver.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace tessra {
namespace {

TEST(Ver, ParsesTexts) {
    struct Case {
        const char* text;
        int major, minor, revision;
        const char* shown;
    } cases[] = {
        {"v1.2.3", 1, 2, 3, "v1.2.3"},
        {"V1.2.3", 1, 2, 3, "v1.2.3"},
        {"1.2.3", 1, 2, 3, "v1.2.3"},
        {"v1.2.3.4", 1, 2, 3, "v1.2.3"},
        {"v1.2.3.x", 1, 2, 3, "v1.2.3"},
        {"v7", 7, 0, 0, "v7.0.0"},
        {" 1 . 2 . 3 ", 1, 2, 3, "v1.2.3"},
        {"v01.002.3", 1, 2, 3, "v1.2.3"},
        {"v-1.0.0", -1, 0, 0, "v-1.0.0"},
        {"v+4.\t5\n.6", 4, 5, 6, "v4.5.6"},
        {"v2147483647.-2147483648.0", 2147483647, -2147483648, 0, "v2147483647.-2147483648.0"},
    };
    // Parsing is lenient inside a component and strict about structure: case, leading zeros, signs
    // and surrounding white space vanish in the printed form, missing parts become 0, and a fourth
    // part is dropped without being parsed, as "v1.2.3.x" shows.
    for (const auto& c : cases) {
        const Ver v(c.text);
        EXPECT_EQ(v.Major, c.major) << c.text;
        EXPECT_EQ(v.Minor, c.minor) << c.text;
        EXPECT_EQ(v.Revision, c.revision) << c.text;
        EXPECT_EQ(v.ToString(), c.shown) << c.text;
    }
}

TEST(Ver, RejectsMalformedTexts) {
    for (const char* text :
         {"", "v", "v1..3", "v1.x", "vv1.0.0", " v1.0.0", "v1.0.", "v1.+.0", "v1.2 3", "v- 1"}) {
        EXPECT_THROW(Ver{text}, std::invalid_argument) << '"' << text << '"';
    }
    // Range is judged by value, so leading zeros do not rescue the last text. 2147483648 and
    // -2147483649 each lie one step outside a signed 32-bit number.
    for (const char* text : {"v99999999999", "v2147483648", "v1.-2147483649", "v1.2.000000000099999999999"}) {
        EXPECT_THROW(Ver{text}, std::overflow_error) << text;
    }
    EXPECT_THROW(Ver{static_cast<const char*>(nullptr)}, std::invalid_argument);
}

TEST(Ver, OrdersByKeyOnly) {
    struct Case {
        const char* a;
        const char* b;
        bool eq, lt, gt, le, ge;
    } cases[] = {
        {"v1.10.0", "v2.0.0", false, false, false, true, true},
        {"v0.9.10", "v1.0.0", false, false, false, true, true},
        {"v1.2.10", "v1.2.9", false, false, true, false, true},
        {"v1.2.10", "v1.3.0", false, false, false, true, true},
        {"v1.0.1", "v1.0.1", true, false, false, true, true},
        {"v1.0.0", "v1.0.1", false, true, false, true, false},
    };
    // The key is Major*100 + Minor*10 + Revision. v1.10.0 and v2.0.0 both give 200, so <= and >=
    // hold while == does not. Code that sorts or deduplicates versions must not take "neither less
    // nor greater" to mean equal.
    for (const auto& c : cases) {
        const Ver a(c.a), b(c.b);
        EXPECT_EQ(a == b, c.eq) << c.a << " " << c.b;
        EXPECT_EQ(a != b, !c.eq) << c.a << " " << c.b;
        EXPECT_EQ(a < b, c.lt) << c.a << " " << c.b;
        EXPECT_EQ(a > b, c.gt) << c.a << " " << c.b;
        EXPECT_EQ(a <= b, c.le) << c.a << " " << c.b;
        EXPECT_EQ(a >= b, c.ge) << c.a << " " << c.b;
    }
    EXPECT_TRUE(Ver::Min < Ver::Max);
    EXPECT_EQ(Ver::Max.ToString(), "v255.255.255");
    // The key wraps in 32 bits instead of overflowing.
    EXPECT_TRUE(Ver("v2147483647.0.0") < Ver("v0.0.1"));
}

TEST(Ver, EqualityWithAbsentAndOtherObjects) {
    const std::optional<Ver> none, other;
    const std::optional<Ver> some = Ver("v1.0.1");
    EXPECT_TRUE(none == other);
    EXPECT_FALSE(none == some);
    EXPECT_TRUE(none != some);
    // The fourth constructor argument plays no part in equality.
    EXPECT_TRUE(some == Ver(1, 0, 1, 9));
    EXPECT_FALSE(Ver("v1.0.1").Equals(none));
    EXPECT_TRUE(Ver("v1.0.1").Equals(some));
    EXPECT_FALSE(Ver("v1.0.1").Equals("v1.0.1"));
    EXPECT_FALSE(Ver("v1.0.1").Equals(101));
}

TEST(Ver, HashCode) {
    // The hash places Major at bit 28, Minor at bit 20 and Revision at bit 12, so 1.0.1 gives
    // 0x10000000 + 0x1000. Only four bits of Major fit, which is why 17 and 1 collide.
    EXPECT_EQ(Ver("v1.0.1").GetHashCode(), 0x10001000);
    EXPECT_EQ(Ver("v17.0.0").GetHashCode(), Ver("v1.0.0").GetHashCode());
    EXPECT_EQ(Ver("v1.0.0").GetHashCode(), 0x10000000);
    EXPECT_EQ(Ver("v15.255.255").GetHashCode(), static_cast<std::int32_t>(0xFFFFF000u));
    EXPECT_EQ(Ver().GetHashCode() & 0xFFF, 0);
}

TEST(Ver, FromBytes) {
    EXPECT_EQ(Ver(Bytes{1, 2, 3}, 0), Ver("v1.2.3"));
    // Bytes are read as signed: 0xFF becomes -1 and 0x80 becomes -128.
    EXPECT_EQ(Ver(Bytes{0xFF, 0, 0}, 0).ToString(), "v-1.0.0");
    EXPECT_EQ(Ver(Bytes{9, 0x80, 4, 5}, 1).ToString(), "v-128.4.5");
    // Three bytes must remain from the offset, so in a three-byte array only 0 works. The largest
    // int also catches a bounds check that overflows when it adds 3.
    for (int offset : {1, 3, 4, -1, 2147483647}) {
        EXPECT_THROW(Ver(Bytes{1, 2, 3}, offset), std::out_of_range) << offset;
    }
}

TEST(Ver, OwnVersionIsTheProjectVersion) {
    EXPECT_EQ(Ver::GetAssemblyVersion(), Ver("v1.0.1"));
    EXPECT_EQ(Ver::GetAssemblyVersionString(), "v1.0.1");
}

}  // namespace
}  // namespace tessra
