/*
 * Loads the port bounds from ceiling.json and converts the "http" section between JSON and two
 * port sets. `read_http` picks the section out of the file and leaves its fields to the codec
 * below, which the code that rewrites the ceiling also uses, so both accept the same form.
 */
#include "machine/exposures/http_ceiling.hpp"

#include <fmt/format.h>

#include "machine/exposures/read_json.hpp"

namespace norvo_machine::exposures {

std::expected<HttpCeiling, std::string> read_http(std::filesystem::path const& folder) {
    auto value = read_json(folder, ceiling_file);
    if (!value) {
        return std::unexpected(std::move(value).error());
    }
    // Nothing is written here, so a file without a usable object simply allows no ports.
    if (!*value || !(*value)->is_object()) {
        return HttpCeiling{};
    }
    auto const* http = (*value)->as_object().if_contains("http");
    if (http == nullptr) {
        return HttpCeiling{};
    }
    auto section = norvo_json::read<HttpCeiling>(*http);
    if (!section) {
        return std::unexpected(fmt::format("{} http: {}", ceiling_file, section.error().message()));
    }
    return std::move(*section);
}

}  // namespace norvo_machine::exposures

namespace norvo_json {

namespace {

constexpr std::string_view fields[] = {"expose", "public"};

void write_set(Writer& w, std::string_view key, norvo_machine::exposures::PortSet const& set) {
    // An empty set leaves its key out: with 3000 in `expose` and nothing public, only "expose" is
    // written.
    if (set.empty()) {
        return;
    }
    w.key(key);
    w.begin_array();
    for (auto port : set) {
        w.element(port);
    }
    w.end_array();
}

}  // namespace

Result<norvo_machine::exposures::HttpCeiling> Codec<norvo_machine::exposures::HttpCeiling>::read(
    boost::json::value const& v) {
    auto o = NORVO_TRY(ObjectReader::open(v, "struct HttpCeiling", fields, Unknown::refuse));
    auto expose = NORVO_TRY(o.or_default<std::vector<std::uint16_t>>("expose"));
    auto public_ = NORVO_TRY(o.or_default<std::vector<std::uint16_t>>("public"));
    // Going from vector to set sorts and drops repeats: [4000, 3000, 3000] becomes {3000, 4000}. A
    // missing key gives an empty set.
    return norvo_machine::exposures::HttpCeiling{
        .expose = {expose.begin(), expose.end()},
        .public_ = {public_.begin(), public_.end()},
    };
}

void Codec<norvo_machine::exposures::HttpCeiling>::write(
    Writer& w, norvo_machine::exposures::HttpCeiling const& v) {
    w.begin_object();
    write_set(w, "expose", v.expose);
    write_set(w, "public", v.public_);
    w.end_object();
}

}  // namespace norvo_json
