// The library's sockets stay the process's own across fork(): a forked child has
// them closed at once, and never closes their numbers again later.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "ForkedChild.h"
#include "net/Fd.h"

namespace {

using eipScanner::net::Fd;
using testsupport::runInForkedChild;

bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(FdAcrossFork, socketsAreClosedInTheChildAndStayOpenInTheParent) {
    Fd socket = Fd::socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    Fd plain(::dup(STDERR_FILENO));
    ASSERT_TRUE(socket.valid() && plain.valid());
    const int number = socket.get();

    const int code = runInForkedChild([&] {
        if (isOpen(number)) {
            return 1;  // the child still holds the parent's socket
        }
        if (!isOpen(plain.get())) {
            return 2;  // a descriptor that is not a socket of the library's was closed too
        }
        // The number is free again; something of the child's own takes it, and
        // dropping the inherited Fd must leave that alone.
        const int own = ::dup2(STDERR_FILENO, number);
        if (own != number) {
            return 3;
        }
        socket.reset();
        return isOpen(own) ? 0 : 4;
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(isOpen(number));
    EXPECT_TRUE(isOpen(plain.get()));
}

TEST(FdAcrossFork, aSocketMadeInTheChildIsTheChildsOwn) {
    const int code = runInForkedChild([] {
        Fd socket = Fd::socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const int number = socket.get();
        socket.reset();
        return isOpen(number) ? 1 : 0;
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
