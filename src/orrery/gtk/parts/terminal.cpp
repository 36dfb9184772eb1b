/*
 * Embeds a VTE terminal running a login shell, calling VTE only through function pointers found
 * with dlopen and dlsym at run time. vte() loads the library once per name and caches either the
 * table of functions or the sentence explaining why it failed. make() builds the widget, then
 * starts the shell asynchronously; until the spawn callback stores the shell's pid in shell_,
 * input() buffers text in early_input_, and the child-exited handler sets shell_ back to 0.
 * is_busy() compares the pty's foreground process group with that pid.
 */
#include "orrery/gtk/parts/terminal.hpp"

#include <dlfcn.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <map>
#include <utility>

#include "orrery/gtk/callbacks.hpp"
#include "orrery/keys/key_seq.hpp"
#include "orrery/keys/terminal_keys.hpp"

namespace orrery::gtk {

namespace fs = std::filesystem;

// The few VTE functions the terminal calls, with their C signatures as VTE 0.70 declares them. The terminal's
// widget is a plain GtkWidget here; the pty an opaque pointer.
using VteSpawnCallback = void (*)(GtkWidget* terminal, GPid pid, GError* error, gpointer data);
using VteSelectionFunc = gboolean (*)(GtkWidget* terminal, glong column, glong row, gpointer data);

struct VteApi {
  GtkWidget* (*terminal_new)();
  void (*spawn_async)(GtkWidget* terminal, int pty_flags, const char* working_directory, char** argv, char** envv,
                      GSpawnFlags spawn_flags, GSpawnChildSetupFunc child_setup, gpointer child_setup_data,
                      GDestroyNotify child_setup_data_destroy, int timeout, GCancellable* cancellable,
                      VteSpawnCallback callback, gpointer data);
  void (*feed_child)(GtkWidget* terminal, const char* text, gssize length);
  char* (*get_text)(GtkWidget* terminal, VteSelectionFunc is_selected, gpointer data, GArray* attributes);
  void (*set_colors)(GtkWidget* terminal, const GdkRGBA* foreground, const GdkRGBA* background,
                     const GdkRGBA* palette, gsize palette_size);
  void (*set_font)(GtkWidget* terminal, const PangoFontDescription* font);
  gpointer (*get_pty)(GtkWidget* terminal);
  int (*pty_get_fd)(gpointer pty);
  void (*copy_clipboard_format)(GtkWidget* terminal, int format);
  void (*paste_clipboard)(GtkWidget* terminal);
};

namespace {

// Values passed where VTE takes its pty-flags and format enums, as ints.
constexpr int VTE_PTY_DEFAULT = 0;
constexpr int VTE_FORMAT_TEXT = 1;

kelp::Result<const VteApi*> open_vte(const std::string& name) {
  // RTLD_NOW resolves the library's symbols at load, so a broken library fails here rather than at
  // a later call; RTLD_LOCAL keeps its symbols out of the global namespace.
  void* lib = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return kelp::Failure{"The terminal needs VTE for GTK 4 (" + name + "), which isn't installed: " +
                         std::string(why ? why : "it couldn't be loaded") +
                         ". On Debian, apt-get install libvte-2.91-gtk4-0 brings it."};
  }
  auto* api = new VteApi{};
  bool complete = true;
  std::string missing;
  // Binds every member even after a miss, recording only the first missing symbol for the message;
  // a missing one is stored as null.
  auto bind = [&](auto& fn, const char* symbol) {
    void* p = ::dlsym(lib, symbol);
    if (!p && complete) {
      complete = false;
      missing = symbol;
    }
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
  };
  bind(api->terminal_new, "vte_terminal_new");
  bind(api->spawn_async, "vte_terminal_spawn_async");
  bind(api->feed_child, "vte_terminal_feed_child");
  bind(api->get_text, "vte_terminal_get_text");
  bind(api->set_colors, "vte_terminal_set_colors");
  bind(api->set_font, "vte_terminal_set_font");
  bind(api->get_pty, "vte_terminal_get_pty");
  bind(api->pty_get_fd, "vte_pty_get_fd");
  bind(api->copy_clipboard_format, "vte_terminal_copy_clipboard_format");
  bind(api->paste_clipboard, "vte_terminal_paste_clipboard");
  // A table with any null member is freed and the library closed, so callers only ever see a
  // complete table.
  if (!complete) {
    delete api;
    ::dlclose(lib);
    return kelp::Failure{"The terminal needs VTE 0.70 or later for GTK 4, but " + name + " has no " + missing + "."};
  }
  return static_cast<const VteApi*>(api);  // kept for the process's life, as the library stays loaded
}

// The library each name loaded, or why it didn't: loaded once per name. GTK thread only.
kelp::Result<const VteApi*> vte() {
  const char* env = std::getenv("ORRERY_VTE_LIBRARY");
  const std::string name = env && *env ? env : VTE_LIBRARY;
  // Caches failures too, so a name that failed is not retried; a different ORRERY_VTE_LIBRARY
  // value gets its own entry.
  static std::map<std::string, kelp::Result<const VteApi*>> loaded;
  auto it = loaded.find(name);
  if (it == loaded.end()) it = loaded.emplace(name, open_vte(name)).first;
  return it->second;
}

GdkRGBA rgba(std::string_view color) {
  // Starts as opaque black, with alpha 1.
  GdkRGBA c{0, 0, 0, 1};
  gdk_rgba_parse(&c, std::string(color).c_str());
  return c;
}

}  // namespace

