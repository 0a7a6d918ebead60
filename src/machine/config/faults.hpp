#pragma once

#include <cstdint>
#include <string_view>

namespace norvo_machine::config {

/// The steps of the config folder's writers that touch the disk. Every writer asks its `Faults`
/// before each step, so tests can fail any one of them and check what is left behind.
enum class Step : std::uint8_t {
    create_temp,   // creating a temporary or backup file
    set_mode,      // giving it mode 0600
    write,         // writing its bytes
    flush,         // flushing it to stable storage
    rename,        // moving it over the target
    flush_folder,  // flushing the folder
    read,          // reading a file whole
    list,          // listing the folder
    remove,        // removing a file
};

std::string_view to_string(Step step);

class Faults {
public:
    virtual ~Faults() = default;
    /// The errno with which `step` fails, or 0 to let it run.
    virtual int inject(Step step) = 0;
};

/// Lets every step run.
Faults& no_faults();

}  // namespace norvo_machine::config
