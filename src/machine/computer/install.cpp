#include "machine/computer/install.hpp"

#include <exception>
#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/json/value.hpp>

#include "computer/helper_client.hpp"
#include "json/parse.hpp"
#include "observe/log.hpp"
#include "platform/own_file.hpp"
#include "platform/sys.hpp"
#include "product/product.hpp"

namespace norvo_machine::computer {

namespace json = boost::json;
namespace sys = norvo_platform::sys;

namespace {

constexpr char const* log_target = "norvo_machine::computer";

}  // namespace

void ComputerService::set_policy(ceiling::AppsPolicy policy) {
    computer_->set_policy(std::move(policy));
}

std::expected<permissions::Probe, norvo_tools::ToolError> ComputerService::probe() {
    auto p = computer_->backend().probe();
    if (!p) {
        return std::unexpected(std::move(p).error());
    }
    permissions::Probe out;
    out.permissions = {p->permissions.screen_capture, p->permissions.accessibility};
    out.locked = p->locked;
    return out;
}

std::expected<norvo_computer::AppsPolicy, std::string> load_apps(
    std::filesystem::path const& folder) {
    auto const path = folder / "ceiling.json";
    auto read = norvo_platform::read_regular_file(path);
    if (!read) {
        return std::unexpected(read.error().message());
    }
    if (!*read) {
        return norvo_computer::AppsPolicy{};
    }
    auto const& text = *read;
    auto fail = [&](norvo_json::Error e) {
        norvo_json::locate(*text, e);
        return std::unexpected(fmt::format("{}: {}", path.string(), e.message()));
    };
    auto v = norvo_json::parse(*text);
    if (!v) {
        return fail(std::move(v).error());
    }
    if (!v->is_object()) {
        return fail(norvo_json::invalid_type(*v, "a JSON object"));
    }
    auto const& o = v->as_object();
    auto it = o.find("apps");
    if (it == o.end()) {
        return norvo_computer::AppsPolicy{};
    }
    auto policy = norvo_computer::AppsPolicy::read(it->value());
    if (!policy) {
        return fail(std::move(policy).error().in_key("apps"));
    }
    return std::move(*policy);
}

std::expected<std::shared_ptr<norvo_computer::Computer>, std::string> build(
    std::filesystem::path const& folder, norvo_computer::BackendPtr backend) {
    auto policy = load_apps(folder);
    if (!policy) {
        return std::unexpected(std::move(policy).error());
    }
    norvo_computer::Settings settings;
    settings.pause_file = folder / "control.pause";
    settings.audit_dir = folder / "computer-audit";
    return std::make_shared<norvo_computer::Computer>(std::move(backend), std::move(*policy),
                                                      std::move(settings));
}

std::optional<norvo_computer::BackendPtr> make_backend(std::filesystem::path const& folder) {
    if (folder.empty()) {
        NORVO_INFO(log_target, "no config folder, so no permission helper");
        return std::nullopt;
    }
    norvo_computer::helper::HelperClient::Options options{
        .path = (folder / "helper.sock").string(),
        .download = norvo_product::PRODUCT->download,
        .name = "x11",
        .timeouts = {}};
    auto connected = norvo_computer::helper::HelperClient::connect(options);
    if (connected) {
        return norvo_computer::BackendPtr(std::move(*connected));
    }
    NORVO_INFO(log_target, "desktop helper not available yet", {"backend", options.name},
               {"reason", "helper_unreachable"});
    return norvo_computer::BackendPtr(
        std::make_shared<norvo_computer::helper::HelperClient>(std::move(options)));
}

std::expected<bool, std::string> install_for(Toolbox const& toolbox,
                                             std::filesystem::path const& folder,
                                             norvo_computer::BackendPtr backend,
                                             std::optional<std::filesystem::path> home) {
    auto computer = build(folder, std::move(backend));
    if (!computer) {
        return std::unexpected(std::move(computer).error());
    }
    auto service = std::make_shared<ComputerService>(*computer);
    auto ceiling = toolbox.ceiling();
    permissions::PermissionHub::Options hub;
    hub.computer = service;
    hub.risks = ceiling ? ceiling->allowed : norvo_tools::RiskSet{};
    hub.home = std::move(home);
    if (!toolbox.set_permission_hub(permissions::PermissionHub::create(std::move(hub)))) {
        // A hub already in place knows nothing of this Computer, so the tools would explain
        // missing permissions from a hub that never probes them.
        return std::unexpected(std::string("a permission hub was installed before the backend"));
    }
    auto policy = (*computer)->policy();
    NORVO_INFO(log_target, "computer backend registered",
               {"backend", (*computer)->backend().name()}, {"apps_allow", policy->allow.size()},
               {"apps_deny", policy->deny.size()});
    return toolbox.set_computer(std::move(service));
}

std::expected<bool, std::string> install(Toolbox const& toolbox,
                                         std::filesystem::path const& folder,
                                         norvo_platform::Facts const& facts) {
    auto backend = make_backend(folder);
    if (!backend) {
        return false;
    }
    return install_for(toolbox, folder, std::move(*backend), facts.home);
}

std::shared_ptr<norvo_computer::Computer> installed(Toolbox const& toolbox) {
    auto service = std::dynamic_pointer_cast<ComputerService>(toolbox.computer());
    return service ? service->get() : nullptr;
}

void release(Toolbox const& toolbox) {
    auto computer = installed(toolbox);
    if (!computer) {
        return;
    }
    // The helper may take its time-out to answer; the caller's thread does not wait for it.
    boost::asio::post(toolbox.blocking_executor(), [computer] {
        try {
            computer->release_all();
        } catch (std::exception const& e) {
            NORVO_WARN(log_target, "held input not released", {"error", e.what()});
        }
    });
}

}  // namespace norvo_machine::computer
