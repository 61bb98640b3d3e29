#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "helpers/Base64.h"
#include "helpers/Result.h"
#include "helpers/UniqueFd.h"

namespace tessra {

// The Base64 text (as Base64::Encode gives it) of a file's bytes, never held whole: every pass
// reads the file again and encodes it a piece at a time. The file is opened once, when this is
// made, and read through that descriptor without a share lock, so a file renamed into its place
// afterwards is not what is read. Its length is taken then: a pass over a file that has since
// got another length or been written to raises IOError instead of giving a text of another
// length, or another content than an earlier pass gave.
class Base64FileText {
  public:
    // Raises IOError or AccessDenied as FileStream does for a file that cannot be read.
    explicit Base64FileText(const std::string& path);
    Base64FileText(const Base64FileText&) = delete;
    Base64FileText& operator=(const Base64FileText&) = delete;

    const std::string& Path() const { return path_; }
    // The file's length in bytes, as it was when this was made.
    std::uint64_t FileLength() const { return length_; }
    // The text's length.
    std::uint64_t Size() const { return (length_ + 2) / 3 * 4; }

    // One pass over the text from its start; the text must outlive it.
    class Reader {
      public:
        // The next piece of the text, valid until the next call; empty once the whole text has
        // been given and the file found unchanged. Raises IOError for a read error or a change.
        std::string_view Next();

      private:
        friend class Base64FileText;
        explicit Reader(const Base64FileText& text);

        const Base64FileText* text_;
        std::uint64_t offset_ = 0;  // of the next byte to read
        bool done_ = false;
        Bytes bytes_;
        std::string piece_;
        Base64Encoder encoder_;
    };
    // Raises IOError when the file has changed since this was made.
    Reader Read() const;

  private:
    void CheckUnchanged() const;

    UniqueFd fd_;
    std::string path_;
    std::uint64_t length_ = 0;
    std::int64_t mtimeNs_ = 0;
};

}  // namespace tessra
