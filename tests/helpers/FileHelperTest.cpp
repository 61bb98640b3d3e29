#include "helpers/FileHelper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <istream>
#include <iterator>

#include "tests/helpers/TestFiles.h"
#include "tests/support/ChildProcess.h"

namespace tessra {
namespace {

namespace fs = std::filesystem;
using Status = FileHelper::FileStatus;

TEST(FileHelper, TryDelete) {
    test::TempDir dir;
    const std::string file = dir / "a.txt";
    test::WriteFile(file, "x");
    // The first call deletes; the later ones succeed too and say in err that there was nothing to
    // do. A non-empty err therefore does not mean failure; ok decides.
    EXPECT_EQ(FileHelper::TryDelete(file).ok, true);
    EXPECT_EQ(FileHelper::TryDelete(file).err, "_file not exists.");
    EXPECT_FALSE(fs::exists(file));
    auto [ok, err] = FileHelper::TryDelete(file);
    EXPECT_TRUE(ok);
    EXPECT_EQ(err, "_file not exists.");
    // A folder is no file: nothing is touched.
    fs::create_directory(dir / "sub");
    EXPECT_EQ(FileHelper::TryDelete(dir / "sub").err, "_file not exists.");
    EXPECT_TRUE(fs::is_directory(dir / "sub"));
}

TEST(FileHelper, TryDeleteRefused) {
    std::vector<std::string> prefix;
    // Root may delete whatever the bits say, so the refusal has to be provoked in a child that
    // they bind.
    if (!test::AsUnprivileged(prefix)) {
        GTEST_SKIP() << "setpriv missing";
    }
    // A folder that the deleting user may read but not change.
    test::TempDir dir;
    const std::string file = dir / "f";
    test::WriteFile(file, "x");
    // Write permission on the folder decides over deleting. The owner loses it too, because with
    // an empty prefix the child runs as the owner.
    fs::permissions(dir.Path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                    fs::perms::others_exec | fs::perms::group_read | fs::perms::group_exec);
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {test::HelperTool(), "trydelete", file});
    test::ChildProcess child(argv);
    EXPECT_EQ(child.Wait(), 0);
    const std::string line = child.Output();
    // Given back before the checks, since the temporary folder could not be emptied without write
    // permission.
    fs::permissions(dir.Path(), fs::perms::owner_all);
    // The tool prints ok first, here 0 for the refusal, and then the message. rfind from position
    // 0 can match only at the very start.
    EXPECT_EQ(line.rfind("0 ", 0), 0u) << line;
    EXPECT_NE(line.find(file), std::string::npos) << line;
    EXPECT_TRUE(fs::exists(file));
}

TEST(FileHelper, NamesAndExtensions) {
    EXPECT_EQ(FileHelper::GetFileName(std::string("/a/b/setup.exe")), "setup.exe");
    EXPECT_EQ(FileHelper::GetFileName(std::string("setup.exe")), "setup.exe");
    // A path that ends in a slash has an empty name, while an absent path gives an absent name;
    // the two stay apart.
    EXPECT_EQ(FileHelper::GetFileName(std::string("/a/b/")), "");
    EXPECT_EQ(FileHelper::GetFileName(std::nullopt), std::nullopt);
    // The extension runs from the last dot of the whole string, without regard to slashes, so
    // "dir.old/readme" gives ".old/readme" and a name that starts with its only dot is all
    // extension. A final dot gives ".", no dot gives "". Lower-casing reaches beyond ASCII, and
    // "İ" becomes a plain "i".
    struct Case {
        const char* name;
        const char* ext;
    } cases[] = {{"setup.EXE", ".exe"},
                 {"archive.tar.gz", ".gz"},
                 {"README", ""},
                 {"name.", "."},
                 {"dir.old/readme", ".old/readme"},
                 {"/x/.Bashrc", ".bashrc"},
                 {"A.ÄB", ".äb"},
                 {"x.ΣΦ", ".σφ"},
                 {"x.İ", ".i"}};
    for (const auto& c : cases) {
        EXPECT_EQ(FileHelper::GetFileExtensionName(c.name), c.ext) << c.name;
    }
}

TEST(FileHelper, FriendlySizes) {
    // Units step by 1024 and end at TB: 2^60 bytes are 2^20 = 1048576 TB. The unit is chosen
    // before rounding, so 1048575 bytes, 1023.999 KB, become "1024 KB" and not "1 MB". Negative
    // sizes stay in bytes, halves round away from zero (1.125 to 1.13), and -0.004 loses its sign.
    struct Case {
        double bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024 KB"},
        {1048576, "1 MB"},
        {std::ldexp(1.0, 50), "1024 TB"},
        {std::ldexp(1.0, 60), "1048576 TB"},
        {-5, "-5 B"},
        {-5000, "-5000 B"},
        {1024 * 1.005, "1.01 KB"},  // the 15-digit value 1.005 rounds away from zero
        {1.125, "1.13 B"},
        {1.994, "1.99 B"},
        {1.999, "2 B"},
        {999.996, "1000 B"},
        {0.004, "0 B"},
        {-0.004, "0 B"},
        {0.0123, "0.01 B"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileHelper::GetFileSizeFriendlyName(c.bytes), c.text) << c.bytes;
    }
    test::TempDir dir;
    test::WriteFile(dir / "f", std::string(1536, 'x'));
    EXPECT_EQ(FileHelper::GetFileSizeFriendlyName(dir / "f"), "1.5 KB");
    // A missing file reads as 0 bytes, the same text as for an empty one.
    EXPECT_EQ(FileHelper::GetFileSizeFriendlyName(dir / "missing"), "0 B");
}

TEST(FileHelper, LengthAndExistence) {
    test::TempDir dir;
    test::WriteFile(dir / "f", "12345");
    EXPECT_EQ(FileHelper::GetFileLength(dir / "f"), 5);
    // The length 3 keeps the null byte inside the string. A C function would stop there and look
    // for a file "a", so the name has to be rejected as a whole.
    for (const std::string& bad : std::vector<std::string>{dir / "missing", dir.Path().string(),
                                                           std::string(), std::string("a\0b", 3)}) {
        // A length of 0 may mean an empty file or none at all; Exists tells them apart.
        EXPECT_EQ(FileHelper::GetFileLength(bad), 0) << bad;
        EXPECT_FALSE(FileHelper::Exists(bad)) << bad;
    }
    EXPECT_TRUE(FileHelper::Exists(dir / "f"));
    // The trailing slash asks for a folder, so an existing file does not match.
    EXPECT_FALSE(FileHelper::Exists(dir / "f/"));
}

TEST(FileHelper, StatusOfFreeMissingAndOddNames) {
    test::TempDir dir;
    test::WriteFile(dir / "f", "x");
    EXPECT_EQ(FileHelper::CheckFileStatus(dir / "f"), Status::Available);
    EXPECT_FALSE(FileHelper::IsFileInUse(dir / "f"));
    for (const std::string& missing : std::vector<std::string>{
             dir / "missing", dir.Path().string(), dir / "f/", std::string(), std::string("a\0b", 3)}) {
        EXPECT_EQ(FileHelper::CheckFileStatus(missing), Status::NotFound) << missing;
        // IsFileInUse is true for NotFound as well as for Locked, so a true answer does not prove
        // that somebody holds the file.
        EXPECT_TRUE(FileHelper::IsFileInUse(missing)) << missing;
    }
    // The probe closes the file again: a second exclusive open succeeds.
    EXPECT_EQ(FileHelper::CheckFileStatus(dir / "f"), Status::Available);
    // This stream only reads and lets others read, yet the file counts as Locked: the probe asks
    // for the file alone. The conflict also arises between two opens of one process.
    FileStream mine(dir / "f", FileMode::Open, FileAccess::Read, FileShare::Read);
    EXPECT_EQ(FileHelper::CheckFileStatus(dir / "f"), Status::Locked);
}

TEST(FileHelper, StatusWhileAnotherProcessHoldsTheFile) {
    test::TempDir dir;
    const std::string file = dir / "held.bin";
    test::WriteFile(file, "content");
    for (const char* mode : {"exclusive", "shared"}) {
        {
            test::ChildProcess holder({test::HelperTool(), "hold", file, mode, "-1"});
            ASSERT_TRUE(holder.WaitForOutput("ready\n")) << mode;
            EXPECT_EQ(FileHelper::CheckFileStatus(file), Status::Locked) << mode;
            EXPECT_TRUE(FileHelper::IsFileInUse(file)) << mode;
            // A killed holder cannot release anything itself; the status after the block shows
            // that its hold ended with the process.
            holder.Kill();
            EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
        }
        EXPECT_EQ(FileHelper::CheckFileStatus(file), Status::Available) << mode;
    }
    // The probes must open the file without emptying or changing it.
    EXPECT_EQ(test::ReadFile(file), "content");
}

TEST(FileHelper, StatusWithoutAccessRights) {
    std::vector<std::string> prefix;
    if (!test::AsUnprivileged(prefix)) {
        GTEST_SKIP() << "setpriv missing";
    }
    test::TempDir dir;
    // The child must be able to enter the folder, or it would be stopped there and could not tell
    // a missing file from a closed one.
    fs::permissions(dir.Path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                                    fs::perms::group_read | fs::perms::group_exec);
    const std::string closed = dir / "closed", open = dir / "open";
    test::WriteFile(closed, "x");
    test::WriteFile(open, "x");
    // Without a prefix the probe runs as the file's owner, so the owner has to be shut out as
    // well. With a prefix the child is another user, and it is enough that group and others get
    // nothing.
    fs::permissions(closed,
                    prefix.empty() ? fs::perms::none : fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(open, fs::perms::all);
    struct Case {
        std::string file;
        Status status;
    } cases[] = {
        {closed, Status::NoPermission}, {open, Status::Available}, {dir / "missing", Status::NotFound}};
    for (const auto& c : cases) {
        // With no prefix this process is itself bound by the permission bits, and no child is
        // needed.
        if (prefix.empty()) {
            EXPECT_EQ(FileHelper::CheckFileStatus(c.file), c.status) << c.file;
            continue;
        }
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), {test::HelperTool(), "status", c.file});
        test::ChildProcess probe(argv);
        EXPECT_EQ(probe.Wait(), 0);
        // The status travels as the number of its enum value, so tool and test must agree on the
        // order of FileStatus.
        EXPECT_EQ(probe.Output(), std::to_string(static_cast<int>(c.status)) + "\n") << c.file;
    }
}

