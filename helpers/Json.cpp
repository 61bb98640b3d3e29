#include "helpers/Json.h"

#include <cmath>
#include <string>

#include "helpers/AsciiText.h"

namespace tessra {
namespace {

std::string Render(const Json::Path* at) {
    if (at == nullptr) {
        return "$";
    }
    std::string s = Render(at->parent);
    if (at->name.data() == nullptr) {  // an array element
        s += '[' + std::to_string(at->index) + ']';
    } else {
        s += '.';
        s += at->name;
    }
    return s;
}

const char* KindName(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            return "null";
        case boost::json::kind::bool_:
            return "a boolean";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_:
            return "a number";
        case boost::json::kind::string:
            return "a string";
        case boost::json::kind::array:
            return "an array";
        case boost::json::kind::object:
            return "an object";
    }
    return "a value";
}

[[noreturn]] void Mismatch(const Json::Path* at, const boost::json::value& v, const char* expected) {
    Json::Fail(at, std::string("expected ") + expected + ", found " + KindName(v));
}

}  // namespace

void Json::Fail(const Path* at, std::string_view what) {
    throw JsonError("JSON value at " + Render(at) + ": " + std::string(what));
}

boost::json::value Json::Parse(std::string_view text) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text, ec);
    if (ec) {
        throw JsonError("invalid JSON text: " + ec.message());
    }
    return v;
}

const boost::json::value* Json::FindMember(const boost::json::object& object, std::string_view name) {
    if (const auto* v = object.if_contains(name)) {
        return v;
    }
    for (const auto& kv : object) {
        if (AsciiEqualsIgnoreCase(std::string_view(kv.key().data(), kv.key().size()), name)) {
            return &kv.value();
        }
    }
    return nullptr;
}

void Json::WriteDom(JsonWriter& w, const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            w.Null();
            break;
        case boost::json::kind::bool_:
            w.Bool(v.get_bool());
            break;
        case boost::json::kind::int64:
            w.Int(v.get_int64());
            break;
        case boost::json::kind::uint64:
            w.UInt(v.get_uint64());
            break;
        case boost::json::kind::double_:
            w.Double(v.get_double());
            break;
        case boost::json::kind::string:
            w.String(std::string_view(v.get_string().data(), v.get_string().size()));
            break;
        case boost::json::kind::array:
            w.BeginArray();
            for (const auto& e : v.get_array()) {
                WriteDom(w, e);
            }
            w.EndArray();
            break;
        case boost::json::kind::object:
            w.BeginObject();
            for (const auto& kv : v.get_object()) {
                w.Name(std::string_view(kv.key().data(), kv.key().size()));
                WriteDom(w, kv.value());
            }
            w.EndObject();
            break;
    }
}

std::int64_t Json::ReadInt(const boost::json::value& v, const Path* at, std::int64_t lo, std::int64_t hi) {
    if (v.is_int64()) {
        const std::int64_t n = v.get_int64();
        if (n < lo || n > hi) {
            Fail(at, "integer " + std::to_string(n) + " out of range");
        }
        return n;
    }
    if (v.is_uint64()) {
        const std::uint64_t n = v.get_uint64();
        if (n > static_cast<std::uint64_t>(hi)) {
            Fail(at, "integer " + std::to_string(n) + " out of range");
        }
        return static_cast<std::int64_t>(n);
    }
    Mismatch(at, v, "an integer");
}

std::uint64_t Json::ReadUInt(const boost::json::value& v, const Path* at, std::uint64_t hi) {
    if (v.is_uint64() && v.get_uint64() <= hi) {
        return v.get_uint64();
    }
    if (v.is_int64() && v.get_int64() >= 0 && static_cast<std::uint64_t>(v.get_int64()) <= hi) {
        return static_cast<std::uint64_t>(v.get_int64());
    }
    if (v.is_int64() || v.is_uint64()) {
        Fail(at, "integer out of range");
    }
    Mismatch(at, v, "an integer");
}

double Json::ReadNumber(const boost::json::value& v, const Path* at) {
    if (v.is_double()) {
        if (!std::isfinite(v.get_double())) {
            Fail(at, "number out of range");
        }
        return v.get_double();
    }
    if (v.is_int64()) {
        return static_cast<double>(v.get_int64());
    }
    if (v.is_uint64()) {
        return static_cast<double>(v.get_uint64());
    }
    Mismatch(at, v, "a number");
}

float Json::ReadFloat(const boost::json::value& v, const Path* at) {
    const double d = ReadNumber(v, at);
    if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
        Fail(at, "number out of range");
    }
    return static_cast<float>(d);
}

const boost::json::object& Json::ReadObject(const boost::json::value& v, const Path* at) {
    if (!v.is_object()) {
        Mismatch(at, v, "an object");
    }
    return v.get_object();
}

const boost::json::array& Json::ReadArray(const boost::json::value& v, const Path* at) {
    if (!v.is_array()) {
        Mismatch(at, v, "an array");
    }
    return v.get_array();
}

const boost::json::string& Json::ReadString(const boost::json::value& v, const Path* at) {
    if (!v.is_string()) {
        Mismatch(at, v, "a string");
    }
    return v.get_string();
}

bool Json::ReadBool(const boost::json::value& v, const Path* at) {
    if (!v.is_bool()) {
        Mismatch(at, v, "a boolean");
    }
    return v.get_bool();
}

DateTime Json::ReadDateTime(const boost::json::value& v, const Path* at) {
    const auto& s = ReadString(v, at);
    const auto dt = DateTime::ParseIso(std::string_view(s.data(), s.size()));
    if (!dt) {
        Fail(at, "not an ISO 8601 date-time");
    }
    return *dt;
}

}  // namespace tessra
