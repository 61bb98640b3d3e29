/*
 * Builds JSON text token by token: every value first passes through BeforeValue, which settles
 * comma and line break from the innermost level, then adds its text by Put or Quoted. Without a
 * sink the whole text gathers in out_. With one, out_ is just a buffer that Flush empties, and
 * long pieces go past it after a Flush, so order is kept. Name writes its own separator and sets
 * afterName_, so the value that follows adds none. With a sink, Finish has to come last, or the
 * tail stays in out_.
 */
#include "helpers/JsonWriter.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "helpers/Text.h"

namespace tessra {
namespace {

constexpr char kHex[] = "0123456789abcdef";
// With a sink, text is handed on in pieces of about this size; longer runs of a caller's string
// go out as they are, without a copy.
constexpr std::size_t kPiece = 64 * 1024;

// The ASCII bytes that stand for themselves inside a JSON string.
constexpr auto kPlain = [] {
    // 0x7F counts as plain, which agrees with the eight-byte test in EmitQuoted. Bytes from 0x80
    // up stay false, so they go through the UTF-8 check there.
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) {
        plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    }
    return plain;
}();

// The escape for one ASCII byte that does not stand for itself.
std::string_view AsciiEscape(unsigned char c, std::array<char, 6>& unit) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        case '\f':
            return "\\f";
        case '\b':
            return "\\b";
        default:
            unit = {'\\', 'u', '0', '0', kHex[(c >> 4) & 0xF], kHex[c & 0xF]};
            return {unit.data(), unit.size()};
    }
}

// Writes the quoted form of s through emit(text, borrowed): runs of characters that stand for
// themselves go out as one piece of s, escapes as short pieces of their own.
template <class Emit>
void EmitQuoted(std::string_view s, Emit&& emit) {
    emit("\"", false);
    std::array<char, 6> unit{};
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t run = i;
        while (i < s.size()) {
            // Eight plain ASCII bytes at a time: none below 0x20, none at or above 0x80, no quote
            // and no backslash.
            while (i + 8 <= s.size()) {
                std::uint64_t v;
                std::memcpy(&v, s.data() + i, 8);
                constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
                const auto zeroIn = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
                // Each term sets a byte's high bit on a hit: 0x1F - 0x20 wraps to 0xFF and is
                // flagged, 0x20 - 0x20 is 0 and is not. XOR with a repeated character turns a
                // match into a zero byte, which zeroIn finds. A borrow can also flag the byte
                // above a real hit, but never without one, so the yes or no for the whole word is
                // exact, whatever the byte order.
                const std::uint64_t special =
                    ((v - kOnes * 0x20) & ~v) | v | zeroIn(v ^ (kOnes * '"')) | zeroIn(v ^ (kOnes * '\\'));
                if ((special & kHigh) != 0) {
                    break;
                }
                i += 8;
            }
            if (i == s.size()) {
                break;
            }
            const auto c = static_cast<unsigned char>(s[i]);
            if (kPlain[c]) {
                ++i;
                continue;
            }
            if (c < 0x80) {
                break;
            }
            std::size_t prefix = 1;
            const std::size_t n = Utf8SequenceLength(s, i, prefix);
            if (n == 0) {
                break;
            }
            const std::string_view seq = s.substr(i, n);
            // U+0085, U+2028 and U+2029 are well-formed but still need an escape, so they end the
            // run.
            if (seq == "\xC2\x85" || seq == "\xE2\x80\xA8" || seq == "\xE2\x80\xA9") {
                break;
            }
            i += n;
        }
        if (i > run) {
            emit(s.substr(run, i - run), true);
        }
        if (i == s.size()) {
            break;
        }
        // The run stopped at an ASCII byte that needs an escape, at ill-formed UTF-8, or at one of
        // the three escaped code points. Each branch moves i forward, so the outer loop ends.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            emit(AsciiEscape(c, unit), false);
            ++i;
            continue;
        }
        std::size_t prefix = 1;
        const std::size_t n = Utf8SequenceLength(s, i, prefix);
        if (n == 0) {
            emit("\xEF\xBF\xBD", false);  // one U+FFFD per maximal ill-formed subpart
            i += prefix;
            continue;
        }
        // Just three sequences get here, so length and last byte identify them without decoding:
        // two bytes mean U+0085, and E2 80 A8 means U+2028.
        const std::uint32_t cp = n == 2 ? 0x85 : (s[i + 2] == '\xA8' ? 0x2028 : 0x2029);
        unit = {'\\',          'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF],
                kHex[cp & 0xF]};
        emit(std::string_view(unit.data(), unit.size()), false);
        i += n;
    }
    emit("\"", false);
}

