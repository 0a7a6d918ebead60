#include "machine/kind/kind.hpp"

namespace norvo_machine::kind {

std::optional<MachineKind> OnceKind::get() {
    std::call_once(once_, [this] { kind_ = probe_(); });
    return kind_;
}

std::optional<MachineKind> detect() {
    static OnceKind cell(detail::probe);
    return cell.get();
}

}  // namespace norvo_machine::kind
