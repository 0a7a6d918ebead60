#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <type_traits>

namespace norvo_machine::tools::disk::detail {

/// What the tree walk met.
enum class Met { file, folder, unreadable_folder, no_status, other };

/// One entry the walk met.
struct Entry {
    /// Its whole path, followed by a NUL; its own name begins at `name_at`.
    std::string_view path;
    std::size_t name_at = 0;
    /// The folder listing it, numbered from 1 in the order the walk opens folders; 0 for the
    /// root.
    std::uint64_t folder = 0;
    /// Null when it could not be read.
    struct stat const* status = nullptr;
    Met met = Met::other;
};

class Visitor;

/// What a `Visitor` can be made from: a callable given an `Entry` that returns whether to go on.
template <class F>
concept visits_entries = !std::same_as<std::remove_cvref_t<F>, Visitor> &&
                         std::is_invocable_r_v<bool, std::remove_reference_t<F>&, Entry const&>;

/// A callable given each `Entry`, returning whether the walk goes on; it is referred to, not
/// kept, so it must outlive the walk it is given to.
class Visitor {
public:
    template <visits_entries F>
    Visitor(F&& f)  // NOLINT: made from a lambda at the call
        : context_(const_cast<void*>(static_cast<void const*>(std::addressof(f))))
        , call_([](void* c, Entry const& e) -> bool {
            return (*static_cast<std::remove_reference_t<F>*>(c))(e);
        }) {}

    bool operator()(Entry const& e) const { return call_(context_, e); }

private:
    void* context_;
    bool (*call_)(void*, Entry const&);
};

/// Walks the tree at `root` in the order the system lists folders, holding at most 10 open,
/// following no symbolic link (not even `root`) and entering no folder of another device.
/// `visit` gets each entry in turn; returning false stops the walk. Entries are looked at
/// relative to their open folder.
void walk_entries(std::string const& root, Visitor visit);

/// The same walk, `visit` given each entry's path, its status (null when it could not be read)
/// and what it is.
void walk_tree(
    std::string const& root,
    std::function<bool(char const* path, struct stat const* status, Met met)> const& visit);

}  // namespace norvo_machine::tools::disk::detail
