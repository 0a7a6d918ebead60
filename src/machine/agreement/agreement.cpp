/*
 * Decides whether a command may run under the terms of use and keeps the acceptance as a small
 * JSON record in the config folder. terms_gate drives the rest: it checks the variable, loads the
 * record, asks at the terminal when neither settles the matter, and has accept write a new record.
 * load reports a missing file as no record but a damaged one as an error, so the gate stops there
 * instead of writing over it. A failure of the record file travels as an Error inside Refused
 * inside GateError, and the message methods turn it into the sentence for the user.
 */
#include "machine/agreement/agreement.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sstream>
#include <unistd.h>

#include "json/codec.hpp"
#include "json/writer.hpp"
#include "machine/config/environment.hpp"
#include "machine/config/transaction.hpp"
#include "platform/os_error.hpp"
#include "platform/own_file.hpp"
#include "platform/replace_file.hpp"
#include "platform/sys.hpp"
#include "platform/unique_fd.hpp"
#include "product/product.hpp"

namespace norvo_machine::agreement {

namespace sys = norvo_platform::sys;

namespace {

constexpr std::string_view file_name = "agreement.json";
// Refused::message() spells this name out in its texts, so a rename has to be made there too.
constexpr std::string_view variable = "NORVO_ACCEPT_AGREEMENT";

IoFailure failure_of(sys::Error const& e) { return IoFailure::from_errno(e.code); }

// A fixed ASCII set: unlike std::isspace it does not depend on the locale and is defined for
// negative char values.
bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into the caller's text, which must outlive it. Text made only of blanks
// gives an empty view.
std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_ascii_space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Takes the record in two shapes, an object with named fields or an array in field order: [3, 8]
// is version 3 accepted at second 8.
norvo_json::Result<Record> read_record(boost::json::value const& v) {
    if (auto const* a = v.if_array()) {
        // The length is checked first because the elements are then read by position; a longer
        // array is refused, not cut.
        if (a->size() != 2) {
            return std::unexpected(
                norvo_json::invalid_length(a->size(), "struct Record with 2 elements"));
        }
        auto version = norvo_json::read<std::uint32_t>((*a)[0]);
        if (!version) {
            return std::unexpected(std::move(version).error().at_index(0));
        }
        auto at = norvo_json::read<std::uint64_t>((*a)[1]);
        if (!at) {
            return std::unexpected(std::move(at).error().at_index(1));
        }
        return Record{.version = *version, .accepted_at = *at};
    }
    static constexpr std::array<std::string_view, 2> fields{"version", "accepted_at"};
    // The reader is strict: a key outside the list is an error, so a record with an extra field
    // does not load.
    auto o = NORVO_TRY(
        norvo_json::ObjectReader::open(v, "struct Record", fields, norvo_json::Unknown::refuse));
    auto version = NORVO_TRY(o.required<std::uint32_t>("version"));
    auto at = NORVO_TRY(o.required<std::uint64_t>("accepted_at"));
    return Record{.version = version, .accepted_at = at};
}

std::string path_text(std::filesystem::path const& p) { return p.string(); }

}  // namespace

IoFailure IoFailure::from_errno(int code) {
    return {.code = code, .text = norvo_platform::os_error_text(code)};
}

std::string Error::message() const {
    if (auto const* r = std::get_if<Read>(&v)) {
        // ENOTDIR means that something above the file is not a folder, so the parent is named.
        // With /x/afile as the config folder the path is /x/afile/agreement.json and the message
        // speaks of /x/afile.
        if (r->source.code == ENOTDIR) {
            return fmt::format("{} is not a folder; name the config folder with --config-dir",
                               path_text(r->path.parent_path()));
        }
        // load sets code 0 when the path is not a regular file. No errno belongs to that case, and
        // its text is worded to follow the path directly.
        if (r->source.code == 0) {
            return fmt::format("{} {}; remove it, and the terms of use are asked for again",
                               path_text(r->path), r->source.text);
        }
        if (r->source.code == EACCES) {
            return fmt::format("reading {}: {}; {}", path_text(r->path), r->source.text,
                               norvo_platform::unreadable_remedy(r->path));
        }
        return fmt::format("reading {}: {}", path_text(r->path), r->source.text);
    }
    if (auto const* p = std::get_if<Parse>(&v)) {
        return fmt::format(
            "{} is not an agreement record: {}; remove it, and the terms of use are asked for "
            "again",
            path_text(p->path), p->source.message());
    }
    // Read and Parse are ruled out by now, so std::get finds a Write. A new alternative in the
    // variant needs its own branch above, or this line throws.
    auto const& w = std::get<Write>(v);
    return fmt::format("writing {}: {}", path_text(w.path), w.source.text);
}

std::string Error::debug() const {
    if (auto const* r = std::get_if<Read>(&v)) {
        return fmt::format("Read {{ path: \"{}\", source: {} }}", path_text(r->path),
                           r->source.text);
    }
    if (auto const* p = std::get_if<Parse>(&v)) {
        return fmt::format("Parse {{ path: \"{}\", source: {} }}", path_text(p->path),
                           p->source.message());
    }
    auto const& w = std::get<Write>(v);
    return fmt::format("Write {{ path: \"{}\", source: {} }}", path_text(w.path), w.source.text);
}

std::string Refused::message() const {
    auto const& product = *norvo_product::PRODUCT;
    auto const version = product.agreement.version;
    auto const& full = product.agreement.full;
    // The branch is chosen at compile time for each alternative. The last else serves
    // Refused::Record, so a new alternative without a fitting error member does not compile until
    // it gets a branch.
    return std::visit(
        [&](auto const& r) -> std::string {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, Declined>) {
                return "the terms of use were not accepted";
            } else if constexpr (std::is_same_v<T, NotInteractive>) {
                return fmt::format(
                    "the terms of use need to be accepted ({}): with no terminal, set "
                    "NORVO_ACCEPT_AGREEMENT={}",
                    full, version);
            } else if constexpr (std::is_same_v<T, WrongVersion>) {
                return fmt::format(
                    "NORVO_ACCEPT_AGREEMENT={} does not name this program's terms, which are "
                    "version {} ({})",
                    r.given, version, full);
            } else if constexpr (std::is_same_v<T, Prompt>) {
                return fmt::format("asking on the terminal: {}", r.error.text);
            } else {
                return r.error.message();
            }
        },
        v);
}

