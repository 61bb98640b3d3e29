/*
 * Runs one service call and turns its outcome into a typed reply: a record is written as JSON into
 * the call's body, Send delivers the call, and the returned text is parsed into an optional value.
 * JSON errors are caught here and become a false flag with a text. The administration operations
 * do this inside OnWorker and return a future; T must supply TypeName for the X-Type header
 * besides being readable as JSON.
 */
#pragma once

// Templates of ApiHelper: the common pattern's reading step and the generic administration
// operations. Included by ApiHelper.h only.

#include <exception>
#include <string>

#include "helpers/Async.h"
#include "helpers/Json.h"
#include "service/ApiHelper.h"

namespace tessra {

// Send returns one text with two meanings: the error when ok is false, the JSON reply when it is
// true. Parsing as optional<V> lets a bare null through as ok with no value, so callers must test
// both.
template <class V>
ApiHelper::Read<V> ApiHelper::SendAndRead(const Call& call, std::size_t replyLimit) {
    auto [ok, data] = Send(call, replyLimit);
    if (!ok) {
        return {false, std::move(data), std::nullopt};
    }
    try {
        return {true, std::string(), Json::Read<std::optional<V>>(data)};
    } catch (const std::exception& e) {
        return {false, Prefixed(e), std::nullopt};
    }
}

template <class B>
OkData ApiHelper::SendRecord(Call call, const B& body, std::size_t replyLimit) {
    try {
        // Fills the by-value copy of the call, so the caller's own stays as it was; a failed write
        // returns before anything is sent.
        call.body = Json::Write(body);
    } catch (const std::exception& e) {
        return {false, Prefixed(e)};
    }
    return Send(call, replyLimit);
}

template <class V, class B>
ApiHelper::Read<V> ApiHelper::SendRecordAndRead(Call call, const B& body) {
    try {
        call.body = Json::Write(body);
    } catch (const std::exception& e) {
        return {false, Prefixed(e), std::nullopt};
    }
    return SendAndRead<V>(call);
}

template <class T>
std::future<AdminReply<T>> ApiHelper::AdminWrite(const char* action, const T& t) {
    // Copies the record but only the pointer of action, which must outlive the worker; the string
    // literals passed below do.
    return OnWorker([action, t] {
        auto r = SendRecordAndRead<T>({License(), action, {"X-Type"}, {std::string(T::TypeName)}, {}}, t);
        return AdminReply<T>{r.ok, std::move(r.err), std::move(r.value)};
    });
}

template <class T>
std::future<AdminReply<T>> ApiHelper::AdminCreate(const T& t) {
    return AdminWrite("admin-create", t);
}

template <class T>
std::future<AdminArrayReply<T>> ApiHelper::AdminGetAll() {
    return OnWorker([] {
        auto r = SendAndRead<std::vector<T>>(
            {License(), "admin-get-all", {"X-Type"}, {std::string(T::TypeName)}, {}});
        return AdminArrayReply<T>{r.ok, std::move(r.err), std::move(r.value)};
    });
}

template <class T>
std::future<AdminReply<T>> ApiHelper::AdminGetById(std::int32_t id) {
    return OnWorker([id] {
        auto r = SendAndRead<T>({License(),
                                 "admin-get-by-id",
                                 {"X-Type", "X-Id"},
                                 {std::string(T::TypeName), std::to_string(id)},
                                 {}});
        return AdminReply<T>{r.ok, std::move(r.err), std::move(r.value)};
    });
}

template <class T>
std::future<AdminArrayReply<T>> ApiHelper::AdminGetByUser(std::int32_t userId) {
    return OnWorker([userId] {
        // X-Id carries the user's number here, not a record's.
        auto r = SendAndRead<std::vector<T>>({License(),
                                              "admin-get-by-user",
                                              {"X-Type", "X-Id"},
                                              {std::string(T::TypeName), std::to_string(userId)},
                                              {}});
        return AdminArrayReply<T>{r.ok, std::move(r.err), std::move(r.value)};
    });
}

template <class T>
std::future<AdminReply<T>> ApiHelper::AdminUpdate(const T& t) {
    return AdminWrite("admin-update", t);
}

}  // namespace tessra
