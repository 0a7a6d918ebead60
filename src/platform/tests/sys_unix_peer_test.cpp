/*
 * Tests finding out who is at the other end of a Unix socket: the inode of the peer socket and a
 * pidfd for the peer process. A connected pair within this process supplies both ends, so the
 * expected answers are at hand.
 */
#include "platform/sys_unix_peer.hpp"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sys_pidfd.hpp"

namespace norvo_platform::sys {
namespace {

TEST(UnixPeer, TheInodeOfTheOtherEndAndThePidfdOfWhoMadeIt) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd a{pair[0]};
    UniqueFd b{pair[1]};
    auto peer = unix_peer_inode(a.get());
    ASSERT_TRUE(peer) << peer.error().message();
    EXPECT_EQ(*peer, fstat(b.get())->st_ino);
    EXPECT_NE(*peer, fstat(a.get())->st_ino);

    auto pidfd = peer_pidfd(a.get());
    // Kernels that do not know the option answer `ENOPROTOOPT`; the inode checks above have
    // already run by then.
    if (!pidfd && pidfd.error().code == ENOPROTOOPT) {
        GTEST_SKIP() << "this kernel has no SO_PEERPIDFD";
    }
    ASSERT_TRUE(pidfd) << pidfd.error().message();
    // Signal 0 delivers nothing and only checks that the process can be signalled; here that is
    // the test process, which made the pair.
    EXPECT_EQ(pidfd_send_signal(pidfd->get(), 0), 0);
}

TEST(UnixPeer, AFileHasNoPeer) {
    auto fd = open("/proc/self/stat", O_RDONLY);
    ASSERT_TRUE(fd);
    auto peer = unix_peer_inode(fd->get());
    ASSERT_FALSE(peer);
    EXPECT_EQ(peer.error().code, ENOTSOCK);
}

}  // namespace
}  // namespace norvo_platform::sys
