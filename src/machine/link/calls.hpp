#pragma once

#include <expected>
#include <memory>
#include <string>

#include "machine/link/answer.hpp"
#include "machine/link/link_error.hpp"
#include "machine/link/live.hpp"
#include "seal/keys.hpp"

namespace norvo_machine::link {

/// Registers one call, chooses how its output is paced and spawns its task into `joins`.
/// Fails (which ends the link) with "call link is stopping", "duplicate active call identity",
/// "too many outstanding call registrations", "zero call identity", "send link retired", the
/// pool's refusal, or "duplicate call credit identity". Never waits for the tool.
std::expected<void, LinkError> start_call(Live& live, CallIn&& call, norvo_seal::KeysPtr keys,
                                          std::shared_ptr<std::string const> machine_text,
                                          JoinSet& joins);

}  // namespace norvo_machine::link
