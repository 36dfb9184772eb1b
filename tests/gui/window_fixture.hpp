// What the window tests' fixtures share: a scratch folder, dialogs answered at once, a window closed (asking
// nothing) and the process's live keys put back after each test.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "gui/support.hpp"
#include "orrery/app/main.hpp"
#include "orrery/gtk/console_view.hpp"
#include "orrery/gtk/dialogs.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/gtk/window.hpp"
#include "orrery/keys/key_sets.hpp"
#include "orrery/keys/user_keys.hpp"

namespace orrery::gui_test {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct WindowFixture : ::testing::Test {
  std::filesystem::path dir;
  std::shared_ptr<gtk::Window> w;

  static void SetUpTestSuite() { app::register_runtimes(); }

  void SetUp() override {
    char templ[] = "/tmp/orrery-window-XXXXXX";
    dir = ::mkdtemp(templ);
    // A dialog a command opens is dismissed at once: a file dialog cancelled, an alert given its second button.
    gtk::set_answerer([](const gtk::Question& q, std::function<void(int)> alert,
                         std::function<void(gtk::FileResult)> file) {
      if (q.file) file(gtk::FileResult{std::nullopt, true, ""});
      else alert(1);
    });
  }

  void TearDown() override {
    close_window();
    gtk::set_answerer(nullptr);
    // A window works in its project's folder; the next test must not start inside a folder removed below.
    std::error_code cwd_ec;
    std::filesystem::current_path(std::filesystem::temp_directory_path(), cwd_ec);
    // Later windows in this process start from the shipped keys again.
    keys::key_sets::set_live(keys::key_sets::default_id);
    keys::user_keys::set_live(std::make_shared<const keys::user_keys::UserKeys>());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void close_window() {
    if (w && !w->is_closed()) {
      w->request_close();
      pump_until([&] { return w->is_closed(); }, std::chrono::seconds(5));
    }
    w.reset();
  }

  // A window on dir/name holding text, with options' other fields as given; waits until its editor is on screen.
  void open_window(const std::string& name, const std::string& text, gtk::LaunchOptions o = {}) {
    std::ofstream(dir / name) << text;
    o.cwd = dir;
    o.file = dir / name;
    w = gtk::Window::make(nullptr, o);
    pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w->active_editor()->view())); });
  }

  std::string output() {
    w->console().drain();
    return w->console().output_text();
  }
  bool has(const std::string& needle) { return output().find(needle) != std::string::npos; }
  // How many times needle is in the console.
  size_t count(const std::string& needle) {
    const std::string out = output();
    size_t n = 0;
    for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  }
  // Types line at the console's prompt and waits until answer shows and the evaluation has ended (an error's text
  // streams in before its evaluation ends).
  void repl(const std::string& line, const std::string& answer,
            std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    w->console().set_input(line, 0);
    w->console().handle_return(false);
    EXPECT_TRUE(pump_until([&] { return has(answer) && !w->evaluator()->is_evaluating(); }, wait))
        << line << "\n" << output();
  }
};

}  // namespace orrery::gui_test
