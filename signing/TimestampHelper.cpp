#include "signing/TimestampHelper.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>

#include "service/CommonValue.h"
#include "signing/SignToolHelper.h"

namespace tessra {

namespace {

constexpr std::int64_t kStayListedMs = 3000;
constexpr std::int64_t kJoinBelowMs = 1500;

// The state of one race, kept alive by every attempt that still runs.
struct Race {
    std::mutex lock;
    std::size_t pending = 0;
    bool decided = false;
    std::vector<std::string> causes;
    std::promise<std::optional<TimestampOutcome>> first;
    std::promise<std::vector<std::string>> failures;
    std::promise<void> allDone;

    // Outputs are read one at a time, and only until one has been read: the others are not
    // wanted. An output that could not be read leaves the race open for the next one.
    std::mutex readLock;
    bool outputRead = false;
    bool Gate(const std::function<void()>& read) {
        std::lock_guard<std::mutex> guard(readLock);
        if (outputRead) {
            return false;
        }
        read();
        outputRead = true;
        return true;
    }

    // Never raises: every attempt must be counted, or the race would never end.
    void Finish(TimestampOutcome outcome) noexcept {
        std::lock_guard<std::mutex> guard(lock);
        --pending;
        if (!outcome.ok) {
            try {
                causes.push_back(outcome.name + ": " + outcome.err);
            } catch (const std::exception&) {
                // The cause goes unsaid; the failure still counts.
            }
        }
        if (!decided && outcome.ok && (outcome.data || outcome.file)) {
            Decide(std::move(outcome));
        } else if (!decided && pending == 0) {
            Decide(std::nullopt);
        }
        if (pending == 0) {
            allDone.set_value();
        }
    }
    void Decide(std::optional<TimestampOutcome> winner) noexcept {
        decided = true;
        try {
            failures.set_value(causes);
        } catch (const std::exception&) {
            failures.set_value({});
        }
        first.set_value(std::move(winner));
    }
};

}  // namespace

std::chrono::seconds TimestampHelper::Timeout() {
    return SignToolHelper::SecondsSetting("TESSRA_TIMESTAMP_TIMEOUT", std::chrono::seconds(60));
}

QuickListRule TimestampHelper::RuleFor(bool ok, std::int64_t ms) {
    return {!ok || ms > kStayListedMs, ok && ms < kJoinBelowMs};
}

void TimestampHelper::UpdateQuickList(QuickTimestampList list, const std::string& name, bool ok,
                                      std::int64_t ms, int maxCount) {
    QuickListRule rule = RuleFor(ok, ms);
    std::lock_guard<std::mutex> guard(*list.lock);
    auto& names = *list.names;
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

std::vector<std::string> TimestampHelper::ChooseNames(const std::string& timestampV2, QuickTimestampList list,
                                                      int maxCount) {
    if (timestampV2 != "auto") {
        return {timestampV2};
    }
    std::lock_guard<std::mutex> guard(*list.lock);
    if (std::ssize(*list.names) >= maxCount) {
        return *list.names;
    }
    std::vector<std::string> all;
    for (const auto& [name, address] : CommonValue::TimestampDict()) {
        all.push_back(name);
    }
    return all;
}

std::string TimestampHelper::AddressFor(const std::string& name) {
    if (auto address = CommonValue::TimestampDict().Find(name)) {
        return *address;
    }
    return name;
}

TimestampOutcome TimestampHelper::RunAttempt(const TimestampContext& ctx, const std::string& name,
                                             const std::string& address, std::shared_ptr<StampInput> inData,
                                             int index, const SignToolHelper::OutputGate& gate,
                                             const CancellationToken& cancel) {
    StampRun run =
        SignToolHelper::RunAddTimestamp(ctx.signtool, address, std::move(inData), index, gate, cancel);
    UpdateQuickList(ctx.quickList, name, run.stamp.ok, run.stamp.ms, ctx.maxQuickCount);
    return TimestampOutcome{run.stamp.ok, std::move(run.stamp.data), std::move(run.output), run.stamp.ms,
                            name,         std::move(run.err)};
}

TimestampRace TimestampHelper::StartAttempts(const TimestampContext& ctx,
                                             const std::vector<std::string>& names, const Bytes& inData,
                                             int index) {
    return StartAttempts(ctx, names, std::make_shared<const Bytes>(inData), index);
}

TimestampRace TimestampHelper::StartAttempts(const TimestampContext& ctx,
                                             const std::vector<std::string>& names,
                                             std::shared_ptr<const Bytes> inData, int index) {
    // Written once for all the attempts, which only link to it.
    return Start(ctx, names, std::make_shared<StampInput>(std::move(inData)), index);
}

TimestampRace TimestampHelper::StartAttempts(const TimestampContext& ctx,
                                             const std::vector<std::string>& names,
                                             std::shared_ptr<const SharedFile> inData, int index) {
    return Start(ctx, names, std::make_shared<StampInput>(std::move(inData)), index);
}

TimestampRace TimestampHelper::Start(const TimestampContext& ctx, const std::vector<std::string>& names,
                                     std::shared_ptr<StampInput> input, int index) {
    auto race = std::make_shared<Race>();
    race->pending = names.size();
    TimestampRace handle{
        race->first.get_future(), race->failures.get_future(), race->allDone.get_future().share(), {}};
    if (names.empty()) {
        race->Decide(std::nullopt);
        race->allDone.set_value();
        return handle;
    }
    for (const std::string& name : names) {
        // The address is looked up here: a loser may still run while the process ends, when the
        // built-in table is already gone.
        std::string address = AddressFor(name);
        // Each attempt owns a thread that nobody joins, since losers may outlive the job; what
        // it captures, the quick list included, it keeps alive until it ends.
        std::thread([race, ctx, name, address, input, index, cancel = handle.stop.Token()]() mutable {
            // An attempt that cannot even be made (memory runs out) is a failed one.
            TimestampOutcome outcome;
            try {
                auto gate = [race](const std::function<void()>& read) { return race->Gate(read); };
                outcome = RunAttempt(ctx, name, address, std::move(input), index, gate, cancel);
            } catch (const std::exception& e) {
                outcome = TimestampOutcome{};
                try {
                    outcome.name = name;
                    outcome.err = e.what();
                } catch (const std::exception&) {
                }
            }
            race->Finish(std::move(outcome));
        }).detach();
    }
    return handle;
}

}  // namespace tessra
