#include "signing/TimestampHelper.h"

#include <algorithm>

namespace tessra {

namespace {

constexpr std::int64_t kStayListedMs = 3000;
constexpr std::int64_t kJoinBelowMs = 1500;

}  // namespace

QuickListRule TimestampHelper::RuleFor(bool ok, std::int64_t ms) {
    return {!ok || ms > kStayListedMs, ok && ms < kJoinBelowMs};
}

void TimestampHelper::UpdateQuickList(QuickTimestampList list, const std::string& name, bool ok,
                                      std::int64_t ms, int maxCount) {
    QuickListRule rule = RuleFor(ok, ms);
    std::lock_guard<std::mutex> guard(list.lock);
    auto& names = list.names;
    if (rule.remove) {
        if (auto it = std::find(names.begin(), names.end(), name); it != names.end()) {
            names.erase(it);
        }
    }
    bool listed = std::find(names.begin(), names.end(), name) != names.end();
    if (rule.mayAdd && std::ssize(names) < maxCount && !listed) {
        names.push_back(name);
    }
}

}  // namespace tessra
