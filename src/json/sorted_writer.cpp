#include "json/sorted_writer.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace norvo_json {

void write_sorted(Writer& w, boost::json::value const& v) {
    if (auto const* o = v.if_object()) {
        std::vector<boost::json::key_value_pair const*> members;
        members.reserve(o->size());
        for (auto const& kv : *o) {
            members.push_back(&kv);
        }
        if (!std::is_sorted(members.begin(), members.end(), [](auto const* a, auto const* b) {
                return std::string_view(a->key()) < std::string_view(b->key());
            })) {
            std::sort(members.begin(), members.end(), [](auto const* a, auto const* b) {
                return std::string_view(a->key()) < std::string_view(b->key());
            });
        }
        w.begin_object();
        for (auto const* kv : members) {
            w.key(kv->key());
            write_sorted(w, kv->value());
        }
        w.end_object();
        return;
    }
    if (auto const* a = v.if_array()) {
        w.begin_array();
        for (auto const& item : *a) {
            write_sorted(w, item);
        }
        w.end_array();
        return;
    }
    w.value(v);
}

}  // namespace norvo_json
