#include "machine/entry/key_place.hpp"

#include "platform/sys.hpp"

namespace norvo_machine::entry {

KeyPlace key_place(std::filesystem::path const& config, bool separate, norvo_platform::Os os,
                   OnTrial const& on_trial) {
    if (separate) {
        return KeyPlace::files;
    }
    // The marker counts when its metadata can be read; a link to it counts as well.
    if (norvo_platform::sys::stat(config / keys_in_files_marker)) {
        return KeyPlace::files;
    }
    if (os == norvo_platform::Os::linux_) {
        return KeyPlace::files;
    }
    return on_trial && on_trial(config) ? KeyPlace::keychain_keep_files : KeyPlace::keychain;
}

}  // namespace norvo_machine::entry