std::string Refused::debug() const {
    return std::visit(
        [&](auto const& r) -> std::string {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, Declined>) {
                return "Declined";
            } else if constexpr (std::is_same_v<T, NotInteractive>) {
                return "NotInteractive";
            } else if constexpr (std::is_same_v<T, WrongVersion>) {
                return fmt::format("WrongVersion {{ given: \"{}\" }}", r.given);
            } else if constexpr (std::is_same_v<T, Prompt>) {
                return fmt::format("Prompt({})", r.error.text);
            } else {
                return fmt::format("Record({})", r.error.debug());
            }
        },
        v);
}

std::string GateError::message() const {
    // A plain string is the finished message about the variable from env_value and is passed on
    // unchanged.
    if (auto const* s = std::get_if<std::string>(&v)) {
        return *s;
    }
    return std::get<Refused>(v).message();
}

std::filesystem::path record_path(std::filesystem::path const& config) {
    return config / file_name;
}

std::expected<std::optional<Record>, Error> load(std::filesystem::path const& config) {
    auto const path = record_path(config);
    auto read = norvo_platform::read_regular_file(path);
    if (!read) {
        auto const& e = read.error();
        // Code 0 marks this case for Error::message(), which then advises removing the file.
        auto source = e.not_regular() ? IoFailure{.code = 0, .text = "is not a regular file"}
                                      : IoFailure::from_errno(e.code);
        return std::unexpected(Error{Error::Read{path, std::move(source)}});
    }
    // The read succeeded but holds no text: the file does not exist. That is the normal state
    // before the first acceptance, not an error.
    if (!*read) {
        return std::optional<Record>{};
    }
    auto const& text = *read;
    auto value = norvo_json::parse(*text);
    if (!value) {
        return std::unexpected(Error{Error::Parse{path, std::move(value).error()}});
    }
    auto record = read_record(*value);
    if (!record) {
        auto e = std::move(record).error();
        // An error from read_record arises on the parsed value, so the text is searched again to
        // add the line and column. This has to happen while the text is still at hand.
        norvo_json::locate(*text, e);
        return std::unexpected(Error{Error::Parse{path, std::move(e)}});
    }
    return std::optional<Record>(*record);
}

