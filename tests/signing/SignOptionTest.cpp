/*
 * Checks how a map of string parameters, or fields set by hand, turns into a signing option: which
 * digest algorithms are chosen and in what order, whether the signature is appended and which time
 * stamp choice is kept. The digest list is worked out on first use and then kept, so it matters
 * whether a flag is set before or after DigestArray is called. SCOPED_TRACE puts the name of a
 * table row into the message when that row fails.
 */
#include "signing/SignOption.h"

#include <gtest/gtest.h>

#include "service/CommonTool.h"

namespace {

using tessra::SignMethod;
using tessra::SignOption;
using Paras = std::map<std::string, std::string>;

// A missing sha256 key leaves SHA-256 out, although a default-constructed option has it on: {sha1:
// yes, t: auto} gives just sha1.
TEST(SignOptionTest, FromParasChoosesAlgorithmsInFixedOrder) {
    struct Case {
        const char* name;
        Paras paras;
        std::vector<std::string> digests;
        bool append;
        std::string timestamp;
    };
    const Case cases[] = {
        {"completed defaults", {{"sha256", "yes"}, {"t", "auto"}}, {"sha256"}, false, "auto"},
        {"sha1 and sha512",
         {{"sha512", "yes"}, {"sha1", "yes"}, {"t", "no"}},
         {"sha1", "sha512"},
         false,
         "no"},
        {"all four, append",
         {{"sha384", "yes"},
          {"sha1", "yes"},
          {"sha512", "yes"},
          {"sha256", "yes"},
          {"as", "yes"},
          {"t", "Certum"}},
         {"sha1", "sha256", "sha384", "sha512"},
         true,
         "Certum"},
        {"no sha256 key means no sha256", {{"sha1", "yes"}, {"t", "auto"}}, {"sha1"}, false, "auto"},
        {"none chosen", {{"t", "auto"}}, {}, false, "auto"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignOption o = SignOption::GetSignOptionFromParas(c.paras);
        EXPECT_EQ(o.DigestArray(), c.digests);
        EXPECT_EQ(o.DigestCount(), static_cast<int>(c.digests.size()));
        EXPECT_EQ(o.Append, c.append);
        EXPECT_EQ(o.TimestampV2, c.timestamp);
    }
}

TEST(SignOptionTest, DigestArrayIsCachedOnFirstUse) {
    SignOption o;
    EXPECT_EQ(o.DigestArray(), std::vector<std::string>{"sha256"});
    o.SHA1 = true;
    EXPECT_EQ(o.DigestArray(), std::vector<std::string>{"sha256"});
    // The count follows the flags as they stand, so it says 2 while the kept list still holds one
    // name.
    EXPECT_EQ(o.DigestCount(), 2);
    // The copy takes over the flags but not the kept list, so its own first call sees both
    // algorithms.
    SignOption copy = SignOption::GetSignOptionFromSetting(o);
    EXPECT_EQ(copy.DigestArray(), (std::vector<std::string>{"sha1", "sha256"}));
}

TEST(SignOptionTest, PreferenceStringNamesWhatDiffersFromTheDefault) {
    const std::string cli = tessra::CommonTool::GetOSPlatform() + " CLI ";
    struct Case {
        const char* name;
        SignMethod method;
        bool sha1, sha256, sha384, sha512, append;
        std::string timestamp;
        std::string expected;
    };
    // The baseline is SHA-256 alone, no append, with time stamps. CLI and API strings start with
    // platform and method, GUI strings do not, so a GUI option without differences yields "-".
    // Each difference ends in a blank, and just the lower-case "no" gives "-Time ".
    const Case cases[] = {
        {"cli default", SignMethod::CLI, false, true, false, false, false, "auto", cli},
        {"gui default", SignMethod::GUI, false, true, false, false, false, "auto", "-"},
        {"sha1 only, append, no time stamps", SignMethod::CLI, true, false, false, false, true, "no",
         cli + "+sha1 -sha256 +Append -Time "},
        {"gui with all four", SignMethod::GUI, true, true, true, true, false, "auto",
         "+sha1 +sha384 +sha512 "},
        {"NO in capitals keeps time stamps", SignMethod::GUI, false, true, false, false, false, "NO", "-"},
        {"api method", SignMethod::API, false, true, false, false, false, "no",
         tessra::CommonTool::GetOSPlatform() + " API -Time "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignOption o;
        o.SHA1 = c.sha1;
        o.SHA256 = c.sha256;
        o.SHA384 = c.sha384;
        o.SHA512 = c.sha512;
        o.Append = c.append;
        o.TimestampV2 = c.timestamp;
        EXPECT_EQ(o.GetPreferenceString(c.method), c.expected);
    }
}

}  // namespace
