#include "machine/enrol/sorted.hpp"

#include <algorithm>
#include <vector>

namespace norvo_machine::enrol {

boost::json::value sorted(boost::json::value const& v) {
    if (auto const* o = v.if_object()) {
        std::vector<boost::json::key_value_pair const*> members;
        for (auto const& kv : *o) {
            members.push_back(&kv);
        }
        std::ranges::sort(members, [](auto* a, auto* b) { return a->key() < b->key(); });
        boost::json::object out;
        for (auto const* kv : members) {
            out[kv->key()] = sorted(kv->value());
        }
        return out;
    }
    if (auto const* a = v.if_array()) {
        boost::json::array out;
        for (auto const& item : *a) {
            out.push_back(sorted(item));
        }
        return out;
    }
    return v;
}

}  // namespace norvo_machine::enrol
