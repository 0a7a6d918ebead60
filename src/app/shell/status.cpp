#include "app/shell/status.hpp"

#include <fmt/format.h>
#include <ostream>

#include <boost/json/object.hpp>

#include "app/shell/headline.hpp"
#include "app/shell/health.hpp"
#include "app/shell/line_io.hpp"
#include "app/shell/ownership.hpp"
#include "app/shell/texts.hpp"
#include "base/utf8.hpp"
#include "computer/helper_client.hpp"
#include "machine/control_client/client.hpp"

namespace norvo_app::shell {

namespace json = boost::json;
using norvo_machine::control_client::CallErrorKind;
using norvo_machine::control_client::CallResult;
using norvo_machine::control_client::Client;

namespace {

constexpr std::string_view client_name = "norvo-app";

CallResult<json::value> machine_status(std::filesystem::path const& config) {
    auto client = Client::connect(config / "control.sock", client_name);
    if (!client) {
        return std::unexpected(client.error());
    }
    return client->call("status.get", json::object{});
}

std::optional<AppHealth> read_health(std::filesystem::path const& path) {
    auto fd = line_io::connect(path);
    if (!fd || !line_io::set_receive_timeout(fd->get(), std::chrono::seconds(3)) ||
        !line_io::set_send_timeout(fd->get(), std::chrono::seconds(2)) ||
        !line_io::write(fd->get(), "health-v1\n")) {
        return std::nullopt;
    }
    auto line = line_io::read_line(fd->get(), 2049);
    if (!line || line->size() > 2048 || line->back() != '\n' ||
        !norvo_base::utf8::is_valid(*line)) {
        return std::nullopt;
    }
    return parse_health(*line);
}

bool helper_answers(std::filesystem::path const& config) {
    norvo_computer::helper::HelperClient::Options options;
    options.path = (config / "helper.sock").string();
    return norvo_computer::helper::HelperClient::connect(std::move(options)).has_value();
}

}  // namespace

int status(std::filesystem::path const& config, std::ostream& out) {
    bool const app = tell_running(config / "app.sock", "ping");
    out << fmt::format("app: {}\n", app ? "running" : "not running") << std::flush;

    norvo_computer::helper::HelperClient::Options options;
    options.path = (config / "helper.sock").string();
    auto helper = norvo_computer::helper::HelperClient::connect(std::move(options));
    if (!helper) {
        out << fmt::format("helper socket: not answering ({})\n", helper.error().message);
    } else if (auto probe = (*helper)->probe(); !probe) {
        out << fmt::format("helper socket: error ({})\n", probe.error().message);
    } else {
        out << fmt::format("helper socket: answers (screen_capture {}, accessibility {})\n",
                           probe->permissions.screen_capture, probe->permissions.accessibility);
    }
    out << std::flush;

    auto machine = machine_status(config);
    if (!machine && machine.error().kind == CallErrorKind::not_running) {
        // Nothing listens: said in words, with the folder looked in, not as the system's error.
        std::error_code ec;
        bool const there =
            std::filesystem::exists(std::filesystem::symlink_status(config / "control.sock", ec));
        out << fmt::format("machine control socket: not running ({} control.sock in {})\n",
                           there ? "nothing answers at" : "no", config.string());
    } else if (!machine) {
        out << fmt::format("machine control socket: {}\n", machine.error().message());
    } else {
        auto const* readable = machine->is_object() ? &*machine : nullptr;
        out << fmt::format("machine control socket: answers ({})\n", headline(readable).text);
        if (auto hello = Client::connect(config / "control.sock", client_name)) {
            bool signed_app = false;
            if (auto const* g = hello->greeting().if_object()) {
                if (auto const* peer = g->if_contains("peer"); peer && peer->is_object()) {
                    auto const* s = peer->get_object().if_contains("signed_app");
                    signed_app = s && s->is_bool() && s->get_bool();
                }
            }
            out << (signed_app ? std::string("presence: the machine accepts this process as the "
                                             "signed app\n")
                               : fmt::format("presence: the machine does not accept this process "
                                             "as the signed app (unsigned, a dev id, or another "
                                             "identifier): {}\n",
                                             texts.presence_refused));
        }
    }
    out << std::flush;
    return app ? 0 : 1;
}

int strict_status(std::filesystem::path const& config, std::ostream& out) {
    auto health = read_health(config / "app.sock");
    bool const helper = helper_answers(config);
    std::optional<MachineFacts> facts;
    if (auto machine = machine_status(config)) {
        facts = machine_facts_of(*machine);
    }
    auto const report = decide(health, helper, facts, this_build());
    out << encode_readiness(report) << '\n' << std::flush;
    if (!out) {
        return 1;
    }
    return report.desktop_ready() ? 0 : 1;
}

}  // namespace norvo_app::shell
