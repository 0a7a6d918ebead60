#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/json/value.hpp>

#include "local-api/answer/app.hpp"
#include "local-api/ipc_error.hpp"
#include "local-api/params.hpp"

namespace norvo_local_api {

/// Which windows serve a call.
enum class Window : std::uint8_t { main, stage };

// The call table: method name, parameter record, serving window and, for calls passed on to the
// machine, the control operation. Rows in table order; the position is the call's number.
#define NORVO_LOCAL_API_CALLS(X)                                                                \
    X(app_status, "app.status", NoParams, main, "")                                             \
    X(app_permissions, "app.permissions", NoParams, main, "")                                   \
    X(app_agents, "app.agents", NoParams, main, "")                                             \
    X(app_agreement, "app.agreement", NoParams, main, "")                                       \
    X(app_shell, "app.shell", NoParams, main, "")                                               \
    X(app_star, "app.star", NoParams, main, "")                                                 \
    X(app_update_status, "app.update.status", NoParams, main, "")                               \
    X(app_signin_needed, "app.signin.needed", NoParams, main, "")                               \
    X(ceiling_get, "ceiling.get", NoParams, main, "ceiling.get")                                \
    X(capabilities_list, "capabilities.list", NoParams, main, "capabilities.list")              \
    X(config_get, "config.get", NoParams, main, "config.get")                                   \
    X(audit_tail, "audit.tail", AuditTailParams, main, "audit.tail")                            \
    X(usage_get, "usage.get", UsageGetParams, main, "usage.get")                                \
    X(tasks_snapshot, "tasks.snapshot", NoParams, main, "tasks.snapshot")                       \
    X(processes_snapshot, "processes.snapshot", NoParams, main, "processes.snapshot")           \
    X(dock_presets, "dock.presets", NoParams, main, "")                                         \
    X(stage_get, "stage.get", NoParams, stage, "")                                              \
    X(dock_open, "dock.open", DockOpenParams, main, "")                                         \
    X(app_ask, "app.ask", AskParams, main, "")                                                  \
    X(app_open_settings, "app.open_settings", OpenSettingsParams, main, "")                     \
    X(app_restart_agent, "app.restart_agent", NoParams, main, "")                               \
    X(app_copy_setup, "app.copy_setup", CopySetupParams, main, "")                              \
    X(app_copy_mcp, "app.copy_mcp", NoParams, main, "")                                         \
    X(app_open_page, "app.open_page", OpenPageParams, main, "")                                 \
    X(app_reveal, "app.reveal", RevealParams, main, "")                                         \
    X(app_dismiss_banner, "app.dismiss_banner", NoParams, main, "")                             \
    X(app_onboarded, "app.onboarded", NoParams, main, "")                                       \
    X(app_agreement_accept, "app.agreement.accept", AcceptParams, main, "")                     \
    X(app_open_legal, "app.open_legal", OpenLegalParams, main, "")                              \
    X(app_open_link, "app.open_link", OpenLinkParams, main, "")                                 \
    X(app_star_save, "app.star.save", answer::app::StarMemory, main, "")                        \
    X(app_quit, "app.quit", NoParams, main, "")                                                 \
    X(app_signin_email, "app.signin.email", SigninEmailParams, main, "")                        \
    X(app_signin_code, "app.signin.code", SigninCodeParams, main, "")                           \
    X(app_signin_second_factor, "app.signin.second_factor", SigninSecondFactorParams, main, "") \
    X(app_signout, "app.signout", NoParams, main, "")                                           \
    X(control_pause, "control.pause", NoParams, main, "control.pause")                          \
    X(control_resume, "control.resume", NoParams, main, "control.resume")                       \
    X(ceiling_apply, "ceiling.apply", CeilingApplyParams, main, "ceiling.apply")                \
    X(capabilities_approve, "capabilities.approve", CapabilityApproveParams, main,              \
      "capabilities.approve")                                                                   \
    X(capabilities_revoke, "capabilities.revoke", CapabilityRevokeParams, main,                 \
      "capabilities.revoke")                                                                    \
    X(dock_copy_install, "dock.copy_install", DockCopyInstallParams, main, "")                  \
    X(dock_write, "dock.write", DockWriteParams, main, "")                                      \
    X(dock_resize, "dock.resize", DockResizeParams, main, "")                                   \
    X(dock_close, "dock.close", DockCloseParams, main, "")                                      \
    X(dock_link, "dock.link", DockLinkParams, main, "")                                         \
    X(stage_ready, "stage.ready", NoParams, stage, "")                                          \
    X(stage_held, "stage.held", NoParams, stage, "")                                            \
    X(stage_answer, "stage.answer", StageAnswerParams, stage, "")                               \
    X(stage_end, "stage.end", NoParams, stage, "")

/// The fifty calls, numbered in table order.
enum class Method : std::uint8_t {
#define NORVO_LOCAL_API_ENUM(tag, name, params, window, operation) tag,
    NORVO_LOCAL_API_CALLS(NORVO_LOCAL_API_ENUM)
#undef NORVO_LOCAL_API_ENUM
};

inline constexpr std::size_t method_count = 50;

inline constexpr std::array<std::string_view, method_count> method_names{
#define NORVO_LOCAL_API_NAME(tag, name, params, window, operation) name,
    NORVO_LOCAL_API_CALLS(NORVO_LOCAL_API_NAME)
#undef NORVO_LOCAL_API_NAME
};

/// The compile-time facts of one row.
template <Method M>
struct Row;

#define NORVO_LOCAL_API_ROW(tag_, name_, params_, window_, operation_)        \
    template <>                                                               \
    struct Row<Method::tag_> {                                                \
        using Params = params_;                                               \
        static constexpr std::string_view name = name_;                       \
        static constexpr Window window = Window::window_;                     \
        /* the control operation the call is passed on as; empty when none */ \
        static constexpr std::string_view operation = operation_;             \
    };
NORVO_LOCAL_API_CALLS(NORVO_LOCAL_API_ROW)
#undef NORVO_LOCAL_API_ROW

/// The tag a handler receives: the row's number as a type.
template <Method M>
using Tag = std::integral_constant<Method, M>;

template <Method M>
struct Alternative {
    typename Row<M>::Params params;

