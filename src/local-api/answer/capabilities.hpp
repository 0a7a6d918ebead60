/*
 * Gives the JSON layer the shape of the tool list and of the approve and revoke answers.
 * `CapabilitiesList` is the root of the list: it holds rows and refusals side by side, and each
 * row carries its own pins. The structs are pure data, and the `Record` specializations in the
 * second half name their keys; nested lists are described by the record of their element type.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "local-api/detail/record.hpp"

/// The owner's declared tools as the machine lists them, and the answers of approving and
/// revoking one. Every field has a default.
namespace norvo_local_api::answer::capabilities {

// `sha256` is held as plain text, so the type sets no length or letter case for it.
struct CapabilityPin {
    std::string path;
    std::string sha256;
};

// `state` and `risk` are strings and not enums with `Words`, so a word this header does not list
// is carried as it came.
struct CapabilityRow {
    std::string name;
    std::string file;
    std::string state;
    // None means that no reason was given, which is not the same as an empty one.
    std::optional<std::string> why;
    std::string description;
    std::string risk;
    std::vector<std::string> runs;
    std::string cwd;
    std::vector<CapabilityPin> pins;
    std::string definition;
    std::optional<std::string> fingerprint;
    bool outside = false;
};

// The optional part is the reverse of a row's: `why` is a plain string here, while `tool` may be
// none, which leaves `file` to tell which entry was refused.
struct CapabilityRefused {
    std::string file;
    std::optional<std::string> tool;
    std::string why;
};

// Refusals have a list of their own, so code that walks only `capabilities` does not see them.
struct CapabilitiesList {
    std::vector<CapabilityRow> capabilities;
    std::vector<CapabilityRefused> refused;
};

// Starts false, so an answer that was never filled in does not claim an approval.
struct CapabilityApproved {
    bool approved = false;
};

// A type apart from `CapabilityApproved`, because the key differs although both hold a single
// flag.
struct CapabilityRevoked {
    bool revoked = false;
};

}  // namespace norvo_local_api::answer::capabilities

namespace norvo_local_api::detail {

template <>
struct Record<answer::capabilities::CapabilityPin> {
    using T = answer::capabilities::CapabilityPin;
    static constexpr std::string_view name = "CapabilityPin";
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(path, defaulted), NORVO_LOCAL_API_F(sha256, defaulted)};
};

template <>
struct Record<answer::capabilities::CapabilityRow> {
    using T = answer::capabilities::CapabilityRow;
    static constexpr std::string_view name = "CapabilityRow";
    // `why` and `fingerprint` are the only `optional` entries, matching the two `std::optional`
    // members; changing a member's type means changing its entry too.
    static constexpr auto fields = std::tuple{
        NORVO_LOCAL_API_F(name, defaulted),        NORVO_LOCAL_API_F(file, defaulted),
        NORVO_LOCAL_API_F(state, defaulted),       NORVO_LOCAL_API_F(why, optional),
        NORVO_LOCAL_API_F(description, defaulted), NORVO_LOCAL_API_F(risk, defaulted),
        NORVO_LOCAL_API_F(runs, defaulted),        NORVO_LOCAL_API_F(cwd, defaulted),
        NORVO_LOCAL_API_F(pins, defaulted),        NORVO_LOCAL_API_F(definition, defaulted),
        NORVO_LOCAL_API_F(fingerprint, optional),  NORVO_LOCAL_API_F(outside, defaulted)};
};

template <>
struct Record<answer::capabilities::CapabilityRefused> {
    using T = answer::capabilities::CapabilityRefused;
    static constexpr std::string_view name = "CapabilityRefused";
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(file, defaulted), NORVO_LOCAL_API_F(tool, optional),
                   NORVO_LOCAL_API_F(why, defaulted)};
};

template <>
struct Record<answer::capabilities::CapabilitiesList> {
    using T = answer::capabilities::CapabilitiesList;
    static constexpr std::string_view name = "CapabilitiesList";
    static constexpr auto fields = std::tuple{NORVO_LOCAL_API_F(capabilities, defaulted),
                                              NORVO_LOCAL_API_F(refused, defaulted)};
};

template <>
struct Record<answer::capabilities::CapabilityApproved> {
    using T = answer::capabilities::CapabilityApproved;
    static constexpr std::string_view name = "CapabilityApproved";
    static constexpr auto fields = std::tuple{NORVO_LOCAL_API_F(approved, defaulted)};
};

template <>
struct Record<answer::capabilities::CapabilityRevoked> {
    using T = answer::capabilities::CapabilityRevoked;
    static constexpr std::string_view name = "CapabilityRevoked";
    static constexpr auto fields = std::tuple{NORVO_LOCAL_API_F(revoked, defaulted)};
};

}  // namespace norvo_local_api::detail
