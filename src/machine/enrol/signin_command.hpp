#pragma once

#include <expected>
#include <filesystem>
#include <ostream>
#include <string>
#include <variant>

#include <boost/json/value.hpp>

#include "machine/config/environment.hpp"
#include "machine/identity/identity.hpp"
#include "platform/facts.hpp"
#include "product/product.hpp"

namespace norvo_machine::enrol {

/// The step of `norvo signin`.
struct SigninEmail {
    std::string email;
};

struct SigninCode {
    std::string email;
    std::string code;
};

struct SigninSecondFactor {
    std::string attempt;
    std::string code;
};

using SigninStep = std::variant<SigninEmail, SigninCode, SigninSecondFactor>;

/// One exchange with the entrance of `product`. Prints exactly one compact JSON line on `out`
/// (the answer, the refusal, or {"error":"unavailable",...}) and gives 0 for an answer, 1
/// otherwise. An answer naming a server, or an `admitted` refusal with a base address, first
/// records the machine's server in machine.json. Fails, printing nothing, when machine.json
/// does not load or the server cannot be recorded.
std::expected<int, std::string> signin_command(norvo_platform::Facts const& facts,
                                               identity::Identity const& identity,
                                               SigninStep const& step,
                                               norvo_product::Product const& product,
                                               config::Environment const& env, std::ostream& out);

/// Records `server` in machine.json of `folder` in one configuration transaction.
std::expected<void, std::string> record_server(std::filesystem::path const& folder,
                                               std::string const& server);

/// The value as one compact line with every object's keys in ascending order.
std::string json_line(boost::json::value const& v);

}  // namespace norvo_machine::enrol
