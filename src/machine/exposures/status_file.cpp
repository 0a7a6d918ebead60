/*
 * Stores the names the server refused as taken and reads them back for display. Reading turns
 * every failure into an empty list, because the names only add a note to a listing; writing
 * reports its failure to the caller.
 */
#include "machine/exposures/status_file.hpp"

#include "json/codec.hpp"
#include "json/writer.hpp"
#include "machine/config/machine_config.hpp"
#include "machine/exposures/read_json.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::exposures {

namespace {

constexpr std::string_view fields[] = {"taken"};

}  // namespace

norvo_json::Result<std::vector<std::string>> taken_in(boost::json::value const& value) {
    auto o = NORVO_TRY(norvo_json::ObjectReader::open(value, "struct StatusFile", fields,
                                                      norvo_json::Unknown::refuse));
    // Unlike the list in exposures.json this key may be absent, so `{}` reads as no names.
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
    // Written on every link up: a private file that already says this is left as it is, and no
    // flush delays the inventory.
    auto const path = folder / status_file;
    // `lstat` does not follow a symbolic link, so a link fails the regular-file test and goes on
    // to the write.
    auto const st = norvo_platform::sys::lstat(path);
    // The mode must be exactly 0600, special bits included: a 0644 file with the same text is
    // written again.
    if (st && S_ISREG(st->st_mode) && (st->st_mode & 07777) == 0600) {
        // Compares bytes, so the same names in another order or layout also cause a write.
        if (auto kept = config::read_bytes(path); kept && *kept && **kept == out) {
            return {};
        }
    }
    return config::write_private(folder, status_file, out, faults);
}

}  // namespace norvo_machine::exposures
