/*
 * Gives window calls plain structs for their parameters and, further down, the tables a generic
 * reader needs to fill them from JSON. An enum gets a Words table that ties text to enumerators,
 * and a struct gets a Record that lists its JSON keys, the members they fill and whether each must
 * be present. The structs hold no checks of their own, so a change to a member has to be matched
 * in its table. The two macros shorten the simple tables and are undefined at the end, so they do
 * not reach including files.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-api/detail/record.hpp"

/// The parameter records of the window calls, read from the page's JSON and never written back
/// to it.
namespace norvo_local_api {

// For these four enums the enumerator order must stay the order of the matching Words table below,
// since a word is tied to its enumerator by position.
enum class PageAt : std::uint8_t { home, connect };
enum class Reveal : std::uint8_t { config, log };
enum class LegalPage : std::uint8_t { terms, privacy, security, cookies, agreement };
enum class ProductLink : std::uint8_t { repository, sdk, sdk_docs };

/// The record of the calls that take no parameters: any object and an empty array read.
struct NoParams {
    bool operator==(NoParams const&) const = default;
};

struct AskParams {
    std::string id;
    bool operator==(AskParams const&) const = default;
};

struct OpenSettingsParams {
    std::string url;
    bool operator==(OpenSettingsParams const&) const = default;
};

struct CopySetupParams {
    std::string agent;
    bool operator==(CopySetupParams const&) const = default;
};

struct OpenPageParams {
    // The one defaulted member among these records: an empty object reads as home.
    PageAt at = PageAt::home;
    bool operator==(OpenPageParams const&) const = default;
};

struct RevealParams {
    // The initialiser only gives a fresh struct a definite value; `what` is required, so leaving
    // it out is refused and does not read as config.
    Reveal what = Reveal::config;
    bool operator==(RevealParams const&) const = default;
};

struct AcceptParams {
    std::uint32_t version = 0;
    bool operator==(AcceptParams const&) const = default;
};

struct OpenLegalParams {
    LegalPage which = LegalPage::terms;
    bool operator==(OpenLegalParams const&) const = default;
};

struct OpenLinkParams {
    ProductLink which = ProductLink::repository;
    bool operator==(OpenLinkParams const&) const = default;
};

struct SigninEmailParams {
    std::string email;
    bool operator==(SigninEmailParams const&) const = default;
};

struct SigninCodeParams {
    std::string email;
    std::string code;
    bool operator==(SigninCodeParams const&) const = default;
};

struct SigninSecondFactorParams {
    std::string attempt;
    std::string code;
    bool operator==(SigninSecondFactorParams const&) const = default;
};

struct StageAnswerParams {
    std::string option;
    bool operator==(StageAnswerParams const&) const = default;
};

struct AuditTailParams {
    std::uint32_t limit = 0;
    bool operator==(AuditTailParams const&) const = default;
};

struct UsageGetParams {
    std::int64_t from = 0;
    std::int64_t to = 0;
    bool operator==(UsageGetParams const&) const = default;
};

struct CeilingAppsPatch {
    // Required inside the patch: `{"apps":{}}` is refused, while `{"apps":{"allow":[]}}` carries
    // an empty list.
    std::vector<std::string> allow;
    bool operator==(CeilingAppsPatch const&) const = default;
};

/// A change of the ceiling; a part that is none stays as it is.
struct CeilingPatch {
    // None and an empty list differ: `{"patch":{}}` leaves the risks as they are, while
    // `{"patch":{"risks":[]}}` carries an empty list as the change.
    std::optional<std::vector<std::string>> risks;
    std::optional<CeilingAppsPatch> apps;
    bool operator==(CeilingPatch const&) const = default;
};

struct CeilingApplyParams {
    CeilingPatch patch;
    bool operator==(CeilingApplyParams const&) const = default;
};

struct CapabilityApproveParams {
    std::string name;
    std::string fingerprint;
    bool operator==(CapabilityApproveParams const&) const = default;
};

struct CapabilityRevokeParams {
    std::string name;
    bool operator==(CapabilityRevokeParams const&) const = default;
};

struct DockOpenParams {
    std::string clientId;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    // A missing or null `cwd` is none, which stays distinct from an empty string.
    std::optional<std::string> cwd;
    bool operator==(DockOpenParams const&) const = default;
};

struct DockCopyInstallParams {
    std::string clientId;
    bool operator==(DockCopyInstallParams const&) const = default;
};

/// `data` may be up to 1 MiB, more than other texts.
struct DockWriteParams {
    std::uint32_t id = 0;
    std::string data;
    bool operator==(DockWriteParams const&) const = default;
};

struct DockResizeParams {
    std::uint32_t id = 0;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool operator==(DockResizeParams const&) const = default;
};

struct DockCloseParams {
    std::uint32_t id = 0;
    bool operator==(DockCloseParams const&) const = default;
};

struct DockLinkParams {
    std::string uri;
    bool operator==(DockLinkParams const&) const = default;
};

// 1024 * 1024. Declared ahead of the detail namespace because the record of DockWriteParams passes
// it as the limit of its `data` field.
inline constexpr std::size_t dock_write_max_bytes = 1048576;

}  // namespace norvo_local_api

namespace norvo_local_api::detail {

// The position is the enumerator's value: connect is 1 and words[1] is "connect". The tables here
// declare no catch_all, unlike the one for IpcCode, so no enumerator is set aside for an unlisted
// word.
template <>
struct Words<PageAt> {
    static constexpr std::array<std::string_view, 2> words{"home", "connect"};
};

template <>
struct Words<Reveal> {
    static constexpr std::array<std::string_view, 2> words{"config", "log"};
};

template <>
struct Words<LegalPage> {
    static constexpr std::array<std::string_view, 5> words{"terms", "privacy", "security",
                                                           "cookies", "agreement"};
};

template <>
struct Words<ProductLink> {
    static constexpr std::array<std::string_view, 3> words{"repository", "sdk", "sdk_docs"};
};

template <>
struct Record<NoParams> {
    static constexpr std::string_view name = "NoParams";
    static constexpr auto fields = std::tuple{};
};

// Spells a Record with one field. Stringizing makes the member name the JSON key too, so renaming
// a member also changes what the page must send: (AskParams, id, required) gives field("id",
// &AskParams::id, Presence::required).
#define NORVO_LOCAL_API_RECORD_1(T, k1, p1)                                          \
    template <>                                                                      \
    struct Record<T> {                                                               \
        static constexpr std::string_view name = #T;                                 \
        static constexpr auto fields = std::tuple{field(#k1, &T::k1, Presence::p1)}; \
    };
// The same for two fields. Their order counts when a record is read from an array, where the first
// element fills the first field.
#define NORVO_LOCAL_API_RECORD_2(T, k1, p1, k2, p2)                                         \
    template <>                                                                             \
    struct Record<T> {                                                                      \
        static constexpr std::string_view name = #T;                                        \
        static constexpr auto fields =                                                      \
            std::tuple{field(#k1, &T::k1, Presence::p1), field(#k2, &T::k2, Presence::p2)}; \
    };

// In this block only `at` may fall back to its initialiser and only the two parts of CeilingPatch
// may be none; the other members must be sent. A specialization has to be declared before the
// first use that would instantiate Record for that type, so new ones belong here, beside their
// structs.
NORVO_LOCAL_API_RECORD_1(AskParams, id, required)
NORVO_LOCAL_API_RECORD_1(OpenSettingsParams, url, required)
NORVO_LOCAL_API_RECORD_1(CopySetupParams, agent, required)
NORVO_LOCAL_API_RECORD_1(OpenPageParams, at, defaulted)
NORVO_LOCAL_API_RECORD_1(RevealParams, what, required)
NORVO_LOCAL_API_RECORD_1(AcceptParams, version, required)
NORVO_LOCAL_API_RECORD_1(OpenLegalParams, which, required)
NORVO_LOCAL_API_RECORD_1(OpenLinkParams, which, required)
NORVO_LOCAL_API_RECORD_1(SigninEmailParams, email, required)
NORVO_LOCAL_API_RECORD_2(SigninCodeParams, email, required, code, required)
NORVO_LOCAL_API_RECORD_2(SigninSecondFactorParams, attempt, required, code, required)
NORVO_LOCAL_API_RECORD_1(StageAnswerParams, option, required)
NORVO_LOCAL_API_RECORD_1(AuditTailParams, limit, required)
NORVO_LOCAL_API_RECORD_2(UsageGetParams, from, required, to, required)
NORVO_LOCAL_API_RECORD_1(CeilingAppsPatch, allow, required)
NORVO_LOCAL_API_RECORD_2(CeilingPatch, risks, optional, apps, optional)
NORVO_LOCAL_API_RECORD_1(CeilingApplyParams, patch, required)
NORVO_LOCAL_API_RECORD_2(CapabilityApproveParams, name, required, fingerprint, required)
NORVO_LOCAL_API_RECORD_1(CapabilityRevokeParams, name, required)
NORVO_LOCAL_API_RECORD_1(DockCopyInstallParams, clientId, required)
NORVO_LOCAL_API_RECORD_1(DockCloseParams, id, required)
NORVO_LOCAL_API_RECORD_1(DockLinkParams, uri, required)

template <>
struct Record<DockOpenParams> {
    using T = DockOpenParams;
    // Written out because the macros stop at two fields.
    static constexpr std::string_view name = "DockOpenParams";
    static constexpr auto fields = std::tuple{
        field("clientId", &T::clientId, Presence::required),
        field("cols", &T::cols, Presence::required),
        field("rows", &T::rows, Presence::required),
        field("cwd", &T::cwd, Presence::optional),
    };
};

// Only two fields, but written out because the macros have no place for the size limit that `data`
// takes as a fourth argument.
template <>
struct Record<DockWriteParams> {
    using T = DockWriteParams;
    static constexpr std::string_view name = "DockWriteParams";
    static constexpr auto fields = std::tuple{
        field("id", &T::id, Presence::required),
        field("data", &T::data, Presence::required, dock_write_max_bytes),
    };
};

template <>
struct Record<DockResizeParams> {
    using T = DockResizeParams;
    static constexpr std::string_view name = "DockResizeParams";
    // Both sizes are required, so a resize that changes only one still has to send the other.
    static constexpr auto fields = std::tuple{
        field("id", &T::id, Presence::required),
        field("cols", &T::cols, Presence::required),
        field("rows", &T::rows, Presence::required),
    };
};

}  // namespace norvo_local_api::detail

#undef NORVO_LOCAL_API_RECORD_1
#undef NORVO_LOCAL_API_RECORD_2
