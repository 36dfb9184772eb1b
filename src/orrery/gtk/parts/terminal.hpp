// A terminal: VTE for GTK 4 running a login shell in a folder. The library is loaded on first use (dlopen, no
// headers or link-time dependency), so a machine without it loses only the terminal, told why in a sentence.
#pragma once

#include <gtk/gtk.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kelp/data/result.hpp"
#include "orrery/ui/terminal_colors.hpp"

namespace orrery::gtk {

// The library's name; the environment's ORRERY_VTE_LIBRARY names another (tests name one that isn't there).
#ifdef __APPLE__
inline constexpr const char* VTE_LIBRARY = "libvte-2.91-gtk4.0.dylib";
#else
inline constexpr const char* VTE_LIBRARY = "libvte-2.91-gtk4.so.0";
#endif

struct VteApi;

class TerminalView : public std::enable_shared_from_this<TerminalView> {
 public:
  struct Options {
    std::filesystem::path folder;                            // where the shell starts
    std::function<void()> on_exit;                           // the shell ended (GTK thread)
    std::function<void(const std::string&)> on_spawn_error;  // the shell couldn't start: the sentence why
  };

  // GTK thread. A terminal whose shell is starting; the sentence why there is none when VTE can't be loaded.
  static kelp::Result<std::shared_ptr<TerminalView>> make(Options options);

  GtkWidget* root() const { return root_; }
  GtkWidget* terminal() const { return term_; }

  // Text given to the shell as if typed; before the shell has started it waits for it.
  void input(std::string_view text);
  // What the terminal shows on screen.
  std::string text() const;
  bool has_focus() const;
  void focus();
  // Whether a program other than the shell holds the terminal: the pty's foreground process group is not the
  // shell's.
  bool is_busy() const;
  void set_look(const ui::terminal_colors::Colors& colors, int font_px);

 private:
  TerminalView(const VteApi* api, Options options) : api_(api), options_(std::move(options)) {}
  void build();
  void spawn();

  const VteApi* api_;
  Options options_;
  GtkWidget* root_ = nullptr;
  GtkWidget* term_ = nullptr;
  pid_t shell_ = 0;  // once started, until it ends
  std::string early_input_;
};

}  // namespace orrery::gtk
