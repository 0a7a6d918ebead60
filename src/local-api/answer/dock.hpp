#pragma once

#include <cstdint>
#include <string>

#include "local-api/detail/record.hpp"

namespace norvo_local_api::answer::dock {

/// A terminal session of the agent dock was opened: its number, the agent and the folder used.
struct DockOpened {
    std::uint32_t id = 0;
    std::string clientId;
    std::string cwd;
};

}  // namespace norvo_local_api::answer::dock

template <>
struct norvo_local_api::detail::Record<norvo_local_api::answer::dock::DockOpened> {
    using T = norvo_local_api::answer::dock::DockOpened;
    static constexpr std::string_view name = "DockOpened";
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(id, defaulted), NORVO_LOCAL_API_F(clientId, defaulted),
                   NORVO_LOCAL_API_F(cwd, defaulted)};
};
