// Runs that sign: what the user sees, the file afterwards, what the service and the authorities
// were asked, and the settings file.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "helpers/CheckHelper.h"
#include "service/ApiHelper.h"
#include "tests/e2e/lib/E2e.h"

namespace tessra::e2e {
namespace {

namespace fs = std::filesystem;

// Both values are distinctive, so that finding one in an output, a settings file or a log batch
// cannot be chance.
constexpr const char* kKey = "key-7f3a91c2";
constexpr const char* kPwd = "pwd-5be04d17";

// Builds the whole output of a successful run that uploads. `stamps` holds finished lines, one for
// each digest stamped and none for "-t no"; `downloads` is true for a first run, which still has
// to fetch its tools. The order is part of what is checked: digests before the request to the
// service, stamps after it, and the upload after the completion line.
std::vector<std::string> SignedRunLines(const std::string& fileName, const std::vector<std::string>& digests,
                                        const std::vector<std::string>& stamps, bool downloads) {
    std::vector<std::string> lines = Banner(fileName);
    lines.push_back("正在开始...");
    if (downloads) {
        lines.insert(lines.end(), {"请等待...", "请等待..."});
    }
    for (const std::string& d : digests) {
        lines.push_back("正在计算摘要 " + d + "...");
    }
    lines.push_back("正在请求服务器签名...");
    lines.insert(lines.end(), stamps.begin(), stamps.end());
    lines.insert(lines.end(), {"正在覆盖文件...", "<completion>", "", "正在上传存档，请等待...",
                               "如果频繁上传影响签名速度，请联系管理员关闭上传", "上传完成"});
    return lines;
}

// The completion line is checked by pattern, the rest exactly.
void ExpectLines(const RunResult& r, const std::vector<std::string>& expected) {
    // The completion line carries times that differ from run to run, so a line that matches the
    // pattern as a whole is replaced by the placeholder SignedRunLines uses. A completion line
    // that is missing, doubled or out of place still makes the two lists differ.
    std::vector<std::string> lines = Lines(r.out);
    for (std::string& line : lines) {
        if (std::regex_match(line, kCompletion)) {
            line = "<completion>";
        }
    }
    EXPECT_EQ(lines, expected) << r.out << r.err;
}

// `servers` is printed as given and `count` is not derived from it, so callers keep the two in
// step: Stamps("SHA1", "Certum", 1) ends in "1 台服务器为您服务 Certum".
std::string Stamps(const std::string& digest, const std::string& servers, int count) {
    return "正在添加时间戳 " + digest + "...      " + std::to_string(count) + " 台服务器为您服务 " + servers;
}

TEST(Signing, DefaultDigestIsSignedStampedReportedAndUploaded) {
    // The account has to be in the options before the session is made from them. With a password
    // set, the run below has to send both the key and the password.
    rig::RigAccount account = rig::RigAccount::ApproveAll(kKey);
    account.password = kPwd;
    Rig::Options o;
    o.accounts.push_back(account);
    Session s(o);
    const std::string file = s.rig.CopySample();
    const auto beside = Session::Beside(file);

    // "-KEY" in capitals also shows that option names are read in either case.
    RunResult r = s.Run({file, "-KEY", kKey, "-pwd", kPwd});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    ExpectLines(r, SignedRunLines("sample.exe", {"SHA256"}, {Stamps("SHA256", AllAuthorities(), 7)}, true));

    rig::Authenticode::Verdict v = s.rig.Verify(file);
    EXPECT_TRUE(v.ok) << v.output;
    EXPECT_EQ(v.signatures, 1);
    EXPECT_EQ(v.timestamps, 1);
    EXPECT_EQ(s.Downloads("signtool.exe"), 1);
    EXPECT_EQ(s.Downloads("libsodium-linux-x64"), 1);
    // The mask leaves the nine permission bits, which have to be exactly 0700: the owner may read,
    // write and run the tool, and nobody else may do anything with it.
    EXPECT_EQ(fs::status(s.SigningToolPath()).permissions() & fs::perms::all, fs::perms::owner_all);

    // Read after the run, so the size, the hash and the upload are compared with the signed file
    // and not with the sample as it was.
    const std::string signedBytes = ReadFile(file);
    std::vector<SignRecord> reports = s.Reports();
    ASSERT_EQ(reports.size(), 1u);
    // An empty result is how a success is reported. It differs from no result at all, which is
    // what the report of a refusal has in UploadFollowsTheServicesAnswer.
    EXPECT_EQ(reports[0].Result, "");
    EXPECT_EQ(reports[0].FileSize, static_cast<std::int64_t>(signedBytes.size()));
    EXPECT_EQ(reports[0].Sha256, CheckHelper::GetFileSHA256(file));
    EXPECT_EQ(reports[0].Preference, "Linux CLI ");
    EXPECT_TRUE(
        std::regex_match(reports[0].Debug.value_or(""), std::regex("[0-9]+\\.[0-9] \\+ [0-9]+\\.[0-9]")))
        << reports[0].Debug.value_or("");
    std::vector<RecordedRequest> uploads = s.Requests("upload");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].body, signedBytes);
    EXPECT_EQ(uploads[0].Header("X-RecordId"), std::to_string(reports[0].Id));
    EXPECT_EQ(s.Requests("signV3").at(0).path, "/v1");

