#include "helpers/Base64FileText.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "helpers/Base64.h"
#include "helpers/FileStream.h"
#include "helpers/JsonWriter.h"
#include "tests/helpers/TestFiles.h"

namespace tessra {
namespace {

namespace fs = std::filesystem;

// Bytes that are not all alike, so that a piece out of place shows.
std::string Content(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 2654435761u) >> 11);
    }
    return s;
}

std::string Whole(const Base64FileText& text) {
    std::string out;
    Base64FileText::Reader reader = text.Read();
    for (std::string_view piece; !(piece = reader.Next()).empty();) {
        out += piece;
    }
    EXPECT_TRUE(reader.Next().empty());
    return out;
}

// The text is Base64::Encode of the file, pass after pass, whatever the length: around the
// encoding's groups of three and around the size of the parts the file is read in.
TEST(Base64FileText, GivesTheFilesBase64OnEveryPass) {
    test::TempDir dir;
    constexpr std::size_t kPart = 3 * 64 * 1024;
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4},
                          kPart - 1, kPart, kPart + 1, 2 * kPart + 2}) {
        SCOPED_TRACE(n);
        const std::string content = Content(n);
        test::WriteFile(dir / "file", content);
        const Base64FileText text((dir / "file").string());
        const std::string expected = Base64::Encode(std::string_view(content));
        EXPECT_EQ(text.FileLength(), n);
        EXPECT_EQ(text.Size(), expected.size());
        EXPECT_EQ(Whole(text), expected);
        EXPECT_EQ(Whole(text), expected);
        JsonWriter w;
        w.String(text);
        EXPECT_EQ(w.Text(), JsonWriter::Quote(expected));
    }
}

TEST(Base64FileText, RefusesWhatCannotBeRead) {
    test::TempDir dir;
    EXPECT_THROW(Base64FileText((dir / "missing").string()), IOError);
    EXPECT_THROW(Base64FileText(dir.Path().string()), AccessDenied);
}

// A text is only ever given whole and as the file was when it was opened: a pass over a file
// that has changed since, or changes during the pass, fails instead.
TEST(Base64FileText, ChangedFileFailsThePass) {
    test::TempDir dir;
    const std::string path = (dir / "file").string();
    const std::string content = Content(500 * 1024);
    const auto resize = [&](std::uintmax_t n) { fs::resize_file(path, n); };
    const auto rewrite = [&] {
        const fs::file_time_type before = fs::last_write_time(path);
        test::WriteFile(path, Content(content.size() - 1) + "x");
        fs::last_write_time(path, before + std::chrono::seconds(1));
    };
    struct Case {
        const char* name;
        std::function<void()> change;
        bool duringThePass;
    };
    const Case cases[] = {
        {"shorter", [&] { resize(content.size() - 1); }, false},
        {"longer", [&] { resize(content.size() + 1); }, false},
        {"written over, same length", rewrite, false},
        {"cut short while read", [&] { resize(1000); }, true},
        {"grown while read", [&] { resize(content.size() + 3); }, true},
        {"written over while read", rewrite, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::WriteFile(path, content);
        const Base64FileText text(path);
        if (!c.duringThePass) {
            c.change();
            EXPECT_THROW(text.Read(), IOError);
            continue;
        }
        Base64FileText::Reader reader = text.Read();
        EXPECT_FALSE(reader.Next().empty());
        c.change();
        EXPECT_THROW(
            {
                while (!reader.Next().empty()) {
                }
            },
            IOError);
    }
}

// The file is read through the descriptor opened first: another file renamed into its place is
// not what the text is made of.
TEST(Base64FileText, ReadsTheFileItOpened) {
    test::TempDir dir;
    const std::string path = (dir / "file").string();
    test::WriteFile(path, "first");
    const Base64FileText text(path);
    test::WriteFile(dir / "other", "other content");
    fs::rename(dir / "other", path);
    EXPECT_EQ(Whole(text), Base64::Encode(std::string_view("first")));
}

}  // namespace
}  // namespace tessra
