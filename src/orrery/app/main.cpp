#include "orrery/app/main.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <unistd.h>

#include <fmt/core.h>

#include "orrery/app/bundle_env.hpp"
#include "orrery/app/line_input.hpp"
#include "orrery/app/login_path.hpp"
#include "orrery/app/stdout_guard.hpp"
#include "orrery/app/version.hpp"
#include "orrery/eval/session.hpp"
#include "orrery/mcp/listen.hpp"
#include "orrery/mcp/mcp.hpp"
#include "orrery/mcp/tools.hpp"
#include "orrery/plugins/checker.hpp"
#include "orrery/nrepl/connection.hpp"
#include "orrery/nrepl/evaluator.hpp"
#include "orrery/nrepl/cljs_node.hpp"
#include "orrery/nrepl/jank.hpp"
#include "orrery/ui/settings.hpp"

namespace orrery::app {

namespace fs = std::filesystem;

namespace {

int print_version() {
  std::string line = version_line() + "\n";
  std::fputs(line.c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

std::optional<std::filesystem::path> working_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) {
    std::string line = "orrery: the working directory cannot be read: " + ec.message() + "\n";
    std::fputs(line.c_str(), stderr);
    return std::nullopt;
  }
  return cwd;
}

}  // namespace

PluginFlags plugin_flags(Args args, std::optional<std::string_view> no_plugins_env) {
  auto flag = std::remove(args.begin(), args.end(), "--no-plugins");
  bool flag_given = flag != args.end();
  args.erase(flag, args.end());
  bool env_off = no_plugins_env && *no_plugins_env == "1";
  return PluginFlags{std::move(args), !(flag_given || env_off)};
}

PluginFlags plugin_flags(Args args) {
  const char* env = std::getenv("ORRERY_NO_PLUGINS");
  return plugin_flags(std::move(args), env ? std::optional<std::string_view>(env) : std::nullopt);
}

bool is_version_arg(const Args& args) { return !args.empty() && args[0] == "--version"; }

std::filesystem::path absolute_against(const std::filesystem::path& cwd, const std::filesystem::path& path) {
  return path.is_absolute() ? path : cwd / path;
}

std::optional<McpArgs> mcp_args(const Args& args, const std::filesystem::path& cwd) {
  if (args.empty() || args[0] != "--mcp") return std::nullopt;
  bool window = args.size() > 1 && args[1] == "--window";
  std::size_t dir_index = window ? 2 : 1;
  auto dir = args.size() > dir_index ? absolute_against(cwd, args[dir_index]) : cwd;
  return McpArgs{dir, window};
}

std::optional<AttachArgs> attach_args(const Args& args, const std::filesystem::path& cwd) {
  if (args.empty() || args[0] != "--mcp-attach") return std::nullopt;
  if (args.size() < 2) return AttachArgs{};
  return AttachArgs{absolute_against(cwd, args[1])};
}

Args gtk_argv(const std::filesystem::path& cwd, const Args& args) {
  Args argv{"orrery"};
  for (const auto& arg : args) argv.push_back(absolute_against(cwd, arg).string());
  return argv;
}

namespace {

// The kept standard input and its line reader, which never outlives it.
struct KeptInput {
  int fd;
  LineInput lines;
  explicit KeptInput(int f) : fd(f), lines(f) {}
  ~KeptInput() { ::close(fd); }
};

}  // namespace

std::optional<ProtocolStdio> take_protocol_stdio() {
  // Before anything can print: descriptor 1 goes to standard error, so a println from user code (kelp's *out* root
  // writes to descriptor 1), a child process and any library's logging land there, and only the protocol writes to
  // the kept real output. Likewise descriptor 0 reads /dev/null, so a read of standard input by user code or a child
  // never takes bytes of the next message, and only the protocol reads the kept real input.
  auto kept = take_standard_output();
  auto kept_input = kept ? take_standard_input() : kelp::Result<int>(kelp::Failure{""});
  if (!kept || !kept_input) {
    std::string line = "orrery: " + (kept ? kept_input.failure().message : kept.failure().message) + "\n";
    std::fputs(line.c_str(), stderr);
    return std::nullopt;
  }
  ProtocolStdio io;
  // A failed write (the client has gone; SIGPIPE is ignored, so it is EPIPE) throws, which ends the serve loop.
  io.write_line = [out = *kept](std::string_view line) {
    if (out->write_line(line) != ProtocolOutput::Write::written) throw std::runtime_error("standard output is closed");
  };
  // A line over the limit is refused with an error answer here and never handed on, so no more than the limit is
  // ever held for one message.
  auto input = std::make_shared<KeptInput>(kept_input.value());
  io.read_line = [input, write_line = io.write_line]() -> std::optional<std::string> {
    while (auto line = input->lines.next()) {
      if (!line->too_long) return std::move(line->text);
      write_line(mcp::listen::too_long_answer(line->bytes));
    }
    return std::nullopt;
  };
  io.stop_reading = [input] { input->lines.stop(); };
  return io;
}

// Every runtime an evaluator can be made for: kelp in process, the kelp child over nREPL, the nREPL servers a person
// starts (JVM Clojure, any other), the jank child and the ClojureScript child.
void register_runtimes() {
  eval::session::register_in_process();
  nrepl::register_nrepl();
  nrepl::register_attach();
  nrepl::register_jank();
  nrepl::register_cljs_node();
}

int serve_mcp(const ServeMcpOptions& options) {
  auto io = take_protocol_stdio();  // first of all, before anything can print
  if (!io) return 1;
  std::string banner = "orrery: MCP server on stdio, default directory " + options.dir.string() + "\n";
  std::fputs(banner.c_str(), stderr);
  register_runtimes();
  mcp::ToolsOptions tools_options;
  tools_options.dir = options.dir;
  tools_options.settings_path = options.settings_path;
  mcp::ToolTable tools = mcp::make_tools(tools_options);
  mcp::ServeOptions serve_options;
  serve_options.read_line = io->read_line;
  serve_options.write_line = io->write_line;
  serve_options.stop_reading = io->stop_reading;
  serve_options.tools = [tools] { return tools; };
  try {
    mcp::serve(serve_options);
  } catch (const std::exception& e) {
    // Only a failed write gets here: nobody is listening any more, which ends the session like the end of input.
    std::string line = std::string("orrery: the MCP client has gone: ") + e.what() + "\n";
    std::fputs(line.c_str(), stderr);
  }
  return 0;
}

namespace {

// Runs the window program in this process's place with args after its name; answers only when that fails.
int exec_window(std::vector<std::string> args) {
  // The window is its own program beside this one: linking GTK here would cost every agent-server start tens of
  // milliseconds.
  std::error_code ec;
  fs::path window = fs::read_symlink("/proc/self/exe", ec).parent_path() / "orrery-window";
  if (ec) window = "orrery-window";
  args.insert(args.begin(), window.string());
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  ::execv(window.c_str(), cargs.data());
  std::string line = "orrery: couldn't start the window program " + window.string() + ": " +
                     std::error_code(errno, std::generic_category()).message() + "\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}

}  // namespace

int serve_mcp_window(const ServeMcpWindowOptions& options) {
  std::vector<std::string> args;
  if (!options.plugins) args.push_back("--no-plugins");
  args.insert(args.end(), {"--mcp", "--window", options.dir.string()});
  return exec_window(std::move(args));
}

int attach_mcp(const AttachArgs& options) {
  auto io = take_protocol_stdio();  // first of all: only the relay reads the real input and writes the real output
  if (!io) return 1;
  mcp::listen::BridgeOptions bridge;
  bridge.dir = options.dir;
  bridge.settings_path = ui::settings::default_settings_path();
  bridge.read_line = io->read_line;
  bridge.write_line = io->write_line;
  bridge.stop_reading = io->stop_reading;
  return mcp::listen::bridge(bridge);
}


int open_window(const WindowOptions& options) {
  std::vector<std::string> args;
  if (!options.plugins) args.push_back("--no-plugins");
  args.insert(args.end(), options.argv.begin() + (options.argv.empty() ? 0 : 1), options.argv.end());
  return exec_window(std::move(args));
}

int run_main(const Args& args, bool plugins) {
  drop_bundle_dyld();
  if (is_version_arg(args)) return print_version();
  if (args.size() == 2 && args[0] == plugins::checker::MODE_ARG) plugins::checker::run(args[1]);
  auto cwd = working_directory();
  if (!cwd) return 1;
  // Only the agent server runs tools that need the login shell's PATH: the window program asks the shell itself, and
  // the relay of --mcp-attach needs none (starting the lookup in either would leave its shell behind).
  if (auto mcp = mcp_args(args, *cwd); mcp && !mcp->window) app::login_path::start();  // a desktop launch's bare PATH: ask on a worker thread, once
  if (auto attach = attach_args(args, *cwd)) return attach_mcp(*attach);
  if (auto mcp = mcp_args(args, *cwd)) {
    return mcp->window ? serve_mcp_window({mcp->dir, plugins}) : serve_mcp({mcp->dir, std::nullopt});
  }
  return open_window({*cwd, gtk_argv(*cwd, args), std::nullopt, plugins});
}

}  // namespace orrery::app
