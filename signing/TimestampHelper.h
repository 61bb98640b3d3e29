#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tessra {

// The list of authorities that answered fast, as every attempt of a job shares it: the names and
// the lock that guards every read and change of them. It refers to storage that must outlive
// every attempt, also those still running after the job has ended.
struct QuickTimestampList {
    std::vector<std::string>& names;
    std::mutex& lock;
};

// What one finished attempt does to the quick list: drop its name, and whether it may join.
struct QuickListRule {
    bool remove = false;
    bool mayAdd = false;
};

class TimestampHelper {
  public:
    // An authority stays listed while it answers within 3000 ms and joins only under 1500 ms.
    static QuickListRule RuleFor(bool ok, std::int64_t ms);

    // Applies RuleFor to the list under its lock: removes the first occurrence of `name`, then
    // appends it when it may join, the list has room below `maxCount` and does not hold it.
    static void UpdateQuickList(QuickTimestampList list, const std::string& name, bool ok, std::int64_t ms,
                                int maxCount);
};

}  // namespace tessra
