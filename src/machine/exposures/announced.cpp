/*
 * Builds the list of exposures to announce. Both files are loaded first, the process's own ports
 * are copied once, and every entry then goes through the shared rule; refused entries are logged
 * at debug level and skipped.
 */
#include "machine/exposures/announced.hpp"

#include "machine/exposures/exposures_file.hpp"
#include "machine/exposures/http_ceiling.hpp"
#include "machine/exposures/rules.hpp"
#include "observe/log.hpp"

namespace norvo_machine::exposures {

namespace {

constexpr std::string_view log_target = "norvo_machine::exposures";

}  // namespace

std::vector<norvo_wire::Exposure> announced(std::filesystem::path const& folder) {
    auto ceiling = read_http(folder);
    // A failed ceiling skips the second read and puts an empty list in its place, so the error
    // below has to be chosen by testing the ceiling first.
    auto list = ceiling ? read_list(folder) : std::vector<Exposure>{};
    if (!ceiling || !list) {
        auto const& error = !ceiling ? ceiling.error() : list.error();
        NORVO_WARN(log_target, "exposures not announced", {"error", error});
        return {};
    }
    auto own = own_ports();
    std::vector<norvo_wire::Exposure> out;
    for (auto& e : *list) {
        if (auto refusal = check(*ceiling, e, own)) {
            NORVO_DEBUG(log_target, "exposure not announced", {"name", e.name},
                        {"port", static_cast<std::uint64_t>(e.port)}, {"reason", word(*refusal)});
            continue;
        }
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace norvo_machine::exposures
