#include "machine/enrol/signout_command.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/result.hpp"
#include "lifecycle/user_unit.hpp"
#include "machine/config/machine_config.hpp"
#include "machine/config/server_address.hpp"
#include "machine/enrol/change_config.hpp"
#include "machine/enrol/signin_command.hpp"
#include "machine/signin/door.hpp"
#include "wire/signin_replies.hpp"

namespace norvo_machine::enrol {

namespace json = boost::json;

namespace {

std::string success_line(bool left) {
    return json_line(json::object{{"left", left}, {"state", "signed_out"}});
}

// The service manager's restart on the platform the facts name.
std::expected<void, std::string> restart(norvo_platform::Facts const& facts,
                                         norvo_lifecycle::setup::CommandRunner const& runner) {
    if (facts.os == norvo_platform::Os::linux_) {
        return norvo_lifecycle::setup::restart_service(runner);
    }
    // The launchd job is registered again by the self-update's relaunch, which this build
    // does not carry; with no property list there is nothing to restart.
    return {};
}

// A machine address the hosted service gave out, under its machine domain or the one it used
// before; any other server is self-hosted.
bool hosted_server(std::string_view server) {
    auto const host = config::host_key(server);
    if (!host) {
        return false;
    }
    for (auto domain : {config::hosted_machine_domain, config::former_hosted_domain}) {
        if (host->ends_with(domain) && host->size() > domain.size() &&
            (*host)[host->size() - domain.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

std::expected<void, std::string> forget_server(std::filesystem::path const& folder) {
    return change_config(folder, "server", [](config::MachineConfig& c) {
        c.server.reset();
        return std::expected<void, std::string>{};
    });
}

void restart_after(norvo_platform::Facts const& facts,
                   norvo_lifecycle::setup::CommandRunner const& runner, std::ostream& err) {
    if (auto restarted = restart(facts, runner); !restarted) {
        err << "norvo signout: the service was not restarted: " << restarted.error() << '\n';
        err.flush();
    }
}

}  // namespace

std::expected<int, std::string> signout_command(norvo_platform::Facts const& facts,
                                                identity::Identity const& identity,
                                                norvo_product::Product const& product,
                                                norvo_lifecycle::setup::CommandRunner const& runner,
                                                std::ostream& out, std::ostream& err) {
    auto const folder = facts.dirs.config;
    auto loaded = config::load_with_metadata(folder);
    if (!loaded) {
        return std::unexpected(std::move(loaded).error());
    }
    if (!loaded->config.server) {
        out << success_line(false);
        out.flush();
        return 0;
    }
    // A self-hosted server was never joined through the sign-in service, which has nothing to
    // let go of: the server is only forgotten here.
    auto const server = *loaded->config.server;
    if (!hosted_server(server)) {
        NORVO_TRY(forget_server(folder));
        out << success_line(false);
        out.flush();
        err << "norvo signout: this machine no longer links to the self-hosted server " << server
            << "; the sign-in service was not asked. Its operator can remove this machine's key "
               "there.\n";
        err.flush();
        restart_after(facts, runner, err);
        return 0;
    }
    signin::Door door(product.entrance, identity);
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, door.leave(), boost::asio::use_future);
    io.run();
    auto left = future.get();
    if (!left) {
        if (auto const* refusal = left.error().refusal()) {
            out << json_line(norvo_wire::setup::to_value(*refusal));
        } else {
            out << json_line(
                json::object{{"error", "unavailable"}, {"message", left.error().message()}});
        }
        out.flush();
        return 1;
    }
    NORVO_TRY(forget_server(folder));
    // The line comes first: whoever waits for it must not wait on the service manager too.
    out << success_line(*left);
    out.flush();
    restart_after(facts, runner, err);
    return 0;
}

}  // namespace norvo_machine::enrol
