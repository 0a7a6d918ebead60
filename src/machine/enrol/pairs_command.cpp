#include "machine/enrol/pairs_command.hpp"

#include "base/white_space.hpp"
#include "machine/pairing/pairing.hpp"

namespace norvo_machine::enrol {

std::expected<int, std::string> pair_command(std::filesystem::path const& folder,
                                             std::string_view key, std::string_view note,
                                             std::ostream& out) {
    auto added = pairing::add(folder, norvo_base::trim_space(key), note);
    if (!added) {
        return std::unexpected(added.error().text);
    }
    out << (*added ? "paired\n" : "already paired\n");
    return 0;
}

std::expected<int, std::string> unpair_command(std::filesystem::path const& folder,
                                               std::string_view key, std::ostream& out) {
    auto removed = pairing::remove(folder, key);
    if (!removed) {
        return std::unexpected(removed.error().text);
    }
    out << (*removed ? "removed\n" : "not paired\n");
    return 0;
}

int pairs_command(std::filesystem::path const& folder, std::ostream& out) {
    for (auto const& entry : pairing::list(folder)) {
        out << entry.key << "  " << entry.note << '\n';
    }
    return 0;
}

}  // namespace norvo_machine::enrol
