#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "product/product_error.hpp"

/// The product's constants, the same for every installation, parsed from the TOML document
/// product.toml that is compiled into the programs.
namespace norvo_product {

/// What a person near a plan's limit is offered. Written as "prices", "contact" or "none".
enum class Next {
    prices,   // the `pricing` page
    contact,  // the `contact` page
    none,     // nothing
};

struct Plan {
    std::string name;
    std::optional<std::uint32_t> computers;         // 1 and up; absent means no limit
    std::optional<std::uint32_t> calls_per_minute;  // 1 and up; absent means no limit
    Next next = Next::none;

    bool operator==(Plan const&) const = default;
};

/// The closed list of campaign codes; a code not in it counts as no code.
struct Campaigns {
    std::vector<std::string> codes;

    bool operator==(Campaigns const&) const = default;
};

/// The published legal pages.
struct Legal {
    std::string terms;
    std::string privacy;
    std::string security;
    std::string cookies;

    bool operator==(Legal const&) const = default;
};

/// The terms a person must have accepted.
struct Agreement {
    std::uint32_t version = 0;
    std::string full;  // the full terms

    bool operator==(Agreement const&) const = default;
};

/// A public key that may sign releases. Both fields are kept as written; the self-update
/// checks and decodes the digits.
struct ReleaseKey {
    std::string id;       // the identifier that release signatures name
    std::string ed25519;  // 64 hexadecimal digits

    bool operator==(ReleaseKey const&) const = default;
};

struct Release {
    std::string manifest;   // the stable channel's signed release document
    std::string artifacts;  // files live at <artifacts>/<version>/<file>
    std::vector<ReleaseKey> keys;

    bool operator==(Release const&) const = default;
};

/// Addresses are absolute HTTPS URLs kept as plain text; nothing checks their form.
struct Product {
    std::string name;
    std::string site;
    std::string docs;
    std::string changelog;
    std::string install;
    std::string download;
    std::string entrance;
    std::string account;
    std::string pricing;
    std::string contact;
    std::string repository;
    std::string sdk;
    std::string docker;
    std::string sdk_docs;
    std::string docker_docs;
    std::map<std::string, Plan> plans;  // by plan id, in byte order of the id
    Campaigns campaigns;
    Legal legal;
    Agreement agreement;
    Release release;

    bool operator==(Product const&) const = default;

    /// Parses a product document. Every record refuses unknown, missing and repeated keys, and
    /// may also be written as an array of its values in field order. Reads nothing but `text`;
    /// fails with the TOML reader's error, which names the key and its place in the text.
    static std::expected<Product, ProductError> parse(std::string_view text);
};

namespace detail {

/// Reaches the process-wide instance, which is parsed from the built-in document on first use.
struct ProductHandle {
    /// Stops the program with "norvo/product.toml is invalid: {}" if the built-in document does
    /// not parse; that is a defect of the build.
    Product const& get() const;

    Product const& operator*() const { return get(); }

    Product const* operator->() const { return &get(); }
};

/// The parsed `text`, or stops the program as `ProductHandle::get` does.
Product parse_or_stop(std::string_view text);

}  // namespace detail

/// The product's constants. Parsed once, on first access, safely when several threads ask at
/// once; read-only and shared afterwards.
inline constexpr detail::ProductHandle PRODUCT{};

}  // namespace norvo_product
