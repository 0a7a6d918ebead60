#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/shell/args.hpp"
#include "app/shell/loop.hpp"

typedef struct _GtkWidget GtkWidget;

/// The main window on GTK 3.
namespace norvo_app::gtk {

/// Sets the toolkit's preferred theme: light or dark forced, system left alone. The web view
/// follows the toolkit.
void apply_theme(shell::Theme theme);

class MainWindow final : public shell::loop::Window {
public:
    /// A hidden top-level window titled "norvo", `size` points inside, at least 640 by 360.
    /// Fails when the toolkit could not make one.
    static std::expected<std::unique_ptr<MainWindow>, std::string> create(shell::WindowSize size);
    ~MainWindow() override;

    MainWindow(MainWindow const&) = delete;
    MainWindow& operator=(MainWindow const&) = delete;

    /// The close button hides the window through `on_close` instead of destroying it.
    void set_on_close(std::function<void()> on_close) { on_close_ = std::move(on_close); }

    /// The window's one child.
    void set_child(GtkWidget* child);

    GtkWidget* widget() const { return window_; }

    void show() override;
    void hide() override;
    bool minimised() override;
    void restore() override;
    double scale() override;
    shell::loop::Size physical_size() override;
    void set_content_size(double width, double height) override;
    std::optional<shell::loop::Screen> screen() override;
    std::optional<shell::loop::Point> outer_position() override;
    void move_to(shell::loop::Point at) override;
    bool begin_drag() override;

private:
    explicit MainWindow(GtkWidget* window) : window_(window) {}

    static int on_delete(GtkWidget*, void*, void* self);

    GtkWidget* window_;
    std::function<void()> on_close_;
};

}  // namespace norvo_app::gtk
