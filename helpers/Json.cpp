#include "helpers/Json.h"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "helpers/Text.h"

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

namespace {

// Writes the parsed text out again, compactly, with each large member text of the top-level
// object set aside and a marker in its place, and each member text that the divert takes handed
// to its sink instead. Text may come in pieces: the parser calls the handler as it goes.
class PieceHandler {
  public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    PieceHandler(std::size_t large, std::size_t sizeHint, const std::string& marker,
                 std::vector<std::string>& texts, const Json::PieceReader::Divert& divert)
        : large_(large), sizeHint_(sizeHint), marker_(marker), texts_(texts), divert_(divert) {}

    std::string small;
    std::size_t diverted = 0;
    // What a sink raised, to be raised again once the parser has returned.
    std::exception_ptr failure;

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code&) { return Open('{'); }
    bool on_object_end(std::size_t, boost::system::error_code&) { return Close('}'); }
    bool on_array_begin(boost::system::error_code&) { return Open('['); }
    bool on_array_end(std::size_t, boost::system::error_code&) { return Close(']'); }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        part_.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        part_.append(s.data(), s.size());
        Separate();
        small += JsonWriter::Quote(part_);
        small += ':';
        key_.swap(part_);
        part_.clear();
        afterKey_ = true;
        return true;
    }
    bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
        return AppendText(s, ec);
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
        if (!AppendText(s, ec)) {
            return false;
        }
        Separate();
        if (sink_) {
            small += JsonWriter::Quote(Json::PieceReader::DivertedText(marker_, diverted++));
            sink_ = {};
        } else if (aside_) {
            small += JsonWriter::Quote(marker_ + std::to_string(texts_.size() - 1));
            aside_ = false;
        } else {
            small += JsonWriter::Quote(part_);
        }
        part_.clear();
        inText_ = false;
        return true;
    }
    bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
        part_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t, boost::json::string_view s, boost::system::error_code&) { return Number(s); }
    bool on_uint64(std::uint64_t, boost::json::string_view s, boost::system::error_code&) {
        return Number(s);
    }
    bool on_double(double, boost::json::string_view s, boost::system::error_code&) { return Number(s); }
    bool on_bool(bool b, boost::system::error_code&) { return Literal(b ? "true" : "false"); }
    bool on_null(boost::system::error_code&) { return Literal("null"); }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

  private:
    // A comma before every element or member but the first of its container.
    void Separate() {
        if (afterKey_) {
            afterKey_ = false;
            return;
        }
        if (!first_.empty()) {
            if (!first_.back()) {
                small += ',';
            }
            first_.back() = false;
        }
    }
    bool Open(char c) {
        Separate();
        small += c;
        first_.push_back(true);
        return true;
    }
    bool Close(char c) {
        first_.pop_back();
        small += c;
        return true;
    }
    bool Literal(std::string_view text) {
        Separate();
        small += text;
        return true;
    }
    bool Number(boost::json::string_view s) {
        part_.append(s.data(), s.size());
        Separate();
        small += part_;
        part_.clear();
        return true;
    }
    // A member text of the top-level object goes to the divert's sink when it takes it, or aside
    // once it reaches the limit; the text is then read straight into its own string.
    bool AppendText(boost::json::string_view s, boost::system::error_code& ec) {
        const bool member = first_.size() == 1 && afterKey_;
        try {
            if (!inText_) {
                inText_ = true;
                if (member && divert_) {
                    sink_ = divert_(key_);
                }
            }
            if (sink_) {
                sink_(std::string_view(s.data(), s.size()));
                return true;
            }
        } catch (...) {
            failure = std::current_exception();
            ec = boost::json::error::exception;
            return false;
        }
        if (!aside_ && member && part_.size() + s.size() >= large_) {
            texts_.emplace_back();
            // The rest of the input bounds the text; untouched room costs no memory.
            texts_.back().reserve(std::max(sizeHint_, part_.size() + s.size()));
            texts_.back().append(part_);
            part_.clear();
            part_.shrink_to_fit();
            aside_ = true;
        }
        (aside_ ? texts_.back() : part_).append(s.data(), s.size());
        return true;
    }

    std::size_t large_;
    std::size_t sizeHint_;
    const std::string& marker_;
    std::vector<std::string>& texts_;
    const Json::PieceReader::Divert& divert_;
    std::vector<bool> first_;  // per open container: nothing written in it yet
    bool afterKey_ = false;
    bool aside_ = false;
    bool inText_ = false;
    Json::PieceReader::Sink sink_;
    std::string part_;
    std::string key_;  // the last member name
};

std::string NewMarker() {
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1) {
        throw JsonError("no random bytes for the marker of a large text");
    }
    std::string marker = "\x01";
    for (unsigned char b : random) {
        marker += "0123456789abcdef"[b >> 4];
        marker += "0123456789abcdef"[b & 0xF];
    }
    marker += '#';
    return marker;
}

}  // namespace

void Json::LargeTexts::Restore(std::string& member) {
    if (member.size() <= marker.size() || member.compare(0, marker.size(), marker) != 0) {
        return;
    }
    // Only set-aside texts carry a bare number; diverted ones are the caller's.
    const std::string index = member.substr(marker.size());
    if (index.find_first_not_of("0123456789") != std::string::npos || index.size() > 9) {
        return;
    }
    if (const std::size_t n = std::stoul(index); n < texts.size()) {
        member = std::move(texts[n]);
    }
}

struct Json::PieceReader::Impl {
    Impl(Divert d, std::size_t large, std::size_t sizeHint)
        : divert(std::move(d)),
          parser(boost::json::parse_options{}, large, sizeHint, set.marker, set.texts, divert) {}

    LargeTexts set{NewMarker(), {}};
    Divert divert;
    boost::json::basic_parser<PieceHandler> parser;

    void Check(boost::system::error_code ec) {
        if (parser.handler().failure) {
            std::rethrow_exception(parser.handler().failure);
        }
        if (ec) {
            throw JsonError("invalid JSON text: " + ec.message());
        }
    }
};

Json::PieceReader::PieceReader(Divert divert, std::size_t large, std::size_t sizeHint)
    : impl_(std::make_unique<Impl>(std::move(divert), large, sizeHint)) {}

Json::PieceReader::~PieceReader() = default;

void Json::PieceReader::Write(std::string_view piece) {
    boost::system::error_code ec;
    const std::size_t used = impl_->parser.write_some(true, piece.data(), piece.size(), ec);
    if (!ec && used != piece.size()) {
        ec = boost::json::error::extra_data;
    }
    impl_->Check(ec);
}

std::string Json::PieceReader::DivertedText(const std::string& marker, std::size_t n) {
    return marker + "~" + std::to_string(n);
}

std::string Json::PieceReader::Diverted(std::size_t n) const {
    return DivertedText(impl_->set.marker, n);
}

boost::json::value Json::PieceReader::End() {
    boost::system::error_code ec;
    if (!impl_->parser.done()) {
        impl_->parser.write_some(false, nullptr, 0, ec);
    }
    impl_->Check(ec);
    std::string small = std::move(impl_->parser.handler().small);
    return Parse(small);
}

Json::LargeTexts& Json::PieceReader::Set() {
    return impl_->set;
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
