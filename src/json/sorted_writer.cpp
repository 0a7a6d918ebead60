/*
 * Walks a JSON tree recursively and sends it to a Writer, choosing the order of members at each
 * object and leaving arrays in their own order. Only pointers to members are ever sorted, so the
 * tree stays untouched. Recursion goes as deep as the value nests.
 */
#include "json/sorted_writer.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace norvo_json {

namespace {

// Compares bytes as unsigned, so "B" comes before "a", "a" before "aa", and non-ASCII keys after
// ASCII ones.
bool key_before(boost::json::key_value_pair const* a, boost::json::key_value_pair const* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
}

}  // namespace

void write_sorted(Writer& w, boost::json::value const& v) {
    if (auto const* o = v.if_object()) {
        // Objects built in key order are common: those are written as they stand, without a
        // list of their members.
        bool in_order = true;
        // Starting at 1 makes empty and one-member objects count as ordered; the first key smaller
        // than its predecessor ends the scan.
        for (std::size_t i = 1; i < o->size() && in_order; ++i) {
            in_order = !key_before(o->begin() + i, o->begin() + (i - 1));
        }
        w.begin_object();
        if (in_order) {
            for (auto const& kv : *o) {
                w.key(kv.key());
                write_sorted(w, kv.value());
            }
        } else {
            std::vector<boost::json::key_value_pair const*> members;
            members.reserve(o->size());
            for (auto const& kv : *o) {
                members.push_back(&kv);
            }
            std::sort(members.begin(), members.end(), key_before);
            for (auto const* kv : members) {
                w.key(kv->key());
                write_sorted(w, kv->value());
            }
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
