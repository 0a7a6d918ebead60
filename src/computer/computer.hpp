#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/guarded.hpp"
#include "computer/apps_policy.hpp"
#include "computer/audit.hpp"
#include "computer/backend.hpp"
#include "computer/clock.hpp"
#include "computer/imaging.hpp"
#include "computer/settle.hpp"

/// The one object behind the screen and input tools: it gates every call, limits input through a
/// lease, aims in the pixels of the latest capture, settles after input and audits each action.
namespace norvo_computer {

namespace tc = norvo_tools::computer;
using backend::Backend;
using backend::BackendPtr;
using backend::Outcome;
using backend::Probe;
using backend::ScreenPoint;
using norvo_tools::ToolError;
using settle::SettleTiming;

struct Settings {
    std::optional<std::filesystem::path> pause_file{};
    std::optional<std::filesystem::path> audit_dir{};
    std::chrono::milliseconds lease{60'000};
    SettleTiming settle{};
    std::uint64_t actions_per_minute = 120;
};

enum class LeaseGrant { fresh, lapsed, held };

struct LeaseInfo {
    bool held = false;
    std::optional<std::uint64_t> idle_ms{};
    std::uint64_t actions_last_minute = 0;
};

/// Input actions of the last minute and the last one's instant.
struct Lease {
    std::deque<std::chrono::steady_clock::time_point> window{};
    std::optional<std::chrono::steady_clock::time_point> last{};

    /// Admits one action or refuses with `rate_limited`; nothing changes on a refusal.
    Outcome<LeaseGrant> take(std::chrono::steady_clock::time_point now,
                             std::chrono::milliseconds lease, std::uint64_t limit);
    LeaseInfo info(std::chrono::steady_clock::time_point now,
                   std::chrono::milliseconds lease) const;
};

/// The record of one display's latest capture.
struct CaptureMap {
    tc::DisplayInfo info{};
    ScreenPoint origin{};
    ScreenPoint points_per_pixel{};
    ScreenPoint frame_origin{};
    double frame_scale = 1.0;
    std::uint32_t display = 0;
    std::uint32_t image_w = 0;
    std::uint32_t image_h = 0;

    tc::Geometry geometry() const;
};

struct CoordMap {
    std::optional<std::uint32_t> last{};
    std::map<std::uint32_t, CaptureMap> by_display{};

    void record(CaptureMap map);
    Outcome<CaptureMap> current(std::optional<std::uint32_t> display,
                                std::vector<tc::DisplayInfo> const& probed) const;
};

struct SelfTestRow {
    std::string name;
    bool ok = false;
    std::string detail;
};

/// The element ids of an outline: the bracketed text that starts each line after white space.
std::set<std::string> element_ids(std::string_view outline);

/// Rounds half away from zero into the signed 32-bit range; a value that is not a number is 0.
std::int32_t round_i32(double v);

class Computer {
public:
    /// Never fails. With an audit folder, builds the audit and prunes the folder once.
    Computer(BackendPtr backend, AppsPolicy policy, Settings settings,
             Clock const& clock = system_clock());

    std::string new_id();

    std::shared_ptr<AppsPolicy const> policy() const;
    void set_policy(AppsPolicy policy);

    LeaseInfo lease_info() const;
    /// Forgets the last input time and asks the backend to release everything held.
    void release_all();

    // Gates.
    Outcome<Probe> probe_for_screen();
    Outcome<Probe> control_gate();
    ToolError missing(std::string const& permission);
    static ToolError permission_missing(std::string const& permission);
    Outcome<void> require_app(std::optional<std::string> const& app,
                              std::optional<std::string> const& title, bool exec_allowed) const;
    static std::pair<std::optional<std::string>, std::optional<std::string>> frontmost(
        Probe const& probe, std::vector<tc::WindowInfo> const& windows);
    static std::optional<std::string> focus_title(std::vector<tc::WindowInfo> const& windows,
                                                  std::string_view app);

    // Looking.
    Outcome<tc::ScreenInfoOut> screen_info();
    Outcome<tc::WindowListOut> window_list(tc::WindowList const& args, bool exec_allowed);
    std::vector<SelfTestRow> selftest();
    Outcome<tc::ScreenCaptureOut> screen_capture(tc::ScreenCapture const& args);
    Outcome<tc::UiSnapshotOut> ui_snapshot(tc::UiSnapshot const& args);
    Outcome<tc::UiWaitOut> ui_wait(tc::UiWait const& args);

    // Input.
    Outcome<tc::InputOut> pointer_move(tc::PointerMove const& args, bool exec_allowed);
    Outcome<tc::InputOut> pointer_click(tc::PointerClick const& args, bool exec_allowed);
    Outcome<tc::InputOut> pointer_scroll(tc::PointerScroll const& args, bool exec_allowed);
    Outcome<tc::InputOut> pointer_drag(tc::PointerDrag const& args, bool exec_allowed);
    Outcome<tc::InputOut> key_press(tc::KeyPress const& args, bool exec_allowed);
    Outcome<tc::InputOut> text_type(tc::TextType const& args, bool exec_allowed);
    Outcome<tc::InputOut> ui_act(tc::UiAct const& args, bool exec_allowed);
    Outcome<tc::InputOut> app_open(tc::AppOpen const& args, bool exec_allowed);
    tc::ControlReleaseOut control_release();

    // Shared steps, public for the tools and tests.
    struct CaptureResult {
        imaging::Encoded encoded;
        CaptureMap map;
    };

    Outcome<CaptureResult> capture_core(std::vector<tc::DisplayInfo> const& displays,
                                        backend::CaptureTarget target,
                                        std::optional<tc::Region> region, std::uint32_t max_edge,
                                        bool cursor);

    struct Aim {
        ScreenPoint point{};
        std::optional<std::uint32_t> display{};
    };

    Outcome<Aim> aim(tc::Target const& target, Probe const& probe,
                     std::vector<tc::WindowInfo> const& windows, bool exec_allowed);
    std::string register_tree(std::string const& outline);
    Outcome<void> check_element(std::string const& element) const;
    std::optional<std::string> observe_ui();
    std::optional<std::pair<tc::Image, tc::Geometry>> observe_image(std::string const& id,
                                                                    std::uint32_t display,
                                                                    std::optional<Probe> probe);

    Backend& backend() { return *backend_; }

    audit::Audit* audit() { return audit_.get(); }

private:
    struct State {
        Lease lease{};
        CoordMap coords{};
        std::optional<std::set<std::string>> elements{};
        std::uint64_t snapshots = 0;
    };

    // What an input operation gives the shared frame.
    struct InputPlan;

    bool paused() const;
    template <class T>
    T audited(std::string const& id, std::string_view tool, boost::json::value args, T result);
    Outcome<tc::InputOut> input_frame(InputPlan& plan);
    std::optional<std::uint32_t> watched_display(std::optional<std::uint32_t> aimed,
                                                 Probe const& probe);

    Settings settings_;
    std::unique_ptr<audit::Audit> audit_;
    BackendPtr backend_;
    Clock const& clock_;
    mutable norvo_base::Guarded<std::shared_ptr<AppsPolicy const>> policy_;
    std::atomic<std::uint64_t> id_counter_{0};
    mutable norvo_base::Guarded<State> state_;
    std::mutex input_lock_;
    norvo_base::Guarded<std::set<std::string>> asked_;
};

using ComputerPtr = std::shared_ptr<Computer>;

}  // namespace norvo_computer
