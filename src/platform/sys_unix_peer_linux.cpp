/*
 * Finds the peer of a Unix socket in one exchange over netlink: fstat gives the socket's own
 * inode, a request names that inode, and the attributes of the reply are searched for the peer's.
 * Each step feeds the next, so their order is fixed. A reply that yields no peer ends in ENOTCONN.
 */
#include <array>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "platform/sys_unix_peer.hpp"

namespace norvo_platform::sys {

Result<ino_t> unix_peer_inode(int fd) {
    auto st = sys::fstat(fd);
    if (!st) {
        return std::unexpected(st.error());
    }
    if (!S_ISSOCK(st->st_mode)) {
        return std::unexpected(Error::from_errno("sock_diag", ENOTSOCK));
    }
    auto nl = sys::socket(AF_NETLINK, SOCK_DGRAM, NETLINK_SOCK_DIAG);
    if (!nl) {
        return std::unexpected(nl.error());
    }

    // Header and body go out as one message, so they lie in one struct and nlmsg_len covers both.
    // The braces zero the fields that are not set below.
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } ask{};

    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = AF_UNIX;
    ask.request.udiag_states = ~0U;
    // The request holds 32 bits of the inode; the reply is matched against this narrowed value.
    ask.request.udiag_ino = static_cast<__u32>(st->st_ino);
    ask.request.udiag_show = UDIAG_SHOW_PEER;
    // No cookie: the socket is named by its inode alone.
    ask.request.udiag_cookie[0] = ~0U;
    ask.request.udiag_cookie[1] = ~0U;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(nl->get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel),
                        sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        return std::unexpected(Error::from_errno("sock_diag send", errno));
    }
    // The buffer is read through nlmsghdr pointers, so it needs that type's alignment, which a
    // plain char array does not promise.
    alignas(nlmsghdr) std::array<char, 8192> buf{};
    ssize_t got;
    do {
        got = ::recv(nl->get(), buf.data(), buf.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return std::unexpected(Error::from_errno("sock_diag recv", errno));
    }
    auto len = static_cast<unsigned>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            auto const* e = static_cast<nlmsgerr const*>(NLMSG_DATA(h));
            // Netlink reports errors as negated errno values: -2 becomes ENOENT. A value that is
            // not negative names no error and becomes EPROTO.
            return std::unexpected(
                Error::from_errno("sock_diag", e->error < 0 ? -e->error : EPROTO));
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
            continue;
        }
        auto const* msg = static_cast<unix_diag_msg const*>(NLMSG_DATA(h));
        if (msg->udiag_ino != ask.request.udiag_ino) {
            continue;
        }
        // The bytes after the fixed part are attributes; RTA_NEXT lowers this count as it walks,
        // and RTA_OK stops the walk at the end.
        auto attr_len = static_cast<unsigned>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
        for (auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(NLMSG_DATA(h)) +
                                                 NLMSG_ALIGN(sizeof *msg));
             RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
            if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof(__u32)) {
                __u32 peer = 0;
                std::memcpy(&peer, RTA_DATA(a), sizeof peer);
                // Zero names no socket; both loops are left and ENOTCONN is returned.
                if (peer == 0) {
                    break;
                }
                return static_cast<ino_t>(peer);
            }
        }
        break;
    }
    return std::unexpected(Error::from_errno("sock_diag", ENOTCONN));
}

}  // namespace norvo_platform::sys
