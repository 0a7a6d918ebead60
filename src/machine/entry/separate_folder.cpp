#include "machine/entry/separate_folder.hpp"

#include <vector>

#include "platform/facts.hpp"

namespace norvo_machine::entry {

namespace {

std::vector<std::filesystem::path> components(std::filesystem::path const& p) {
    std::vector<std::filesystem::path> parts;
    bool first = true;
    for (auto const& part : p) {
        bool const dot = part == ".";
        if (part.empty() || (dot && !first)) {
            continue;
        }
        parts.push_back(part);
        first = false;
    }
    return parts;
}

}  // namespace

bool same_components(std::filesystem::path const& a, std::filesystem::path const& b) {
    return components(a) == components(b);
}

bool is_separate_folder(std::optional<std::filesystem::path> const& config_dir,
                        norvo_platform::FactsSource const& source) {
    if (!config_dir) {
        return false;
    }
    auto canonical = norvo_platform::Facts::make(std::nullopt, source);
    if (!canonical) {
        return true;
    }
    auto const& folder = canonical->dirs.config;
    if (same_components(*config_dir, folder)) {
        return false;
    }
    auto const given = source.real_path(*config_dir);
    auto const ours = source.real_path(folder);
    return !given || !ours || *given != *ours;
}

}  // namespace norvo_machine::entry
