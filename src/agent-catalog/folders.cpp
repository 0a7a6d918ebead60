#include "agent-catalog/folders.hpp"

#include <string_view>

namespace norvo_agent_catalog::folders {

std::vector<Folder> install_folders(System system, std::filesystem::path const& home) {
    if (system == System::windows) {
        return {};
    }
    std::vector<Folder> out;
    for (std::string_view sub :
         {".local/bin", ".opencode/bin", ".bun/bin", ".cargo/bin", ".npm-global/bin", ".volta/bin",
          ".local/share/mise/shims", ".asdf/shims"}) {
        out.push_back({Folder::Plain{home / sub}});
    }
    if (system == System::mac_os) {
        for (std::string_view p : {"/opt/homebrew/bin", "/usr/local/bin"}) {
            out.push_back({Folder::Plain{p}});
        }
    } else {
        for (std::string_view p :
             {"/home/linuxbrew/.linuxbrew/bin", "/usr/local/bin", "/snap/bin"}) {
            out.push_back({Folder::Plain{p}});
        }
    }

    struct Managed {
        std::string_view base;
        std::string_view suffix;
    };

    for (auto [base, suffix] : {Managed{".nvm/versions/node", "bin"},
                                Managed{".local/share/fnm/node-versions", "installation/bin"},
                                Managed{".local/share/mise/installs/node", "bin"},
                                Managed{".asdf/installs/nodejs", "bin"}}) {
        out.push_back({Folder::Versions{home / base, suffix}});
    }
    if (system == System::mac_os) {
        out.push_back({Folder::Versions{home / "Library/Application Support/fnm/node-versions",
                                        "installation/bin"}});
    }
    return out;
}

}  // namespace norvo_agent_catalog::folders
