// The application: the launch paths split between the first window and its further tabs, and the GtkApplication that
// opens the window and the files the desktop hands it.
#include "orrery/gtk/window/shell.hpp"

#include <cstdio>

#include "orrery/eval/console.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/console_view.hpp"

namespace fs = std::filesystem;

namespace orrery::gtk {

// The first path fills dir or file, overriding the base's; the others go to rest in order. For
// example, [a, b, c] with first_is_dir false gives file a and rest [b, c]. No paths leave the base
// as it came.
LaunchSplit launch_split(LaunchOptions base, const std::vector<fs::path>& paths, bool first_is_dir) {
  LaunchSplit split{std::move(base), {}};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i == 0) {
      (first_is_dir ? split.launch.dir : split.launch.file) = paths[0];
    } else {
      split.rest.push_back(paths[i]);
    }
  }
  return split;
}


// --- The application ---------------------------------------------------------------------------------------------

namespace {

// Lives on start_application's stack. The signal handlers capture it by reference, which holds
// because g_application_run returns before it goes.
struct AppState {
  LaunchOptions base;
  std::shared_ptr<Window> window;
};

// Once a window exists the problem goes to its console; before that, to stderr.
void report_open_problem(AppState& st, const std::string& msg) {
  if (st.window) {
    st.window->console().append(eval::console::Kind::Error, "; Couldn't open: " + msg + "\n");
  } else {
    std::string line = "orrery: Couldn't open: " + msg + "\n";
    std::fputs(line.c_str(), stderr);
  }
}

}  // namespace

// NON_UNIQUE gives each launch its own instance; HANDLES_OPEN sends file arguments to "open"
// instead of "activate".
int start_application(const std::vector<std::string>& argv, LaunchOptions base) {
  GtkApplication* app = gtk_application_new(
      nullptr, GApplicationFlags(G_APPLICATION_NON_UNIQUE | G_APPLICATION_HANDLES_OPEN));
  AppState st{std::move(base), nullptr};
  connect<void(GApplication*)>(app, "activate", [&st](GApplication* a) {
    if (!st.window) {
      st.window = Window::make(GTK_APPLICATION(a), st.base);
      if (st.base.on_ready) st.base.on_ready(st.window);
    }
  });
  // Paths with no local path are reported and dropped. When no window exists yet, the first path
  // decides the launch (folder or file) and the rest follow; otherwise every path goes to the open
  // window, folders through open_folder.
  connect<void(GApplication*, GFile**, int, const char*)>(
      app, "open", [&st](GApplication* a, GFile** files, int n, const char*) {
        std::vector<fs::path> paths;
        for (int i = 0; i < n; ++i) {
          char* p = g_file_get_path(files[i]);
          if (p) {
            paths.emplace_back(p);
            g_free(p);
          } else {
            char* uri = g_file_get_uri(files[i]);
            report_open_problem(st, std::string(uri ? uri : "(unknown)") + ": not a local file");
            g_free(uri);
          }
        }
        if (paths.empty()) return;
        std::vector<fs::path> rest = paths;
        if (!st.window) {
          std::error_code ec;
          LaunchSplit split = launch_split(st.base, paths, fs::is_directory(paths[0], ec));
          st.window = Window::make(GTK_APPLICATION(a), split.launch);
          rest = split.rest;
          if (st.base.on_ready) st.base.on_ready(st.window);
        }
        for (const auto& p : rest) {
          std::error_code ec;
          if (fs::is_directory(p, ec)) st.window->open_folder(p);
          else st.window->open_file(p);
        }
      });
  std::vector<char*> cargs;
  // g_application_run takes writable char pointers, so they point into this copy, which outlives
  // the call.
  std::vector<std::string> owned = argv;
  for (auto& s : owned) cargs.push_back(s.data());
  cargs.push_back(nullptr);
  const int status = g_application_run(G_APPLICATION(app), static_cast<int>(owned.size()), cargs.data());
  // The window is let go before the application it belongs to.
  st.window.reset();
  g_object_unref(app);
  return status;
}

}  // namespace orrery::gtk
