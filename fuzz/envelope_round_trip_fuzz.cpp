// Random envelopes: a message of every kind the link knows, with its values replaced, dropped
// or nulled as the input says, is written and read back. An envelope that reads back equals
// the one written, writes the same text again, and that text is always UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/utf8.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"
#include "wire/envelope.hpp"

namespace {

// Messages of each kind, read from the envelope target's seed corpus at build time.
constexpr std::string_view golden[] = {
#include "golden_envelopes.inc"
};

void mutate(boost::json::value& v, FuzzedDataProvider& in, int depth) {
    if (in.remaining_bytes() == 0 || depth > 8) {
        return;
    }
    if (auto* o = v.if_object()) {
        for (auto it = o->begin(); it != o->end();) {
            switch (in.ConsumeIntegralInRange<int>(0, 5)) {
                case 0:
                    it = o->erase(it);  // a key left out
                    continue;
                case 1:
                    it->value() = nullptr;
                    break;
                default:
                    mutate(it->value(), in, depth + 1);
            }
            ++it;
        }
        return;
    }
    if (auto* a = v.if_array()) {
        for (auto& item : *a) {
            mutate(item, in, depth + 1);
        }
        if (!a->empty() && in.ConsumeBool()) {
            a->emplace_back(a->back());
        }
        return;
    }
    if (!in.ConsumeBool()) {
        return;  // kept as it was
    }
    switch (v.kind()) {
        case boost::json::kind::string:
            // Any bytes, also ones that are not UTF-8: the writer must still write UTF-8.
            v = in.ConsumeRandomLengthString(256);
            break;
        case boost::json::kind::uint64:
            v = in.ConsumeIntegral<std::uint64_t>();
            break;
        case boost::json::kind::int64:
            v = in.ConsumeIntegral<std::int64_t>();
            break;
        case boost::json::kind::double_:
            v = in.ConsumeFloatingPoint<double>();
            break;
        case boost::json::kind::bool_:
            v = in.ConsumeBool();
            break;
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    auto const pick = in.ConsumeIntegralInRange<std::size_t>(0, std::size(golden) - 1);
    auto value = norvo_json::parse(golden[pick]);
    if (!value) {
        std::abort();  // the seeds are messages
    }
    mutate(*value, in, 0);
    std::string text;
    norvo_json::Writer w(text);
    w.value(*value);
    if (!norvo_base::utf8::is_valid(text)) {
        std::abort();
    }
    auto env = norvo_wire::Envelope::from_json(text);
    if (!env) {
        (void)env.error().message();
        return 0;
    }
    auto once = env->to_json();
    if (!once) {
        if (once.error().kind != norvo_wire::WireErrorKind::MessageTooLarge) {
            std::abort();
        }
        return 0;
    }
    if (!norvo_base::utf8::is_valid(*once)) {
        std::abort();
    }
    auto again = norvo_wire::Envelope::from_json(*once);
    if (!again || !(*again == *env)) {
        std::abort();
    }
    auto twice = again->to_json();
    if (!twice || *twice != *once) {
        std::abort();
    }
    return 0;
}
