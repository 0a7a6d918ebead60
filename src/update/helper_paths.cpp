#include "update/helper_paths.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include "update/digest.hpp"
#include "update/generation.hpp"
#include "update/path_segment.hpp"
#include "update/trusted_file.hpp"

namespace norvo_update::helper {

namespace {

std::unexpected<UpdateError> refuse(std::string text) {
    return std::unexpected(UpdateError::helper(std::move(text)));
}

}  // namespace

UpdateResult<void> validate_segment(std::string_view name, std::string_view value) {
    if (!norvo_update::validate_segment(name, value)) {
        return refuse(fmt::format("{} contains an unsafe segment", name));
    }
    return {};
}

UpdateResult<void> validate_store_path(std::filesystem::path const& path) {
    if (path.native().empty() || path.native()[0] != '/') {
        return refuse("helper request store path must be absolute");
    }
    return reject_parent_components("helper request store", path);
}

UpdateResult<void> reject_parent_components(std::string_view name,
                                            std::filesystem::path const& path) {
    if (has_parent_component(path)) {
        return refuse(fmt::format("{} must not contain parent-directory components", name));
    }
    return {};
}

UpdateResult<void> reject_group_or_other_writable(std::string_view name,
                                                  std::filesystem::path const& path,
                                                  FileSystem const& fs) {
    auto st = fs.stat(path);
    if (!st) {
        return std::unexpected(io_error(path, st.error()));
    }
    if ((st->st_mode & 022) != 0) {
        return refuse(fmt::format("{} is writable by group or others", name));
    }
    return {};
}

UpdateResult<HelperLocator> HelperLocator::resolve(InstallationIdentity const& identity,
                                                   std::filesystem::path const& live_target,
                                                   std::filesystem::path updater_path) {
    NORVO_TRY(identity.validate());
    if (!inside_root(live_target, identity.root)) {
        return refuse("live target path is outside the installation root");
    }
    NORVO_TRY(validate_path(updater_path, live_target));
    return HelperLocator(std::move(updater_path));
}

UpdateResult<void> HelperLocator::validate_path(std::filesystem::path const& updater_path,
                                                std::filesystem::path const& live_target) {
    NORVO_TRY(validate_store_path(updater_path));
    if (live_target.native().empty() || live_target.native()[0] != '/') {
        return refuse("live target path must be absolute");
    }
    NORVO_TRY(reject_parent_components("live target path", live_target));
    if (inside_root(updater_path, live_target)) {
        return refuse("updater helper must be outside the replaced live target");
    }
    return {};
}

UpdateResult<void> HelperLocator::validate(std::filesystem::path const& updater_path,
                                           std::filesystem::path const& live_target,
                                           FileSystem const& fs) {
    NORVO_TRY(validate_path(updater_path, live_target));
    auto st = fs.lstat(updater_path);
    if (!st) {
        return std::unexpected(io_error(updater_path, st.error()));
    }
    if (!S_ISREG(st->st_mode)) {
        return refuse(
            fmt::format("updater helper is not a regular file: {}", updater_path.string()));
    }
    if ((st->st_mode & 022) != 0) {
        return refuse("updater helper is writable by group or others");
    }
    if ((st->st_mode & 0111) == 0) {
        return refuse("updater helper is not executable");
    }
    // The same proof through a descriptor, with the owner and, as root, the folders.
    auto fd =
        open_trusted_file("updater helper", updater_path, TrustedMode::not_writable_by_others, fs);
    if (!fd) {
        return std::unexpected(std::move(fd).error());
    }
    return {};
}

}  // namespace norvo_update::helper
