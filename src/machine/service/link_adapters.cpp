#include "machine/service/link_adapters.hpp"

#include "machine/dispatch/dispatch.hpp"
#include "machine/link/session.hpp"
#include "machine/link/table_tasks.hpp"
#include "machine/pairing/pairing.hpp"
#include "machine/tools/arms/arms.hpp"
#include "tools/risk_set.hpp"

namespace norvo_machine::service {

namespace net = boost::asio;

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

std::vector<norvo_wire::Exposure> LinkToolboxAdapter::exposures() const {
    return exposures_ ? exposures_(toolbox_) : std::vector<norvo_wire::Exposure>{};
}

void LinkToolboxAdapter::record_exposures_taken(std::vector<std::string> names) {
    if (record_taken_) {
        record_taken_(toolbox_, std::move(names));
    }
}

namespace {

// The answer of a call already started, with the link's call token and the hook that copies it
// into the tool's flag kept until it is over, for a caller that keeps no hook of its own.
net::awaitable<link::ToolAnswer> answer_of(net::awaitable<tools::CallAnswer> running,
                                           [[maybe_unused]] norvo_link::CancelToken cancel,
                                           [[maybe_unused]] norvo_link::CancelToken::Hook follow) {
    co_return co_await std::move(running);
}

}  // namespace

net::awaitable<link::ToolAnswer> LinkToolboxAdapter::call(link::ToolCall call) {
    Cx cx;
    cx.call = call.call;
    cx.task = call.task;
    cx.door = std::move(call.door);
    cx.client = std::move(call.client);
    cx.capability = std::move(call.capability);
    cx.upload_owner = std::move(call.upload_owner);
    cx.tasks = tasks_;
    cx.sink = std::move(call.sink);
    cx.paired = call.paired;
    cx.sealed = call.sealed;
    cx.quiet = call.quiet;
    auto follow = call.cancel.on_cancel([flag = cx.cancel] { flag.cancel(); });
    auto running =
        tools::call_with(toolbox_, std::move(cx), std::move(call.tool), std::move(call.author),
                         std::move(call.grant), std::move(call.args));
    if (call.follow != nullptr) {
        // The caller keeps the hook, and its call token, for as long as the call's task runs:
        // the toolbox's answer is handed back as it is, with no frame between.
        call.follow->emplace(std::move(follow));
        return running;
    }
    return answer_of(std::move(running), std::move(call.cancel), std::move(follow));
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

void LinkToolboxAdapter::on_ceiling_change(std::weak_ptr<void const> owner,
                                           std::function<void()> wake) {
    toolbox_.ceiling_cell().subscribe(std::move(owner), std::move(wake));
}

bool LinkToolboxAdapter::resource_reporting_allowed() const {
    return toolbox_.ceiling()->resource_reporting_allowed();
}

std::shared_ptr<void> LinkToolboxAdapter::try_snapshot_permit() const {
    auto snapshot = toolbox_.try_snapshot_permit();
    if (!snapshot) {
        return nullptr;
    }
    auto call = toolbox_.try_call_permit();
    if (!call) {
        return nullptr;
    }
    return std::make_shared<std::pair<Permit, Permit>>(std::move(snapshot), std::move(call));
}

std::optional<link::Instant> LinkToolboxAdapter::last_snapshot() const {
    return toolbox_.last_snapshot();
}

void LinkToolboxAdapter::set_last_snapshot(link::Instant at) const {
    toolbox_.set_last_snapshot(at);
}

namespace {

constexpr std::uint64_t below_2_53 = (std::uint64_t{1} << 53);

norvo_wire::Summary plausible_figures(norvo_tools::metrics::SysMetricsOut const& m) {
    norvo_wire::Summary s;
    if (auto const& cpu = m.visible_system_cpu;
        cpu && cpu->percent <= 100 && cpu->interval_ms >= 250 && cpu->interval_ms <= 5000) {
        s.cpu_percent = cpu->percent;
    }
    if (auto const& mem = m.visible_system_memory) {
        norvo_wire::Capacity c{.total = mem->total_bytes, .available = mem->available_bytes};
        if (c.plausible()) {
            s.memory = c;
        }
    }
    if (auto const& cg = m.visible_cgroup_cpu;
        cg && cg->interval_usec >= 250'000 && cg->interval_usec <= 5'000'000 &&
        cg->quota_usec != 0 && cg->period_usec != 0 && cg->usage_usec_delta < below_2_53 &&
        cg->interval_usec < below_2_53 && cg->quota_usec < below_2_53 &&
        cg->period_usec < below_2_53) {
        s.cgroup_cpu = norvo_wire::QuotaCpu{.usage_usec_delta = cg->usage_usec_delta,
                                            .interval_usec = cg->interval_usec,
                                            .quota_usec = cg->quota_usec,
                                            .period_usec = cg->period_usec};
    }
    if (auto const& cg = m.visible_cgroup_memory) {
        norvo_wire::Capacity c{.total = cg->limit_bytes, .available = cg->headroom_bytes};
        if (c.plausible()) {
            s.cgroup_memory = c;
        }
    }
    return s;
}

}  // namespace

net::awaitable<std::optional<norvo_wire::Summary>> LinkToolboxAdapter::resource_sample(
    norvo_link::CancelToken cancel, bool work_storage, std::shared_ptr<void> permit) const {
    auto allowed = [&] {
        return !cancel.cancelled() && !toolbox_.is_paused() &&
               toolbox_.ceiling()->resource_reporting_allowed();
    };
    auto measured = co_await tools::metrics::sys_metrics(toolbox_, tools::Cancel{});
    if (!measured || !*measured || !allowed()) {
        co_return std::nullopt;
    }
    auto summary = plausible_figures(**measured);
    auto storage = co_await tools::metrics::resource_sample(toolbox_, Permit{});
    permit.reset();
    if (storage && *storage) {
        summary.storage = (**storage).first;
        if (work_storage) {
            summary.work_storage = (**storage).second;
        }
    }
    if (!allowed() || !summary.valid()) {
        co_return std::nullopt;
    }
    co_return summary;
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
    SessionShared(Toolbox toolbox, Seams const& seams, SessionContext const& context)
        : toolbox(std::move(toolbox), context.tasks, seams)
        , tasks(context.tasks)
        , control(std::make_shared<LinkControlAdapter>(context.control))
        , gate(seams.make_gate ? seams.make_gate(clock) : nullptr)
        , sessions(context.sessions)
        , usage(context.usage) {}

    LinkToolboxAdapter toolbox;
    link::TableTasks tasks;
    link::SystemLinkClock clock;
    link::LinkControlPtr control;
    std::shared_ptr<link::LinkGate> gate;
    // Kept alive for the feed, which reaches them through the interfaces below when they have
    // them.
    SessionsPtr sessions;
    UsagePtr usage;
};

net::awaitable<link::SessionOutcome> run_session(std::shared_ptr<SessionShared> shared,
                                                 SessionContext const& context,
                                                 link::Random& random, SessionArgs args) {
    link::SessionServices services{
        .toolbox = shared->toolbox,
        .tasks = shared->tasks,
        .clock = shared->clock,
        .random = random,
        .control = shared->control,
        .gate = shared->gate.get(),
        .sessions = dynamic_cast<link::FeedSessions*>(shared->sessions.get()),
        .usage = shared->usage ? shared->usage->feed() : nullptr};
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

SessionFactory link_sessions(Toolbox toolbox, Seams seams, link::Random& random) {
    return [toolbox = std::move(toolbox), seams = std::move(seams),
            &random](SessionContext const& context) -> Session {
        auto shared = std::make_shared<SessionShared>(toolbox, seams, context);
        return [shared, &context, &random](SessionArgs args) {
            return run_session(shared, context, random, std::move(args));
        };
    };
}

}  // namespace norvo_machine::service
