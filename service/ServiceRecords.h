/*
 * Defines plain data records and lists their members a second time for Boost.Describe, which is
 * how generic JSON code can walk them without code per record. The two lists belong together: a
 * member added to a struct alone compiles but stays out of the JSON. ApiHelper's templates take a
 * record as T, write or read it through that description and send its TypeName as a header. An
 * optional member can tell absent from zero, false or empty text, which a plain member cannot.
 */
#pragma once

// The records that the client and the service exchange as JSON. Members are written and read
// under these names, in this order (helpers/Json.h); a text that may be absent is an optional
// string, written as null when absent. Each record's TypeName is its name on the wire, the
// "X-Type" of the generic administration operations.

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "helpers/DateTime.h"

namespace tessra {

using Text = std::optional<std::string>;

struct User {
    // Not in the describe list below, so it does not enter the JSON; AdminWrite and the other
    // templates copy it into a std::string for the header.
    static constexpr std::string_view TypeName = "User";
    // A plain number, so a record that has not been given one is written with Id 0 rather than
    // null.
    std::int32_t Id = 0;
    Text Name;
    Text Key;
    std::optional<DateTime> LicenseFrom;
    std::optional<DateTime> LicenseEnd;
    Text Cert;
    Text Contact;
    Text Remark;
    std::optional<std::int32_t> SignCount;
    std::optional<std::int32_t> TokenCount;
    Text Suspend;
    // Three states: absent, false and true. A test such as if (user.Token) asks only whether a
    // value is present, so an explicit false passes it; compare the content instead.
    std::optional<bool> Token;
    Text RealName;
    std::optional<bool> Admin;
    Text ActiveLink;
    Text Tag;
    Text Company;
    Text Geo;
};
// The empty first list is for base classes. A listed name must be a member of the struct, so a
// rename in one place alone fails to compile.
BOOST_DESCRIBE_STRUCT(User, (),
                      (Id, Name, Key, LicenseFrom, LicenseEnd, Cert, Contact, Remark, SignCount, TokenCount,
                       Suspend, Token, RealName, Admin, ActiveLink, Tag, Company, Geo))

struct Cert {
    static constexpr std::string_view TypeName = "Cert";
    std::int32_t Id = 0;
    Text Group;
    Text Name;
    Text Reputation;
    // Not optional here, unlike in User and WhiteList: an unset count is written as 0.
    std::int32_t SignCount = 0;
    Text FullName;
    Text Remark;
    Text Type;
    Text Key;
    Text Thumbprint;
    Text LoginEmail;
    Text Server;
    Text Brand;
    Text Status;
    std::optional<DateTime> NotBefore;
    std::optional<DateTime> NotAfter;
    std::optional<DateTime> InvalidFrom;
    Text InvalidReason;
};
BOOST_DESCRIBE_STRUCT(Cert, (),
                      (Id, Group, Name, Reputation, SignCount, FullName, Remark, Type, Key, Thumbprint,
                       LoginEmail, Server, Brand, Status, NotBefore, NotAfter, InvalidFrom, InvalidReason))

struct SignRecord {
    static constexpr std::string_view TypeName = "SignRecord";
    std::int32_t Id = 0;
    std::optional<std::int32_t> UserId;
    // The member takes the name of its own type, so the type has to be qualified; plain DateTime
    // inside this struct would clash with the member.
    std::optional<tessra::DateTime> DateTime;
    Text ClientVersion;
    Text FileName;
    // 64 bits, since a signed 32-bit number stops at 2147483647, just under 2 GiB if counted in
    // bytes.
    std::int64_t FileSize = 0;
    Text Ip;
    // A number here, whereas User, Notification and TokenRecord hold text under the same name.
    std::optional<std::int32_t> Cert;
    Text Dg;
    Text Scode;
    Text Link;
    Text VtId;
    Text VtScore;
    Text Preference;
    Text Result;
    std::optional<std::int32_t> UploadSpeed;
    std::optional<std::int32_t> DownloadSpeed;
    std::optional<bool> DgMatch;
    std::optional<bool> ScodeMatch;
    Text ScodeV2;
    std::optional<std::int32_t> RuleId;
    Text Sha256;
    Text Debug;
};
BOOST_DESCRIBE_STRUCT(SignRecord, (),
                      (Id, UserId, DateTime, ClientVersion, FileName, FileSize, Ip, Cert, Dg, Scode, Link,
                       VtId, VtScore, Preference, Result, UploadSpeed, DownloadSpeed, DgMatch, ScodeMatch,
                       ScodeV2, RuleId, Sha256, Debug))

struct WhiteList {
    static constexpr std::string_view TypeName = "WhiteList";
    std::int32_t Id = 0;
    std::optional<std::int32_t> UserId;
    Text Status;
    Text Scode;
    std::optional<std::int32_t> SignCount;
    std::optional<DateTime> CreateAt;
    std::optional<DateTime> LastSignTime;
    // Optional, unlike SignRecord's FileSize, so an entry can leave the size open instead of
    // giving 0.
    std::optional<std::int64_t> FileSize;
    Text FileName;
    Text Remark;
    Text PrivateRemark;
    std::optional<std::int32_t> VtResult;
    Text Type;
    Text ScodeV2;
    std::optional<bool> FreeUpload;
    std::optional<std::int32_t> ParentId;
    Text ScodeV3;
    Text Icon;
    std::optional<bool> Lenient;
    std::optional<bool> SkipSizeCheck;
};
BOOST_DESCRIBE_STRUCT(WhiteList, (),
                      (Id, UserId, Status, Scode, SignCount, CreateAt, LastSignTime, FileSize, FileName,
                       Remark, PrivateRemark, VtResult, Type, ScodeV2, FreeUpload, ParentId, ScodeV3, Icon,
                       Lenient, SkipSizeCheck))

struct VtRecord {
    static constexpr std::string_view TypeName = "VtRecord";
    std::int32_t Id = 0;
    std::optional<std::int32_t> SignId;
    std::optional<bool> WithSignature;
    Text Sha256;
    Text VtId;
    std::optional<DateTime> VtIdAt;
    std::optional<std::int32_t> VtResult;
};
BOOST_DESCRIBE_STRUCT(VtRecord, (), (Id, SignId, WithSignature, Sha256, VtId, VtIdAt, VtResult))

struct Notification {
    static constexpr std::string_view TypeName = "Notification";
    std::int32_t Id = 0;
    // Starts as false and is written either way, so a notice built in the client goes out as not
    // enabled until this is set.
    bool Enable = false;
    Text Cert;
    Text User;
    Text Content;
    std::optional<std::int32_t> MaxView;
    std::optional<DateTime> CreateAt;
    std::optional<DateTime> ExpireAt;
    Text Remark;
    Text Title;
    Text Link;
    Text Type;
    std::optional<std::int32_t> MinView;
};
BOOST_DESCRIBE_STRUCT(Notification, (),
                      (Id, Enable, Cert, User, Content, MaxView, CreateAt, ExpireAt, Remark, Title, Link,
                       Type, MinView))

struct NotificationUser {
    static constexpr std::string_view TypeName = "NotificationUser";
    std::int32_t Id = 0;
    std::optional<std::int32_t> UserId;
    std::optional<std::int32_t> NoticeId;
    std::optional<std::int32_t> ViewCount;
    std::optional<DateTime> FirstViewTime;
    std::optional<DateTime> LastViewTime;
};
BOOST_DESCRIBE_STRUCT(NotificationUser, (), (Id, UserId, NoticeId, ViewCount, FirstViewTime, LastViewTime))

// A notice with the caller's viewing state; read through its constructor (it has no other).
struct NoticeBundle {
    static constexpr std::string_view TypeName = "NoticeBundle";
    // Takes the two halves in the order of the describe list below; keep parameters, members and
    // list in step, as reading goes through this constructor.
    NoticeBundle(std::optional<Notification> notice, std::optional<NotificationUser> user)
        : Notice(std::move(notice)), User(std::move(user)) {}
    std::optional<Notification> Notice;
    // Hides the struct User inside NoticeBundle: here the name means the viewing state, not an
    // account.
    std::optional<NotificationUser> User;
};
BOOST_DESCRIBE_STRUCT(NoticeBundle, (), (Notice, User))

struct UserSuspend {
    static constexpr std::string_view TypeName = "UserSuspend";
    std::int32_t Id = 0;
    std::optional<std::int32_t> UserId;
    Text Status;
    // Required, unlike the DateTime of SignRecord and TokenRecord, so a UserSuspend cannot say
    // that the time is unknown.
    tessra::DateTime DateTime;
    Text Code;
    Text Message;
    Text Detail;
    Text Key;
};
BOOST_DESCRIBE_STRUCT(UserSuspend, (), (Id, UserId, Status, DateTime, Code, Message, Detail, Key))

struct UserContact {
    static constexpr std::string_view TypeName = "UserContact";
    std::int32_t Id = 0;
    std::optional<std::int32_t> UserId;
    Text Phone;
    Text WeChat;
    Text QQ;
    Text Other;
    Text Note;
    Text WangWang;
    Text XianYu;
    Text Company;
};
BOOST_DESCRIBE_STRUCT(UserContact, (),
                      (Id, UserId, Phone, WeChat, QQ, Other, Note, WangWang, XianYu, Company))

struct UserRealName {
    static constexpr std::string_view TypeName = "UserRealName";
    std::int32_t Id = 0;
    std::optional<std::int32_t> UserId;
    std::optional<DateTime> BizTime;
    Text BizToken;
    Text Name;
    Text IdCard;
    std::optional<float> Sim;
};
BOOST_DESCRIBE_STRUCT(UserRealName, (), (Id, UserId, BizTime, BizToken, Name, IdCard, Sim))

struct UserLog {
    static constexpr std::string_view TypeName = "UserLog";
    std::int32_t Id = 0;
    std::optional<std::int32_t> UserId;
    std::optional<DateTime> LogAt;
    std::optional<float> Money;
    Text Detail;
};
BOOST_DESCRIBE_STRUCT(UserLog, (), (Id, UserId, LogAt, Money, Detail))

struct TokenRecord {
    static constexpr std::string_view TypeName = "TokenRecord";
    std::int32_t Id = 0;
    std::optional<std::int32_t> UserId;
    // Qualified for the same reason as in SignRecord: member and type share one name.
    std::optional<tessra::DateTime> DateTime;
    Text Ip;
    Text Cert;
};
BOOST_DESCRIBE_STRUCT(TokenRecord, (), (Id, UserId, DateTime, Ip, Cert))

struct LoginRecord {
    static constexpr std::string_view TypeName = "LoginRecord";
    std::int32_t Id = 0;
    std::optional<std::int32_t> UserId;
    std::optional<DateTime> LoginAt;
    Text ClientVersion;
    Text Ip;
};
BOOST_DESCRIBE_STRUCT(LoginRecord, (), (Id, UserId, LoginAt, ClientVersion, Ip))

struct Software {
    static constexpr std::string_view TypeName = "Software";
    std::int32_t Id = 0;
    Text What;
    Text Version;
    std::optional<DateTime> ReleaseDate;
    std::optional<std::int32_t> Size;
    Text Note;
    Text DownLink;
};
BOOST_DESCRIBE_STRUCT(Software, (), (Id, What, Version, ReleaseDate, Size, Note, DownLink))

// A success flag and a text; read through its constructor (it has no other).
struct Response {
    static constexpr std::string_view TypeName = "Response";
    Response(bool okValue, Text dataValue) : ok(okValue), data(std::move(dataValue)) {}
    // Has no default value; the constructor is what guarantees that it is set.
    bool ok;
    Text data;
};
// The member names are the JSON keys, so this record uses lower-case ok and data where the others
// start with a capital.
BOOST_DESCRIBE_STRUCT(Response, (), (ok, data))

struct UserPassword {
    static constexpr std::string_view TypeName = "UserPassword";
    // Declared because the constructor below would otherwise suppress the implicit one, and a
    // UserPassword could not be made first and filled later.
    UserPassword() = default;
    // VerifyAt becomes the local time of construction.
    UserPassword(std::int32_t userId, Text pwd)
        : UserId(userId), Password(std::move(pwd)), VerifyAt(tessra::DateTime::Now()) {}
    std::int32_t UserId = 0;
    Text Password;
    // Stamped by the two-argument constructor alone; after default construction it holds whatever
    // DateTime starts with.
    tessra::DateTime VerifyAt;
};
BOOST_DESCRIBE_STRUCT(UserPassword, (), (UserId, Password, VerifyAt))

}  // namespace tessra