    bool operator==(Alternative const&) const = default;
};

namespace detail {

template <class Seq>
struct CallVariant;

template <std::size_t... I>
struct CallVariant<std::index_sequence<I...>> {
    using type = std::variant<Alternative<static_cast<Method>(I)>...>;
};

}  // namespace detail

/// One parsed window call: the row's number and that row's own parameter record.
class Call {
public:
    using Variant = detail::CallVariant<std::make_index_sequence<method_count>>::type;

    /// Looks the method up by its exact bytes and reads `params` with the row's record; null
    /// reads as {}. Refuses an unknown name with `unknown_method` "no call named {}" and
    /// parameters the record refuses with `bad_args` "{method}: {refusal}".
    static std::expected<Call, IpcError> parse(std::string_view method,
                                               boost::json::value const& params);

    Method method() const { return static_cast<Method>(v_.index()); }

    std::string_view name() const { return method_names[v_.index()]; }

    Window window() const;

    /// Calls `f(Tag<M>{}, params)` with the row's tag and record. Every row must be handled:
    /// an overload set without a match for some row does not compile.
    template <class F>
    decltype(auto) visit(F&& f) const& {
        return std::visit(
            [&]<Method M>(Alternative<M> const& a) -> decltype(auto) {
                return f(Tag<M>{}, a.params);
            },
            v_);
    }

    template <class F>
    decltype(auto) visit(F&& f) && {
        return std::visit(
            [&]<Method M>(Alternative<M>&& a) -> decltype(auto) {
                return f(Tag<M>{}, std::move(a.params));
            },
            std::move(v_));
    }

    /// The record of row M; the call must be of that row.
    template <Method M>
    typename Row<M>::Params const& params() const {
        return std::get<static_cast<std::size_t>(M)>(v_).params;
    }

    bool operator==(Call const&) const = default;

private:
    explicit Call(Variant v) : v_(std::move(v)) {}

    Variant v_;
};

/// The refusal of a call that `window` does not serve, or none when it serves it:
/// the main window refuses stage calls, a stage window every other call.
std::optional<IpcError> refuse_outside(Call const& call, Window window);

}  // namespace norvo_local_api
