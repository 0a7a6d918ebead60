/*
 * Converts exposures.json to and from a list of entries. Reading goes through the shared JSON
 * loader and then a strict mapping, and each failure gains the file's name; writing renders the
 * whole text first and hands it over in one piece. No lock is taken here, so a caller that reads,
 * changes and writes must hold one.
 */
#include "machine/exposures/exposures_file.hpp"

#include <fmt/format.h>

#include "json/writer.hpp"
#include "machine/config/transaction.hpp"
#include "machine/exposures/read_json.hpp"

namespace norvo_machine::exposures {

namespace {

constexpr std::string_view fields[] = {"exposures"};

}  // namespace

norvo_json::Result<std::vector<Exposure>> list_of(boost::json::value const& value) {
    auto o = NORVO_TRY(norvo_json::ObjectReader::open(value, "struct ExposuresFile", fields,
                                                      norvo_json::Unknown::refuse));
    // The key is required, so `{}` is an error although a missing file is an empty list.
    return o.required<std::vector<Exposure>>("exposures");
}

std::expected<std::vector<Exposure>, std::string> read_list(std::filesystem::path const& folder) {
    auto value = read_json(folder, exposures_file);
    if (!value) {
        return std::unexpected(std::move(value).error());
    }
    // The outer result holds a failure and the inner optional an absent file; only the absent one
    // becomes an empty list.
    if (!*value) {
        return std::vector<Exposure>{};
    }
    auto list = list_of(**value);
    if (!list) {
        return std::unexpected(fmt::format("{}: {}", exposures_file, list.error().message()));
    }
    return std::move(*list);
}

std::string render_list(std::vector<Exposure> const& list) {
    std::string out;
    norvo_json::Writer w(out, norvo_json::Style::pretty);
    w.begin_object();
    w.field("exposures", list);
    w.end_object();
    out += '\n';
    return out;
}

std::expected<void, std::string> write_list(std::filesystem::path const& folder,
                                            std::vector<Exposure> const& list,
                                            config::Faults& faults) {
    auto done = config::write_private(folder, exposures_file, render_list(list), faults);
    if (!done) {
        return std::unexpected(fmt::format("{}: {}", exposures_file, done.error().message()));
    }
    return {};
}

}  // namespace norvo_machine::exposures
