/*
 * Supplies the X11 factory as the backend of the host's `platform_backend`.
 */
#include "eye-macos/host.hpp"
#include "eye-x11/x11.hpp"

namespace norvo_eye_macos::host {

BackendFactory platform_backend() { return norvo_eye_x11::factory(); }

}  // namespace norvo_eye_macos::host
