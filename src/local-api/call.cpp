#include "local-api/call.hpp"

#include <fmt/format.h>

#include "local-api/detail/record.hpp"

namespace norvo_local_api {

namespace {

using Parser = norvo_json::Result<void> (*)(boost::json::value const&, Call::Variant&);

// Reads the params straight into the row's alternative.
template <Method M>
norvo_json::Result<void> parse_row(boost::json::value const& params, Call::Variant& out) {
    auto& alternative = out.emplace<static_cast<std::size_t>(M)>();
    return detail::read_into(params, detail::page_bounds, alternative.params);
}

template <std::size_t... I>
constexpr std::array<Parser, method_count> make_parsers(std::index_sequence<I...>) {
    return {&parse_row<static_cast<Method>(I)>...};
}

constexpr auto parsers = make_parsers(std::make_index_sequence<method_count>{});

template <std::size_t... I>
constexpr std::array<Window, method_count> make_windows(std::index_sequence<I...>) {
    return {Row<static_cast<Method>(I)>::window...};
}

constexpr auto windows = make_windows(std::make_index_sequence<method_count>{});

}  // namespace

std::expected<Call, IpcError> Call::parse(std::string_view method,
                                          boost::json::value const& params) {
    std::size_t row = 0;
    while (row < method_count && method_names[row] != method) {
        ++row;
    }
    if (row == method_count) {
        return std::unexpected(IpcError{IpcCode::unknown_method,
                                        fmt::format("no call named {}", method), std::nullopt});
    }
    static boost::json::value const empty_object = boost::json::object();
    std::expected<Call, IpcError> out(Call{Variant{}});
    auto r = parsers[row](params.is_null() ? empty_object : params, out->v_);
    if (!r) {
        return std::unexpected(IpcError{
            IpcCode::bad_args, fmt::format("{}: {}", method, r.error().text), std::nullopt});
    }
    return out;
}

Window Call::window() const { return windows[v_.index()]; }

std::optional<IpcError> refuse_outside(Call const& call, Window window) {
    if (call.window() == window) {
        return std::nullopt;
    }
    if (window == Window::main) {
        return IpcError{IpcCode::unknown_method,
                        "stage calls are answered only by the stage's own windows", std::nullopt};
    }
    return IpcError{IpcCode::unknown_method,
                    "the stage answers only stage.get, stage.ready, stage.held, stage.answer and "
                    "stage.end",
                    std::nullopt};
}

}  // namespace norvo_local_api
