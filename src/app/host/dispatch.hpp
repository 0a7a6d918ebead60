#pragma once

#include "app/host/host.hpp"
#include "local-api/call.hpp"
#include "local-api/reply.hpp"

namespace norvo_app_host::ipc {

/// Runs one window call to its reply; every failure is a reply.
norvo_local_api::Reply dispatch(System& system, DockOps& dock, norvo_local_api::Call call);

}  // namespace norvo_app_host::ipc
