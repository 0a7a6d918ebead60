#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "computer/backend.hpp"

/// The accessibility outline: a depth-first walk of one window's elements into indented rows,
/// each with an id ("e1", "e2", ...) that later element operations name it by.
namespace norvo_eye_macos::outline {

using norvo_computer::backend::Outcome;

/// One row of the outline.
struct Node {
    std::uint64_t number = 0;  // the id is "e" and this number
    std::string role;
    std::vector<std::string_view>
        flags{};  // "disabled", "focused", "selected", "expanded", "collapsed"
    std::optional<std::string> title{};
    std::optional<std::string> value{};
    std::uint32_t depth = 0;
};

/// What one element says of itself; anything it could not tell is missing.
template <class Handle>
struct Attributes {
    std::optional<std::string> role{};
    std::optional<std::string> title{};
    std::optional<std::string> description{};
    std::optional<std::string> value{};
    std::optional<bool> enabled{};
    std::optional<bool> focused{};
    std::optional<bool> selected{};
    std::optional<bool> expanded{};
    std::vector<Handle> children{};
};

template <class Handle>
struct Walk {
    std::vector<Node> nodes{};
    std::optional<std::string> truncated{};  // "depth", "max_elements" or "time", the first met
    std::vector<Handle> handles{};           // one for each node, in the same order
};

/// Most children listed under one element.
inline constexpr std::size_t max_children = 150;
/// The whole walk's budget.
inline constexpr std::chrono::seconds walk_budget{4};

/// The role word: without a leading "AX"; "Unknown" when missing or empty.
std::string role_word(std::optional<std::string> const& role);
/// The title, or the description when the title is missing or blank.
std::optional<std::string> title_of(std::optional<std::string> const& title,
                                    std::optional<std::string> const& description);
/// A number as value text: integers in decimal, other numbers in their shortest form.
std::string number_text(double value);

/// A title or value as the outline shows it: control characters as spaces, trimmed, at most 120
/// characters with double quotes and backslashes escaped, "…" when more followed.
std::string clip(std::string_view text);
/// One row, without its line feed; ids are "e" and the node's number.
std::string render_line(Node const& node);
/// Every row, each followed by a line feed.
std::string render(std::vector<Node> const& nodes);

/// Walks from `root`, depth first, children in their order, numbering nodes from 1. Stops at
/// `max_elements` nodes or when the budget is spent, and lists nothing below `max_depth`.
template <class Handle>
Walk<Handle> walk(Handle root, std::uint32_t max_depth, std::uint32_t max_elements,
                  std::function<Attributes<Handle>(Handle const&)> const& read,
                  std::function<std::chrono::steady_clock::time_point()> const& now) {
    Walk<Handle> out;
    auto note = [&](char const* reason) {
        if (!out.truncated) {
            out.truncated = reason;
        }
    };
    auto deadline = now() + walk_budget;
    std::vector<std::pair<Handle, std::uint32_t>> stack;
    stack.emplace_back(std::move(root), 0);
    while (!stack.empty()) {
        if (out.nodes.size() >= max_elements) {
            note("max_elements");
            break;
        }
        if (now() > deadline) {
            note("time");
            break;
        }
        auto [handle, depth] = std::move(stack.back());
        stack.pop_back();
        auto a = read(handle);
        Node node;
        node.number = out.nodes.size() + 1;
        node.role = role_word(a.role);
        if (a.enabled == false) {
            node.flags.push_back("disabled");
        }
        if (a.focused == true) {
            node.flags.push_back("focused");
        }
        if (a.selected == true) {
            node.flags.push_back("selected");
        }
        if (a.expanded) {
            node.flags.push_back(*a.expanded ? "expanded" : "collapsed");
        }
        node.title = title_of(a.title, a.description);
        node.value = std::move(a.value);
        node.depth = depth;
        out.nodes.push_back(std::move(node));
        out.handles.push_back(std::move(handle));
        if (a.children.empty()) {
            continue;
        }
        if (depth >= max_depth) {
            note("depth");
            continue;
        }
        if (a.children.size() > max_children) {
            note("max_elements");
            a.children.resize(max_children);
        }
        for (auto it = a.children.rbegin(); it != a.children.rend(); ++it) {
            stack.emplace_back(std::move(*it), depth + 1);
        }
    }
    return out;
}

/// The elements of the latest tree by id. Ids go on counting from one tree to the next, so an
/// id of an earlier tree never names an element of a later one.
template <class Handle>
class Tracker {
public:
    /// Numbers the walk's nodes after every earlier tree's, replaces the elements kept so far
    /// with the walk's and gives the rendered outline.
    std::string publish(Walk<Handle> walk) {
        std::map<std::uint64_t, Handle> fresh;
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < walk.nodes.size(); ++i) {
            walk.nodes[i].number = next_ + i;
            fresh.emplace(next_ + i, std::move(walk.handles[i]));
        }
        next_ += walk.nodes.size();
        elements_ = std::move(fresh);
        return render(walk.nodes);
    }

    /// The element of an id of the latest tree, else `element_gone`.
    Outcome<Handle> find(std::string_view id) const;

private:
    mutable std::mutex mutex_;
    std::uint64_t next_ = 1;
    std::map<std::uint64_t, Handle> elements_;  // guarded by mutex_
};

/// The number of an id "e{n}", or nothing.
std::optional<std::uint64_t> id_number(std::string_view id);
/// The `element_gone` error of an id not in the latest tree.
norvo_tools::ToolError not_in_tree(std::string_view id);

template <class Handle>
Outcome<Handle> Tracker<Handle>::find(std::string_view id) const {
    auto n = id_number(id);
    std::lock_guard lock(mutex_);
    if (n) {
        if (auto it = elements_.find(*n); it != elements_.end()) {
            return it->second;
        }
    }
    return std::unexpected(not_in_tree(id));
}

}  // namespace norvo_eye_macos::outline
