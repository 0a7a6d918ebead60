#include "machine/exposures/status_file.hpp"

#include "json/codec.hpp"
#include "json/writer.hpp"
#include "machine/exposures/read_json.hpp"

namespace norvo_machine::exposures {

namespace {

constexpr std::string_view fields[] = {"taken"};

}  // namespace

norvo_json::Result<std::vector<std::string>> taken_in(boost::json::value const& value) {
    auto o = NORVO_TRY(norvo_json::ObjectReader::open(value, "struct StatusFile", fields,
                                                      norvo_json::Unknown::refuse));
    return o.or_default<std::vector<std::string>>("taken");
}

std::vector<std::string> read_taken(std::filesystem::path const& folder) {
    auto value = read_json(folder, status_file);
    if (!value || !*value) {
        return {};
    }
    auto taken = taken_in(**value);
    if (!taken) {
        return {};
    }
    return std::move(*taken);
}

config::IoResult<void> write_taken(std::filesystem::path const& folder,
                                   std::vector<std::string> const& names, config::Faults& faults) {
    std::string out;
    norvo_json::Writer w(out, norvo_json::Style::pretty);
    w.begin_object();
    w.field("taken", names);
    w.end_object();
    out += '\n';
    return config::write_private(folder, status_file, out, faults);
}

}  // namespace norvo_machine::exposures
