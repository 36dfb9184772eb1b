// main() of orrery-window: the window modes of orrery-bin, which runs this program in its own place (same process)
// so that the agent and version modes never pay for loading GTK.
//
//   orrery-window [--no-plugins] [ABSOLUTE-PATH ...]        the window
//   orrery-window [--no-plugins] --mcp --window ABSOLUTE-DIR the window, driven by an agent on standard input/output
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orrery/app/line_input.hpp"
#include "orrery/app/login_path.hpp"
#include "orrery/app/main.hpp"
#include "orrery/app/shutdown.hpp"
#include "orrery/app/stdout_guard.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/window.hpp"
#include "orrery/mcp/window.hpp"
#include "orrery/ui/settings.hpp"

namespace {

// The agent's end of "--mcp --window": the protocol owns the real standard output and input from the first moment,
// and once the window exists a worker serves it until the input ends, which closes the window.
std::function<void(const std::shared_ptr<orrery::gtk::Window>&)> window_server(const std::filesystem::path& dir) {
  auto kept = orrery::app::take_standard_output();
  auto kept_input = kept ? orrery::app::take_standard_input() : kelp::Result<int>(kelp::Failure{""});
  if (!kept || !kept_input) {
    std::string line = "orrery: " + (kept ? kept_input.failure().message : kept.failure().message) + "\n";
    std::fputs(line.c_str(), stderr);
    orrery::app::shut_down_and_exit(1);
  }
  auto out = *kept;
  auto input = std::make_shared<orrery::app::LineInput>(kept_input.value());
  return [out, input, dir](const std::shared_ptr<orrery::gtk::Window>& w) {
    orrery::mcp::window::ServeWindowOptions o;
    o.tools.port = w->agent_port();
    o.tools.dir = dir;
    o.tools.gui = [](std::function<void()> f) { orrery::gtk::on_gui(std::move(f)); };
    o.write_line = [out](std::string_view line) {
      if (out->write_line(line) != orrery::app::ProtocolOutput::Write::written)
        throw std::runtime_error("standard output is closed");
    };
    o.read_line = [input]() -> std::optional<std::string> {
      while (auto line = input->next())
        if (!line->too_long) return std::move(line->text);
      return std::nullopt;
    };
    o.stop_reading = [input] { input->stop(); };
    std::thread([o] { orrery::mcp::window::serve_window(o); }).detach();
  };
}

}  // namespace

int main(int argc, char** argv) {
  orrery::app::block_termination_signals();
  orrery::app::start_signal_thread();
  int status = 1;
  try {
    auto flags = orrery::app::plugin_flags(orrery::app::Args(argv + 1, argv + argc));
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    const auto mcp = orrery::app::mcp_args(flags.args, cwd);
    orrery::gtk::LaunchOptions base;
    std::vector<std::string> gtk_args{"orrery"};
    if (mcp && mcp->window) {
      base.on_ready = window_server(mcp->dir);
      base.dir = mcp->dir;
    } else {
      gtk_args.insert(gtk_args.end(), flags.args.begin(), flags.args.end());
    }
    if (!gtk_init_check()) {
      std::fputs("orrery: there is no display to open the window on; set DISPLAY or WAYLAND_DISPLAY, or use "
                 "orrery-bin --mcp for the agent server without a window.\n",
                 stderr);
      orrery::app::shut_down_and_exit(1);
    }
    orrery::app::register_runtimes();
    orrery::app::login_path::start();
    base.cwd = cwd;
    base.plugins = flags.plugins;
    base.settings_path = orrery::ui::settings::default_settings_path();
    status = orrery::gtk::start_application(gtk_args, base);
  } catch (const std::exception& e) {
    std::string line = std::string("orrery: ") + e.what() + "\n";
    std::fputs(line.c_str(), stderr);
  } catch (...) {
    std::fputs("orrery: an unknown error ended the program.\n", stderr);
  }
  orrery::app::shut_down_and_exit(status);
}
