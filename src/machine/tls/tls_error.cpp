#include "machine/tls/tls_error.hpp"

#include <fmt/format.h>
#include <openssl/err.h>

#include "base/quoted.hpp"

namespace norvo_machine::tls {

TlsError TlsError::from_library(std::string description) {
    return TlsError{.kind = TlsErrorKind::library, .library = std::move(description)};
}

TlsError TlsError::file(std::string path, std::string text) {
    return TlsError{.kind = TlsErrorKind::file, .path = std::move(path), .text = std::move(text)};
}

TlsError TlsError::no_certificates(std::string path) {
    return TlsError{.kind = TlsErrorKind::empty, .path = std::move(path)};
}

std::string TlsError::message() const {
    switch (kind) {
        case TlsErrorKind::library:
            return fmt::format("tls: {}", library);
        case TlsErrorKind::file:
            return fmt::format("certificate file {}: {}", path, text);
        case TlsErrorKind::empty:
            return fmt::format("certificate file {} has no certificates", path);
    }
    return "tls: unknown error";
}

std::optional<std::string> TlsError::source() const {
    if (kind == TlsErrorKind::library) {
        return library;
    }
    return std::nullopt;
}

std::string TlsError::debug() const {
    switch (kind) {
        case TlsErrorKind::library:
            return fmt::format("Library({})", norvo_base::quoted(library));
        case TlsErrorKind::file:
            return fmt::format("File {{ path: {}, message: {} }}", norvo_base::quoted(path),
                               norvo_base::quoted(text));
        case TlsErrorKind::empty:
            return fmt::format("Empty({})", norvo_base::quoted(path));
    }
    return "Library(\"unknown error\")";
}

TlsError library_error(char const* fallback) {
    unsigned long const code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return TlsError::from_library(fallback);
    }
    char const* reason = ERR_reason_error_string(code);
    char const* lib = ERR_lib_error_string(code);
    std::string description = reason ? reason : fmt::format("error {:#x}", code);
    if (lib) {
        description += fmt::format(" ({})", lib);
    }
    return TlsError::from_library(std::move(description));
}

}  // namespace norvo_machine::tls
