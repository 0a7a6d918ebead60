#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "machine/tls/certificate_der.hpp"

namespace norvo_machine::tls {

/// What a load of the system's trusted roots found: the certificates, not yet parsed, and a
/// text for each file or folder that could not be read. Errors stop nothing.
struct SystemRoots {
    std::vector<CertificateDer> certificates{};
    std::vector<std::string> errors{};
};

/// The system's trusted roots. When `SSL_CERT_FILE` names a PEM file or `SSL_CERT_DIR` names
/// folders (separated by ":"), the certificates found there are loaded instead of the system's
/// store. Blocking: it reads the files on every call.
SystemRoots load_system_roots();

namespace detail {

/// Where roots are read from: one PEM file and folders of PEM files.
struct RootLocations {
    std::optional<std::filesystem::path> file{};
    std::vector<std::filesystem::path> folders{};
};

/// The locations that `SSL_CERT_FILE` and `SSL_CERT_DIR` give, or nothing when neither is set
/// (an empty value counts as unset).
std::optional<RootLocations> locations_from_environment();

/// The operating system's own store.
RootLocations system_locations();

/// Appends each non-empty folder of a ":"-separated list to `where.folders`.
void add_folders(RootLocations& where, std::string_view list);

/// Reads the file, then every regular file of each folder in name order. A file reached twice
/// (through links, or as the file and inside a folder) is read once.
SystemRoots load_roots_from(RootLocations const& where);

}  // namespace detail

}  // namespace norvo_machine::tls
