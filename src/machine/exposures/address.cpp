/*
 * Reads the saved status, picks out its contour and lets norvo_wire form the address, returning
 * nullopt at the first step that yields nothing.
 */
#include "machine/exposures/address.hpp"

#include "json/codec.hpp"
#include "machine/exposures/read_json.hpp"
#include "wire/contour_info.hpp"

namespace norvo_machine::exposures {

std::optional<std::string> url_of(std::filesystem::path const& folder, std::string_view name) {
    auto value = read_json(folder, "status.json");
    // The order matters: a failed read, then an absent value, must be excluded before the JSON
    // type can be asked.
    if (!value || !*value || !(*value)->is_object()) {
        return std::nullopt;
    }
    auto const* contour = (*value)->as_object().if_contains("contour");
    if (contour == nullptr) {
        return std::nullopt;
    }
    auto info = norvo_json::read<norvo_wire::ContourInfo>(*contour);
    if (!info) {
        return std::nullopt;
    }
    return norvo_wire::public_exposure_address(*info, name);
}

}  // namespace norvo_machine::exposures
