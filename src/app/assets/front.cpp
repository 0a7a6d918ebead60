#include "app/assets/front.hpp"

#include <vector>

namespace norvo_app::assets {

Files const& front_files() {
    static Files const files = [] {
        std::vector<std::string_view> paths;
        for (auto const& entry : front_table()) {
            paths.push_back(entry.path);
        }
        return Files::from(paths);
    }();
    return files;
}

Response respond_front(std::string_view path, std::optional<std::string_view> range) {
    return respond(Table{front_table(), front_files()}, path, range);
}

}  // namespace norvo_app::assets
