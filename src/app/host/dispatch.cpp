/*
 * Answers one call of the app's local API by choosing the handler for its method and turning the
 * result into a Reply. dispatch visits the call with a Handlers object, and the Tag type selects
 * the overload. Handlers work through System directly, through functions in app that take System,
 * or through DockOps, while stage calls get a fixed refusal. Failures arrive either as an
 * IpcError, passed on with its code, or as plain text, which failed wraps.
 */
#include "app/host/dispatch.hpp"

#include "app/host/handlers.hpp"
#include "local-api/answer/usage.hpp"
#include "local-api/control_args.hpp"

namespace norvo_app_host::ipc {

namespace {

namespace json = boost::json;
using norvo_local_api::IpcCode;
using norvo_local_api::IpcError;
using norvo_local_api::Method;
using norvo_local_api::Reply;
using norvo_local_api::Tag;
namespace la = norvo_local_api;
namespace control = la::answer::control;

Reply failed(std::string text) { return Reply::of(IpcError{IpcCode::failed, std::move(text), {}}); }

// For operations that report plain text: the text becomes the message and the code is always
// failed. An operation that needs another code has to return an Outcome, which takes the overload
// below.
Reply done(std::expected<void, std::string> const& r) {
    return r ? Reply::empty() : failed(r.error());
}

// The error is passed on whole, so its own code reaches the caller.
Reply done(Outcome<void> const& r) { return r ? Reply::empty() : Reply::of(r.error()); }

// The refusal does not depend on the arguments, so a well-formed stage call fails just like any
// other.
Reply stage_refused() {
    return Reply::of(IpcError{
        IpcCode::unknown_method, "stage calls are answered only by the stage's own windows", {}});
}

// One overload per row of the call table; a row without one does not compile.
struct Handlers {
    // Borrowed, not owned: both must outlive the visit. dispatch fills them by position, so their
    // order matters.
    System& s;
    DockOps& dock;

    Reply operator()(Tag<Method::app_status>, la::NoParams const&) {
        return Reply::of(app::app_status(s));
    }

    Reply operator()(Tag<Method::app_permissions>, la::NoParams const&) {
        auto v = s.app_permissions();
        return v ? Reply::of_value(*v) : Reply::of(v.error());
    }

    Reply operator()(Tag<Method::app_agents>, la::NoParams const&) {
        return Reply::of(app::app_agents(s));
    }

    Reply operator()(Tag<Method::app_agreement>, la::NoParams const&) {
        return Reply::of(s.app_agreement());
    }

    Reply operator()(Tag<Method::app_shell>, la::NoParams const&) {
        return Reply::of(s.shell_info());
    }

    Reply operator()(Tag<Method::app_star>, la::NoParams const&) { return Reply::of(s.star()); }

    Reply operator()(Tag<Method::app_update_status>, la::NoParams const&) {
        return Reply::of(s.update_status());
    }

    Reply operator()(Tag<Method::app_signin_needed>, la::NoParams const&) {
        return Reply::of(answer::SigninNeeded{s.signin_needed()});
    }

    Reply operator()(Tag<Method::ceiling_get>, la::NoParams const&) {
        // The template argument names the answer type and the string names the operation, so the
        // two must be changed together.
        return Reply::of(app::forward<control::Ceiling>(s, "ceiling.get"));
    }

    Reply operator()(Tag<Method::capabilities_list>, la::NoParams const&) {
        return Reply::of(
            app::forward<la::answer::capabilities::CapabilitiesList>(s, "capabilities.list"));
    }

    Reply operator()(Tag<Method::config_get>, la::NoParams const&) {
        return Reply::of(app::forward<control::ConfigGet>(s, "config.get"));
    }

    Reply operator()(Tag<Method::audit_tail>, la::AuditTailParams const& p) {
        return Reply::of(app::forward<control::AuditTail>(s, "audit.tail", la::control_args(p)));
    }

