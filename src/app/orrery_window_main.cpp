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

#include "orrery/app/login_path.hpp"
#include "orrery/app/main.hpp"
#include "orrery/app/shutdown.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/window.hpp"
#include "orrery/mcp/listen.hpp"
#include "orrery/mcp/window.hpp"
#include "orrery/ui/settings.hpp"
#include "kelp/data/map.hpp"
#include "kelp/data/symbol.hpp"

namespace {

// The agent's end of "--mcp --window": the protocol owns the real standard output and input from the first moment,
// and once the window exists a worker serves it until the input ends, which closes the window.
std::function<void(const std::shared_ptr<orrery::gtk::Window>&)> window_server(const std::filesystem::path& dir) {
  auto io = orrery::app::take_protocol_stdio();
  if (!io) orrery::app::shut_down_and_exit(1);
  return [io = *io, dir](const std::shared_ptr<orrery::gtk::Window>& w) {
    orrery::mcp::window::ServeWindowOptions o;
    o.tools.port = w->agent_port();
    o.tools.dir = dir;
    o.tools.gui = [](std::function<void()> f) { orrery::gtk::on_gui(std::move(f)); };
    o.read_line = io.read_line;
    o.write_line = io.write_line;
    o.stop_reading = io.stop_reading;
    std::thread([o] { orrery::mcp::window::serve_window(o); }).detach();
  };
}

// The listener as the shutdown stops it.
class ListenerStop final : public orrery::app::Listener {
 public:
  explicit ListenerStop(std::shared_ptr<orrery::mcp::listen::Listener> l) : l_(std::move(l)) {}
  void stop() override { l_->stop(); }

 private:
  std::shared_ptr<orrery::mcp::listen::Listener> l_;
};

// A window whose settings say :mcp-listen? true takes agents on a loopback socket, each served the window's root
// folder of the moment, and follows the root as it changes. A listener that cannot start leaves the window as it is.
// The listener started, if any, is left in `started_out`.
std::function<void(const std::shared_ptr<orrery::gtk::Window>&)> listener_when_enabled(
    const std::filesystem::path& settings_path,
    std::shared_ptr<std::shared_ptr<orrery::mcp::listen::Listener>> started_out) {
  return [settings_path, started_out](const std::shared_ptr<orrery::gtk::Window>& w) {
    const kelp::Value settings = orrery::ui::settings::load_settings(settings_path).settings;
    const kelp::Value* on = kelp::is_map(settings) ? kelp::get(settings, kelp::keyword("mcp-listen?")) : nullptr;
    if (!on || !on->is_bool() || !on->as_bool()) return;
    namespace listen = orrery::mcp::listen;
    try {
      auto port = w->agent_port();
      auto listener = std::make_shared<std::weak_ptr<listen::Listener>>();
      listen::ListenerOptions o;
      o.dir = w->root();
      std::error_code ec;
      if (o.dir)
        if (auto canonical = std::filesystem::canonical(*o.dir, ec); !ec) o.dir = canonical;
      o.settings_path = settings_path;
      o.serve = [port, listener](listen::Connection& c) {
        orrery::mcp::window::ServeWindowOptions so;
        so.tools.port = port;
        auto l = listener->lock();
        std::optional<std::filesystem::path> dir = l ? l->dir() : std::nullopt;
        so.tools.dir = dir.value_or(std::filesystem::path("/"));
        so.tools.gui = [](std::function<void()> f) { orrery::gtk::on_gui(std::move(f)); };
        so.read_line = [&c] { return c.read_line(); };
        so.write_line = [&c](std::string_view line) { c.write_line(line); };
        so.stop_reading = [&c] { c.stop_reading(); };
        orrery::mcp::window::serve_connection(so, c.number);
      };
      auto started = listen::start_listener(std::move(o));
      *listener = started;
      *started_out = started;
      orrery::app::listener_slot().set(std::make_shared<ListenerStop>(started));
      w->watch_root([weak = std::weak_ptr<listen::Listener>(started)](const std::filesystem::path& root) {
        auto l = weak.lock();
        if (!l) return;
        std::error_code ec;
        std::filesystem::path canonical = std::filesystem::canonical(root, ec);
        if (auto problem = l->set_dir(ec ? root : canonical)) {
          std::string line = "orrery: MCP listener: couldn't follow the new folder: " + *problem + "\n";
          std::fputs(line.c_str(), stderr);
        }
      });
    } catch (const std::exception& e) {
      std::string line = std::string("orrery: MCP listener not started: ") + e.what() + "\n";
      std::fputs(line.c_str(), stderr);
    }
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
    auto listener = std::make_shared<std::shared_ptr<orrery::mcp::listen::Listener>>();
    if (mcp && mcp->window) {
      base.on_ready = window_server(mcp->dir);
      base.dir = mcp->dir;
    } else {
      gtk_args.insert(gtk_args.end(), flags.args.begin(), flags.args.end());
      base.on_ready = listener_when_enabled(orrery::ui::settings::default_settings_path(), listener);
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
    // The window has closed. An agent still connected is answered "The window did not respond." until it leaves,
    // rather than cut off mid-call; no new agent finds this process any more.
    if (*listener) (*listener)->finish();
  } catch (const std::exception& e) {
    std::string line = std::string("orrery: ") + e.what() + "\n";
    std::fputs(line.c_str(), stderr);
  } catch (...) {
    std::fputs("orrery: an unknown error ended the program.\n", stderr);
  }
  orrery::app::shut_down_and_exit(status);
}
