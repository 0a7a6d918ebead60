#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "observe/level.hpp"

namespace norvo_observe {

/// Which events get through, from comma-separated directives. A directive is a level ("info",
/// "off", any letter case) that sets the level for every target, or `target=level` for the
/// targets under a module path: "norvo_store=debug" covers "norvo_store" and
/// "norvo_store::backup" but not "norvo_storage". The directive with the longest matching
/// target wins, a later one over an earlier one of the same target; a target that no directive
/// covers gets the last bare level, or nothing when there is none.
class Filter {
public:
    struct Directive {
        std::string target;  // empty for a bare level
        LevelFilter level = LevelFilter::off;
    };

    /// Lets nothing through.
    Filter() = default;

    /// Reads every piece strictly: nullopt when any piece is no valid directive, or when the
    /// text holds no directive at all (empty, or only commas and spaces).
    static std::optional<Filter> parse(std::string_view text);

    /// Reads what it can: pieces that are no valid directive are skipped.
    static Filter parse_lenient(std::string_view text);

    /// The filter from the environment's value when it is present and parses, else the one
    /// built leniently from `defaults`.
    static Filter choose(std::optional<std::string> const& from_environment,
                         std::string_view defaults);

    bool enabled(Level level, std::string_view target) const;

    /// The most verbose level any target gets: a quick test that rejects most events early.
    LevelFilter most_verbose() const;

    std::vector<Directive> const& directives() const { return directives_; }

private:
    explicit Filter(std::vector<Directive> directives);

    std::vector<Directive> directives_;
};

}  // namespace norvo_observe