    // Which authorities enter the list depends on who answers first, so only its rules are
    // checked: at most three names, none twice, and each one known to the rig.
    std::vector<std::string> quick = s.QuickList();
    std::set<std::string> known;
    // The loop runs over a member of a temporary. Binding the range to that member keeps the whole
    // temporary alive until the loop ends; a function returning a reference into it would not.
    for (const auto& [name, mode] : Rig::Options{}.authorities) {
        known.insert(name);
    }
    EXPECT_LE(quick.size(), 3u);
    EXPECT_EQ(std::set<std::string>(quick.begin(), quick.end()).size(), quick.size());
    for (const std::string& name : quick) {
        EXPECT_TRUE(known.contains(name)) << name;
    }

    // The access key and the password travel only to the service, encrypted or as the key header.
    for (const std::string& where : {r.out, r.err, ReadFile(s.ConfigFile())}) {
        EXPECT_EQ(where.find(kKey), std::string::npos);
        EXPECT_EQ(where.find(kPwd), std::string::npos);
    }
    // The password has to be present in the request's plain form. Without this line the searches
    // above would also pass for a client that dropped the password.
    EXPECT_NE(s.Requests("signV3").at(0).plain.find(std::string("\"Password\":\"") + kPwd + "\""),
              std::string::npos);
    s.ExpectClean(file, beside);
}

// Nor do they reach the log server, on runs that send it events: a failed merge and failed time
// stamps, with the key and the password given. The service holds its answer to the record
// update, which comes after the event, until a batch has arrived, so that the run is still there
// when the sink sends.
TEST(Signing, SecretsStayOutOfTheLogServersBatches) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* tool;  // "" for the rig's
        std::string err;
    };
    const Case cases[] = {
        {"failed merge",
         {"-t", "no"},
         "[ \"$1\" = tessra-merge ] && { echo 'no room' >&2; exit 3; }\nexec \"$TOOL\" \"$@\"",
         "签名失败：合并文件失败"},
        {"failed time stamps",
         {"-t", "bogus"},
         "",
         "签名失败：添加时间戳失败，再试一次，本次服务器列表：bogus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig::RigAccount account = rig::RigAccount::ApproveAll(kKey);
        account.password = kPwd;
        Rig::Options o;
        o.accounts.push_back(account);
        Session s(o);
        // The front is declared after the session its handler refers to, so it is destroyed first
        // and the handler cannot outlive `s`.
        FrontApi front(s, "update-sign-record-limit",
                       [&s](const test::RecordedRequest&, httplib::Response& res) {
                           // The wait has a limit of 30 seconds. If no batch comes, the handler
                           // still answers, the run ends, and the count of events below reports
                           // the failure.
                           s.rig.log().WaitForBatches(1, std::chrono::seconds(30));
                           res.set_content("", "text/plain");
                       });
        // The first case's script stands before the real tool: it exits with 3 when its first
        // argument is tessra-merge and hands other calls on. An empty string leaves the rig's own
        // tool in place.
        if (*c.tool != '\0') {
            s.InstallTool(c.tool);
        }
        const std::string file = s.rig.CopySample();
        std::vector<std::string> args = {file, "-key", kKey, "-pwd", kPwd};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult r = s.Run(args, s.TrustBoth());
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        EXPECT_EQ(front.Requests("update-sign-record-limit").size(), 1u);

        std::string logs;
        std::size_t events = 0;
        for (const auto& batch : s.rig.log().Batches()) {
            logs += batch.body;
            // Counts the events inside the batches, since a batch could arrive with an empty list.
            // A body that is no JSON makes the parser throw, which fails the test too.
            events += boost::json::parse(batch.body).at("Events").as_array().size();
        }
        // Without this check the searches below would pass on an empty log and prove nothing about
        // it.
        ASSERT_GT(events, 0u) << "no event arrived";
        for (const std::string& where : {r.out, r.err, ReadFile(s.ConfigFile()), logs}) {
            EXPECT_EQ(where.find(kKey), std::string::npos);
            EXPECT_EQ(where.find(kPwd), std::string::npos);
        }
    }
}

