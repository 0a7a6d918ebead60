/*
 * Collects trusted roots from a bundle file and from folders, chosen by environment variables or
 * else by the system's own locations. A Loader does the reading: it keeps the certificates, the
 * error texts and what it has already seen, so duplicates are dropped across the file and the
 * folders alike. A source that cannot be read adds an error text and the load goes on.
 */
#include "machine/tls/system_roots.hpp"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "base/utf8.hpp"
#include "machine/tls/pem_file.hpp"

namespace norvo_machine::tls {

namespace detail {

namespace {

std::string shown(std::filesystem::path const& path) {
    return norvo_base::utf8::lossy(path.native());
}

class Loader {
public:
    void file(std::filesystem::path const& path) {
        std::error_code ec;
        // The resolved path is the key, so several links to one file lead to a single read. Errors
        // still show the path as it was given.
        auto real = std::filesystem::canonical(path, ec);
        // A path that cannot be resolved is still tried, so that its error is reported.
        if (!ec && !seen_.insert(real).second) {
            return;
        }
        auto certificates = read_pem_file(path);
        if (!certificates) {
            roots_.errors.push_back(fmt::format("{}: {}", shown(path), certificates.error()));
            return;
        }
        // The same root often stands in the bundle file and in the hashed folder: one copy.
        for (auto& der : *certificates) {
            // The key is a copy of the bytes, made before `der` is moved into the result.
            if (seen_certificates_.emplace(der.begin(), der.end()).second) {
                roots_.certificates.push_back(std::move(der));
            }
        }
    }

    void folder(std::filesystem::path const& path) {
        std::error_code ec;
        std::vector<std::filesystem::path> entries;
        for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end;
             it.increment(ec)) {
            entries.push_back(it->path());
        }
        // An error part way through the listing drops the entries gathered so far: the folder adds
        // one error and no certificates.
        if (ec) {
            roots_.errors.push_back(fmt::format("{}: {}", shown(path), ec.message()));
            return;
        }
        // A directory is listed in no set order; sorting keeps the order of certificates and
        // errors the same from run to run.
        std::sort(entries.begin(), entries.end());
        for (auto const& entry : entries) {
            std::error_code status_ec;
            // This follows links, so a link to a certificate file is read. Subfolders and dangling
            // links are passed over without an error.
            if (std::filesystem::is_regular_file(entry, status_ec)) {
                file(entry);
            }
        }
    }

    SystemRoots take() { return std::move(roots_); }

private:
    SystemRoots roots_;
    std::set<std::filesystem::path> seen_;
    std::unordered_set<std::string> seen_certificates_;  // the bytes of each certificate
};

// The view points into the environment itself, so it must be used before the variable is changed.
std::optional<std::string_view> variable(char const* name) {
    char const* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string_view(value);
}

}  // namespace

// "/a::/b" gives the two folders /a and /b; a list without a colon is taken whole.
void add_folders(RootLocations& where, std::string_view list) {
    while (!list.empty()) {
        auto const colon = list.find(':');
        auto const piece = list.substr(0, colon);
        if (!piece.empty()) {
            where.folders.emplace_back(piece);
        }
        list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
    }
}

std::optional<RootLocations> locations_from_environment() {
    auto const file = variable("SSL_CERT_FILE");
    auto const dirs = variable("SSL_CERT_DIR");
    if (!file && !dirs) {
        return std::nullopt;
    }
    // With one variable set, the other location stays empty and is not filled in from the system's
    // store.
    RootLocations where;
    if (file) {
        where.file = std::filesystem::path(*file);
    }
    if (dirs) {
        add_folders(where, *dirs);
    }
    return where;
}

SystemRoots load_roots_from(RootLocations const& where) {
    Loader loader;
    if (where.file) {
        loader.file(*where.file);
    }
    for (auto const& folder : where.folders) {
        loader.folder(folder);
    }
    return loader.take();
}

}  // namespace detail

SystemRoots load_system_roots() {
    // The variables decide even when they lead to no certificate: SSL_CERT_DIR=":" names no
    // folder, and the system's store is still not read.
    if (auto where = detail::locations_from_environment()) {
        return detail::load_roots_from(*where);
    }
    return detail::load_roots_from(detail::system_locations());
}

}  // namespace norvo_machine::tls
