#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helpers/ProcessHelper.h"
#include "helpers/Result.h"
#include "signing/SignToolHelper.h"

namespace tessra {

// The list of authorities that answered fast, as every attempt of a job shares it: the names and
// the lock that guards every read and change of them. Attempts that lose their race are not
// waited for, so each holds a share of both until it ends. A new list is empty and its own.
struct QuickTimestampList {
    std::shared_ptr<std::vector<std::string>> names = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
};

// What one finished attempt does to the quick list: drop its name, and whether it may join.
struct [[nodiscard]] QuickListRule {
    bool remove = false;
    bool mayAdd = false;
};

// One time-stamp attempt for one name.
struct [[nodiscard]] TimestampOutcome {
    bool ok = false;
    std::optional<Bytes> data;
    // Instead of data, for a race on a file: the stamped signature as a file.
    std::shared_ptr<const SharedFile> file;
    std::int64_t ms = 0;
    std::string name;
    std::string err;  // why it failed, for the log; "" unless it did
};

// What the attempts of one job share.
struct TimestampContext {
    std::string signtool;
    QuickTimestampList quickList;
    int maxQuickCount = 3;
};

// The attempts of one digest, started together.
struct [[nodiscard]] TimestampRace {
    // The first attempt to succeed, or none when every attempt failed.
    std::future<std::optional<TimestampOutcome>> first;
    // Ready with `first`: why the attempts that had finished by then failed, "name: why" each.
    std::future<std::vector<std::string>> failures;
    // Ready once every attempt, the losers included, has finished and updated the quick list.
    std::shared_future<void> allDone;
    // Ends the attempts still running (their tools with their process groups); they finish as
    // failures.
    CancellationTokenSource stop;
};

class TimestampHelper {
  public:
    // TESSRA_TIMESTAMP_TIMEOUT in seconds, 60 when unset or not a positive whole number: how long
    // the attempts of one digest may take to bring a success.
    static std::chrono::seconds Timeout();

    // An authority stays listed while it answers within 3000 ms and joins only under 1500 ms.
    static QuickListRule RuleFor(bool ok, std::int64_t ms);

    // Applies RuleFor to the list under its lock: removes the first occurrence of `name`, then
    // appends it when it may join, the list has room below `maxCount` and does not hold it.
    static void UpdateQuickList(QuickTimestampList list, const std::string& name, bool ok, std::int64_t ms,
                                int maxCount);

    // The names to ask for one digest: for "auto", every built-in authority while the quick list
    // is shorter than `maxCount`, else the quick list; for anything else that text alone.
    static std::vector<std::string> ChooseNames(const std::string& timestampV2, QuickTimestampList list,
                                                int maxCount);

    // The built-in authority's address for a name (any letter case), else the name itself.
    static std::string AddressFor(const std::string& name);

    // Starts one attempt per name at once. Attempts still running when one has succeeded are
    // not stopped; they finish on their own and still update the quick list. The race's stop
    // ends those still running. The attempts share the one copy of the data, and each lets go of
    // it once it has handed it to its tool; only the first attempt to succeed reads its output,
    // so whole files are not held once per authority.
    static TimestampRace StartAttempts(const TimestampContext& ctx, const std::vector<std::string>& names,
                                       std::shared_ptr<const Bytes> inData, int index);
    static TimestampRace StartAttempts(const TimestampContext& ctx, const std::vector<std::string>& names,
                                       const Bytes& inData, int index);
    // The same on data that is a file: the attempts link to it, and the winner's stamp is a file.
    static TimestampRace StartAttempts(const TimestampContext& ctx, const std::vector<std::string>& names,
                                       std::shared_ptr<const SharedFile> inData, int index);

  private:
    static TimestampRace Start(const TimestampContext& ctx, const std::vector<std::string>& names,
                               std::shared_ptr<StampInput> input, int index);
    // Asks one authority through the signing tool and updates the quick list with the outcome.
    // Never fails: a failed request, or one that could not even be started, is an outcome with
    // ok false.
    static TimestampOutcome RunAttempt(const TimestampContext& ctx, const std::string& name,
                                       const std::string& address, std::shared_ptr<StampInput> inData,
                                       int index, const SignToolHelper::OutputGate& gate,
                                       const CancellationToken& cancel);
};

}  // namespace tessra
