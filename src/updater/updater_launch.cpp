#include "updater/updater_launch.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "lifecycle/launchd_reconcile.hpp"
#include "lifecycle/systemd_unit.hpp"
#include "update/generation.hpp"
#include "update/path_segment.hpp"

namespace norvo_updater::updater_launch {

namespace launchd = norvo_lifecycle::launchd;

namespace {

std::string text_of(std::filesystem::path const& p) { return norvo_base::utf8::lossy(p.native()); }

}  // namespace

Text validate_absolute_path(std::filesystem::path const& path, std::string_view name) {
    auto const& bytes = path.native();
    if (bytes.empty() || bytes[0] != '/') {
        return std::unexpected(fmt::format("{} must be absolute", name));
    }
    if (norvo_update::has_control(bytes) || norvo_update::has_parent_component(path)) {
        return std::unexpected(
            fmt::format("{} must be absolute, traversal-free, and control-free", name));
    }
    return {};
}

Text HelperLaunchSpec::validate() const {
    for (auto const& [path, name] :
         {std::pair{&helper, "helper path"}, std::pair{&request, "request path"},
          std::pair{&stdout_path, "stdout path"}, std::pair{&stderr_path, "stderr path"}}) {
        if (auto ok = validate_absolute_path(*path, name); !ok) {
            return ok;
        }
    }
    if (helper.native() == request.native()) {
        return std::unexpected(std::string("helper path and request path must differ"));
    }
    return {};
}

std::expected<LaunchdOneShotPlan, std::string> plan_launchd_one_shot(
    bool system_domain, std::uint32_t uid, std::string const& label,
    std::filesystem::path const& declaration_path, HelperLaunchSpec const& spec) {
    if (auto ok = validate_absolute_path(declaration_path, "launchd plist path"); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = spec.validate(); !ok) {
        return std::unexpected(ok.error());
    }
    auto const scope =
        system_domain ? launchd::LaunchdScope::system() : launchd::LaunchdScope::gui(uid);
    launchd::LaunchdPlistSpec plist{
        .label = label,
        .program_arguments = {text_of(spec.helper), "run", text_of(spec.request)},
        .session_type = system_domain ? std::nullopt : std::optional<std::string>("Aqua"),
        .bundle_identifier = std::nullopt,
        .process_type = std::string("Background"),
        .run_at_load = true,
        .restart_on_failure = false,
        .throttle_interval = 1,
        .stdout_path = spec.stdout_path,
        .stderr_path = spec.stderr_path,
    };
    auto rendered = launchd::render_plist(plist);
    if (!rendered) {
        return std::unexpected(std::move(rendered).error());
    }
    auto bootstrap = launchd::mutation_args(scope, launchd::LaunchdOperation::bootstrap, label,
                                            text_of(declaration_path));
    if (!bootstrap) {
        return std::unexpected(std::move(bootstrap).error());
    }
    auto bootout =
        launchd::mutation_args(scope, launchd::LaunchdOperation::bootout, label, std::nullopt);
    if (!bootout) {
        return std::unexpected(std::move(bootout).error());
    }
    return LaunchdOneShotPlan{.plist = std::move(*rendered),
                              .bootstrap_args = std::move(*bootstrap),
                              .bootout_args = std::move(*bootout)};
}

std::string systemd_escape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const c = static_cast<unsigned char>(text[i]);
        bool const plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == ':' || c == '_' || (c == '.' && i > 0);
        if (c == '/') {
            out += '-';
        } else if (plain) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("\\x{:02x}", c);
        }
    }
    return out;
}

std::string systemd_unit_for(std::string_view transaction_id) {
    return fmt::format("norvo-update-{}.service", systemd_escape(transaction_id));
}

std::expected<std::vector<std::string>, std::string> systemd_run_args(
    norvo_lifecycle::platform::ServiceScope scope, std::string const& unit,
    HelperLaunchSpec const& spec) {
    if (auto ok = norvo_lifecycle::systemd::validate_unit(unit); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = spec.validate(); !ok) {
        return std::unexpected(ok.error());
    }
    std::vector<std::string> args;
    if (scope == norvo_lifecycle::platform::ServiceScope::user) {
        args.emplace_back("--user");
    }
    args.push_back(fmt::format("--unit={}", unit));
    args.emplace_back("--service-type=exec");
    args.emplace_back("--collect");
    args.emplace_back("--quiet");
    args.push_back(fmt::format("--property=StandardOutput=append:{}", text_of(spec.stdout_path)));
    args.push_back(fmt::format("--property=StandardError=append:{}", text_of(spec.stderr_path)));
    args.emplace_back("--");
    args.push_back(spec.helper.native());
    args.emplace_back("run");
    args.push_back(spec.request.native());
    return args;
}

}  // namespace norvo_updater::updater_launch
