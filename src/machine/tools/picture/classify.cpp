#include <algorithm>
#include <array>
#include <unordered_map>

#include "base/utf8.hpp"
#include "machine/tools/picture/picture.hpp"

namespace norvo_machine::picture {

namespace {

namespace utf8 = norvo_base::utf8;

constexpr std::size_t walk_steps = 64;
constexpr std::size_t listed = 200;

void add_saturating(std::uint32_t& v, std::size_t n) {
    v = n >= UINT32_MAX - v ? UINT32_MAX : v + static_cast<std::uint32_t>(n);
}

}  // namespace

std::string_view last_component(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> agent_of(std::string_view name, std::vector<std::string> const& args) {
    std::array<std::string_view, 3> candidates{name};
    std::size_t count = 1;
    for (std::size_t i = 0; i < args.size() && i < 2; ++i) {
        candidates[count++] = last_component(args[i]);
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (candidates[i] == "codex") {
            return "agent:codex";
        }
        if (candidates[i] == "claude") {
            return "agent:claude-code";
        }
    }
    return std::nullopt;
}

bool is_shell(std::string_view name) {
    while (!name.empty() && name.front() == '-') {
        name.remove_prefix(1);
    }
    for (std::string_view shell : {"sh", "zsh", "ksh", "bash", "fish", "dash", "tcsh"}) {
        if (name == shell) {
            return true;
        }
    }
    return false;
}

Classified classify(std::vector<Node> const& nodes, std::set<std::uint32_t> const& task_pids,
                    std::uint32_t own_pid) {
    std::unordered_map<std::uint32_t, Node const*> index;
    index.reserve(nodes.size());
    for (auto const& n : nodes) {
        index[n.pid] = &n;
    }
    Classified out;
    for (auto const& n : nodes) {
        if (!n.same_user || n.pid == own_pid || is_shell(n.name)) {
            continue;
        }
        if (task_pids.contains(n.pid)) {
            continue;
        }
        std::optional<std::string> agent_ancestor;
        bool shell_ancestor = false;
        bool hidden = false;
        auto parent = n.ppid;
        for (std::size_t step = 0; parent; ++step) {
            std::uint32_t p = *parent;
            if (step >= walk_steps || p == 0) {
                break;
            }
            if (task_pids.contains(p) || p == own_pid) {
                hidden = true;
                break;
            }
            auto it = index.find(p);
            if (it == index.end()) {
                break;
            }
            Node const& up = *it->second;
            if (!agent_ancestor) {
                agent_ancestor = agent_of(up.name, up.args);
            }
            shell_ancestor = shell_ancestor || is_shell(up.name);
            parent = up.ppid;
        }
        if (hidden) {
            continue;
        }
        std::string author;
        if (agent_ancestor) {
            author = std::move(*agent_ancestor);
        } else if (auto self_agent = agent_of(n.name, n.args)) {
            author = shell_ancestor ? "user" : std::move(*self_agent);
        } else if (shell_ancestor) {
            author = "user";
        } else {
            add_saturating(out.others, 1);
            continue;
        }
        out.procs.push_back(Proc{n.pid, n.ppid, n.args, n.cwd, n.started, std::move(author)});
    }
    std::sort(out.procs.begin(), out.procs.end(), [](Proc const& a, Proc const& b) {
        return a.started != b.started ? a.started > b.started : a.pid > b.pid;
    });
    if (out.procs.size() > listed) {
        add_saturating(out.others, out.procs.size() - listed);
        out.procs.resize(listed);
    }
    return out;
}

namespace local {

std::string row_name(std::string_view name) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < name.size() && chars < 120;) {
        int len = utf8::sequence_at(name, i);
        std::size_t n = len > 0 ? static_cast<std::size_t>(len) : static_cast<std::size_t>(-len);
        auto seq = name.substr(i, n);
        i += n;
        if (len < 0) {
            out += utf8::replacement;
            ++chars;
            continue;
        }
        auto c0 = static_cast<unsigned char>(seq[0]);
        bool control = (n == 1 && (c0 < 0x20 || c0 == 0x7F)) ||
                       (n == 2 && c0 == 0xC2 && static_cast<unsigned char>(seq[1]) <= 0x9F);
        if (control) {
            continue;
        }
        out += seq;
        ++chars;
    }
    return out;
}

}  // namespace local

}  // namespace norvo_machine::picture
