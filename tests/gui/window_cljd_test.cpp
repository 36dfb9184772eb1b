// A .cljd file in a real window against a scripted ClojureDart app server: the experimental line, a Run that wakes
// the app and reports its load, a REPL value, and Stop that detaches and leaves the app alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "gui/window_fixture.hpp"
#include "orrery/gtk/console_view.hpp"
#include "orrery/nrepl/fake_server.hpp"

namespace orrery::gui_test {
namespace {

namespace fs = std::filesystem;
using WindowCljd = WindowFixture;

// The fake nREPL server plays the app: the test checks what the window prints and which ops it
// sends.
TEST_F(WindowCljd, RunsInTheAppAndStopOnlyDetaches) {
  // The handler maps each op to the reply messages the server sends back; an empty list means no
  // reply is sent at all.
  testing::FakeNrepl app([](const std::string& op, const kelp::Value& msg) -> std::vector<std::string> {
    // The handshake advertises only the clone, eval and load-file ops.
    if (op == "describe" || op == "clone") return testing::handshake(op, R"("clone" {} "eval" {} "load-file" {})");
    const kelp::Value* c = kelp::get(msg, kelp::make_string("code"));
    // A message without code is treated as empty code, so it falls through to the generic replies.
    const std::string code = c ? std::string(kelp::str_view(*c)) : "";
    if (op == "eval" && code == "(+ 1 2)") return {R"({:value "3" :ns "cljd.user"})", R"({:status ["done"]})"};
    // With no reply ever coming, this eval stays in progress until Stop.
    if (op == "eval" && code == "(forever)") return {};
    // Every other eval answers 42, so the value checked for (* 6 7) comes from this fallback, not
    // from any arithmetic.
    if (op == "eval") return {R"({:value "42" :ns "app.core"})", R"({:status ["done"]})"};
    // The two vars in this reply become the "2 forms" in the load report.
    if (op == "load-file")
      return {R"({:value "#'app.core/a" :ns "app.core"})", R"({:value "#'app.core/b" :ns "app.core"})",
              R"({:status ["done"]})"};
    return {};
  });
  fs::create_directories(dir / "app" / "lib" / "app");
  std::ofstream(dir / "app" / "pubspec.yaml") << "name: app\n";
  // The window reads the app's port from NREPL.lock and connects to it.
  std::ofstream(dir / "app" / "NREPL.lock") << app.port() << "\n";
  std::ofstream(dir / "app" / "lib" / "app" / "core.cljd") << "(ns app.core)\n(def a 1)\n(def b 2)\n";
  gtk::LaunchOptions o;
  o.cwd = dir / "app";
  o.file = dir / "app" / "lib" / "app" / "core.cljd";
  w = gtk::Window::make(nullptr, o);
  ASSERT_TRUE(pump_until([&] { return has("ClojureDart support is experimental"); })) << output();

  w->run();
  ASSERT_TRUE(pump_until([&] { return has("; Loaded app.core (2 forms)"); }, std::chrono::seconds(10))) << output();
  EXPECT_TRUE(has("; Connecting to the app on port " + std::to_string(app.port()) + "...")) << output();
  w->console().set_input("(* 6 7)", 0);
  w->console().handle_return(false);
  ASSERT_TRUE(pump_until([&] { return has("=> 42"); })) << output();

  w->console().set_input("(forever)", 0);
  w->console().handle_return(false);
  // Stop is only pressed once the eval is known to be in progress.
  ASSERT_TRUE(pump_until([&] { return w->evaluator()->is_evaluating(); }));
  w->run_command("run/stop");
  ASSERT_TRUE(pump_until([&] { return has("; Detached from the app."); })) << output();
  // Detaching must send neither interrupt nor close to the app.
  for (const std::string& op : app.ops()) EXPECT_TRUE(op != "interrupt" && op != "close") << op;
  std::ifstream lock(dir / "app" / "NREPL.lock");
  // The lock file must be left byte for byte as written.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(lock), {}), std::to_string(app.port()) + "\n");
}

}  // namespace
}  // namespace orrery::gui_test
