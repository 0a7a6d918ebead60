#include "platform/exe.hpp"

#include <string>
#include <utility>

namespace norvo_platform {

namespace {

bool has_app_extension(std::string const& component) {
    auto const dot = component.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return false;
    }
    return component.compare(dot + 1, std::string::npos, "app") == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_bundle(std::filesystem::path const& path) {
    std::filesystem::path at = path;
    while (!at.empty()) {
        if (has_app_extension(at.filename().native())) {
            return at;
        }
        auto parent = at.parent_path();
        if (parent == at) {
            break;  // the root
        }
        at = std::move(parent);
    }
    return std::nullopt;
}

Exe Exe::from(std::filesystem::path path, std::optional<std::filesystem::path> resolved) {
    Exe exe{.path = std::move(path)};
    exe.resolved = resolved ? std::move(*resolved) : exe.path;
    exe.bundle = find_bundle(exe.resolved);
    return exe;
}

}  // namespace norvo_platform
