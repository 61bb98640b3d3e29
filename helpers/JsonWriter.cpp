#include "helpers/JsonWriter.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace tessra {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscapedUnit(std::string& out, std::uint32_t cp) {
    out += "\\u";
    out += kHex[(cp >> 12) & 0xF];
    out += kHex[(cp >> 8) & 0xF];
    out += kHex[(cp >> 4) & 0xF];
    out += kHex[cp & 0xF];
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is ill-formed. The ranges are
// those of Unicode's table of well-formed byte sequences (no overlongs, no surrogates, <= U+10FFFF).
std::size_t SequenceLength(std::string_view s, std::size_t i, std::size_t& validPrefix) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    validPrefix = 1;
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        lo = b0 == 0xE0 ? 0xA0 : 0x80;
        hi = b0 == 0xED ? 0x9F : 0xBF;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        lo = b0 == 0xF0 ? 0x90 : 0x80;
        hi = b0 == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        if (i + k >= s.size()) {
            return 0;
        }
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
            return 0;
        }
        validPrefix = k + 1;
    }
    return n;
}

void AppendQuoted(std::string& out, std::string_view s) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                default:
                    if (c < 0x20) {
                        AppendEscapedUnit(out, c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        std::size_t prefix = 1;
        const std::size_t n = SequenceLength(s, i, prefix);
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // one U+FFFD per maximal ill-formed subpart
            i += prefix;
            continue;
        }
        const std::string_view seq = s.substr(i, n);
        if (seq == "\xC2\x85") {
            AppendEscapedUnit(out, 0x85);
        } else if (seq == "\xE2\x80\xA8") {
            AppendEscapedUnit(out, 0x2028);
        } else if (seq == "\xE2\x80\xA9") {
            AppendEscapedUnit(out, 0x2029);
        } else {
            out += seq;
        }
        i += n;
    }
    out += '"';
}

template <class F>
void AppendFloating(std::string& out, F value) {
    if (!std::isfinite(value)) {
        throw JsonError("a NaN or infinite number cannot be written as JSON");
    }
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc()) {
        throw JsonError("number formatting failed");
    }
    const std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out += text;
    if (text.find_first_of(".e") == std::string_view::npos) {
        out += ".0";
    }
}

}  // namespace

std::string JsonWriter::Quote(std::string_view s) {
    std::string out;
    AppendQuoted(out, s);
    return out;
}

void JsonWriter::NewLine() {
    out_ += '\n';
    out_.append(levels_.size() * 2, ' ');
}

void JsonWriter::BeforeValue() {
    if (afterName_) {
        afterName_ = false;
        return;
    }
    if (!levels_.empty()) {  // an array element
        if (!levels_.back().empty) {
            out_ += ',';
        }
        levels_.back().empty = false;
        if (indented_) {
            NewLine();
        }
    }
}

void JsonWriter::Open(char c) {
    BeforeValue();
    out_ += c;
    levels_.push_back({});
}

void JsonWriter::Close(char c) {
    const bool empty = levels_.back().empty;
    levels_.pop_back();
    if (indented_ && !empty) {
        NewLine();
    }
    out_ += c;
}

void JsonWriter::BeginObject() {
    Open('{');
}
void JsonWriter::EndObject() {
    Close('}');
}
void JsonWriter::BeginArray() {
    Open('[');
}
void JsonWriter::EndArray() {
    Close(']');
}

void JsonWriter::Name(std::string_view name) {
    if (!levels_.back().empty) {
        out_ += ',';
    }
    levels_.back().empty = false;
    if (indented_) {
        NewLine();
    }
    AppendQuoted(out_, name);
    out_ += indented_ ? ": " : ":";
    afterName_ = true;
}

void JsonWriter::Null() {
    BeforeValue();
    out_ += "null";
}

void JsonWriter::Bool(bool b) {
    BeforeValue();
    out_ += b ? "true" : "false";
}

void JsonWriter::Int(std::int64_t n) {
    BeforeValue();
    out_ += std::to_string(n);
}

void JsonWriter::UInt(std::uint64_t n) {
    BeforeValue();
    out_ += std::to_string(n);
}

void JsonWriter::Float(float f) {
    BeforeValue();
    AppendFloating(out_, f);
}

void JsonWriter::Double(double d) {
    BeforeValue();
    AppendFloating(out_, d);
}

void JsonWriter::String(std::string_view s) {
    BeforeValue();
    AppendQuoted(out_, s);
}

}  // namespace tessra
