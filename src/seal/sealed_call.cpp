/*
 * Opens a sealed call: it splits the token, decodes both public keys, computes two X25519 secrets,
 * derives the call and reply keys, then decrypts and parses the JSON. The reply key travels on
 * inside the opened call, ready to seal the answers. Intermediate secrets are wiped once they have
 * been used. Nothing here compares the timestamp with a clock or remembers a call.
 */
#include "seal/sealed_call.hpp"

#include <array>
#include <string>

#include "json/parse.hpp"

namespace norvo_seal {
namespace {

struct Parts {
    std::string_view sender;
    std::string_view ephemeral;
    std::string_view sealed;
};

// Accepts exactly two dots after the prefix: "a.b.c" has them at 1 and 3, so the middle part is
// substr(2, 1). Empty parts pass and are left to the decoders. The views borrow from payload,
// which must outlive them.
std::optional<Parts> split(std::string_view payload) {
    if (payload.size() < token_prefix.size() || !payload.starts_with(token_prefix)) {
        return std::nullopt;
    }
    std::string_view rest = payload.substr(token_prefix.size());
    auto first = rest.find('.');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    auto second = rest.find('.', first + 1);
    if (second == std::string_view::npos || rest.find('.', second + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    return Parts{rest.substr(0, first), rest.substr(first + 1, second - first - 1),
                 rest.substr(second + 1)};
}

// The sealing side must build this text byte for byte, because a difference in it yields another
// key. The label is what separates the call key from the reply key, as both come from the same
// input.
std::string info_for(std::string_view label, CallBinding binding, Key const& sender,
                     Key const& ephemeral, Key const& own_public) {
    std::string info = "norvo.v1 ";
    info += label;
    info += '\n';
    info += binding.machine_text;
    info += '\n';
    info += binding.tool_name;
    info += '\n';
    info += b64(sender);
    info += '\n';
    info += b64(ephemeral);
    info += '\n';
    info += b64(own_public);
    return info;
}

WipedKey hkdf_key(std::span<unsigned char const> ikm, std::string const& info) {
    auto okm = hkdf_sha256({}, ikm,
                           {reinterpret_cast<unsigned char const*>(info.data()), info.size()}, 32);
    WipedKey key;
    std::copy(okm.begin(), okm.end(), key.bytes.begin());
    // The key now has its own copy, so the derived bytes need not stay in this buffer.
    wipe(okm);
    return key;
}

// The plaintext's "ts" (an unsigned integer) and "args" (any value); other members are ignored.
std::optional<std::pair<std::uint64_t, boost::json::value>> read_call(
    std::span<unsigned char const> plaintext) {
    auto value =
        norvo_json::parse({reinterpret_cast<char const*>(plaintext.data()), plaintext.size()});
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    auto const& object = value->get_object();
    auto const* ts = object.if_contains("ts");
    auto const* args = object.if_contains("args");
    if (ts == nullptr || args == nullptr) {
        return std::nullopt;
    }
    // Boost.JSON stores an integer that fits int64 as int64 and uses uint64 above that, so both
    // are accepted. -5, 1.5 and "5" end in the refusal.
    std::uint64_t t = 0;
    if (ts->is_uint64()) {
        t = ts->get_uint64();
    } else if (ts->is_int64() && ts->get_int64() >= 0) {
        t = static_cast<std::uint64_t>(ts->get_int64());
    } else {
        return std::nullopt;
    }
    return std::pair{t, *args};
}

}  // namespace

std::optional<Key> sender_of(std::string_view payload) {
    if (payload.size() < token_prefix.size() || !payload.starts_with(token_prefix)) {
        return std::nullopt;
    }
    std::string_view rest = payload.substr(token_prefix.size());
    // Without a dot, find gives npos and substr takes the whole rest, so a token with one part
    // still yields its key. That key is just what the token states until open_call succeeds.
    auto key = unb64_key(rest.substr(0, rest.find('.')));
    if (!key) {
        return std::nullopt;
    }
    return *key;
}

CallKeys derive(std::span<unsigned char const> ikm, CallBinding binding, Key const& sender,
                Key const& ephemeral, Key const& own_public) {
    return CallKeys{
        .call = hkdf_key(ikm, info_for("call", binding, sender, ephemeral, own_public)),
        .reply = hkdf_key(ikm, info_for("reply", binding, sender, ephemeral, own_public)),
    };
}

SealResult<OpenedCall> open_call(Keys const& keys, CallBinding binding, std::string_view payload) {
    auto parts = split(payload);
    if (!parts) {
        return std::unexpected(SealError::not_sealed());
    }
    Key sender = NORVO_TRY(unb64_key(parts->sender));
    Key ephemeral = NORVO_TRY(unb64_key(parts->ephemeral));

    auto secret = keys.box_secret().bytes();
    auto d1 = x25519(secret, ephemeral);
    if (!d1) {
        return std::unexpected(SealError::bad_key("low-order point"));
    }
    auto d2 = x25519(secret, sender);
    if (!d2) {
        // The first secret already exists when the second exchange fails, so this early return has
        // to wipe it.
        wipe(*d1);
        return std::unexpected(SealError::bad_key("low-order point"));
    }
    // The order is fixed: the one-time key's secret fills bytes 0 to 31 and the sender key's
    // secret bytes 32 to 63. The second half ties the call to the sender's own key pair.
    std::array<unsigned char, 64> ikm{};
    std::copy(d1->begin(), d1->end(), ikm.begin());
    std::copy(d2->begin(), d2->end(), ikm.begin() + 32);
    wipe(*d1);
    wipe(*d2);
    Key own_public = x25519_public(secret);
    CallKeys call_keys = derive(ikm, binding, sender, ephemeral, own_public);
    wipe(ikm);

    auto sealed = NORVO_TRY(unb64(parts->sealed));
    // A constant nonce works because the call key depends on the one-time key, which the sender
    // must not use for a second call.
    auto plaintext = NORVO_TRY(aead_open(call_keys.call.bytes, Nonce{}, sealed));
    auto call = read_call(plaintext);
    // Wiped before the result is tested, so the refusal path is covered too.
    wipe(plaintext);
    if (!call) {
        return std::unexpected(SealError::not_call());
    }
    return OpenedCall{
        .args = std::move(call->second),
        .sender_key = sender,
        .ephemeral_key = ephemeral,
        .ts = call->first,
        .replies = Replies{call_keys.reply.bytes},
    };
}

}  // namespace norvo_seal
