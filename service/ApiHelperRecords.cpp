// Whitelist, signing-record, scan-result, notice and certificate operations.

#include "helpers/Async.h"
#include "helpers/Json.h"
#include "service/ApiHelper.h"

namespace tessra {

std::future<WhiteListReply> ApiHelper::GetMyWhiteList(Text license) {
    return OnWorker([license] {
        // The license is captured by value, so the worker does not depend on the caller's string.
        // An ok reply can still hold no value.
        auto r = SendAndRead<std::vector<WhiteList>>({license, "get-white-list", {}, {}, {}});
        return WhiteListReply{r.ok, std::move(r.err), std::move(r.value)};
    });
}

std::future<SignRecordsReply> ApiHelper::GetMySignRecord(std::optional<DateTime> from,
                                                         std::optional<DateTime> end) {
    return OnWorker([from, end] {
        Call call{std::string(), "get-sign-record", {}, {}, {}};
        // Both headers go out or neither does: a missing bound is filled with the widest date.
        // With only from given, X-Date-End carries DateTime::MaxValue(); with neither given, the
        // call names no date headers.
        if (from || end) {
            call.names = {"X-Date-From", "X-Date-End"};
            call.values = {DateHeaderText(from.value_or(DateTime::MinValue())),
                           DateHeaderText(end.value_or(DateTime::MaxValue()))};
        }
        auto r = SendAndRead<std::vector<SignRecord>>(call);
        return SignRecordsReply{r.ok, std::move(r.err), std::move(r.value)};
    });
}

std::future<VtRecordsReply> ApiHelper::GetVtResultFromSignId(std::int32_t SignId) {
    return OnWorker([SignId] {
        // Shares its action with GetVtResultByDate; the header named, X-SignId here, tells the two
        // queries apart.
        auto r = SendAndRead<std::vector<VtRecord>>(
            {std::string(), "get-vt-result", {"X-SignId"}, {std::to_string(SignId)}, {}});
        return VtRecordsReply{r.ok, std::move(r.err), std::move(r.value)};
    });
}

std::future<VtRecordsReply> ApiHelper::GetVtResultByDate(DateTime from) {
    return OnWorker([from] {
        // The upper bound is read when the worker runs, not when the method is called, so a late
        // start moves the end of the range forward.
        auto r = SendAndRead<std::vector<VtRecord>>({std::string(),
                                                     "get-vt-result",
                                                     {"X-Date-From", "X-Date-End"},
                                                     {DateHeaderText(from), DateHeaderText(DateTime::Now())},
                                                     {}});
        return VtRecordsReply{r.ok, std::move(r.err), std::move(r.value)};
    });
}

std::future<NoticesReply> ApiHelper::GetNoticeV3() {
    return OnWorker([] {
        auto r = SendAndRead<std::vector<NoticeBundle>>({std::string(), "notice-v3", {}, {}, {}});
        return NoticesReply{r.ok, std::move(r.err), std::move(r.value)};
    });
}

std::future<OkMsg> ApiHelper::NotificationDisableToMe(const std::optional<Notification>& notice) {
    return OnWorker([notice] {
        // The trailing empty body is a placeholder that SendRecord overwrites with the notice as
        // JSON. OkMsg passes on the text that comes back, be it a reply or an error.
        auto [ok, data] = SendRecord({std::string(), "update-notice", {"X-Intent"}, {"disable"}, {}}, notice);
        return OkMsg{ok, std::move(data)};
    });
}

std::future<OkMsg> ApiHelper::NotificationIncreaseView(const std::optional<Notification>& notice) {
    // Same action as NotificationDisableToMe; X-Intent alone decides what is asked for.
    return OnWorker([notice] {
        auto [ok, data] =
            SendRecord({std::string(), "update-notice", {"X-Intent"}, {"inc_view"}, {}}, notice);
        return OkMsg{ok, std::move(data)};
    });
}

std::future<CertsReply> ApiHelper::GetMyCerts(Text license) {
    return OnWorker([license] {
        auto r = SendAndRead<std::vector<Cert>>({license, "get-my-cert", {}, {}, {}});
        return CertsReply{r.ok, std::move(r.err), std::move(r.value)};
    });
}

std::future<CertsReply> ApiHelper::GetAllCerts(Text license) {
    return OnWorker([license] {
        // Differs from GetMyCerts in the action name alone, so a change in how replies are handled
        // belongs in both.
        auto r = SendAndRead<std::vector<Cert>>({license, "get-all-cert", {}, {}, {}});
        return CertsReply{r.ok, std::move(r.err), std::move(r.value)};
    });
}

}  // namespace tessra
