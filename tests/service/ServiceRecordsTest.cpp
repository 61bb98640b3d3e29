/*
 * Pins down how the service records map to and from JSON: which members are written, in what
 * order, and how null, missing and unknown members are read. The records are plain data passed
 * through Json::Write and Json::Read, and the last test checks a constructor that stamps the time.
 */
#include "service/ServiceRecords.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers/Json.h"

namespace tessra {
namespace {

TEST(ServiceRecords, SignRecordWritesAllMembersInOrder) {
    SignRecord r;
    r.Id = 7;
    r.Result = "timestamp_fail";
    // Comparing the whole text fixes the member order and shows that empty members are written as
    // null, not left out, while FileSize is written as 0.
    EXPECT_EQ(Json::Write(r),
              R"({"Id":7,"UserId":null,"DateTime":null,"ClientVersion":null,"FileName":null,"FileSize":0,)"
              R"("Ip":null,"Cert":null,"Dg":null,"Scode":null,"Link":null,"VtId":null,"VtScore":null,)"
              R"("Preference":null,"Result":"timestamp_fail","UploadSpeed":null,"DownloadSpeed":null,)"
              R"("DgMatch":null,"ScodeMatch":null,"ScodeV2":null,"RuleId":null,"Sha256":null,"Debug":null})");
}

TEST(ServiceRecords, NonOptionalDateTimeIsWrittenAsTheEarliest) {
    EXPECT_THAT(Json::Write(UserSuspend{}), testing::HasSubstr(R"("DateTime":"0001-01-01T00:00:00")"));
    EXPECT_THAT(Json::Write(UserPassword{}), testing::HasSubstr(R"("VerifyAt":"0001-01-01T00:00:00")"));
}

TEST(ServiceRecords, ReadingFollowsTheRecordsRules) {
    // "scode" fills Scode, so names match without case, and the unknown Extra is skipped with all
    // that is nested in it.
    const auto w = Json::Read<WhiteList>(R"({"Id":3,"scode":"ab","FreeUpload":true,"Extra":{"x":[1]}})");
    EXPECT_EQ(w.Id, 3);
    EXPECT_EQ(w.Scode, "ab");
    EXPECT_EQ(w.FreeUpload, true);
    EXPECT_FALSE(w.Lenient);

    // Null is refused for a member that cannot be empty, while the optional SignCount below simply
    // becomes empty.
    EXPECT_THROW(Json::Read<User>(R"({"Id":null})"), JsonError);
    const auto u = Json::Read<User>(R"({"Id":1,"SignCount":null,"LicenseEnd":"2025-01-02T03:04:05Z"})");
    EXPECT_FALSE(u.SignCount);
    ASSERT_TRUE(u.LicenseEnd);
    EXPECT_EQ(u.LicenseEnd->Year(), 2025);

    EXPECT_THROW(Json::Read<UserSuspend>(R"({"DateTime":null})"), JsonError);
    // 0.25 has an exact binary form, so comparing the floats for equality is sound.
    EXPECT_EQ(Json::Read<UserRealName>(R"({"Sim":0.25})").Sim, 0.25f);
}

TEST(ServiceRecords, NoticeBundleReadsThroughItsConstructor) {
    const auto b =
        Json::Read<NoticeBundle>(R"({"Notice":{"Id":4,"Enable":true,"Title":"t"},"User":{"ViewCount":2}})");
    ASSERT_TRUE(b.Notice);
    ASSERT_TRUE(b.User);
    EXPECT_EQ(b.Notice->Id, 4);
    EXPECT_TRUE(b.Notice->Enable);
    EXPECT_EQ(b.User->ViewCount, 2);
    // A member given as null and one left out both end up empty.
    const auto none = Json::Read<NoticeBundle>(R"({"Notice":null})");
    EXPECT_FALSE(none.Notice);
    EXPECT_FALSE(none.User);
    EXPECT_EQ(Json::Read<Response>(R"({"ok":true,"data":"d"})").data, "d");
}

TEST(ServiceRecords, UserPasswordStampsLocalTime) {
    // The two clock readings bracket the constructor. The comparisons below allow equality because
    // all three may fall on the same tick.
    const DateTime before = DateTime::Now();
    const UserPassword p(5, "pw");
    const DateTime after = DateTime::Now();
    EXPECT_EQ(p.UserId, 5);
    EXPECT_EQ(p.Password, "pw");
    EXPECT_EQ(p.VerifyAt.Kind(), DateTimeKind::Local);
    EXPECT_LE(before, p.VerifyAt);
    EXPECT_LE(p.VerifyAt, after);
}

}  // namespace
}  // namespace tessra
