// The readers of the machine's answers, of its error answers, of the stage's caller and of the
// star memory's file text. The first byte picks the reader; whatever reads is written, read
// again and written again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/parse.hpp"
#include "local-api/answer.hpp"
#include "local-api/answer/app.hpp"
#include "local-api/answer/capabilities.hpp"
#include "local-api/answer/control.hpp"
#include "local-api/answer/machine.hpp"
#include "local-api/answer/stage.hpp"
#include "local-api/answer/usage.hpp"
#include "local-api/reply.hpp"

namespace {

namespace api = norvo_local_api;

// Reads the text as R, writes it, reads that back and writes it again. The two written texts are
// compared, not the two values, so R needs no equality operator. Input that is not JSON, or not an
// R, ends the run quietly.
template <class R>
void round_trip(std::string_view text) {
    // With keep_last a repeated key does not stop the parse: {"a":1,"a":2} goes on to the reader
    // with a as 2.
    auto v = norvo_json::parse(text, {.duplicate_keys = norvo_json::DuplicateKeys::keep_last});
    if (!v) {
        return;
    }
    auto r = api::read<R>(*v);
    if (!r) {
        return;
    }
    auto once = api::to_json(*r);
    // Unlike the input, this text came from to_json, so its parse is not checked before value() is
    // taken.
    auto again = api::read<R>(norvo_json::parse(once).value());
    if (!again || api::to_json(*again) != once) {
        std::abort();
    }
}

// The input is a bare error, but Reply writes it inside a reply object, so the second reading
// starts from the "err" member.
void error_round_trip(std::string_view text) {
    auto v = norvo_json::parse(text, {.duplicate_keys = norvo_json::DuplicateKeys::keep_last});
    if (!v) {
        return;
    }
    auto e = api::read_ipc_error(*v);
    if (!e) {
        return;
    }
    auto once = api::Reply::of(*e).to_json();
    auto reply = norvo_json::parse(once).value();
    auto again = api::read_ipc_error(reply.as_object().at("err"));
    if (!again || api::Reply::of(*again).to_json() != once) {
        std::abort();
    }
}

// Here the values are compared and not the texts, since star_from_text takes file text directly.
void star_round_trip(std::string_view text) {
    auto star = api::answer::app::star_from_text(text);
    // The outer test drops text that fails to read, the inner one a reading that holds no star;
    // neither leaves anything to write.
    if (!star || !*star) {
        return;
    }
    std::string file;
    norvo_json::Writer w(file, norvo_json::Style::pretty);
    api::answer::app::write_star_file(w, *star);
    auto again = api::answer::app::star_from_text(file);
    // Both sides may hold no star, so a star lost in writing also counts as a difference.
    if (!again || *again != *star) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // A one-byte input gives its reader an empty text.
    std::string_view text(reinterpret_cast<char const*>(data) + 1, size - 1);
    using namespace api::answer;
    // The divisor is the number of readers, the default included: byte 25 gives 11, the error
    // reader, and byte 27 gives 13, the star file. A new case needs a larger divisor to be
    // reached.
    switch (data[0] % 14) {
        case 0:
            round_trip<machine::StatusGet>(text);
            break;
        case 1:
            round_trip<machine::PermissionList>(text);
            break;
        case 2:
            round_trip<usage::UsageGet>(text);
            break;
        case 3:
            round_trip<control::LocalTasks>(text);
            break;
        case 4:
            round_trip<control::LocalProcesses>(text);
            break;
        case 5:
            round_trip<control::Ceiling>(text);
            break;
        case 6:
            round_trip<control::ControlState>(text);
            break;
        case 7:
            round_trip<control::ConfigGet>(text);
            break;
        case 8:
            round_trip<control::AuditTail>(text);
            break;
        case 9:
            round_trip<control::PairsList>(text);
            break;
        case 10:
            round_trip<capabilities::CapabilitiesList>(text);
            break;
        case 11:
            error_round_trip(text);
            break;
        case 12:
            round_trip<stage::StageCaller>(text);
            break;
        default:
            star_round_trip(text);
            break;
    }
    return 0;
}
