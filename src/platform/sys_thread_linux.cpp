#include <algorithm>
#include <array>
#include <cstring>
#include <pthread.h>

#include "platform/sys_thread.hpp"

namespace norvo_platform::sys {

namespace {

// The kernel's TASK_COMM_LEN, with its terminating NUL.
constexpr std::size_t name_capacity = 16;

}  // namespace

Result<void> set_thread_name(std::string_view name) {
    std::array<char, name_capacity> buf{};
    std::memcpy(buf.data(), name.data(), std::min(name.size(), name_capacity - 1));
    // pthread_setname_np returns the error number rather than setting errno.
    if (int rc = ::pthread_setname_np(::pthread_self(), buf.data()); rc != 0) {
        return std::unexpected(Error::from_errno("pthread_setname_np", rc));
    }
    return {};
}

Result<std::string> thread_name() {
    std::array<char, name_capacity> buf{};
    if (int rc = ::pthread_getname_np(::pthread_self(), buf.data(), buf.size()); rc != 0) {
        return std::unexpected(Error::from_errno("pthread_getname_np", rc));
    }
    return std::string(buf.data());
}

}  // namespace norvo_platform::sys
