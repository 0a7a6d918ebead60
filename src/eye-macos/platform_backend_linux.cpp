#include "eye-macos/host.hpp"
#include "eye-macos/x11.hpp"

namespace norvo_eye_macos::host {

BackendFactory platform_backend() { return x11::factory(); }

}  // namespace norvo_eye_macos::host
