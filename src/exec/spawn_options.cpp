#include "exec/spawn_options.hpp"

namespace norvo_exec {

SpawnSpec SpawnSpec::make(std::string program) {
    SpawnSpec spec;
    spec.program = std::move(program);
    spec.env = childenv::base();
    return spec;
}

SpawnSpec& SpawnSpec::with_args(std::vector<std::string> const& more) {
    args.insert(args.end(), more.begin(), more.end());
    return *this;
}

SpawnSpec& SpawnSpec::envs(std::map<std::string, std::string> const& vars) {
    for (auto const& [name, value] : vars) {
        env.emplace_back(name, value);
    }
    return *this;
}

SpawnSpec& SpawnSpec::current_dir(std::filesystem::path dir) {
    cwd = std::move(dir);
    return *this;
}

std::vector<std::string> shell_line(std::string line) { return {"/bin/sh", "-c", std::move(line)}; }

}  // namespace norvo_exec
