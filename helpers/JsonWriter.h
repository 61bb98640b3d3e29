#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/Base64FileText.h"

namespace tessra {

// Raised by the JSON writer and reader; what() says what could not be written or read, and where.
class JsonError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Streaming JSON text writer. The exact text matters: the signing request's check code is a
// digest of it, so every rule here is part of the protocol with the service.
//   - compact: no white space at all;
//   - indented: two spaces per level, one member or element per line, ": " after a name, and
//     empty objects and arrays as {} and [];
//   - strings: \" \\ \n \r \t \f \b; other characters below U+0020 and U+0085, U+2028, U+2029 as
//     \u with four lower-case hex digits; everything else unchanged (invalid UTF-8 becomes
//     U+FFFD so the text stays valid);
//   - integers in decimal; floating-point numbers in their shortest exact form for their own
//     width, with ".0" added when that form is integral ("1.0", "-0.0", "1e+20" stays);
//     NaN and infinities raise JsonError.
// Misuse (a value where a name is due, unbalanced ends) is the caller's bug and is not checked.
//
// With a sink the text is handed out in pieces while it is written instead of being kept whole
// (Finish hands out the rest). A piece marked borrowed is part of a string given to String or
// Name and stays valid as long as that string does; any other piece only during the call. A
// string read from a file is read while it is written, unless a file sink takes it: that one is
// handed the file's text, unread, where it stands between its quotes.
class JsonWriter {
  public:
    using Sink = std::function<void(std::string_view piece, bool borrowed)>;
    using FileSink = std::function<void(const Base64FileText& text)>;

    explicit JsonWriter(bool indented = false) : indented_(indented) {}
    JsonWriter(bool indented, Sink sink, FileSink files = {})
        : indented_(indented), sink_(std::move(sink)), files_(std::move(files)) {}

    void BeginObject();
    void EndObject();
    void BeginArray();
    void EndArray();
    void Name(std::string_view name);  // the next member's name, inside an object
    void Null();
    void Bool(bool b);
    void Int(std::int64_t n);
    void UInt(std::uint64_t n);
    void Float(float f);
    void Double(double d);
    void String(std::string_view s);
    // The file's Base64 as a string; it needs no escapes. Raises what its reader raises.
    void String(const Base64FileText& text);

    const std::string& Text() const { return out_; }
    std::string Take() { return std::move(out_); }
    // Hands what is still held to the sink.
    void Finish();

    // The quoted, escaped form of s, as String writes it.
    static std::string Quote(std::string_view s);

  private:
    struct Level {
        bool empty = true;
    };
    void BeforeValue();
    void Open(char c);
    void Close(char c);
    void NewLine();
    void Put(char c);
    void Put(std::string_view text);
    void Quoted(std::string_view s);
    void Flush();

    std::string out_;
    std::vector<Level> levels_;
    bool indented_;
    bool afterName_ = false;
    Sink sink_;
    FileSink files_;
};

}  // namespace tessra
