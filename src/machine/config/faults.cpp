#include "machine/config/faults.hpp"

namespace norvo_machine::config {

namespace {

class NoFaults final : public Faults {
public:
    int inject(Step) override { return 0; }
};

}  // namespace

std::string_view to_string(Step step) {
    switch (step) {
        case Step::create_temp:
            return "create";
        case Step::set_mode:
            return "fchmod";
        case Step::write:
            return "write";
        case Step::flush:
            return "fsync";
        case Step::rename:
            return "rename";
        // Shares its word with flush, so the word alone does not tell a file from its folder.
        case Step::flush_folder:
            return "fsync";
        case Step::read:
            return "read";
        case Step::list:
            return "opendir";
        case Step::remove:
            break;
    }
    return "unlink";
}

Faults& no_faults() {
    // Built on the first call and shared by later callers, who must not delete it.
    static NoFaults faults;
    return faults;
}

}  // namespace norvo_machine::config
