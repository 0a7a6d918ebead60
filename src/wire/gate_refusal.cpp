#include "wire/gate_refusal.hpp"

#include "wire/detail/words.hpp"

namespace norvo_wire::gate {

namespace {

constexpr std::string_view words[] = {"not_allowed", "own_port", "unreachable",
                                      "bad_request", "paused",   "unknown"};
constexpr std::string_view names[] = {"NotAllowed", "OwnPort", "Unreachable",
                                      "BadRequest", "Paused",  "Unknown"};

}  // namespace

std::string_view word(GateRefusal code) { return words[static_cast<std::size_t>(code)]; }

void describe(std::string& out, GateRefusal v) { out += names[static_cast<std::size_t>(v)]; }

}  // namespace norvo_wire::gate

namespace norvo_json {

Result<norvo_wire::gate::GateRefusal> Codec<norvo_wire::gate::GateRefusal>::read(
    boost::json::value const& v) {
    return norvo_wire::detail::read_word_or(v, norvo_wire::gate::words,
                                            norvo_wire::gate::GateRefusal::Unknown);
}

}  // namespace norvo_json