kelp::Result<std::shared_ptr<TerminalView>> TerminalView::make(Options options) {
  kelp::Result<const VteApi*> api = vte();
  // Without VTE the failure's sentence goes back to the caller and no view is built.
  if (!api) return api.failure();
  // Constructed with new because the constructor is private; it must be owned by a shared_ptr
  // before build() and spawn(), whose weak_from_this() would otherwise be empty.
  std::shared_ptr<TerminalView> view(new TerminalView(*api, std::move(options)));
  view->build();
  // Runs after build(), since spawn_async needs term_.
  view->spawn();
  return view;
}

void TerminalView::build() {
  term_ = api_->terminal_new();
  gtk_widget_set_hexpand(term_, TRUE);
  gtk_widget_set_vexpand(term_, TRUE);
  // The terminal scrolls itself; a scrollbar beside it follows its adjustment.
  root_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_box_append(GTK_BOX(root_), term_);
  gtk_box_append(GTK_BOX(root_),
                 gtk_scrollbar_new(GTK_ORIENTATION_VERTICAL, gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(term_))));

  std::weak_ptr<TerminalView> weak = weak_from_this();
  connect<void(GtkWidget*, int)>(term_, "child-exited", [weak](GtkWidget*, int) {
    auto self = weak.lock();
    if (!self) return;
    // Zeroing the pid makes input() buffer again and is_busy() report false once the shell has
    // gone.
    self->shell_ = 0;
    if (self->options_.on_exit) self->options_.on_exit();
  });
  // Copy and Paste by the platform's terminal keys; every other key is the shell's.
  GtkEventController* keys = gtk_event_controller_key_new();
  connect<gboolean(GtkEventControllerKey*, guint, guint, GdkModifierType)>(
      keys, "key-pressed", [weak](GtkEventControllerKey*, guint keyval, guint, GdkModifierType state) -> gboolean {
        auto self = weak.lock();
        if (!self) return FALSE;
        // Lowered so that Ctrl+Shift+C, which arrives as the keyval C, matches the clipboard
        // binding given for c.
        const keys::keymap::Key key{gdk_keyval_to_lower(keyval), static_cast<uint32_t>(state), std::nullopt};
        auto action = keys::terminal_keys::clipboard_action(key, keys::key_seq::os_name());
        // Keys that are not a clipboard action return FALSE and reach VTE, which sends them to the
        // shell.
        if (!action) return FALSE;
        if (*action == keys::terminal_keys::ClipboardAction::copy)
          self->api_->copy_clipboard_format(self->term_, VTE_FORMAT_TEXT);
        else
          self->api_->paste_clipboard(self->term_);
        return TRUE;
      });
  // The capture phase sees the key before VTE handles it, so Copy and Paste are not sent to the
  // shell as control characters.
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  gtk_widget_add_controller(term_, keys);
}

