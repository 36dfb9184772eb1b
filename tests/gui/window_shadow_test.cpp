// A .cljs file of a shadow-cljs project in a real window against a scripted shadow-cljs server: the start note, a
// Run that selects the build and sums itself up, and Stop that detaches without interrupting.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "gui/window_fixture.hpp"
#include "orrery/gtk/console_view.hpp"
#include "orrery/nrepl/fake_server.hpp"

namespace orrery::gui_test {
namespace {

namespace fs = std::filesystem;
using WindowShadow = WindowFixture;

TEST_F(WindowShadow, RunsInTheBuildAndStopOnlyDetaches) {
  // The scripted server shakes hands for describe and clone. Selecting :app answers :selected,
  // (forever) gets no answer so its evaluation never finishes, loading the file answers nil, an
  // error, an exception marker and b's var, and any other code answers 42.
  testing::FakeNrepl shadow([](const std::string& op, const kelp::Value& msg) -> std::vector<std::string> {
    if (op == "describe" || op == "clone") return testing::handshake(op, R"("clone" {} "eval" {} "load-file" {})");
    const kelp::Value* c = kelp::get(msg, kelp::make_string("code"));
    const std::string code = c ? std::string(kelp::str_view(*c)) : "";
    if (code == "(shadow.cljs.devtools.api/nrepl-select :app)")
      return {R"({:value "[:selected :app]" :ns "cljs.user"})", R"({:status ["done"]})"};
    if (code == "(forever)") return {};
    // Three values follow the ns form's nil: nil, the exception marker and #'app.core/b, which the
    // Run sums up as 3 forms with 1 error.
    if (code.starts_with("(ns app.core)"))
      return {R"({:value "nil" :ns "app.core"})", R"({:err "Execution error (Error) at (<cljs repl>:1).\nboom\n"})",
              R"({:value ":repl/exception!"})", R"({:value "#'app.core/b"})", R"({:status ["done"]})"};
    return {R"({:value "42" :ns "cljs.user"})", R"({:status ["done"]})"};
  });
  // shadow-cljs.edn declares build :app, and nrepl.port carries the fake server's port, so the
  // window finds the project and its server.
  fs::create_directories(dir / "web" / "src" / "app" );
  fs::create_directories(dir / "web" / ".shadow-cljs");
  std::ofstream(dir / "web" / "shadow-cljs.edn") << "{:builds {:app {:target :browser}}}\n";
  std::ofstream(dir / "web" / ".shadow-cljs" / "nrepl.port") << shadow.port();
  std::ofstream(dir / "web" / "src" / "app" / "core.cljs") << "(ns app.core)\n(js/throw 1)\n(def b 2)\n";
  gtk::LaunchOptions o;
  o.cwd = dir / "web";
  o.file = dir / "web" / "src" / "app" / "core.cljs";
  w = gtk::Window::make(nullptr, o);
  // No connection is made at start; the note says it waits for the first Run.
  ASSERT_TRUE(pump_until([&] { return has("Orrery connects to the shadow-cljs nREPL server on the first Run."); }))
      << output();
  EXPECT_TRUE(has("; ClojureScript support is experimental.")) << output();

  w->run();
  // The Run first selects the :app build, then loads the file; the thrown error doesn't stop (def
  // b 2).
  ASSERT_TRUE(pump_until([&] { return has("; Ran app.core (3 forms, 1 error); an error doesn't stop the rest of the file"); },
                         std::chrono::seconds(10)))
      << output();
  EXPECT_TRUE(has("boom")) << output();

  w->console().set_input("(forever)", 0);
  w->console().handle_return(false);
  ASSERT_TRUE(pump_until([&] { return w->evaluator()->is_evaluating(); }));
  // Stop is sent while (forever) is still waiting for a reply that never comes.
  w->run_command("run/stop");
  ASSERT_TRUE(pump_until([&] { return has("; Detached from the shadow-cljs server."); })) << output();
  // No interrupt op reaches the server; Stop only detaches from it.
  for (const std::string& op : shadow.ops()) EXPECT_NE(op, "interrupt");
}

}  // namespace
}  // namespace orrery::gui_test
