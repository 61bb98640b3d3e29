/*
 * Exercises the asynchronous FileHelper calls by waiting on the returned futures with get() and
 * checking results, files on disk and, for calls that pause and retry, the time taken. Locks and
 * missing rights are set up with a separate process, the HelperTool, which prints "ready" once it
 * is in position; a test must wait for that line before it acts. Errors arrive in two ways:
 * copying and moving return a result with a message, while reading, writing, replacing and hashing
 * throw from the expression that ends in get().
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "helpers/FileHelper.h"
#include "tests/helpers/TestFiles.h"
#include "tests/support/ChildProcess.h"

namespace tessra {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Cuts off to whole milliseconds: 2499.9 ms counts as 2499 and would miss a lower bound of 2500.
milliseconds Since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// Answers that come without a pause. An empty name fails at once although 10 seconds are allowed,
// and with 0 seconds even the free file gives false. The limit of 500 ms is half a probe interval,
// so a single pause would show.
TEST(FileHelperAsync, WaitFileAvailableQuickAnswers) {
    test::TempDir dir;
    test::WriteFile(dir / "free", "x");
    struct Case {
        std::string file;
        int waitSecond;
        bool result;
    } cases[] = {
        {"", 10, false}, {dir / "free", 0, false}, {dir / "free", 10, true}, {dir / "missing", 0, false}};
    for (const auto& c : cases) {
        const auto start = Clock::now();
        EXPECT_EQ(FileHelper::WaitFileAvailable(c.file, c.waitSecond).get(), c.result) << c.file;
        EXPECT_LT(Since(start), milliseconds(500)) << c.file;
    }
}

TEST(FileHelperAsync, WaitFileAvailableProbesOncePerSecond) {
    test::TempDir dir;
    const std::string file = dir / "held";
    test::WriteFile(file, "x");
    {
        // Held for 2.5 s: probes at 0, 1 and 2 s fail, the fourth at 3 s succeeds.
        test::ChildProcess holder({test::HelperTool(), "hold", file, "exclusive", "2500"});
        ASSERT_TRUE(holder.WaitForOutput("ready\n"));
        const auto start = Clock::now();
        EXPECT_TRUE(FileHelper::WaitFileAvailable(file, 10).get());
        const milliseconds took = Since(start);
        // The release is noticed only at the next probe, so the wait ends near 3000 ms, not 2500.
        // The limit of 3900 ms rules out a fifth probe at 4 s.
        EXPECT_GE(took, milliseconds(2500));
        EXPECT_LT(took, milliseconds(3900));
        EXPECT_EQ(holder.Wait(), 0);
    }
    // A file that never turns up: two probes, each followed by a pause.
    const auto start = Clock::now();
    EXPECT_FALSE(FileHelper::WaitFileAvailable(dir / "missing", 2).get());
    // Two pauses of 1 s make about 2000 ms. 1950 leaves a little slack for timers, and 2900 rules
    // out a third pause.
    EXPECT_GE(Since(start), milliseconds(1950));
    EXPECT_LT(Since(start), milliseconds(2900));
}

// Nothing in these lists calls for a second pass, so each call ends well below the 1000 ms pause.
// Missing files are no obstacle, and naming "a" twice does no harm.
TEST(FileHelperAsync, DeleteFilesQuickCases) {
    test::TempDir dir;
    test::WriteFile(dir / "a", "x");
    test::WriteFile(dir / "b", "x");
    struct Case {
        std::vector<std::string> files;
    } cases[] = {
        {{}}, {{dir / "missing1", dir / "missing2"}}, {{dir / "a", dir / "a", dir / "b", dir / "none"}}};
    for (const auto& c : cases) {
        const auto start = Clock::now();
        FileHelper::DeleteFilesAsync(c.files, 1000).get();
        EXPECT_LT(Since(start), milliseconds(500));
    }
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_FALSE(fs::exists(dir / "b"));
    // The macro covers the call and get() together, so it does not matter which of the two throws.
    EXPECT_THROW(FileHelper::DeleteFilesAsync({dir / "x"}, -1).get(), std::invalid_argument);

    test::WriteFile(dir / "c", "x");
    FileHelper::DeleteFileUntilDone(dir / "c").get();
    EXPECT_FALSE(fs::exists(dir / "c"));
    const auto start = Clock::now();
    // A name that is not there counts as done, so the call returns without a retry.
    FileHelper::DeleteFileUntilDone(dir / "missing").get();
    EXPECT_LT(Since(start), milliseconds(500));
}

TEST(FileHelperAsync, DeleteFilesRetriesUntilDeletable) {
    std::vector<std::string> argv;
    // Permission bits do not bind root, so the deletion runs in a child without privileges. argv
    // receives the command prefix for that, and the tool's own arguments are appended to it.
    if (!test::AsUnprivileged(argv)) {
        GTEST_SKIP() << "setpriv missing";
    }
    // The deleting user may not change the folder for 2.5 s; the fourth pass, at 3 s, succeeds.
    test::TempDir dir;
    fs::create_directory(dir / "locked");
    const std::string file = dir / "locked/f";
    test::WriteFile(file, "x");
    // The child may run as another user, so the outer folder has to be open to others for reading
    // and searching.
    fs::permissions(dir.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    // Removing a name takes write permission on the folder that holds it, not on the file, so it
    // is this folder that loses its write bits.
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    argv.insert(argv.end(), {test::HelperTool(), "deletefiles", "1000", file, file});
    test::ChildProcess deleter(argv);
    ASSERT_TRUE(deleter.WaitForOutput("ready\n"));
    std::this_thread::sleep_for(milliseconds(2500));
    fs::permissions(dir / "locked", fs::perms::all);
    EXPECT_EQ(deleter.Wait(), 0);
    // What follows "ready\n" is the duration in milliseconds, taken by the tool itself. The wait
    // above has made sure that those 6 characters are there, so substr cannot start past the end.
    const std::string took = deleter.Output().substr(std::string("ready\n").size());
    EXPECT_FALSE(fs::exists(file));
    ASSERT_FALSE(took.empty());
    EXPECT_GE(std::stoi(took), 2900);
    EXPECT_LT(std::stoi(took), 3900);
}

// Two calls for the same job: ReadAllBytes turns a missing file, a folder and an exclusively held
// file into nullopt, while ReadAllBytesAsync throws IOError for the held one. A holder that shares
// the file does not stand in the way.
TEST(FileHelperAsync, ReadAllBytesSharing) {
    test::TempDir dir;
    const std::string file = dir / "f";
    test::WriteFile(file, "shared content");
    EXPECT_EQ(FileHelper::ReadAllBytes(dir / "missing").get(), std::nullopt);
    EXPECT_EQ(FileHelper::ReadAllBytes(dir.Path().string()).get(), std::nullopt);
    {
        test::ChildProcess writer({test::HelperTool(), "hold", file, "shared", "-1"});
        ASSERT_TRUE(writer.WaitForOutput("ready\n"));
        EXPECT_EQ(FileHelper::ReadAllBytes(file).get(), test::ToBytes("shared content"));
    }
    {
        // Set in a block of its own so that the shared holder is out of scope first; an exclusive
        // hold would clash with it.
        test::ChildProcess owner({test::HelperTool(), "hold", file, "exclusive", "-1"});
        ASSERT_TRUE(owner.WaitForOutput("ready\n"));
        EXPECT_EQ(FileHelper::ReadAllBytes(file).get(), std::nullopt);
        EXPECT_THROW(FileHelper::ReadAllBytesAsync(file).get(), IOError);
    }
}

TEST(FileHelperAsync, WholeFileReadAndWrite) {
    test::TempDir dir;
    Bytes big(300000);
    // 251 is prime, so the pattern does not line up with buffers whose size is a power of two:
    // byte 4096 is 80, not 0. A block that is lost, doubled or swapped would show.
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<std::uint8_t>(i % 251);
    }
    FileHelper::WriteAllBytesAsync(dir / "big", big).get();
    EXPECT_EQ(FileHelper::ReadAllBytesAsync(dir / "big").get(), big);
    // Two bytes written over 300000 must leave two, which fails if the old content is not cut off.
    FileHelper::WriteAllBytesAsync(dir / "big", Bytes{1, 2}).get();
    EXPECT_EQ(FileHelper::ReadAllBytesAsync(dir / "big").get(), (Bytes{1, 2}));
    // Writing nothing still creates the file, and reading it back gives an empty array, not an
    // error.
    FileHelper::WriteAllBytesAsync(dir / "empty", {}).get();
    EXPECT_EQ(FileHelper::ReadAllBytesAsync(dir / "empty").get(), Bytes{});
    EXPECT_THROW(FileHelper::ReadAllBytesAsync(dir / "missing").get(), IOError);
    // A write does not create missing folders, whereas MoveFileAsync does.
    EXPECT_THROW(FileHelper::WriteAllBytesAsync(dir / "no/such/folder", Bytes{1}).get(), IOError);
}

TEST(FileHelperAsync, CopyFile) {
    test::TempDir dir;
    const std::string src = dir / "src", dst = dir / "dst";
    test::WriteFile(dst, "old target content that is longer");
    // With no source to read, the copy has to fail before the target is emptied; the old content
    // is compared below.
    auto [ok, err] = FileHelper::CopyFileAsync(dir / "missing", dst).get();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(test::ReadFile(dst), "old target content that is longer");

    std::string content(200000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        // The cast keeps the low byte, so index 9 gives 279 - 256 = 23. As 31 is odd, all 256 byte
        // values occur, zero included.
        content[i] = static_cast<char>(i * 31);
    }
    test::WriteFile(src, content);
    const OkErr copied = FileHelper::CopyFileAsync(src, dst).get();
    EXPECT_TRUE(copied.ok) << copied.err;
    EXPECT_EQ(copied.err, "");
    EXPECT_EQ(test::ReadFile(dst), content);

    // Onto itself, or onto a target another process holds: refused, nothing lost.
    EXPECT_FALSE(FileHelper::CopyFileAsync(src, src).get().ok);
    // Emptying the target first would destroy the source here, so the content is compared and not
    // only the result.
    EXPECT_EQ(test::ReadFile(src), content);
    test::WriteFile(dst, "held");
    test::ChildProcess holder({test::HelperTool(), "hold", dst, "exclusive", "-1"});
    ASSERT_TRUE(holder.WaitForOutput("ready\n"));
    EXPECT_FALSE(FileHelper::CopyFileAsync(src, dst).get().ok);
    EXPECT_EQ(test::ReadFile(dst), "held");
    EXPECT_FALSE(FileHelper::CopyFileAsync(src, dir / "no/folder/dst").get().ok);
}

// The source is checked before the target: with both paths empty, the message is about the source.
// Messages show the path tidied up, and since "sub" does not exist, "sub/../missing2" can only
// have been shortened as text.
TEST(FileHelperAsync, MoveFileMessages) {
    test::TempDir dir;
    struct Case {
        std::string src, dst, err;
    } cases[] = {
        {"", "", "源路径不能为空"},
        {"", dir / "t", "源路径不能为空"},
        {dir / "s", "", "目标路径不能为空"},
        {dir / "missing", dir / "t", "源文件不存在: " + (dir / "missing").string()},
        {dir / "sub/../missing2", dir / "t", "源文件不存在: " + (dir / "missing2").string()},
    };
    for (const auto& c : cases) {
        auto [ok, err] = FileHelper::MoveFileAsync(c.src, c.dst).get();
        EXPECT_FALSE(ok);
        EXPECT_EQ(err, c.err);
    }
    // A relative source is reported in its full form.
    const std::string cwd = fs::current_path().string();
    const MoveResult rel = FileHelper::MoveFileAsync("tessra-no-such-file", dir / "t").get();
    EXPECT_EQ(rel.err, "源文件不存在: " + cwd + "/tessra-no-such-file");
}

TEST(FileHelperAsync, MoveFileReplacesAndCreatesFolders) {
    test::TempDir dir;
    test::WriteFile(dir / "s", "new");
    test::WriteFile(dir / "old", "old");
    MoveResult r = FileHelper::MoveFileAsync(dir / "s", dir / "old").get();
    EXPECT_TRUE(r.ok);
    // Success leaves err as nullopt here, where a copy returns an empty string.
    EXPECT_EQ(r.err, std::nullopt);
    EXPECT_EQ(test::ReadFile(dir / "old"), "new");
    EXPECT_FALSE(fs::exists(dir / "s"));
    // Neither x nor x/y exists yet; the move creates both.
    r = FileHelper::MoveFileAsync(dir / "old", dir / "x/y/moved").get();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(test::ReadFile(dir / "x/y/moved"), "new");

    // Onto itself, also through a linked folder: the file stays.
    fs::create_directory_symlink(dir / "x", dir / "alias");
    // Three spellings of one file: plain, with "..", and through the linked folder. Clearing the
    // target first would destroy the only copy.
    for (const std::string& same : {(dir / "x/y/moved").string(), (dir / "x/y/../y/moved").string(),
                                    (dir / "alias/y/moved").string()}) {
        r = FileHelper::MoveFileAsync(dir / "x/y/moved", same).get();
        EXPECT_TRUE(r.ok) << same;
        EXPECT_EQ(test::ReadFile(dir / "x/y/moved"), "new") << same;
    }
    // Two hard links are two names: the move goes ahead.
    fs::create_hard_link(dir / "x/y/moved", dir / "link");
    // A bare rename() between two hard links to one file reports success and does nothing, so the
    // check that "link" is gone matters.
    EXPECT_TRUE(FileHelper::MoveFileAsync(dir / "link", dir / "x/y/moved").get().ok);
    EXPECT_FALSE(fs::exists(dir / "link"));
    EXPECT_EQ(test::ReadFile(dir / "x/y/moved"), "new");
    // So is a target that is a symbolic link to the source: the link is replaced by the file.
    fs::create_symlink(dir / "x/y/moved", dir / "pointer");
    // Following the link would make both paths look like the same file and turn this into a move
    // onto itself; the last part of the target must be judged unresolved.
    EXPECT_TRUE(FileHelper::MoveFileAsync(dir / "x/y/moved", dir / "pointer").get().ok);
    EXPECT_FALSE(fs::exists(dir / "x/y/moved"));
    EXPECT_FALSE(fs::is_symlink(dir / "pointer"));
    EXPECT_EQ(test::ReadFile(dir / "pointer"), "new");
}

TEST(FileHelperAsync, Replace) {
    test::TempDir dir;
    test::WriteFile(dir / "src", "source");
    // Unlike a move, a replace needs an existing target and refuses the source as its own target.
    // The read after these refusals checks that the source has survived them.
    EXPECT_THROW(FileHelper::ReplaceAsync(dir / "src", dir / "missing", "").get(), IOError);
    EXPECT_THROW(FileHelper::ReplaceAsync(dir / "src", dir / "src", "").get(), IOError);
    EXPECT_THROW(FileHelper::ReplaceAsync(dir / "src", dir.Path().string(), "").get(), AccessDenied);
    EXPECT_THROW(FileHelper::ReplaceAsync("", dir / "src", "").get(), std::invalid_argument);
    EXPECT_EQ(test::ReadFile(dir / "src"), "source");

    test::WriteFile(dir / "dst", "destination");
    FileHelper::ReplaceAsync(dir / "src", dir / "dst", dir / "backup").get();
    EXPECT_EQ(test::ReadFile(dir / "dst"), "source");
    EXPECT_FALSE(fs::exists(dir / "src"));
    // Although a backup path was given, no backup remains after a success.
    EXPECT_FALSE(fs::exists(dir / "backup"));
}

TEST(FileHelperAsync, Sha256OnAWorker) {
    test::TempDir dir;
    test::WriteFile(dir / "abc", "abc");
    // The expected text is the published SHA-256 test value for "abc", so the digest has to be 64
    // hex digits in lower case.
    EXPECT_EQ(FileHelper::ComputeSha256HashAsync(dir / "abc").get(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_THROW(FileHelper::ComputeSha256HashAsync(dir / "missing").get(), IOError);
}

}  // namespace
}  // namespace tessra
