#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/CommonValue.h"
#include "signing/TimestampHelper.h"
#include "tests/support/Files.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestServer.h"

namespace {

using namespace std::chrono_literals;
using tessra::Bytes;
using tessra::QuickTimestampList;
using tessra::TimestampContext;
using tessra::TimestampHelper;
using Names = std::vector<std::string>;

const std::string kTool = TESSRA_STANDIN_TOOL;

Names TableNames() {
    Names names;
    for (const auto& [name, address] : tessra::CommonValue::TimestampDict()) {
        names.push_back(name);
    }
    return names;
}

TEST(TimestampChoiceTest, AutoAsksTheTableUntilTheQuickListIsFull) {
    ASSERT_GE(TableNames().size(), 3u);
    struct Case {
        const char* name;
        std::string choice;
        Names list;
        Names expected;
    };
    // With a maximum of 3, "auto" uses the quick list once it holds at least three names; two are
    // too few, so the whole table is asked. A longer list is used in full, so four names stay
    // four. Any other choice is passed on as typed, and "AUTO" does not count as "auto".
    const Case cases[] = {
        {"empty list", "auto", {}, TableNames()},
        {"two listed", "auto", {"Certum", "http://127.0.0.1:1/a"}, TableNames()},
        {"three listed, in list order",
         "auto",
         {"Sectigo", "certum", "http://127.0.0.1:1/a"},
         {"Sectigo", "certum", "http://127.0.0.1:1/a"}},
        {"more than the maximum from an edited file", "auto", {"a", "b", "c", "d"}, {"a", "b", "c", "d"}},
        {"one name as typed", "cErTuM", {"a", "b", "c"}, {"cErTuM"}},
        {"an address", "http://127.0.0.1:1/tsa", {}, {"http://127.0.0.1:1/tsa"}},
        {"AUTO is a name", "AUTO", {}, {"AUTO"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuickTimestampList list;
        *list.names = c.list;
        EXPECT_EQ(TimestampHelper::ChooseNames(c.choice, list, 3), c.expected);
        // Choosing reads the list and must leave it as it was.
        EXPECT_EQ(*list.names, c.list);
    }
}

TEST(TimestampChoiceTest, TableNamesInAnyCaseGiveTheTableAddress) {
    const auto& table = tessra::CommonValue::TimestampDict();
    std::string certum = *table.Find("Certum");
    EXPECT_EQ(certum.rfind("http", 0), 0u);
    EXPECT_EQ(TimestampHelper::AddressFor("cErTuM"), certum);
    EXPECT_EQ(TimestampHelper::AddressFor("http://127.0.0.1:1/tsa"), "http://127.0.0.1:1/tsa");
    // Text that is not in the table comes back unchanged; it is refused later, when the attempt
    // finds that it is not an HTTP address.
    EXPECT_EQ(TimestampHelper::AddressFor("bogus"), "bogus");
}

// Stand-in authorities on 127.0.0.1: "/fast" answers after about 100 ms, "/slow" after about
// 2 s, "/fail" refuses at once and "/never" holds its request until the test lets it go.
class Authorities {
  public:
    Authorities() {
        auto answer = [](std::chrono::milliseconds delay, std::string body) {
            // Delay and body are captured by value, because the handler runs long after answer and
            // its parameters are gone.
            return [delay, body](const tessra::test::RecordedRequest&, httplib::Response& res) {
                std::this_thread::sleep_for(delay);
                res.set_content(body, "application/timestamp-reply");
            };
        };
        server_.Handle("POST", "/fast", answer(100ms, "fast"));
        server_.Handle("POST", "/slow", answer(2000ms, "slow"));
        server_.Handle("POST", "/fail", tessra::test::Reply(500, ""));
        server_.Handle("POST", "/never",
                       [this](const tessra::test::RecordedRequest&, httplib::Response& res) {
                           std::unique_lock<std::mutex> guard(lock_);
                           // The condition is tested before sleeping and after each wake-up, so a
                           // Release that came before the request, or a spurious wake-up, does no
                           // harm.
                           released_.wait(guard, [this] { return release_; });
                           res.status = 503;
                       });
    }
    // Runs before the members are destroyed, so a request held by "/never" is let go before the
    // server has to stop.
    ~Authorities() { Release(); }
    void Release() {
        {
            // The flag changes under the lock, so a handler cannot test it, miss the change and
            // then sleep through the notification.
            std::lock_guard<std::mutex> guard(lock_);
            release_ = true;
        }
        released_.notify_all();
    }
    std::string Url(const std::string& path) const { return server_.Url(path); }

  private:
    std::mutex lock_;
    std::condition_variable released_;
    bool release_ = false;
    tessra::test::TestServer server_;  // last, so it stops first
};

// Two NULs in a row end the arguments, and the first newline after them ends the mode. In
// "a\0\0700\nfast" the pair is found at 1 and the newline at 6, so the payload starts at 7.
// Searching from the pair on keeps a newline inside an argument from being taken for that one.
std::string Payload(const Bytes& record) {
    std::string s(record.begin(), record.end());
    size_t args = s.find(std::string(2, '\0'));
    return s.substr(s.find('\n', args) + 1);
}

struct Job {
    QuickTimestampList list;
    TimestampContext Context() const { return TimestampContext{kTool, list, 3}; }
    Names Listed() const {
        // Attempts that lost may still be changing the names on other threads, so the copy is made
        // under the list's own lock.
        std::lock_guard<std::mutex> guard(*list.lock);
        return *list.names;
    }
};

TEST(TimestampRaceTest, FirstSuccessWinsAndOnlyFastAuthoritiesJoin) {
    Authorities ts;
    Job job;
    // The quick authority stands last on purpose of the check: asked one after another, the held
    // "/never" would block the race before "/fast" had its turn.
    Names names = {ts.Url("/never"), ts.Url("/slow"), ts.Url("/fast")};
    auto race = TimestampHelper::StartAttempts(job.Context(), names, Bytes{'s', 'i', 'g'}, 1);
    ASSERT_EQ(race.first.wait_for(30s), std::future_status::ready);
    auto winner = race.first.get();
    ASSERT_TRUE(winner);
    EXPECT_TRUE(winner->ok);
    EXPECT_EQ(winner->name, ts.Url("/fast"));
    EXPECT_EQ(Payload(*winner->data), "fast");
    // The limit lies between the answer times of about 100 ms and 2000 ms, so the time has to be
    // that of the fast one.
    EXPECT_LT(winner->ms, 1500);
    // The held attempt has to end before allDone can become ready.
    ts.Release();
    ASSERT_EQ(race.allDone.wait_for(30s), std::future_status::ready);
    // The slow authority did succeed, but after about 2 s, too late to join; the released one
    // answered 503.
    EXPECT_EQ(job.Listed(), Names{ts.Url("/fast")});
}

// A race on a file: the attempts link to it, the winner's stamp is a file, and the input goes
// once every attempt has its copy, also while a loser still runs.
TEST(TimestampRaceTest, RaceOnAFileGivesTheWinnersStampAsAFile) {
    Authorities ts;
    Job job;
    tessra::test::TempDir dir;
    const std::string given = (dir / "signed.tmp").string();
    tessra::test::WriteFile(given, "sig");
    auto input =
        std::make_shared<const tessra::SharedFile>(given, [given] { std::filesystem::remove(given); });
    std::weak_ptr<const tessra::SharedFile> watch = input;
    auto race = TimestampHelper::StartAttempts(job.Context(), {ts.Url("/never"), ts.Url("/fast")},
                                               std::move(input), 1);
    ASSERT_EQ(race.first.wait_for(30s), std::future_status::ready);
    auto winner = race.first.get();
    ASSERT_TRUE(winner);
    EXPECT_FALSE(winner->data);
    ASSERT_TRUE(winner->file);
    const std::string stamped = tessra::test::ReadFile(winner->file->Path());
    EXPECT_EQ(Payload(Bytes(stamped.begin(), stamped.end())), "fast");
    const std::string kept = winner->file->Path();
    winner.reset();
    EXPECT_FALSE(std::filesystem::exists(kept));
    ts.Release();
    ASSERT_EQ(race.allDone.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(std::filesystem::exists(given));
}

TEST(TimestampRaceTest, ALoserKeepsTheListAliveAfterTheJobHasLetGoOfIt) {
    Authorities ts;
    std::weak_ptr<Names> names;
    std::shared_future<void> allDone;
    {
        Job job;
        names = job.list.names;
        auto race =
            TimestampHelper::StartAttempts(job.Context(), {ts.Url("/never"), ts.Url("/fast")}, Bytes{'s'}, 0);
        ASSERT_TRUE(race.first.get());
        allDone = race.allDone;
    }
    // The job is gone, so the lock succeeds only because the attempt still held at "/never" shares
    // ownership of the names.
    std::shared_ptr<Names> held = names.lock();
    ASSERT_TRUE(held);
    ts.Release();
    ASSERT_EQ(allDone.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(*held, Names{ts.Url("/fast")});
}

TEST(TimestampRaceTest, ListedThreeAreAskedAndAFailingOneIsRemovedThoughAnotherWon) {
    Authorities ts;
    Job job;
    *job.list.names = {ts.Url("/fail"), ts.Url("/fast"), ts.Url("/slow")};
    // Three listed names are enough for "auto", so the table is left aside and the failing
    // authority is asked as well.
    Names names = TimestampHelper::ChooseNames("auto", job.list, 3);
    EXPECT_EQ(names, *job.list.names);
    auto race = TimestampHelper::StartAttempts(job.Context(), names, Bytes{'s'}, 0);
    auto winner = race.first.get();
    ASSERT_TRUE(winner);
    EXPECT_EQ(winner->name, ts.Url("/fast"));
    // The slow answer comes well after the winner, so the list must not be read before this point.
    ASSERT_EQ(race.allDone.wait_for(30s), std::future_status::ready);
    // The slow one answered within 3 s and keeps its place.
    EXPECT_EQ(job.Listed(), (Names{ts.Url("/fast"), ts.Url("/slow")}));
}

TEST(TimestampRaceTest, ListNeverExceedsItsMaximum) {
    Authorities ts;
    Job job;
    // The query strings make five different names that all reach the same fast handler, so each
    // one is quick enough to join.
    Names names = {ts.Url("/fast?1"), ts.Url("/fast?2"), ts.Url("/fast?3"), ts.Url("/fast?4"),
                   ts.Url("/fast?5")};
    auto race = TimestampHelper::StartAttempts(job.Context(), names, Bytes{'s'}, 0);
    ASSERT_TRUE(race.first.get());
    ASSERT_EQ(race.allDone.wait_for(30s), std::future_status::ready);
    const Names listed = job.Listed();
    EXPECT_EQ(listed.size(), 3u);
    // Which three get in depends on timing, so the test checks that they were asked and not which
    // ones they are.
    for (const auto& n : listed) {
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end());
    }
}

TEST(TimestampRaceTest, EveryAttemptFailing) {
    Authorities ts;
    struct Case {
        const char* name;
        Names names;
    };
    const Case cases[] = {
        {"neither a table name nor an address", {"bogus"}},
        {"refused and unusable", {ts.Url("/fail"), "ftp://127.0.0.1/x"}},
        {"nothing to ask", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Job job;
        *job.list.names = {"bogus", "kept"};
        auto race = TimestampHelper::StartAttempts(job.Context(), c.names, Bytes{'s'}, 0);
        // The result must become ready and empty once no attempt is left, and that includes a race
        // with no names at all.
        ASSERT_EQ(race.first.wait_for(30s), std::future_status::ready);
        EXPECT_FALSE(race.first.get());
        ASSERT_EQ(race.allDone.wait_for(30s), std::future_status::ready);
        bool askedBogus = !c.names.empty() && c.names[0] == "bogus";
        // Failure removes a name only if it was asked in this race: "bogus" goes in the first row,
        // while "kept" stays throughout.
        EXPECT_EQ(job.Listed(), askedBogus ? Names{"kept"} : (Names{"bogus", "kept"}));
    }
}

// When nobody succeeds, the race says why each attempt failed.
TEST(TimestampRaceTest, FailuresSayWhyEachAttemptFailed) {
    Authorities ts;
    Job job;
    auto lost = TimestampHelper::StartAttempts(job.Context(), {ts.Url("/fail"), "bogus"}, Bytes{'s'}, 0);
    EXPECT_FALSE(lost.first.get());
    Names failures = lost.failures.get();
    // Attempts end in any order, so the reasons are sorted before the comparison; "bogus" comes
    // before "http".
    std::sort(failures.begin(), failures.end());
    EXPECT_EQ(failures, (Names{"bogus: not an HTTP address", ts.Url("/fail") + ": tessra-add failed"}));

    ASSERT_EQ(lost.allDone.wait_for(30s), std::future_status::ready);
}

// Called off: the attempts still waiting on an authority end as failures, a listed one leaves
// the list, and the race is over at once instead of when the authorities answer.
TEST(TimestampRaceTest, StoppedRaceEndsItsAttempts) {
    Authorities ts;
    Job job;
    *job.list.names = {ts.Url("/never"), "kept"};
    auto race =
        TimestampHelper::StartAttempts(job.Context(), {ts.Url("/never"), ts.Url("/fail")}, Bytes{'s'}, 0);
    // By now "/fail" has long refused, but one failure does not settle the race while "/never"
    // could still succeed.
    EXPECT_EQ(race.first.wait_for(500ms), std::future_status::timeout);
    race.stop.Cancel();
    ASSERT_EQ(race.first.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(race.first.get());
    ASSERT_EQ(race.allDone.wait_for(30s), std::future_status::ready);
    // The cancelled attempt counts as a failure and costs "/never" its place; "kept" was not asked
    // and stays.
    EXPECT_EQ(job.Listed(), Names{"kept"});
}

}  // namespace

namespace {

// The table is settled once per process, so this runs in a fresh child whose table sends every
// authority to the stand-ins: DigiCert and Certum answer fast, the other five refuse.
int AutoAndTableNamesInAChild() {
    Authorities ts;
    // The setting is a row of name=address pairs joined by commas. The query on Certum's address
    // tells it from DigiCert's though both reach the same handler.
    std::string table = "DigiCert=" + ts.Url("/fast") + ",Certum=" + ts.Url("/fast?certum");
    for (const char* name : {"Microsoft", "GlobalSign", "SSL.com", "GlobalTrust", "Sectigo"}) {
        table += std::string(",") + name + "=" + ts.Url("/fail");
    }
    // Must come before the first use of the table, which ChooseNames makes just below; a later
    // change would have no effect.
    setenv("TESSRA_TIMESTAMP_URLS", table.c_str(), 1);
    Job job;
    Names names = TimestampHelper::ChooseNames("auto", job.list, 3);
    // Each step has its own exit code, so a failed child shows where it stopped: 10 for the
    // choice, 11 for the winner, 12 for the list and 13 for the name as typed.
    if (names != TableNames() || names.size() != 7) {
        return 10;
    }
    auto race = TimestampHelper::StartAttempts(job.Context(), names, Bytes{'s'}, 0);
    auto winner = race.first.get();
    if (!winner || (winner->name != "DigiCert" && winner->name != "Certum") ||
        Payload(*winner->data) != "fast") {
        return 11;
    }
    // Both fast authorities join, but the second may do so after the winner is known.
    race.allDone.wait();
    Names sorted = job.Listed();
    std::sort(sorted.begin(), sorted.end());
    if (sorted != Names{"Certum", "DigiCert"}) {
        return 12;
    }
    // A table name in another letter case is asked through the table's address and joins as typed.
    names = TimestampHelper::ChooseNames("cErTuM", job.list, 3);
    auto typed = TimestampHelper::StartAttempts(job.Context(), names, Bytes{'s'}, 0);
    auto answer = typed.first.get();
    typed.allDone.wait();
    const Names listed = job.Listed();
    // The list held two names out of three, so there is room, and the typed spelling goes to the
    // end beside "Certum".
    if (names != Names{"cErTuM"} || !answer || answer->name != "cErTuM" || listed.size() != 3 ||
        listed.back() != "cErTuM") {
        return 13;
    }
    return 0;
}

TEST(TimestampRaceTest, AutoAsksEveryTableAuthorityThroughItsAddress) {
    // In this style the child runs the program afresh up to this test; a plain fork would inherit
    // a table that earlier tests had already settled.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(AutoAndTableNamesInAChild()), testing::ExitedWithCode(0), "");
}

}  // namespace
