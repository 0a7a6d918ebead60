#include "machine/service/link_adapters.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "machine/dispatch/dispatch.hpp"
#include "machine/link/session.hpp"
#include "machine/link/table_tasks.hpp"
#include "machine/pairing/pairing.hpp"
#include "tools/risk_set.hpp"

namespace norvo_machine::service {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

std::vector<norvo_wire::ToolInfo> LinkToolboxAdapter::announce() const {
    return toolbox_.announce();
}

std::vector<std::string> LinkToolboxAdapter::unpaired_risks() const {
    std::vector<std::string> out;
    for (auto const& name : norvo_tools::risk_names(toolbox_.ceiling()->limit(false))) {
        out.emplace_back(name.as_string());
    }
    return out;
}

// The exposures reach the link once the exposures module is wired in; until then there are
// none, so no link negotiates streams.
std::vector<norvo_wire::Exposure> LinkToolboxAdapter::exposures() const { return {}; }

void LinkToolboxAdapter::record_exposures_taken(std::vector<std::string>) {}

namespace {

// Copies the link's call token into the tool's flag until the call is over.
net::awaitable<void> follow_cancel(norvo_link::CancelToken link, tools::Cancel tool,
                                   norvo_link::CancelToken over) {
    co_await (link.wait() || over.wait());
    if (link.cancelled()) {
        tool.cancel();
    }
}

net::awaitable<tools::CallAnswer> answer(Toolbox toolbox, Cx cx, link::ToolCall call,
                                         norvo_link::CancelToken over) {
    auto answered = co_await tools::call_with(std::move(toolbox), std::move(cx),
                                              std::move(call.tool), std::move(call.author),
                                              std::move(call.grant), std::move(call.args));
    over.cancel();
    co_return answered;
}

}  // namespace

net::awaitable<link::ToolAnswer> LinkToolboxAdapter::call(link::ToolCall call) {
    Cx cx;
    cx.call = call.call;
    cx.task = call.task;
    cx.door = call.door;
    cx.client = call.client;
    cx.capability = call.capability;
    cx.upload_owner = call.upload_owner;
    cx.tasks = tasks_;
    cx.sink = call.sink;
    cx.paired = call.paired;
    cx.sealed = call.sealed;
    cx.quiet = call.quiet;
    auto const flag = cx.cancel;
    auto const link_token = call.cancel;
    norvo_link::CancelToken over;
    auto answered = co_await (answer(toolbox_, std::move(cx), std::move(call), over) &&
                              follow_cancel(link_token, flag, over));
    co_return link::ToolAnswer{.payload = std::move(answered.bytes),
                               .outcome = std::move(answered.outcome)};
}

std::optional<norvo_tools::ToolError> LinkToolboxAdapter::gate(
    std::string_view tool, std::span<std::string const> grants, bool paired,
    std::optional<norvo_wire::CapabilityRef> const& capability) const {
    return toolbox_.gate(tool, grants, paired, capability);
}

bool LinkToolboxAdapter::is_paired(norvo_seal::Key const& sender) const {
    auto const& folder = toolbox_.machine_folder();
    if (!folder) {
        return false;
    }
    return pairing::is_paired(*folder, std::as_bytes(std::span(sender)));
}

std::uint64_t LinkToolboxAdapter::ceiling_version() const {
    return toolbox_.ceiling_cell().version();
}

void LinkToolboxAdapter::on_ceiling_change(std::function<void()> wake) {
    toolbox_.ceiling_cell().subscribe(std::move(wake));
}

bool LinkToolboxAdapter::resource_reporting_allowed() const {
    return toolbox_.ceiling()->resource_reporting_allowed();
}

namespace {

class PauseWatch final : public link::FlagWatch {
public:
    explicit PauseWatch(control::Watch<bool>::Receiver receiver) : receiver_(std::move(receiver)) {}

    bool has_changed() const override { return receiver_.has_changed(); }

    bool look() override { return receiver_.borrow_and_update(); }

    void watch(norvo_link::WakePtr const& wake) override { receiver_.watch(wake); }

private:
    control::Watch<bool>::Receiver receiver_;
};

}  // namespace

link::FlagWatchPtr LinkControlAdapter::watch_paused() {
    return std::make_unique<PauseWatch>(control_->watch_paused());
}

net::awaitable<void> LinkControlAdapter::publish() { co_await control_->publish(); }

namespace {

// Everything one run's sessions share, kept alive by the sessions themselves.
struct SessionShared {
    SessionShared(Toolbox toolbox, tasks::Tasks tasks, control::ControlPtr control)
        : toolbox(std::move(toolbox), tasks)
        , tasks(std::move(tasks))
        , control(std::make_shared<LinkControlAdapter>(std::move(control))) {}

    LinkToolboxAdapter toolbox;
    link::TableTasks tasks;
    link::SystemLinkClock clock;
    link::LinkControlPtr control;
};

net::awaitable<link::SessionOutcome> run_session(std::shared_ptr<SessionShared> shared,
                                                 SessionContext const& context,
                                                 link::Random& random, net::any_io_executor pool,
                                                 SessionArgs args) {
    link::SessionServices services{.toolbox = shared->toolbox,
                                   .tasks = shared->tasks,
                                   .clock = shared->clock,
                                   .random = random,
                                   .control = shared->control,
                                   .usage = context.usage,
                                   .pool = pool};
    link::SessionInputs inputs{.server = args.server,
                               .identity = context.identity,
                               .machine = context.machine,
                               .config = context.config,
                               .services = services,
                               .state = context.states,
                               .stop = args.stop,
                               .up_since = *args.up_since};
    co_return co_await link::session(std::move(inputs));
}

}  // namespace

SessionFactory link_sessions(Toolbox toolbox, link::Random& random, net::any_io_executor pool) {
    return [toolbox = std::move(toolbox), &random,
            pool = std::move(pool)](SessionContext const& context) -> Session {
        auto shared = std::make_shared<SessionShared>(toolbox, context.tasks, context.control);
        return [shared, &context, &random, pool](SessionArgs args) {
            return run_session(shared, context, random, pool, std::move(args));
        };
    };
}

}  // namespace norvo_machine::service
