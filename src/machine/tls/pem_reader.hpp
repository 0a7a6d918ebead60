#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "machine/tls/certificate_der.hpp"

namespace norvo_machine::pem {

/// Reads PEM text (RFC 7468) given in pieces of any size and keeps the DER bytes of its
/// CERTIFICATE sections in order. Sections with other labels and text between sections are
/// skipped; only certificate sections are decoded. The first fault (a malformed section start,
/// a section without its end line, an end line for another label, base64 that does not decode)
/// stops the reader for good.
class CertificateReader {
public:
    /// Takes the next piece of the text. Fails with the description of the first fault.
    std::expected<void, std::string> feed(std::string_view piece);

    /// Ends the text and returns the certificates, or the description of the first fault.
    std::expected<std::vector<tls::CertificateDer>, std::string> finish();

private:
    std::expected<void, std::string> line(std::string_view text);

    std::string partial_;  // the text after the last line end
    std::size_t line_number_ = 0;
    bool inside_ = false;
    std::string label_;
    std::size_t section_start_ = 0;  // line number of the section's begin line
    std::string base64_;             // the certificate section's content so far
    std::vector<tls::CertificateDer> certificates_;
    std::string fault_;
};

/// The certificates of a whole PEM text, or the description of its first fault.
std::expected<std::vector<tls::CertificateDer>, std::string> read_certificates(
    std::string_view text);

/// Decodes standard base64 with padding; ASCII white space is skipped. Nothing on a fault.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace norvo_machine::pem