std::expected<Record, Error> accept(std::filesystem::path const& config,
                                    std::chrono::system_clock::time_point now) {
    auto const path = record_path(config);
    auto fail = [&](sys::Error const& e) {
        return std::unexpected(Error{Error::Write{path, failure_of(e)}});
    };
    auto const since = now.time_since_epoch();
    // A time before the epoch is stored as 0, because a negative count cast to unsigned would
    // become a huge number. Fractions are dropped: 1700000000.9 seconds is stored as 1700000000.
    Record record{
        .version = norvo_product::PRODUCT->agreement.version,
        .accepted_at = since.count() < 0
                           ? 0
                           : static_cast<std::uint64_t>(
                                 std::chrono::duration_cast<std::chrono::seconds>(since).count()),
    };
    // The config folder holds the identity keys: private, as every folder of ours.
    if (auto made = sys::mkdir_all(config, 0700); !made) {
        return fail(made.error());
    }
    std::string text;
    {
        // The writer works on text directly, so its scope ends before the newline is appended.
        norvo_json::Writer w(text, norvo_json::Style::pretty);
        w.begin_object();
        w.field("version", record.version);
        w.field("accepted_at", record.accepted_at);
        w.end_object();
    }
    text += '\n';

    // Written under the configuration lock, as every private file of the folder is: the
    // temporary files a killed writer left are cleared, and root accepting in a person's
    // folder (sudo with --config-dir) leaves the record theirs.
    auto unwritten = [&](std::string text) {
        // Error::message() puts "writing {path}: " in front, so a leading path is cut here:
        // "/c/agreement.json: disk full" is kept as "disk full". A message that starts with
        // another file's name stays whole.
        auto const named = path.string() + ": ";
        if (text.starts_with(named)) {
            text.erase(0, named.size());  // the message names the file once
        }
        // These failures arrive as text without an errno, so EIO is filled in; for a Write,
        // message() shows only the text.
        return std::unexpected(Error{Error::Write{path, IoFailure{.code = EIO, .text = text}}});
    };
    // The lock file lies in the config folder, so the folder has to be created before this step.
    // The lock stays in scope until the function returns and so covers the write.
    auto lock = config::acquire_config_lock(config);
    if (!lock) {
        return unwritten(lock.error().message());
    }
    if (auto written = config::write_private(config, file_name, text); !written) {
        // Once the record is in place the terms are accepted, flushed or not.
        if (!written.error().in_place) {
            return unwritten(written.error().message());
        }
    }
    return record;
}

std::string prompt() {
    auto const& p = *norvo_product::PRODUCT;
    return fmt::format(
        "By installing you accept the NORVO terms of use.\nTerms: {}\nPrivacy: {}\nSecurity: "
        "{}\nCookies: {}\n\nI agree [y/N] ",
        p.agreement.full, p.legal.privacy, p.legal.security, p.legal.cookies);
}

std::expected<bool, IoFailure> ask_agreement(std::istream& in, std::ostream& err) {
    auto const text = prompt();
    err.write(text.data(), static_cast<std::streamsize>(text.size()));
    err.flush();
    // One check after the flush covers both the write and the flush. The question has no final
    // newline, so without the flush the person could be left waiting with nothing to read.
    if (!err) {
        return std::unexpected(IoFailure{.code = EIO, .text = "could not write the question"});
    }
    std::string line;
    // getline fails at end of input only when it got no characters, so "yes" without a newline is
    // still an answer, while a closed input means no.
    if (!std::getline(in, line)) {
        if (in.eof()) {
            return false;
        }
        return std::unexpected(IoFailure{.code = EIO, .text = "could not read the answer"});
    }
    // Trimming also removes the carriage return of a "yes\r\n" line. The copy is needed because
    // the letters are changed below.
    std::string answer(trim_ascii(line));
    for (auto& c : answer) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    // The whole answer must match: "yesplease" is a no, as is an empty line.
    return answer == "y" || answer == "yes";
}

// The order of the steps decides the outcome. A wrong variable refuses even when the record is
// current, and a damaged record refuses even when the variable is right. Only then may a current
// record pass, which writes nothing.
std::expected<void, GateError> terms_gate(std::filesystem::path const& config,
                                          GateInput const& input, std::istream& in,
                                          std::ostream& err) {
    // Wraps any of the Refused alternatives in the two outer types, so each exit below names just
    // its reason.
    auto refuse = [](auto r) { return std::unexpected(GateError{Refused{std::move(r)}}); };
    // The variable is checked as every variable is; WrongVersion shows it as it was set.
    auto checked = config::env_value(input.env, variable);
    if (!checked) {
        return std::unexpected(GateError{std::move(checked).error()});
    }
    bool const given = checked->has_value();
    // The comparison is by text, not by number: with version 2, "02" and "2.0" are refused. Blanks
    // around the value are gone from checked, so " 2 " passes.
    if (given && **checked != std::to_string(norvo_product::PRODUCT->agreement.version)) {
        return refuse(Refused::WrongVersion{input.env.get(variable).value_or("")});
    }
    auto record = load(config);
    if (!record) {
        return refuse(Refused::Record{std::move(record).error()});
    }
    // A record of a newer version passes too: 9 is enough when 2 is current. An older one is
    // treated like a missing one and goes on to the steps below.
    if (*record && (*record)->version >= norvo_product::PRODUCT->agreement.version) {
        return {};
    }
    // A variable that is set has already been matched against the current version, so it stands
    // for a yes and no question is asked, terminal or not.
    if (!given) {
        if (!input.interactive) {
            return refuse(Refused::NotInteractive{});
        }
        auto yes = ask_agreement(in, err);
        if (!yes) {
            return refuse(Refused::Prompt{yes.error()});
        }
        if (!*yes) {
            return refuse(Refused::Declined{});
        }
    }
    // A yes that cannot be recorded refuses the command. On success an older record is replaced.
    if (auto accepted = accept(config, input.now); !accepted) {
        return refuse(Refused::Record{std::move(accepted).error()});
    }
    return {};
}

}  // namespace norvo_machine::agreement
