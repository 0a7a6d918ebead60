#pragma once

#include <optional>
#include <string>
#include <vector>

#include "wire/contour_info.hpp"
#include "wire/exposure.hpp"
#include "wire/machine_kind.hpp"
#include "wire/tool_info.hpp"

/// The two messages that open every link: the machine's hello and the server's welcome.
namespace norvo_wire {

/// Who the machine is, what it runs, and which features, tools and ports it offers. The first
/// message on every link, sent with epoch 0 and no id.
struct Hello {
    std::string machine{};  // identity public key, unpadded URL-safe base64
    std::string name{};
    std::string os{};
    std::string arch{};
    std::string program{};                // the program's version, "0.1.25"
    std::vector<std::string> features{};  // left out when empty
    std::vector<ToolInfo> tools{};        // left out when empty
    std::optional<std::string> box_key{};
    std::optional<std::string> box_sig{};
    std::optional<std::string> commit{};
    bool dirty = false;                                        // written only when true
    std::optional<std::vector<std::string>> unpaired_risks{};  // an empty list is still written
    std::optional<bool> metrics{};                             // false is written too
    std::optional<std::string> install_code{};
    std::optional<machine_kind::MachineKind> kind{};
    std::vector<Exposure> exposures{};  // left out when empty

    bool operator==(Hello const&) const = default;
};

/// The server's answer to hello: its name, the machine's contour, the features it agrees to and
/// the exposure names that another machine holds.
struct Welcome {
    std::string server{};
    std::optional<ContourInfo> contour{};
    std::vector<std::string> features{};         // left out when empty
    std::vector<std::string> exposures_taken{};  // left out when empty

    bool operator==(Welcome const&) const = default;
};

void describe(std::string& out, Hello const& v);
void describe(std::string& out, Welcome const& v);

}  // namespace norvo_wire
