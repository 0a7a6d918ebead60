#pragma once

#include <string>

#include <boost/json/value.hpp>

namespace norvo_app::shell {

enum class Light { grey, green, amber, red };

struct Headline {
    Light light = Light::grey;
    std::string text;

    bool operator==(Headline const&) const = default;
};

/// The machine's state in a few words and a colour, from its `status.get` answer (null: none).
Headline headline(boost::json::value const* status);

}  // namespace norvo_app::shell