TEST(Signing, FourDigestsAreEachSignedAndStamped) {
    Session s;
    const std::string file = s.rig.CopySample();
    const auto beside = Session::Beside(file);
    // The digests are given out of order on purpose. The lines expected below run from SHA1 to
    // SHA512, so the order of signing comes from the client and not from the command line.
    RunResult r =
        s.Run({file, "-key", Rig::kDemoKey, "-sha512", "-sha1", "-sha384", "-sha256", "-t", "Certum"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::vector<std::string> stamps;
    for (const char* d : {"SHA1", "SHA256", "SHA384", "SHA512"}) {
        stamps.push_back(Stamps(d, "Certum", 1));
    }
    ExpectLines(r, SignedRunLines("sample.exe", {"SHA1", "SHA256", "SHA384", "SHA512"}, stamps, true));
    rig::Authenticode::Verdict v = s.rig.Verify(file);
    EXPECT_TRUE(v.ok) << v.output;
    EXPECT_EQ(v.signatures, 4);
    EXPECT_EQ(v.timestamps, 4) << v.output;
    // The preference text names the digests added to the default one, so SHA256 is missing from it
    // although it was asked for. Each part ends with a space, the last one too.
    EXPECT_EQ(s.Reports().at(0).Preference, "Linux CLI +sha1 +sha384 +sha512 ");
    s.ExpectClean(file, beside);
}

// "-t": no time stamp, one authority by address, one by its name in other letters.
TEST(Signing, TimestampChoiceDecidesWhoIsAsked) {
    // `choice` is a function because an authority's address is known only once the session's rig
    // exists. `asked` may be null, which stands for no authority.
    struct Case {
        const char* name;
        std::function<std::string(Rig&)> choice;
        int timestamps;
        const char* asked;  // the one authority that gets requests, or none
        bool listed;        // the choice joins the quick list
    };
    const Case cases[] = {
        {"no", [](Rig&) { return std::string("no"); }, 0, nullptr, false},
        {"address", [](Rig& rig) { return rig.tsa("GlobalSign").Url(); }, 1, "GlobalSign", true},
        {"name in other case", [](Rig&) { return std::string("cERTUM"); }, 1, "Certum", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        const std::string file = s.rig.CopySample();
        const auto beside = Session::Beside(file);
        const std::string choice = c.choice(s.rig);
        RunResult r = s.Run({file, "-key", Rig::kDemoKey, "-t", choice});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        std::vector<std::string> stamps;
        if (c.timestamps > 0) {
            stamps.push_back(Stamps("SHA256", choice, 1));
        }
        ExpectLines(r, SignedRunLines("sample.exe", {"SHA256"}, stamps, true));
        // Without time stamps the completion line still shows a stamp time, 0.0 seconds, and the
        // report's preference records the choice as "-Time ".
        if (c.timestamps == 0) {
            EXPECT_NE(r.out.find("时间戳 0.0 秒"), std::string::npos);
            EXPECT_NE(s.Reports().at(0).Preference->find("-Time "), std::string::npos);
        }
        rig::Authenticode::Verdict v = s.rig.Verify(file);
        EXPECT_TRUE(v.ok) << v.output;
        EXPECT_EQ(v.timestamps, c.timestamps);
        for (const std::string& name : s.rig.AuthorityNames()) {
            // The null test comes first because comparing a string with a null pointer is
            // undefined. The condition belongs to the whole "&&": for "no" each authority has to
            // show 0 requests, for "cERTUM" only Certum shows 1.
            EXPECT_EQ(s.rig.tsa(name).requests(), c.asked != nullptr && name == c.asked ? 1 : 0) << name;
        }
        // The list keeps the choice as it was typed, "cERTUM" or the address, and not the
        // authority's own name.
        EXPECT_EQ(s.QuickList(), c.listed ? std::vector<std::string>{choice} : std::vector<std::string>{});
        s.ExpectClean(file, beside);
    }
}

// A second run asks only the authorities the first one listed, once three are listed; with
// three names in the settings file "auto" asks exactly those, in list order.
// The attempts a run leaves to the winner may reach their authorities after it has ended: the
// counts are read once the authorities have all they will get.
std::map<std::string, int> StampRequestsOnce(Session& s, int total) {
    // Polls until the authorities have received `total` requests together, or a minute has passed.
    // Running out of time is no failure here: the last counts are returned, and the caller's
    // comparison by name shows who is short.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::map<std::string, int> counts;
    for (;;) {
        int sum = 0;
        for (const std::string& name : s.rig.AuthorityNames()) {
            // The assignment is done first, then its value is added. `sum` starts from 0 on each
            // pass because the authorities report totals, not what is new.
            sum += counts[name] = s.rig.tsa(name).requests();
        }
        if (sum >= total || std::chrono::steady_clock::now() > until) {
            return counts;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST(Signing, AutoFollowsTheQuickListBetweenRuns) {
    Session s;
    const std::string first = s.rig.CopySample("first.exe");
    ASSERT_EQ(s.Run({first, "-key", Rig::kDemoKey}).exitCode, 0);
    const std::vector<std::string> listed = s.QuickList();
    const int authorities = static_cast<int>(s.rig.AuthorityNames().size());
    // Waits for the first run's seven requests before taking the counts. One that arrived later
    // would be counted as the second run's and spoil the differences below.
    const std::map<std::string, int> before = StampRequestsOnce(s, authorities);
    const std::string second = s.rig.CopySample("second.exe");
    RunResult r = s.Run({second, "-key", Rig::kDemoKey});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The first run may have ended before three authorities answered. With a shorter list the
    // second run asks all of them again, so the expectation follows what was listed instead of
    // assuming three.
    std::vector<std::string> asked = listed.size() == 3 ? listed : s.rig.AuthorityNames();
    std::string joined;
    for (const std::string& name : asked) {
        joined += (joined.empty() ? "" : ", ") + name;
    }
    ExpectLines(r, SignedRunLines("second.exe", {"SHA256"},
                                  {Stamps("SHA256", joined, static_cast<int>(asked.size()))}, false));
    // The totals add up over both runs: 7 + 3 = 10 with a full list, 7 + 7 = 14 without. The
    // differences then have to be 1 for an authority that was asked and 0 for the rest.
    const std::map<std::string, int> after =
        StampRequestsOnce(s, authorities + static_cast<int>(asked.size()));
    for (const std::string& name : s.rig.AuthorityNames()) {
        bool isAsked = std::find(asked.begin(), asked.end(), name) != asked.end();
        EXPECT_EQ(after.at(name) - before.at(name), isAsked ? 1 : 0) << name;
    }

    // Replaces the whole settings file, so what the first two runs stored is gone and the third
    // run has just these names to go by.
    WriteFile(s.ConfigFile(), R"({"MyQuickTimestampList": ["Sectigo", "DigiCert", "SSL.com"]})");
    const std::string third = s.rig.CopySample("third.exe");
    RunResult listedRun = s.Run({third, "-key", Rig::kDemoKey});
    ASSERT_EQ(listedRun.exitCode, 0) << listedRun.out << listedRun.err;
    EXPECT_NE(listedRun.out.find(Stamps("SHA256", "Sectigo, DigiCert, SSL.com", 3)), std::string::npos)
        << listedRun.out;
}

// The first authority to answer wins; those still waiting are left to it, and when the program
// ends their exchange folders go with it.
TEST(Signing, FirstAnswerWinsAndWaitingAttemptsLeaveNothing) {
    Rig::Options o = Session::WithAuthorities("silent");
    // Position 3 depends on the order of the rig's list of authorities; if that order changes,
    // this index and the name expected in the quick list have to change together.
    o.authorities[3].second = "fast";  // Certum
    Session s(o);
    const std::string file = s.rig.CopySample();
    RunResult r = s.Run({file, "-key", Rig::kDemoKey});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The line names the seven authorities that were asked, not the one that answered; only the
    // winner gets into the quick list below.
    ExpectLines(r, SignedRunLines("sample.exe", {"SHA256"}, {Stamps("SHA256", AllAuthorities(), 7)}, true));
    EXPECT_EQ(s.rig.Verify(file).timestamps, 1);
    EXPECT_EQ(s.QuickList(), std::vector<std::string>{"Certum"});
    const std::map<std::string, int> counts =
        StampRequestsOnce(s, static_cast<int>(s.rig.AuthorityNames().size()));
    for (const auto& [name, count] : counts) {
        EXPECT_EQ(count, 1) << name;
    }
    // The stand-in tools still waiting keep folders of their own; the client's are gone.
    for (const auto& e : fs::directory_iterator(s.rig.ClientTempDir())) {
        // A result of 0 from rfind with start 0 means that the name begins with "tessra-", so
        // other entries may stay in the folder.
        EXPECT_NE(e.path().filename().string().rfind("tessra-", 0), 0u) << e.path();
    }
}

// "-cdn" anywhere sends the requests to the CDN twin; the second run finds its tools in place.
TEST(Signing, CdnOptionUsesTheCdnAddress) {
    Session s;
    const std::string file = s.rig.CopySample();
    ASSERT_EQ(s.Run({file, "-key", Rig::kDemoKey, "-t", "no"}).exitCode, 0);
    const std::string again = s.rig.CopySample("again.exe");
    // The option stands before the file and in capitals, so neither its place nor its case may
    // matter. The first run, without it, is the comparison: its request went to /v1.
    RunResult r = s.Run({"-CDN", again, "-key", Rig::kDemoKey, "-t", "no"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    ExpectLines(r, SignedRunLines("again.exe", {"SHA256"}, {}, false));
    std::vector<RecordedRequest> signs = s.Requests("signV3");
    ASSERT_EQ(signs.size(), 2u);
    EXPECT_EQ(signs[0].path, "/v1");
    EXPECT_EQ(signs[1].path, "/cdn/v1");
    // The last request recorded is the second run's, since the first run also reported and
    // uploaded.
    EXPECT_EQ(s.Requests("update-sign-record-limit").back().path, "/cdn/v1");
    EXPECT_EQ(s.Requests("upload").back().path, "/cdn/v1");
    EXPECT_EQ(s.Downloads("libsodium-linux-x64"), 1);
    EXPECT_TRUE(s.rig.Verify(again).ok);
}

// A refusal still uploads the file when the service wants it; a success whose rule waives the
// upload prints no upload lines.
TEST(Signing, UploadFollowsTheServicesAnswer) {
    // Two accounts on one service: one is refused by its result, the other is approved by a rule
    // that is then changed to waive the upload. Both have to be in the options before the session
    // starts.
    rig::RigAccount refused;
    refused.key = "refused";
    refused.result = SignResult::UserRuleNotMatch;
    rig::RigAccount waived = rig::RigAccount::ApproveAll("waived");
    waived.whitelist[0].FreeUpload = true;
    Rig::Options o;
    o.accounts = {refused, waived};
    Session s(o);

    const std::string file = s.rig.CopySample();
    const std::string original = ReadFile(file);
    RunResult no = s.Run({file, "-key", "refused"});
    EXPECT_EQ(no.exitCode, 1);
    EXPECT_EQ(no.err, "签名失败：签名失败：此文件未审核，请联系管理员审核\n");
    EXPECT_EQ(ReadFile(file), original);
    std::vector<std::string> lines = Lines(no.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"正在上传存档，请等待...",
                                        "如果频繁上传影响签名速度，请联系管理员关闭上传", "上传完成"}));
    std::vector<SignRecord> reports = s.Reports();
    ASSERT_EQ(reports.size(), 1u);
    // A refusal is reported without a result, with both times at 0.0 and with the size of the
    // unsigned file, because nothing was signed or stamped.
    EXPECT_EQ(reports[0].Result, std::nullopt);
    EXPECT_EQ(reports[0].Debug, "0.0 + 0.0");
    EXPECT_EQ(reports[0].FileSize, static_cast<std::int64_t>(original.size()));
    ASSERT_EQ(s.Requests("upload").size(), 1u);
    EXPECT_EQ(s.Requests("upload")[0].body, original);

    // The same file is used again, which works because the refusal left it unchanged.
    RunResult yes = s.Run({file, "-key", "waived", "-t", "no"});
    ASSERT_EQ(yes.exitCode, 0) << yes.out << yes.err;
    EXPECT_TRUE(std::regex_match(Lines(yes.out).back(), kCompletion)) << yes.out;
    EXPECT_EQ(yes.out.find("正在上传存档"), std::string::npos);
    // The one upload is still the refused run's; a second would mean that the waiver was ignored.
    EXPECT_EQ(s.Requests("upload").size(), 1u);
}

// The update entry decides the two notices: a newer version after the outcome, a version below
// the minimum before the options; versions that cannot be read count as neither.
TEST(Signing, UpdateNotices) {
    struct Case {
        const char* latest;
        const char* minimum;
        bool deprecated;
        bool newer;
    };
    // The first case keeps a pointer into this string, so it has to outlive `cases` and stay
    // unchanged.
    const std::string current = ApiHelper::Ver();
    // The first row offers the running version itself, which is neither newer nor below the
    // minimum. In the third both notices appear, as the minimum v9.9.0 is above the running
    // version too.
    const Case cases[] = {
        {current.c_str(), "v0.1.0", false, false},
        {"v9.9.9", "v0.1.0", false, true},
        {"v9.9.9", "v9.9.0", true, true},
        {"not a version", "neither", false, false},
    };
    Session s;
    const std::string file = s.rig.CopySample();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.latest);
        s.EditConfig([&](boost::json::object& doc) {
            boost::json::object& entry = doc["Updates"].as_object()["tessra-client-cli-linux"].as_object();
            entry["Latest"] = c.latest;
            entry["min_version"] = c.minimum;
            entry["Url"] = "https://127.0.0.1/download";
        });
        // The key belongs to no account, so each run fails and the sample can serve the next case.
        // It also shows that the notice of a newer version follows a failure as well.
        RunResult r = s.Run({file, "-key", "nobody", "-t", "no"});
        EXPECT_EQ(r.exitCode, 1);
        std::vector<std::string> lines = Lines(r.out);
        const std::string tail = std::string(c.latest) + " 下载地址：https://127.0.0.1/download";
        const std::vector<std::string> deprecated = {"", "【此版本客户端已弃用 请更新版本】新版本：" + tail,
                                                     ""};
        const std::vector<std::string> newer = {"", "【请更新版本】新版本：" + tail, ""};
        // Searches for the notice together with the empty line before and after it, as one block
        // anywhere in the output. The newer version's notice is compared with the last three lines
        // instead, since it has to end the output.
        EXPECT_EQ(
            std::search(lines.begin(), lines.end(), deprecated.begin(), deprecated.end()) != lines.end(),
            c.deprecated)
            << r.out;
        // The comparison below steps back three lines from the end, which is undefined on a
        // shorter output.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()) == newer, c.newer) << r.out;
        if (c.deprecated) {
            // Compares positions in the output: the notice has to come before the line that names
            // the file. If the notice were missing, find would return the largest value and the
            // check would fail.
            EXPECT_LT(r.out.find("弃用"), r.out.find("需签名的文件是"));
        }
    }
}

}  // namespace
}  // namespace tessra::e2e
