#pragma once

#include <optional>
#include <string>

namespace norvo_machine::tls {

enum class TlsErrorKind {
    library,  // the TLS library refused a certificate or the configuration
    file,     // a PEM file could not be opened or read
    empty,    // a PEM file held no certificate
};

/// A failure to read extra roots or to build the TLS client configuration.
struct TlsError {
    TlsErrorKind kind = TlsErrorKind::library;
    std::string library{};  // library: the TLS library's own description of its error
    std::string path{};     // file, empty: the caller's path, shown as UTF-8
    std::string text{};     // file: what went wrong (the system's or the PEM reader's text)

    static TlsError from_library(std::string description);
    static TlsError file(std::string path, std::string text);
    static TlsError no_certificates(std::string path);

    /// "tls: {}", "certificate file {}: {}" or "certificate file {} has no certificates".
    std::string message() const;

    /// The cause: the library's error for `library`, nothing for the others.
    std::optional<std::string> source() const;

    /// `Library("…")`, `File { path: "…", message: "…" }` or `Empty("…")`.
    std::string debug() const;
};

/// The TLS library's description of the oldest error in its queue, which is then emptied;
/// `fallback` when the queue holds none.
TlsError library_error(char const* fallback);

}  // namespace norvo_machine::tls
