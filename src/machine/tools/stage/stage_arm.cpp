#include "machine/tools/stage/stage_arm.hpp"

#include <boost/json/object.hpp>

#include "tools/gate.hpp"
#include "tools/read_args.hpp"
#include "tools/stage.hpp"

namespace norvo_machine::tools::stage_arm {

namespace json = boost::json;
using norvo_tools::ToolError;

namespace {

json::value text_or_null(std::string_view s) {
    return s.empty() ? json::value(nullptr) : json::value(s);
}

}  // namespace

Preparation prepare(Toolbox const& toolbox, Cx const& cx, std::string_view author,
                    std::span<std::string const> grants) {
    Preparation p;
    p.may_read = toolbox.ceiling()->allows(norvo_tools::gate::Grant::from_names(grants),
                                           norvo_tools::Risk::Read, cx.paired);
    json::object caller;
    caller["author"] = text_or_null(author);
    caller["client"] = text_or_null(cx.client);
    caller["door"] = text_or_null(cx.door);
    p.caller = std::move(caller);
    return p;
}

boost::asio::awaitable<Ran<json::value>> stage_show(Toolbox const& toolbox, std::string_view args,
                                                    Preparation prep, HostFacts host) {
    auto in = norvo_tools::read_args<norvo_tools::stage::StageShow>(args);
    if (!in) {
        co_return std::unexpected(ToolError::bad_args(in.error().message()));
    }
    if (auto checked = in->check(); !checked) {
        co_return std::unexpected(std::move(checked).error());
    }
    auto shown = co_await toolbox.stage_door().show(std::move(in->text), std::move(in->question),
                                                    std::move(in->options), std::move(prep.caller));
    if (!shown) {
        co_return std::unexpected(std::move(shown).error());
    }
    norvo_tools::stage::StageShowOut out;
    out.outcome = shown->outcome;
    out.answer = std::move(shown->answer);
    if (prep.may_read && host) {
        auto facts = co_await host();
        out.machine = std::move(facts);
    }
    co_return norvo_tools::to_value(out);
}

}  // namespace norvo_machine::tools::stage_arm
