/*
 * Turns the head of a local HTTP answer into the gate's own form, collecting the values by
 * lower-case name first and then writing them out grouped.
 */
#include "machine/gate/answer_head.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "wire/gate_header.hpp"

namespace norvo_machine::gate {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

}  // namespace

norvo_wire::gate::GateHead answer_head(norvo_wire::StreamId stream,
                                       boost::beast::http::response_header<> const& head) {
    // The map sorts by name, so this list remembers first appearance. Set-Cookie: a, Content-Type:
    // t, set-cookie: b comes out as both cookies, then the type.
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::string>> values;
    for (auto const& field : head) {
        auto name = lower(field.name_string());
        if (norvo_wire::gate::is_hop_by_hop(name)) {
            continue;
        }
        auto [it, fresh] = values.try_emplace(name);
        if (fresh) {
            order.push_back(name);
        }
        it->second.push_back(norvo_base::utf8::lossy(field.value()));
    }
    // The status is capped before narrowing: 70000 becomes 65535, where a bare cast would wrap to
    // 4464.
    norvo_wire::gate::GateHead out{
        .stream = stream,
        .status = static_cast<std::uint16_t>(std::min(head.result_int(), 65535u)),
        .headers = {}};
    for (auto const& name : order) {
        // Moving the values out is fine because a name enters `order` only once.
        for (auto& v : values[name]) {
            out.headers.push_back({name, std::move(v)});
        }
    }
    return out;
}

}  // namespace norvo_machine::gate
