/*
 * Tests UniqueFd on real pipe descriptors and asks the kernel whether a number is still open, so a
 * close the object only claims would show up. The first test follows ownership through moves,
 * Release and Reset; the second checks what Close returns. The kernel reuses freed numbers, so the
 * checks on a closed descriptor run before the next one is opened.
 */
#include "helpers/UniqueFd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tessra {
namespace {

bool IsOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// Each descriptor is closed exactly once, by whoever owns it last.
TEST(UniqueFdTest, ClosesWhatItOwnsOnce) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const int a = fds[0], b = fds[1];
    {
        UniqueFd first(a);
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first.Valid());
        EXPECT_EQ(second.Get(), a);
        UniqueFd third(b);
        // Taking another's descriptor closes the one it had.
        third = std::move(second);
        EXPECT_FALSE(IsOpen(b));
        EXPECT_TRUE(IsOpen(a));
        EXPECT_EQ(third.Get(), a);
    }
    EXPECT_FALSE(IsOpen(a));

    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    {
        UniqueFd handed(fds[0]);
        EXPECT_EQ(handed.Release(), fds[0]);
        UniqueFd reset(fds[1]);
        reset.Reset();
        EXPECT_FALSE(IsOpen(fds[1]));
    }
    EXPECT_TRUE(IsOpen(fds[0])) << "a released descriptor is the caller's";
    ::close(fds[0]);
}

TEST(UniqueFdTest, CloseReportsItsError) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[1]);
    UniqueFd open(fds[0]);
    EXPECT_EQ(open.Close(), 0);
    EXPECT_FALSE(open.Valid());
    EXPECT_FALSE(IsOpen(fds[0]));
    EXPECT_EQ(open.Close(), 0) << "nothing is closed twice";
    // A number that was never open.
    UniqueFd bad(fds[0]);
    // The descriptor was closed through `open` above and nothing has been opened since, so the
    // number is free and close fails with EBADF.
    EXPECT_EQ(bad.Close(), EBADF);
    EXPECT_FALSE(bad.Valid());
}

}  // namespace
}  // namespace tessra
