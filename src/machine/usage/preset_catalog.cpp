/*
 * Presents the agent catalogue to the usage service through its `AgentCatalog` interface.
 * `sources` flattens the constant presets into one entry per usage source, while `probe` and
 * `look` ask the agents code about the login shell and the installed programs and copy the answers
 * into the service's own types. The object holds nothing but the home folder, so it is shared as
 * const.
 */
#include "machine/usage/preset_catalog.hpp"

#include "agent-catalog/preset.hpp"
#include "machine/agents/look.hpp"
#include "machine/agents/probe.hpp"

namespace norvo_machine::usage {

namespace {

namespace catalog = norvo_agent_catalog;
namespace fs = std::filesystem;

// There is no `default`, so a compiler can warn when a new format is not handled. JSON lines
// leaves the switch and shares the final return.
LogKind kind_of(catalog::Format f) {
    switch (f) {
        case catalog::Format::json_document:
            return LogKind::json_file;
        case catalog::Format::sqlite:
            return LogKind::sqlite;
        case catalog::Format::json_lines:
            break;
    }
    return LogKind::json_lines;
}

class PresetCatalog final : public AgentCatalog {
public:
    explicit PresetCatalog(std::optional<fs::path> home) : home_(std::move(home)) {}

    std::vector<CatalogSource> sources() const override {
        std::vector<CatalogSource> out;
        for (auto const& preset : catalog::PRESETS) {
            // Must stay a reference: the lambdas below keep the address of `u`, which has to be
            // that of the preset's own element and not of a loop copy that ends with the turn.
            for (auto const& u : preset.usage) {
                // The presets are constant data, so the source may be referred to for ever.
                catalog::UsageSource const* source = &u;
                CatalogSource c{
                    .preset = std::string(preset.id),
                    .name = std::string(u.id),
                    .format = std::string(u.reader),
                    .kind = kind_of(u.format),
                    .resolve = [source](
                                   fs::path const& home,
                                   Lookup const& lookup) { return source->resolve(home, lookup); },
                    .includes = [source](std::string_view name) { return source->includes(name); },
                };
                for (auto const& o : u.overrides) {
                    // Only overrides that name a file are listed, as pairs of variable and
                    // subpath; a source without any leaves `file_overrides` empty.
                    if (o.is_file) {
                        c.file_overrides.emplace_back(std::string(o.var), std::string(o.subpath));
                    }
                }
                out.push_back(std::move(c));
            }
        }
        return out;
    }

    std::optional<ShellProbe> probe() const override {
        auto probe = agents::shell_probe(agents::ProbeOptions::defaults());
        if (!probe) {
            // A failed probe yields nothing rather than an error, so the caller must do without
            // the shell's path and variables.
            return std::nullopt;
        }
        return ShellProbe{.search_path = probe->path, .variables = probe->vars};
    }

    std::vector<InstalledAgent> look(std::optional<std::string> const& search_path) const override {
        // The given search path comes from the caller, the home folder from construction; each
        // agent found becomes one entry under its id.
        auto found = agents::look(search_path, home_);
        std::vector<InstalledAgent> out;
        for (auto const& [id, installed] : found.installed) {
            out.push_back(InstalledAgent{
                .agent = id, .program = installed.path, .version = installed.version});
        }
        return out;
    }

private:
    std::optional<fs::path> home_;
};

}  // namespace

AgentCatalogPtr preset_catalog(std::optional<fs::path> home) {
    return std::make_shared<PresetCatalog const>(std::move(home));
}

}  // namespace norvo_machine::usage
