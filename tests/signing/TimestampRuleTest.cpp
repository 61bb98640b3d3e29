/*
 * Checks two steps that maintain a short list of time-stamp names: the rule worked out from one
 * attempt's outcome and duration, and the list update that such an attempt leads to. Both tests
 * walk a table of cases, and SCOPED_TRACE names the failing row. Outcomes and durations are plain
 * arguments, so nothing is timed here.
 */
#include <gtest/gtest.h>

#include "signing/TimestampHelper.h"

namespace {

using tessra::QuickTimestampList;
using tessra::TimestampHelper;

TEST(TimestampRuleTest, ThresholdsOfTheQuickList) {
    struct Case {
        bool ok;
        std::int64_t ms;
        bool remove;
        bool mayAdd;
    };
    // The rows sit on both sides of each limit: 1499 ms may still add and 1500 may not, while 3000
    // stays and 3001 is removed. A failed attempt means removal at whatever speed, even 0 ms.
    const Case cases[] = {
        {true, 0, false, true},     {true, 1499, false, true},  {true, 1500, false, false},
        {true, 3000, false, false}, {true, 3001, true, false},  {false, 0, true, false},
        {false, 1499, true, false}, {false, 3001, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ok=" << c.ok << " ms=" << c.ms);
        auto rule = TimestampHelper::RuleFor(c.ok, c.ms);
        EXPECT_EQ(rule.remove, c.remove);
        EXPECT_EQ(rule.mayAdd, c.mayAdd);
    }
}

TEST(TimestampRuleTest, UpdatesTheListUnderItsRule) {
    struct Case {
        const char* name;
        std::vector<std::string> before;
        std::string who;
        bool ok;
        std::int64_t ms;
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {"fast joins at the end", {"A"}, "B", true, 100, {"A", "B"}},
        {"fast but already listed", {"B", "A"}, "B", true, 100, {"B", "A"}},
        {"fast but the list is full", {"A", "B", "C"}, "D", true, 100, {"A", "B", "C"}},
        {"medium keeps its place", {"A", "B"}, "A", true, 2000, {"A", "B"}},
        {"medium does not join", {"A"}, "B", true, 1500, {"A"}},
        {"slow is removed", {"A", "B"}, "A", true, 3001, {"B"}},
        {"failure is removed, first occurrence only", {"A", "B", "A"}, "A", false, 10, {"B", "A"}},
        {"names compare case-sensitively", {"certum"}, "Certum", false, 0, {"certum"}},
        {"over-long list from a file only shrinks", {"A", "B", "C", "D"}, "E", true, 1, {"A", "B", "C", "D"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuickTimestampList list;
        *list.names = c.before;
        // The final 3 is the size limit: "D" is refused once three names are listed.
        TimestampHelper::UpdateQuickList(list, c.who, c.ok, c.ms, 3);
        EXPECT_EQ(*list.names, c.after);
    }
}

}  // namespace