TEST(FileHelper, SharingViolationCodes) {
    // Only the low 16 bits count: 0x80070020, the plain 32 and 0xFFFF0021 end in 0x20 or 0x21, the
    // Windows codes for sharing and lock violations. The neighbours 0x1F and 0x22 do not count,
    // nor does 0x00200000, where the 0x20 sits in the upper half.
    struct Case {
        std::uint32_t code;
        bool sharing;
    } cases[] = {{0x80070020u, true},  {0x80070021u, true},  {32, true},          {0xFFFF0021u, true},
                 {0x8007001Fu, false}, {0x80070022u, false}, {0x00200000u, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(FileHelper::IsSharingViolation(IOError("x", static_cast<std::int32_t>(c.code))), c.sharing)
            << c.code;
    }
    // The error of a held file carries the sharing-violation code.
    test::TempDir dir;
    test::WriteFile(dir / "f", "x");
    FileStream held(dir / "f", FileMode::Open, FileAccess::ReadWrite, FileShare::None);
    // Caught by hand because EXPECT_THROW would check the type only, and the code inside the
    // exception is what matters here.
    try {
        FileStream second(dir / "f", FileMode::Open, FileAccess::Read, FileShare::Read);
        ADD_FAILURE() << "second open succeeded";
    } catch (const IOError& e) {
        EXPECT_TRUE(FileHelper::IsSharingViolation(e));
    }
}

TEST(FileHelper, CreateDirectoryTreeAndWriting) {
    test::TempDir dir;
    // Takes the path of a file and creates the folders above it; the last part is taken for the
    // file's name and not created.
    FileHelper::CreateDirectoryTree(dir / "a/b/c/file.txt");
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
    EXPECT_FALSE(fs::exists(dir / "a/b/c/file.txt"));
    FileHelper::CreateDirectoryTree("bare-name.txt");         // nothing to create
    FileHelper::CreateDirectoryTree(dir / "a/b/c/file.txt");  // already there

    FileHelper::WriteAllTextSafe(dir / "x/y/t.txt", "abc");
    EXPECT_EQ(test::ReadFile(dir / "x/y/t.txt"), "abc");  // three bytes, no byte-order mark
    // Empty text must still cut the existing three bytes down to none.
    FileHelper::WriteAllTextSafe(dir / "x/y/t.txt", "");
    EXPECT_EQ(fs::file_size(dir / "x/y/t.txt"), 0u);

    test::WriteFile(dir / "plain", "x");
    // "plain" is a file, so no folder can be made beneath it.
    EXPECT_THROW(FileHelper::CreateDirectoryTree(dir / "plain/sub/f"), std::runtime_error);

    {
        // The stream holds the file until the block ends, so the status is Locked inside it, and
        // the content is read back only afterwards.
        FileStream s = FileHelper::CreateFileSafe(dir / "n/m/new.bin");
        s.Write(reinterpret_cast<const std::uint8_t*>("hello"), 5);
        EXPECT_EQ(FileHelper::CheckFileStatus(dir / "n/m/new.bin"), Status::Locked);
    }
    EXPECT_EQ(test::ReadFile(dir / "n/m/new.bin"), "hello");
    // Creating over an existing file empties it: 5 bytes become 0.
    FileHelper::CreateFileSafe(dir / "n/m/new.bin").Close();
    EXPECT_EQ(fs::file_size(dir / "n/m/new.bin"), 0u);
}

TEST(FileHelper, CreateFileSafeLeavesAHeldFileAlone) {
    test::TempDir dir;
    const std::string file = dir / "held";
    test::WriteFile(file, "keep me");
    test::ChildProcess holder({test::HelperTool(), "hold", file, "exclusive", "-1"});
    ASSERT_TRUE(holder.WaitForOutput("ready\n"));
    // Emptying the file as part of the open would lose the content before the conflict is noticed.
    // The unchanged text shows that neither call touches a file it cannot have to itself.
    EXPECT_THROW(FileHelper::CreateFileSafe(file), IOError);
    EXPECT_THROW(FileHelper::WriteAllTextSafe(file, "other"), IOError);
    EXPECT_EQ(test::ReadFile(file), "keep me");
}

TEST(FileHelper, DeleteMatchedFiles) {
    test::TempDir dir;
    for (const char* name : {"a.tmp", "b.tmp", "c.txt", "ab.tmp", "签.tmp", ".hidden.tmp"}) {
        test::WriteFile(dir / name, "x");
    }
    fs::create_directories(dir / "sub.tmp");
    test::WriteFile(dir / "sub.tmp/d.tmp", "x");
    // The narrow pattern goes first, because "*.tmp" would also remove ab.tmp, the file that shows
    // "?" to stand for exactly one character.
    FileHelper::DeleteMatchedFileFromFolder(dir.Path().string(), "?.tmp");
    EXPECT_FALSE(fs::exists(dir / "a.tmp"));
    EXPECT_FALSE(fs::exists(dir / "签.tmp"));  // "?" is one character, not one byte
    EXPECT_TRUE(fs::exists(dir / "ab.tmp"));
    FileHelper::DeleteMatchedFileFromFolder(dir.Path().string(), "*.tmp");
    EXPECT_FALSE(fs::exists(dir / "ab.tmp"));
    // Unlike in a shell, "*" also matches a leading dot.
    EXPECT_FALSE(fs::exists(dir / ".hidden.tmp"));
    EXPECT_TRUE(fs::exists(dir / "c.txt"));
    // The folder sub.tmp fits the pattern itself, yet it stays along with its content.
    EXPECT_TRUE(fs::exists(dir / "sub.tmp/d.tmp"));  // subfolders are not searched
    EXPECT_THROW(FileHelper::DeleteMatchedFileFromFolder(dir / "missing", "*"), IOError);
    // A pattern is for names within the folder; one with a path in it is an argument error, not an
    // empty match.
    EXPECT_THROW(FileHelper::DeleteMatchedFileFromFolder(dir.Path().string(), "../*"), std::invalid_argument);
}

TEST(FileHelper, ReadOnlyAttribute) {
    test::TempDir dir;
    const std::string file = dir / "f";
    test::WriteFile(file, "x");
    EXPECT_FALSE(FileHelper::IsFileReadOnly(file));
    auto [ok, err] = FileHelper::RemoveFileReadOnlyAttributes(file);
    EXPECT_TRUE(ok);
    EXPECT_EQ(err, "");
    // The right side takes the current bits and replaces the owner's with read and write, so group
    // and others may be anything. For 0644 it gives 0600 | 0044 = 0644, so the check passes.
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                  (fs::status(file).permissions() & ~fs::perms::owner_all));

    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read);
    EXPECT_TRUE(FileHelper::IsFileReadOnly(file));
    EXPECT_TRUE(FileHelper::RemoveFileReadOnlyAttributes(file).ok);
    EXPECT_FALSE(FileHelper::IsFileReadOnly(file));
    // Only the owner's write bit is added: 0440 becomes 0640, and the group still cannot write.
    EXPECT_EQ(fs::status(file).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    const auto missing = FileHelper::RemoveFileReadOnlyAttributes(dir / "missing");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.err.rfind("移除文件只读属性失败，调试信息：", 0), 0u) << missing.err;
    // Longer than the fixed prefix, so some detail about the cause has to follow it.
    EXPECT_GT(missing.err.size(), std::string("移除文件只读属性失败，调试信息：").size());
    // Asking about a missing file throws, while removing the attribute reports the same situation
    // in its result.
    EXPECT_THROW(FileHelper::IsFileReadOnly(dir / "missing"), IOError);
}

