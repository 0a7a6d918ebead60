/*
 * Splits PEM text into lines and runs them through a two-state machine, outside or inside a
 * section, that gathers the base64 of certificates and decodes it at the end line. Text arrives
 * through feed() in pieces cut anywhere, and a line cut in two waits in `partial_`. finish() must
 * come last, since it handles a final line without a line end and notices an open section. The
 * first fault is stored and given again by later calls.
 */
#include "machine/tls/pem_reader.hpp"

#include <array>
#include <cstdint>
#include <fmt/format.h>
#include <optional>

namespace norvo_machine::pem {

namespace {

constexpr std::string_view begin_prefix = "-----BEGIN";
constexpr std::string_view end_prefix = "-----END";
constexpr std::string_view dashes = "-----";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Also drops the '\r' of a CRLF line end, which would otherwise keep a begin or end line from
// ending in dashes.
std::string_view trim_end(std::string_view s) {
    while (!s.empty() && is_space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// The label of "-----BEGIN {label}-----" or "-----END {label}-----", when the line has that form
// and the label only printable ASCII characters.
std::optional<std::string_view> label_of(std::string_view line, std::string_view keyword) {
    std::string_view const head = keyword;  // "-----BEGIN" or "-----END"
    // The length test comes before the index and the subtraction below, which rely on it.
    // "-----BEGIN-----" has 15 characters where 16 are needed, so it is refused; with one space
    // after BEGIN it passes and has an empty label.
    if (!line.starts_with(head) || line.size() < head.size() + 1 + dashes.size() ||
        line[head.size()] != ' ' || !line.ends_with(dashes)) {
        return std::nullopt;
    }
    // For "-----BEGIN CERTIFICATE-----" this is 27 - 10 - 1 - 5 = 11 characters, the length of
    // "CERTIFICATE".
    auto const label = line.substr(head.size() + 1, line.size() - head.size() - 1 - dashes.size());
    for (char c : label) {
        if (c < 0x20 || c > 0x7e) {
            return std::nullopt;
        }
    }
    return label;
}

// Maps a byte to its 6-bit value, with -1 for bytes outside the alphabet. Callers must index it
// through unsigned char, because a plain char can be negative.
constexpr std::array<std::int8_t, 256> base64_values = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return values;
}();

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    int count = 0;    // symbols in the current group
    int padding = 0;  // '=' seen; only white space and more '=' may follow
    for (char c : text) {
        if (is_space(c)) {
            continue;
        }
        if (c == '=') {
            // One symbol carries 6 bits, less than a byte, so padding needs at least two before
            // it; symbols and '=' together may not exceed four.
            if (count < 2 || count + padding >= 4) {
                return std::nullopt;
            }
            ++padding;
            continue;
        }
        auto const value = base64_values[static_cast<unsigned char>(c)];
        if (value < 0 || padding > 0) {
            return std::nullopt;
        }
        group = (group << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            out.push_back(static_cast<std::uint8_t>(group >> 16));
            out.push_back(static_cast<std::uint8_t>(group >> 8));
            out.push_back(static_cast<std::uint8_t>(group));
            group = 0;
            count = 0;
        }
    }
    if (padding > 0) {
        if (count + padding != 4) {
            return std::nullopt;
        }
        // Two symbols hold 12 bits: one byte and 4 spare bits. "TQ==" gives 19 and 16, so the
        // group is 1232, and 1232 >> 4 is 77, the letter M. Three symbols hold 18 bits: two bytes
        // and 2 spare bits.
        if (count == 2) {
            out.push_back(static_cast<std::uint8_t>(group >> 4));
        } else {
            out.push_back(static_cast<std::uint8_t>(group >> 10));
            out.push_back(static_cast<std::uint8_t>(group >> 2));
        }
    } else if (count != 0) {
        return std::nullopt;
    }
    return out;
}

std::expected<void, std::string> CertificateReader::feed(std::string_view piece) {
    if (!fault_.empty()) {
        return std::unexpected(fault_);
    }
    while (!piece.empty()) {
        auto const end = piece.find('\n');
        if (end == std::string_view::npos) {
            partial_.append(piece);
            break;
        }
        std::expected<void, std::string> done;
        // A line that lies whole in this piece is passed on without a copy. Otherwise its end is
        // joined to the kept start, as when "-----BEG" and "IN X-----" arrive apart.
        if (partial_.empty()) {
            done = line(piece.substr(0, end));
        } else {
            partial_.append(piece.substr(0, end));
            done = line(partial_);
            // Cleared after line() has returned, because the view given to it points into this
            // string.
            partial_.clear();
        }
        if (!done) {
            fault_ = done.error();
            return done;
        }
        piece.remove_prefix(end + 1);
    }
    return {};
}

// Handles one line without its line end. Lines are counted here, before any return, so the numbers
// in the fault texts count from 1 over the whole text.
std::expected<void, std::string> CertificateReader::line(std::string_view text) {
    ++line_number_;
    text = trim_end(text);
    if (!inside_) {
        // White space is trimmed at the end of the line alone, so an indented begin line counts as
        // text between sections.
        if (!text.starts_with(begin_prefix)) {
            return {};  // text between sections
        }
        auto const label = label_of(text, begin_prefix);
        if (!label) {
            return std::unexpected(fmt::format("line {}: malformed section start", line_number_));
        }
        inside_ = true;
        label_ = *label;
        section_start_ = line_number_;
        base64_.clear();
        return {};
    }
    if (text.starts_with(end_prefix)) {
        auto const label = label_of(text, end_prefix);
        if (!label || *label != label_) {
            return std::unexpected(fmt::format(
                "line {}: the end line does not match the {} section", line_number_, label_));
        }
        inside_ = false;
        if (label_ == "CERTIFICATE") {
            auto der = decode_base64(base64_);
            // The content was joined without its line breaks, so the fault names the line where
            // the section starts.
            if (!der) {
                return std::unexpected(fmt::format(
                    "line {}: the CERTIFICATE section is not valid base64", section_start_));
            }
            certificates_.push_back(std::move(*der));
        }
        base64_.clear();
        return {};
    }
    if (text.starts_with(begin_prefix)) {
        return std::unexpected(
            fmt::format("line {}: the {} section has no end line", section_start_, label_));
    }
    if (label_ == "CERTIFICATE") {
        base64_.append(text);
    }
    return {};
}

std::expected<std::vector<tls::CertificateDer>, std::string> CertificateReader::finish() {
    if (!fault_.empty()) {
        return std::unexpected(fault_);
    }
    if (!partial_.empty()) {
        std::string last = std::move(partial_);
        partial_.clear();
        if (auto done = line(last); !done) {
            fault_ = done.error();
            return std::unexpected(fault_);
        }
    }
    if (inside_) {
        fault_ = fmt::format("line {}: the {} section has no end line", section_start_, label_);
        return std::unexpected(fault_);
    }
    // Moves the list out, so the certificates can be fetched once.
    return std::move(certificates_);
}

std::expected<std::vector<tls::CertificateDer>, std::string> read_certificates(
    std::string_view text) {
    CertificateReader reader;
    if (auto fed = reader.feed(text); !fed) {
        return std::unexpected(fed.error());
    }
    return reader.finish();
}

}  // namespace norvo_machine::pem
