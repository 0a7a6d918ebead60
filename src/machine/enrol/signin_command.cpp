#include "machine/enrol/signin_command.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/result.hpp"
#include "json/writer.hpp"
#include "machine/config/machine_config.hpp"
#include "machine/enrol/change_config.hpp"
#include "machine/enrol/set_key.hpp"
#include "machine/enrol/sorted.hpp"
#include "machine/signin/door.hpp"
#include "wire/server_links.hpp"

namespace norvo_machine::enrol {

namespace setup = norvo_wire::setup;
namespace json = boost::json;

namespace {

norvo_platform::EnvLookup lookup_of(config::Environment const& env) {
    return [&env](std::string_view name) { return env.get(name); };
}

}  // namespace

std::string json_line(json::value const& v) {
    std::string out;
    norvo_json::Writer w(out);
    w.value(sorted(v));
    out += '\n';
    return out;
}

std::expected<void, std::string> record_server(std::filesystem::path const& folder,
                                               std::string const& server) {
    return change_config(folder, "server",
                         [&](config::MachineConfig& c) { return set_key(c, "server", server); });
}

std::expected<int, std::string> signin_command(norvo_platform::Facts const& facts,
                                               identity::Identity const& identity,
                                               SigninStep const& step,
                                               norvo_product::Product const& product,
                                               config::Environment const& env, std::ostream& out) {
    auto const folder = facts.dirs.config;
    auto loaded = config::load_with_metadata(folder);
    if (!loaded) {
        return std::unexpected(std::move(loaded).error());
    }
    auto name = loaded->config.name.value_or(facts.host);
    auto about = signin::About::of(std::move(name), loaded->config.metrics,
                                   loaded->config.install_code, lookup_of(env));
    signin::Door door(product.entrance, identity);

    boost::asio::io_context io;
    auto task = [&]() -> boost::asio::awaitable<signin::SignInResult<json::value>> {
        if (auto const* e = std::get_if<SigninEmail>(&step)) {
            auto r = co_await door.send_code(e->email);
            if (!r) {
                co_return std::unexpected(std::move(r).error());
            }
            co_return setup::to_value(*r);
        }
        if (auto const* c = std::get_if<SigninCode>(&step)) {
            auto r = co_await door.verify(c->email, c->code, about);
            if (!r) {
                co_return std::unexpected(std::move(r).error());
            }
            co_return setup::to_value(*r);
        }
        auto const& f = std::get<SigninSecondFactor>(step);
        auto r = co_await door.second_factor(f.attempt, f.code);
        if (!r) {
            co_return std::unexpected(std::move(r).error());
        }
        co_return setup::to_value(setup::SignedIn{std::move(*r)});
    };
    auto future = boost::asio::co_spawn(io, task(), boost::asio::use_future);
    io.run();
    auto answer = future.get();

    if (answer) {
        if (auto const* o = answer->if_object()) {
            if (auto const* s = o->if_contains("server"); s != nullptr && s->is_string()) {
                NORVO_TRY(record_server(folder, std::string(s->as_string())));
            }
        }
        out << json_line(*answer);
        out.flush();
        return 0;
    }
    if (auto const* refusal = answer.error().refusal()) {
        if (refusal->error == setup::SetupError::Admitted && refusal->base_url) {
            NORVO_TRY(record_server(folder, setup::machine_link(*refusal->base_url)));
        }
        out << json_line(setup::to_value(*refusal));
    } else {
        out << json_line(
            json::object{{"error", "unavailable"}, {"message", answer.error().message()}});
    }
    out.flush();
    return 1;
}

}  // namespace norvo_machine::enrol
