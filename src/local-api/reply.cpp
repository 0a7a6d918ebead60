/*
 * Writes a host value to answer text, and wraps that text, or the error, as the reply the window
 * call gets.
 */
#include "local-api/reply.hpp"

#include "json/writer.hpp"

namespace norvo_local_api {

Reply Reply::of_value(boost::json::value const& answer) {
    std::string out;
    norvo_json::Writer w(out);
    detail::write_sorted(w, answer);
    return Reply(std::move(out));
}

std::string Reply::to_json() const {
    std::string out;
    if (!error_) {
        // Seven is the six characters of `{"ok":` plus the closing brace.
        out.reserve(answer_.size() + 7);
        out += R"({"ok":)";
        // Goes in unquoted, since it is JSON text already.
        out += answer_;
        out += '}';
        return out;
    }
    norvo_json::Writer w(out);
    w.begin_object();
    w.key("err");
    w.begin_object();
    w.key("code");
    w.string(detail::word(error_->code));
    w.key("message");
    w.string(error_->message);
    if (error_->details) {
        w.key("details");
        detail::write_sorted(w, *error_->details);
    }
    w.end_object();
    w.end_object();
    return out;
}

}  // namespace norvo_local_api
