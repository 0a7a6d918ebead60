#include <fmt/format.h>

#include <boost/json/serialize.hpp>

#include "machine/ceiling/ceiling_change.hpp"
#include "machine/ceiling/patch.hpp"
#include "machine/control/blocking.hpp"
#include "machine/control/control.hpp"
#include "observe/log.hpp"

namespace norvo_machine::control {

namespace net = boost::asio;
using norvo_tools::ErrorCode;
using norvo_tools::ToolError;

namespace {

constexpr std::string_view target = "norvo_machine::control";

std::unexpected<ToolError> fail(ErrorCode code, std::string message) {
    return std::unexpected(ToolError{code, std::move(message), std::nullopt});
}

// Without a tool executor the file alone holds the ceiling: there is nothing to reload.
class FileOnly final : public ceiling::CeilingReload {
public:
    bool reload_ceiling(norvo_tools::gate::Ceiling, ceiling::AppsPolicy) override { return false; }
};

std::string task_error_text(tasks::ReadError e) { return tasks::read_error_text(e); }

ToolError picture_error(picture::local::ReadError e) {
    switch (e) {
        case picture::local::ReadError::Busy:
            return ToolError{ErrorCode::busy, "A local process read is already in progress.",
                             std::nullopt};
        case picture::local::ReadError::Unavailable:
            break;
        case picture::local::ReadError::UnknownUser:
            return ToolError{ErrorCode::failed,
                             "The process collector could not identify its local user.",
                             std::nullopt};
    }
    return ToolError{ErrorCode::failed, "Local process observations are unavailable.",
                     std::nullopt};
}

template <class T>
boost::json::value or_null(std::optional<T> const& v) {
    return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

}  // namespace

bool private_transport(PeerFacts const& peer) {
    return (peer.transport == "socket" && peer.uid.has_value()) ||
           (peer.transport == "named_pipe" && !peer.uid.has_value());
}

void Control::set_tasks(tasks::Tasks tasks) { (void)tasks_.set(std::move(tasks)); }

net::awaitable<OpResult> Control::ceiling_apply(PeerFacts peer, boost::json::value args) {
    auto self = shared_from_this();
    auto patch = ceiling::Patch::from_args(args);
    if (!patch) {
        co_return fail(ErrorCode::bad_args, patch.error().message());
    }
    auto folder = dir_;
    auto toolbox = toolbox_;
    auto job = [folder, toolbox, patch = std::move(*patch)] {
        std::unique_ptr<ceiling::CeilingReload> reload;
        if (toolbox) {
            reload = toolbox->reloader();
        } else {
            reload = std::make_unique<FileOnly>();
        }
        return ceiling::apply(folder, *reload, patch);
    };
    auto applied = co_await blocking(blocking_, std::move(job));
    if (!applied) {
        co_return std::unexpected(std::move(applied).error());
    }
    if (!*applied) {
        auto text = applied->error().message();
        NORVO_WARN(target, "ceiling not applied", {"error", text});
        co_return fail(ErrorCode::failed, std::move(text));
    }
    if (!(*applied)->not_durable.empty()) {
        NORVO_WARN(target, "ceiling applied but not flushed", {"error", (*applied)->not_durable});
    }
    auto const risks = boost::json::serialize(norvo_tools::risk_names((*applied)->ceiling.allowed));
    NORVO_INFO(target, "ceiling applied", {"risks", risks},
               {"apps_allow", (*applied)->apps_policy.allow.size()},
               {"announce", (*applied)->changed}, {"by", peer.transport});
    // A failed or panicking recheck changes nothing about the answer.
    auto recheck = [probes = probes_] { probes->recheck_permissions(); };
    (void)co_await blocking(blocking_, std::move(recheck));
    co_await publish();
    auto view = [this, peer] { return ceiling_get(peer); };
    auto answer = co_await blocking(blocking_, std::move(view));
    if (!answer) {
        co_return std::unexpected(std::move(answer).error());
    }
    co_return boost::json::value(std::move(*answer));
}

net::awaitable<OpResult> Control::task_snapshot(PeerFacts peer) {
    if (!private_transport(peer)) {
        co_return fail(ErrorCode::denied,
                       "Task observations require the private local control transport.");
    }
    auto const* table = tasks_.get();
    if (table == nullptr) {
        co_return fail(ErrorCode::failed, "The local task table is unavailable.");
    }
    auto job = [table = *table] { return table.observation(); };
    auto observed = co_await blocking(blocking_, std::move(job));
    if (!observed) {
        co_return std::unexpected(std::move(observed).error());
    }
    if (!*observed) {
        auto code =
            observed->error() == tasks::ReadError::Unreadable ? ErrorCode::failed : ErrorCode::busy;
        co_return fail(code, task_error_text(observed->error()));
    }
    boost::json::array rows;
    for (auto const& row : (*observed)->rows) {
        rows.push_back(
            boost::json::object{{"code", or_null(row.code)},
                                {"kind", row.kind},
                                {"pid", or_null(row.pid)},
                                {"signal", or_null(row.signal)},
                                {"state", row.end_recorded ? "end_recorded" : "no_end_record"},
                                {"task", row.task}});
    }
    co_return boost::json::value(
        boost::json::object{{"pipe_supported", (*observed)->pipe_supported},
                            {"rows", std::move(rows)},
                            {"terminal_supported", (*observed)->terminal_supported}});
}

net::awaitable<OpResult> Control::process_snapshot(PeerFacts peer) {
    if (!private_transport(peer)) {
        co_return fail(ErrorCode::denied,
                       "Process observations require the private local control transport.");
    }
    auto const* table = tasks_.get();
    if (table == nullptr) {
        co_return fail(ErrorCode::failed, "The local task table is unavailable.");
    }
    auto job = [table = *table, view = processes_] {
        auto running = table.running();
        if (view) {
            return view(running);
        }
        return picture::local::snapshot(running);
    };
    auto taken = co_await blocking(blocking_, std::move(job));
    if (!taken) {
        co_return std::unexpected(std::move(taken).error());
    }
    if (!*taken) {
        co_return std::unexpected(picture_error(taken->error()));
    }
    boost::json::array rows;
    for (auto const& row : (*taken)->rows) {
        rows.push_back(boost::json::object{{"name", row.name},
                                           {"origin", row.origin},
                                           {"pid", row.pid},
                                           {"started", or_null(row.started)}});
    }
    co_return boost::json::value(
        boost::json::object{{"other_count", (*taken)->others}, {"rows", std::move(rows)}});
}

net::awaitable<OpResult> Control::capabilities_list() {
    auto self = shared_from_this();
    auto local = toolbox_ ? toolbox_->shared_local_tools() : nullptr;
    auto job = [local]() -> std::optional<boost::json::value> {
        if (!local) {
            return std::nullopt;
        }
        return local->listing();
    };
    auto listed = co_await blocking(blocking_, std::move(job));
    if (!listed) {
        co_return std::unexpected(std::move(listed).error());
    }
    if (!*listed) {
        co_return boost::json::value(boost::json::object{{"capabilities", boost::json::array{}},
                                                         {"refused", boost::json::array{}}});
    }
    co_return std::move(**listed);
}

net::awaitable<OpResult> Control::capabilities_approve(boost::json::value args) {
    auto self = shared_from_this();
    auto name = text_arg(args, "name");
    if (!name) {
        co_return std::unexpected(std::move(name).error());
    }
    auto fingerprint = text_arg(args, "fingerprint");
    if (!fingerprint) {
        co_return std::unexpected(std::move(fingerprint).error());
    }
    auto toolbox = toolbox_;
    // The job answers whole: a refusal is bad_args with its sentence.
    auto job = [toolbox, name = *name, fingerprint = *fingerprint]() -> OpResult {
        if (!toolbox) {
            return fail(ErrorCode::bad_args, "this machine keeps no capabilities");
        }
        auto approved = toolbox->approve_capability(name, fingerprint);
        if (!approved) {
            return fail(ErrorCode::bad_args, approved.error());
        }
        return boost::json::value(boost::json::object{{"approved", true}});
    };
    auto answer = co_await blocking(blocking_, std::move(job));
    if (!answer) {
        co_return std::unexpected(std::move(answer).error());
    }
    co_return std::move(*answer);
}

net::awaitable<OpResult> Control::capabilities_revoke(boost::json::value args) {
    auto self = shared_from_this();
    auto name = text_arg(args, "name");
    if (!name) {
        co_return std::unexpected(std::move(name).error());
    }
    auto toolbox = toolbox_;
    auto job = [toolbox, name = *name]() -> OpResult {
        if (!toolbox) {
            return fail(ErrorCode::bad_args, "this machine keeps no capabilities");
        }
        auto revoked = toolbox->revoke_capability(name);
        if (!revoked) {
            return fail(ErrorCode::bad_args, revoked.error());
        }
        return boost::json::value(boost::json::object{{"revoked", *revoked}});
    };
    auto answer = co_await blocking(blocking_, std::move(job));
    if (!answer) {
        co_return std::unexpected(std::move(answer).error());
    }
    co_return std::move(*answer);
}

}  // namespace norvo_machine::control
