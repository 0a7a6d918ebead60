#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "app/host/host.hpp"
#include "local-api/answer.hpp"
#include "local-api/answer/capabilities.hpp"
#include "local-api/answer/control.hpp"

/// The app's own handlers of window calls that reach the machine.
namespace norvo_app_host::ipc::app {

/// One control call whose answer is read as A; a transport or service error passes through,
/// an answer A refuses is `bad_answer` naming the operation.
template <class A>
Outcome<A> call_as(System& system, std::string_view op, boost::json::value const& args) {
    auto ok = system.control().call(op, args);
    if (!ok) {
        return std::unexpected(std::move(ok).error().to_ipc_error());
    }
    return norvo_local_api::read_answer<A>(op, *ok);
}

/// A call passed on unchanged: the operation's name is the method's.
template <class A>
Outcome<A> forward(System& system, std::string_view op, boost::json::object args = {}) {
    return call_as<A>(system, op, args);
}

/// The sentence for one blocking item.
std::string blocking_text(norvo_local_api::answer::machine::BlockingItem const& item);

norvo_local_api::answer::app::AppStatus app_status(System& system);
answer::AppAgents app_agents(System& system);

/// Asks the person, then the service for a nonce.
Outcome<std::string> present(System& system, std::string_view reason, std::string_view label);

Outcome<norvo_local_api::answer::control::ControlState> resume(System& system);
Outcome<norvo_local_api::answer::control::Ceiling> apply_ceiling(
    System& system, norvo_local_api::CeilingApplyParams const& p);
Outcome<norvo_local_api::answer::capabilities::CapabilityApproved> approve(
    System& system, norvo_local_api::CapabilityApproveParams const& p);

/// A process's full program name: the kernel keeps only the first 15 bytes of it (`comm`), so a
/// name that long is taken from the base name of the command line's first word (`cmdline`, NUL
/// separated) when that begins with it; otherwise `comm` as it is.
std::string process_name(std::string_view comm, std::string_view cmdline);

/// The machine's process list with each cut name made whole from /proc/<pid>/cmdline.
Outcome<norvo_local_api::answer::control::LocalProcesses> processes(System& system);

/// Reads what the sign-in program printed for the code steps; restarts the agent on "added".
Outcome<norvo_local_api::answer::app::SigninAnswer> signed_in(System& system,
                                                              Outcome<boost::json::value> printed);

}  // namespace norvo_app_host::ipc::app
