#include "wire/gate_header.hpp"

#include <algorithm>

#include "wire/debug.hpp"

namespace norvo_wire::gate {

namespace {

constexpr std::string_view hop_by_hop[] = {"connection",
                                           "keep-alive",
                                           "proxy-authenticate",
                                           "proxy-authorization",
                                           "proxy-connection",
                                           "te",
                                           "trailer",
                                           "transfer-encoding",
                                           "upgrade"};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == y; });
}

bool token_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return extra.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool is_hop_by_hop(std::string_view name) {
    return std::any_of(std::begin(hop_by_hop), std::end(hop_by_hop),
                       [&](std::string_view h) { return same_ignoring_case(name, h); });
}

bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return token_char(static_cast<unsigned char>(c));
    });
}

bool is_field_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7e) || c >= 0x80;
    });
}

void describe(std::string& out, Header const& v) {
    out += '(';
    debug::put(out, v.name);
    out += ", ";
    debug::put(out, v.value);
    out += ')';
}

}  // namespace norvo_wire::gate

namespace norvo_json {

Result<norvo_wire::gate::Header> Codec<norvo_wire::gate::Header>::read(
    boost::json::value const& v) {
    auto const* a = v.if_array();
    if (a == nullptr) {
        return std::unexpected(invalid_type(v, "a pair of strings (name, value)"));
    }
    if (a->size() != 2) {
        return std::unexpected(invalid_length(a->size(), "a pair of strings (name, value)"));
    }
    norvo_wire::gate::Header h;
    auto name = Codec<std::string>::read((*a)[0]);
    if (!name) {
        return std::unexpected(std::move(name).error().at_index(0));
    }
    auto value = Codec<std::string>::read((*a)[1]);
    if (!value) {
        return std::unexpected(std::move(value).error().at_index(1));
    }
    h.name = std::move(*name);
    h.value = std::move(*value);
    return h;
}

void Codec<norvo_wire::gate::Header>::write(Writer& w, norvo_wire::gate::Header const& v) {
    w.begin_array();
    w.element(v.name);
    w.element(v.value);
    w.end_array();
}

}  // namespace norvo_json