    Reply operator()(Tag<Method::usage_get>, la::UsageGetParams const& p) {
        return Reply::of(
            app::forward<la::answer::usage::UsageGet>(s, "usage.get", la::control_args(p)));
    }

    Reply operator()(Tag<Method::tasks_snapshot>, la::NoParams const&) {
        return Reply::of(app::forward<control::LocalTasks>(s, "tasks.snapshot"));
    }

    Reply operator()(Tag<Method::processes_snapshot>, la::NoParams const&) {
        return Reply::of(app::processes(s));
    }

    Reply operator()(Tag<Method::dock_presets>, la::NoParams const&) {
        return Reply::of(dock.presets());
    }

    Reply operator()(Tag<Method::stage_get>, la::NoParams const&) { return stage_refused(); }

    Reply operator()(Tag<Method::dock_open>, la::DockOpenParams const& p) {
        return Reply::of(dock.open(p));
    }

    Reply operator()(Tag<Method::app_ask>, la::AskParams const& p) { return Reply::of(s.ask(p)); }

    Reply operator()(Tag<Method::app_open_settings>, la::OpenSettingsParams const& p) {
        return done(s.open_settings(p));
    }

    Reply operator()(Tag<Method::app_restart_agent>, la::NoParams const&) {
        auto r = s.restart_agent();
        return r ? Reply::of(*r) : failed(r.error());
    }

    Reply operator()(Tag<Method::app_copy_setup>, la::CopySetupParams const& p) {
        return Reply::of(s.copy_setup(p));
    }

    Reply operator()(Tag<Method::app_copy_mcp>, la::NoParams const&) {
        auto r = s.copy_mcp();
        // Success is answered with a fixed true and failure with an error reply, so Copied with
        // false is never sent from here.
        return r ? Reply::of(la::answer::app::Copied{true}) : failed(r.error());
    }

    Reply operator()(Tag<Method::app_open_page>, la::OpenPageParams const& p) {
        return done(s.open_page(p.at));
    }

    Reply operator()(Tag<Method::app_reveal>, la::RevealParams const& p) {
        return done(s.reveal(p.what));
    }

    Reply operator()(Tag<Method::app_dismiss_banner>, la::NoParams const&) {
        s.dismiss_banner();
        return Reply::empty();
    }

    Reply operator()(Tag<Method::app_onboarded>, la::NoParams const&) {
        s.mark_onboarded();
        return Reply::empty();
    }

    Reply operator()(Tag<Method::app_agreement_accept>, la::AcceptParams const& p) {
        return Reply::of(s.accept_agreement(p));
    }

    Reply operator()(Tag<Method::app_open_legal>, la::OpenLegalParams const& p) {
        return done(s.open_legal(p));
    }

    Reply operator()(Tag<Method::app_open_link>, la::OpenLinkParams const& p) {
        // The caller only picks which link; the address comes from product_link, so no URI arrives
        // with the call, unlike dock_link.
        return done(s.open(s.product_link(p.which)));
    }

    // The params are the same StarMemory type that the saved record holds, so no fields are
    // converted here.
    Reply operator()(Tag<Method::app_star_save>, la::answer::app::StarMemory const& p) {
        s.save_star(p);
        return Reply::empty();
    }

    // Only acknowledges the call; neither System nor DockOps is touched here.
    Reply operator()(Tag<Method::app_quit>, la::NoParams const&) { return Reply::empty(); }

    Reply operator()(Tag<Method::app_signin_email>, la::SigninEmailParams const& p) {
        // Each argument is its own list item, so the email is never joined into a command string.
        // On success the printed text is what signin_sent_from builds the answer from.
        auto printed = s.account({"signin", "email", p.email});
        if (!printed) {
            return Reply::of(printed.error());
        }
        return Reply::of(la::answer::app::signin_sent_from(*printed));
    }