TEST(FileHelper, Sha256OfFiles) {
    test::TempDir dir;
    test::WriteFile(dir / "empty", "");
    // An empty file is no special case: this is the SHA-256 of zero bytes.
    EXPECT_EQ(FileHelper::ComputeSha256Hash(dir / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_THROW(FileHelper::ComputeSha256Hash(dir / "missing"), IOError);
}

TEST(FileStream, RefusesFoldersAndFifos) {
    test::TempDir dir;
    // On POSIX systems, opening a folder for reading succeeds, so the refusal has to come from a
    // check of what was opened.
    EXPECT_THROW(FileStream(dir.Path().string(), FileMode::Open, FileAccess::Read, FileShare::Read),
                 AccessDenied);
    // Mode 0600 lets the owner read, so missing rights are not what makes the open below fail.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Must not hang waiting for a writer.
    EXPECT_THROW(FileStream(dir / "fifo", FileMode::Open, FileAccess::Read, FileShare::Read), IOError);
    EXPECT_THROW(FileStream("", FileMode::Open, FileAccess::Read, FileShare::Read), std::invalid_argument);
}

// Create empties a file with content, and leaves a file with nothing to remove untouched: a
// truncation of an empty file still counts as one (its times change, and on ext4 the last close
// then writes out the whole new content).
TEST(FileStream, CreateTruncatesOnlyAFileWithContent) {
    test::TempDir dir;
    const fs::file_time_type past = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    for (const char* content : {"", "old content"}) {
        SCOPED_TRACE(content);
        const std::string file = dir / "existing";
        test::WriteFile(file, content);
        fs::last_write_time(file, past);
        FileStream s(file, FileMode::Create, FileAccess::Write, FileShare::None);
        EXPECT_EQ(s.Length(), 0);
        EXPECT_EQ(fs::last_write_time(file) == past, *content == '\0');
        s.Write(reinterpret_cast<const std::uint8_t*>("new"), 3);
        s.Close();
        EXPECT_EQ(test::ReadFile(file), "new");
    }
    FileStream fresh(dir / "fresh", FileMode::Create, FileAccess::Write, FileShare::None);
    EXPECT_EQ(fresh.Length(), 0);
}

// Through an istream, as the upload reads: the whole content past the buffer's size, the size
// from a seek to the end, and a second pass after seeking back.
TEST(FileStream, ReadThroughAnIstream) {
    test::TempDir dir;
    std::string content;
    for (int i = 0; content.size() < 10000; ++i) {
        content += std::to_string(i) + ",";
    }
    test::WriteFile((dir / "data").string(), content);
    FileStream file((dir / "data").string(), FileMode::Open, FileAccess::Read, FileShare::Read);
    FileStreamBuf buffer(file);
    std::istream in(&buffer);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
    in.clear();
    in.seekg(0, std::ios::end);
    EXPECT_EQ(static_cast<std::size_t>(in.tellg()), content.size());
    in.seekg(5000);
    std::string rest(content.size() - 5000, '\0');
    in.read(rest.data(), static_cast<std::streamsize>(rest.size()));
    EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(rest.size()));
    EXPECT_EQ(rest, content.substr(5000));
    in.seekg(-1, std::ios::beg);
    EXPECT_TRUE(in.fail());

    // Reads of every size, short ones through the buffer and long ones past it, mixed with single
    // characters: the bytes in order and the position where they leave off.
    in.clear();
    in.seekg(0);
    std::string again;
    for (std::size_t size : {1u, 3u, 4095u, 4096u, 4097u, 1u, 9000u, 7u, 20000u}) {
        std::string piece(size, '\0');
        in.read(piece.data(), static_cast<std::streamsize>(size));
        again.append(piece, 0, static_cast<std::size_t>(in.gcount()));
        if (in.gcount() == static_cast<std::streamsize>(size)) {
            EXPECT_EQ(static_cast<std::size_t>(in.tellg()), again.size());
            again += static_cast<char>(in.get());
        }
    }
    EXPECT_EQ(again.substr(0, content.size()), content);
    EXPECT_TRUE(in.eof());
}

}  // namespace
}  // namespace tessra
