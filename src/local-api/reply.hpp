#pragma once

#include <expected>
#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "local-api/detail/record.hpp"
#include "local-api/ipc_error.hpp"

namespace norvo_local_api {

/// The answer to one window call: ok with an answer's JSON text, or err with an IpcError.
///
/// Answers are written to text when the reply is made, with every object's keys in ascending
/// byte order. The JSON writer puts U+FFFD in place of text that is not UTF-8, so writing never
/// fails and there is no "could not write" form.
class Reply {
public:
    /// The ok form of an answer record.
    template <class R>
    static Reply of(R const& answer) {
        return Reply(norvo_local_api::to_json(answer));
    }

    static Reply of(IpcError error) { return Reply(std::move(error)); }

    template <class R>
    static Reply of(std::expected<R, IpcError> const& outcome) {
        if (!outcome) {
            return Reply(outcome.error());
        }
        return of(*outcome);
    }

    /// The ok form of a value the host built itself.
    static Reply of_value(boost::json::value const& answer);

    /// The ok form with an empty object, for actions that answer nothing.
    static Reply empty() { return Reply(std::string("{}")); }

    bool is_ok() const { return !error_.has_value(); }

    /// The answer's text (ok form only).
    std::string const& answer_text() const { return answer_; }

    IpcError const* error() const { return error_ ? &*error_ : nullptr; }

    /// {"ok":answer} or {"err":{"code":...,"message":...[,"details":...]}}, compact.
    std::string to_json() const;

private:
    explicit Reply(std::string answer) : answer_(std::move(answer)) {}

    explicit Reply(IpcError error) : error_(std::move(error)) {}

    std::string answer_;
    std::optional<IpcError> error_;
};

}  // namespace norvo_local_api