    Reply operator()(Tag<Method::app_signin_code>, la::SigninCodeParams const& p) {
        // The outcome goes to signed_in unchecked, so that function has to handle a failed account
        // call too; the second factor works the same way.
        return Reply::of(
            app::signed_in(s, s.account({"signin", "code", "--email", p.email, "--code", p.code})));
    }

    Reply operator()(Tag<Method::app_signin_second_factor>, la::SigninSecondFactorParams const& p) {
        return Reply::of(app::signed_in(
            s, s.account({"signin", "second-factor", "--attempt", p.attempt, "--code", p.code})));
    }

    Reply operator()(Tag<Method::app_signout>, la::NoParams const&) {
        // Only success or failure counts; the printed text is dropped.
        auto printed = s.account({"signout"});
        return printed ? Reply::empty() : Reply::of(printed.error());
    }

    Reply operator()(Tag<Method::control_pause>, la::NoParams const&) {
        return Reply::of(app::forward<control::ControlState>(s, "control.pause"));
    }

    Reply operator()(Tag<Method::control_resume>, la::NoParams const&) {
        return Reply::of(app::resume(s));
    }

    Reply operator()(Tag<Method::ceiling_apply>, la::CeilingApplyParams const& p) {
        return Reply::of(app::apply_ceiling(s, p));
    }

    Reply operator()(Tag<Method::capabilities_approve>, la::CapabilityApproveParams const& p) {
        return Reply::of(app::approve(s, p));
    }

    Reply operator()(Tag<Method::capabilities_revoke>, la::CapabilityRevokeParams const& p) {
        return Reply::of(app::call_as<la::answer::capabilities::CapabilityRevoked>(
            s, "capabilities.revoke", la::control_args(p)));
    }

    Reply operator()(Tag<Method::dock_copy_install>, la::DockCopyInstallParams const& p) {
        return done(dock.copy_install(p));
    }

    Reply operator()(Tag<Method::dock_write>, la::DockWriteParams const& p) {
        return done(dock.write(p));
    }

    Reply operator()(Tag<Method::dock_resize>, la::DockResizeParams const& p) {
        // Both sizes pass through the clamps before dock sees them, so a size outside the limits
        // is adjusted, not refused.
        return done(dock.resize(p.id, la::clamp_cols(p.cols), la::clamp_rows(p.rows)));
    }

    Reply operator()(Tag<Method::dock_close>, la::DockCloseParams const& p) {
        // No result is checked, so the reply is empty whatever id was given.
        dock.close(p.id);
        return Reply::empty();
    }

    Reply operator()(Tag<Method::dock_link>, la::DockLinkParams const& p) {
        // Must come before the run: xdg-open hands the URI to whichever program the desktop has
        // set for it, and this test decides which URIs get that far. A refusal is bad_args, while
        // a failed launch is failed.
        if (!la::dock_link_allowed(p.uri)) {
            return Reply::of(IpcError{IpcCode::bad_args, std::string(la::dock_link_refusal), {}});
        }
        auto r = s.runner().run("/usr/bin/xdg-open", {p.uri}, std::nullopt);
        // Two failures share one message: the run itself failed, or xdg-open ran and returned a
        // non-zero status.
        if (!r || *r != 0) {
            return failed("Could not open the link.");
        }
        return Reply::empty();
    }

    Reply operator()(Tag<Method::stage_ready>, la::NoParams const&) { return stage_refused(); }

    Reply operator()(Tag<Method::stage_held>, la::NoParams const&) { return stage_refused(); }

    Reply operator()(Tag<Method::stage_answer>, la::StageAnswerParams const&) {
        return stage_refused();
    }

    Reply operator()(Tag<Method::stage_end>, la::NoParams const&) { return stage_refused(); }
};

}  // namespace

// Takes the call by value and visits it as an rvalue, so a call is used up by one dispatch.
// Handlers is built anew each time and holds only references, so nothing in it carries over to the
// next call.
Reply dispatch(System& system, DockOps& dock, la::Call call) {
    return std::move(call).visit(Handlers{system, dock});
}

}  // namespace norvo_app_host::ipc