// A login shell: $SHELL, else /bin/sh. VTE starts it in a session of its own on the terminal's pty.
void TerminalView::spawn() {
  const char* env_shell = std::getenv("SHELL");
  std::string shell = env_shell && *env_shell ? env_shell : "/bin/sh";
  std::string login = "-l";
  // The argv holds the strings' own buffers, which stay alive until spawn_async returns.
  char* argv[] = {shell.data(), login.data(), nullptr};
  std::error_code ec;
  // A missing, unreadable or non-directory folder becomes empty, and then no working directory is
  // passed.
  std::string folder = options_.folder.empty() || !fs::is_directory(options_.folder, ec) ? "" : options_.folder.string();
  // Heap-allocated because the spawn callback runs later; the callback's unique_ptr frees it
  // whether or not the view still exists.
  auto* data = new std::weak_ptr<TerminalView>(weak_from_this());
  api_->spawn_async(
      term_, VTE_PTY_DEFAULT, folder.empty() ? nullptr : folder.c_str(), argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr,
      nullptr, nullptr, -1, nullptr,
      [](GtkWidget*, GPid pid, GError* error, gpointer data) {
        std::unique_ptr<std::weak_ptr<TerminalView>> weak(static_cast<std::weak_ptr<TerminalView>*>(data));
        auto self = weak->lock();
        if (!self) return;
        if (error) {
          if (self->options_.on_spawn_error)
            self->options_.on_spawn_error(std::string("The terminal's shell couldn't start: ") + error->message + ".");
          return;
        }
        self->shell_ = pid;
        // std::exchange empties early_input_ before input() runs, so the text is fed once rather
        // than appended again. Text given before the shell started, such as "ls\n", arrives now.
        if (!self->early_input_.empty()) self->input(std::exchange(self->early_input_, ""));
      },
      data);
}

void TerminalView::input(std::string_view text) {
  // Until the shell has started there is no pty to take it: it waits.
  if (shell_ <= 0) {
    // After a failed spawn shell_ stays 0, so text keeps collecting here.
    early_input_ += text;
    return;
  }
  api_->feed_child(term_, text.data(), static_cast<gssize>(text.size()));
}

std::string TerminalView::text() const {
  // A null selection function takes all the text VTE returns; a null result becomes an empty
  // string.
  char* t = api_->get_text(term_, nullptr, nullptr, nullptr);
  std::string out = t ? t : "";
  g_free(t);
  return out;
}

bool TerminalView::has_focus() const { return gtk_widget_has_focus(term_); }

void TerminalView::focus() { gtk_widget_grab_focus(term_); }

bool TerminalView::is_busy() const {
  if (shell_ <= 0) return false;
  gpointer pty = api_->get_pty(term_);
  const int fd = pty ? api_->pty_get_fd(pty) : -1;
  if (fd < 0) return false;
  // tcgetpgrp on the pty gives the terminal's foreground process group. The shell leads its own
  // group, so its pgid equals its pid: with the shell at 4100 and make running in group 4200 the
  // terminal is busy.
  const pid_t foreground = ::tcgetpgrp(fd);
  return foreground > 0 && foreground != shell_;
}

void TerminalView::set_look(const ui::terminal_colors::Colors& colors, int font_px) {
  std::array<GdkRGBA, 16> palette;
  // Reads 16 entries from colors.palette, one per terminal color slot.
  for (size_t i = 0; i < palette.size(); ++i) palette[i] = rgba(colors.palette[i]);
  const GdkRGBA fg = rgba(colors.text), bg = rgba(colors.background);
  api_->set_colors(term_, &fg, &bg, palette.data(), palette.size());
  PangoFontDescription* font = pango_font_description_from_string(ui::terminal_colors::font(font_px).c_str());
  api_->set_font(term_, font);
  // Freed right after set_font, with no further use here.
  pango_font_description_free(font);
}

}  // namespace orrery::gtk