void AppendQuoted(std::string& out, std::string_view s) {
    EmitQuoted(s, [&out](std::string_view piece, bool) { out += piece; });
}

template <class F>
void AppendFloating(std::string& out, F value) {
    if (!std::isfinite(value)) {
        throw JsonError("a NaN or infinite number cannot be written as JSON");
    }
    char buf[64];
    // The overload for F itself is what keeps the text short: 0.1f gives "0.1", but widened to
    // double it would give "0.10000000149011612".
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc()) {
        throw JsonError("number formatting failed");
    }
    const std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out += text;
    // 100.0 comes out as "100" and becomes "100.0"; "1e+20" has an "e" and stays.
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

void JsonWriter::Flush() {
    if (sink_ && !out_.empty()) {
        // Not borrowed, because out_ is cleared and reused right after the call.
        sink_(out_, false);
        out_.clear();
    }
}

void JsonWriter::Finish() {
    Flush();
}

void JsonWriter::Put(char c) {
    out_ += c;
}

void JsonWriter::Put(std::string_view text) {
    if (!sink_) {
        out_ += text;
        return;
    }
    if (text.size() >= kPiece) {
        // What is held was written earlier, so it must leave before this piece.
        Flush();
        sink_(text, false);
        return;
    }
    out_ += text;
    if (out_.size() >= kPiece) {
        Flush();
    }
}

void JsonWriter::Quoted(std::string_view s) {
    if (!sink_) {
        AppendQuoted(out_, s);
        return;
    }
    EmitQuoted(s, [this](std::string_view piece, bool borrowed) {
        // Shorter pieces are copied into out_ by Put and so lose their borrowed mark; only a long
        // run of the caller's string keeps it.
        if (borrowed && piece.size() >= kPiece) {
            Flush();
            sink_(piece, true);
        } else {
            Put(piece);
        }
    });
}

void JsonWriter::NewLine() {
    Put('\n');
    // The depth is read from levels_, so callers push or pop first: two open levels give four
    // spaces.
    Put(std::string(levels_.size() * 2, ' '));
}

void JsonWriter::BeforeValue() {
    if (afterName_) {
        afterName_ = false;
        return;
    }
    if (!levels_.empty()) {  // an array element
        if (!levels_.back().empty) {
            Put(',');
        }
        levels_.back().empty = false;
        if (indented_) {
            NewLine();
        }
    }
}

void JsonWriter::Open(char c) {
    // Runs before the push, so the comma and the empty flag belong to the enclosing level, not the
    // new one.
    BeforeValue();
    Put(c);
    levels_.push_back({});
}

void JsonWriter::Close(char c) {
    const bool empty = levels_.back().empty;
    // Popped before NewLine, so the closing bracket lines up with the line that opened it. A level
    // must be open here.
    levels_.pop_back();
    if (indented_ && !empty) {
        NewLine();
    }
    Put(c);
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
        Put(',');
    }
    levels_.back().empty = false;
    if (indented_) {
        NewLine();
    }
    Quoted(name);
    Put(indented_ ? ": " : ":");
    afterName_ = true;
}

void JsonWriter::Null() {
    BeforeValue();
    Put("null");
}

void JsonWriter::Bool(bool b) {
    BeforeValue();
    Put(b ? "true" : "false");
}

void JsonWriter::Int(std::int64_t n) {
    BeforeValue();
    Put(std::to_string(n));
}

void JsonWriter::UInt(std::uint64_t n) {
    BeforeValue();
    Put(std::to_string(n));
}

void JsonWriter::Float(float f) {
    BeforeValue();
    std::string text;
    AppendFloating(text, f);
    Put(text);
}

void JsonWriter::Double(double d) {
    BeforeValue();
    std::string text;
    AppendFloating(text, d);
    Put(text);
}

void JsonWriter::String(std::string_view s) {
    BeforeValue();
    Quoted(s);
}

void JsonWriter::String(const Base64FileText& text) {
    BeforeValue();
    Put('"');
    if (sink_ && files_) {
        // Sends out the opening quote before the file sink gets the file; the closing quote
        // follows through out_.
        Flush();
        files_(text);
    } else {
        Base64FileText::Reader reader = text.Read();
        for (std::string_view piece; !(piece = reader.Next()).empty();) {
            Put(piece);
        }
    }
    Put('"');
}

}  // namespace tessra
