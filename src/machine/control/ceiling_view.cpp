#include <array>

#include "json/parse.hpp"
#include "machine/ceiling/apps_policy.hpp"
#include "machine/control/control.hpp"
#include "machine/toolbox/toolbox.hpp"
#include "platform/own_file.hpp"
#include "tools/risk_set.hpp"

namespace norvo_machine::control {

namespace {

// The apps computer use never drives, whatever the ceiling says.
constexpr std::array<std::string_view, 8> built_in_deny{
    "*1password*", "*bitwarden*",       "*keepass*",        "*dashlane*",
    "*lastpass*",  "*keychain access*", "*keychainaccess*", "*norvo*"};

ceiling::AppsPolicy apps_of(std::filesystem::path const& file) {
    auto text = norvo_platform::read_regular_file(file);
    if (!text || !*text) {
        return {};
    }
    auto parsed = norvo_json::parse(**text);
    if (!parsed || !parsed->is_object()) {
        return {};
    }
    auto const* apps = parsed->as_object().if_contains("apps");
    if (!apps) {
        return {};
    }
    auto policy = ceiling::AppsPolicy::read(*apps);
    return policy ? std::move(*policy) : ceiling::AppsPolicy{};
}

boost::json::array texts(std::vector<std::string> const& list) {
    boost::json::array out;
    for (auto const& s : list) {
        out.emplace_back(s);
    }
    return out;
}

}  // namespace

boost::json::object Control::ceiling_get(PeerFacts const& peer) const {
    norvo_tools::gate::Ceiling in_force;
    if (toolbox_) {
        in_force = *toolbox_->ceiling();
    } else if (auto loaded = norvo_machine::Toolbox::load_ceiling(dir_)) {
        in_force = std::move(*loaded);
    }
    auto file = dir_ / "ceiling.json";
    // No computer-use client here: the apps section of the file is the policy.
    auto apps = apps_of(file);
    boost::json::array built_in;
    for (auto pattern : built_in_deny) {
        built_in.emplace_back(pattern);
    }
    boost::json::object o;
    o["file"] = file.string();
    o["risks"] = norvo_tools::risk_names(in_force.allowed);
    o["unpaired_risks"] = norvo_tools::risk_names(in_force.limit(false));
    o["unpaired_capped"] = in_force.unpaired.has_value();
    o["roots"] = texts(in_force.roots);
    o["secrets"] = in_force.secrets;
    o["apps"] = boost::json::object{
        {"allow", texts(apps.allow)}, {"deny", texts(apps.deny)}, {"built_in_deny", built_in}};
    o["editable_here"] = peer.signed_app;
    return o;
}

}  // namespace norvo_machine::control
