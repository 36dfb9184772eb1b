// An agent in a live window: the window tools called from a worker thread while the main loop runs, as the listener
// and the stdio server call them; the right-hand panels and the Messages panel; each tab's record of what last ran.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "gui/window_fixture.hpp"
#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/palette_view.hpp"
#include "orrery/mcp/window.hpp"

namespace fs = std::filesystem;

namespace orrery::gui_test {
namespace {

using mcp::Json;
using mcp::ToolResult;

// Each pair is flattened into key then value, the key as a string, and make_map builds a map from
// that alternating list.
Json args(std::initializer_list<std::pair<std::string, Json>> kvs) {
  std::vector<Json> flat;
  for (const auto& [k, v] : kvs) {
    flat.push_back(kelp::make_string(k));
    flat.push_back(v);
  }
  return kelp::make_map(flat);
}
Json s(std::string_view v) { return kelp::make_string(v); }
Json n(int64_t v) { return Json::integer(v); }

struct Answer {
  std::string text;
  bool is_error = false;
  std::string thrown;
  std::string status;  // the data's "status"
};

// start reads the window's agent port, so it must follow open_window.
struct WindowAgent : WindowFixture {
  mcp::ToolTable tools;
  std::shared_ptr<mcp::window::Session> session = std::make_shared<mcp::window::Session>();

  // AClosedWindow passes 300 ms so calls on a closed window give up quickly instead of waiting the
  // default.
  void start(int64_t deadline_ms = mcp::window::GUI_DEADLINE_MS) {
    mcp::window::WindowToolsOptions o;
    o.port = w->agent_port();
    o.dir = dir;
    // Tools reach the window only by posting functions to the main loop through on_gui.
    o.gui = [](std::function<void()> f) { gtk::on_gui(std::move(f)); };
    o.grace_ms = 3000;
    o.gui_deadline_ms = deadline_ms;
    // The log holds the port weakly and logs on the main loop; an entry arriving after the window
    // is gone or closed is dropped.
    std::weak_ptr<mcp::window::WindowPort> port = o.port;
    auto log = [port](const mcp::window::MessageEntry& e) {
      gtk::on_gui([port, e] {
        if (auto p = port.lock(); p && !p->is_closed()) p->log(e);
      });
    };
    {
      // The client name set under the session's mutex begins each Messages row, as in "probe
      // evaluated (+ 1 2)".
      std::lock_guard lock(session->mutex);
      session->client = "probe";
    }
    tools = mcp::window::with_messages(mcp::window::make_window_tools(o), log, session);
  }

  // Calls a tool on a worker while the main loop runs, as a connection's thread does.
  Answer call(const std::string& name, const Json& a = kelp::make_map({})) {
    // The tool runs on its own thread while this one pumps the main loop; without pumping, work
    // posted through on_gui would not run and the call would wait out its deadline.
    auto done = std::async(std::launch::async, [&] {
      Answer out;
      mcp::Cancellation cancel;
      try {
        // The Cancellation is never triggered, so only the tool's own deadlines end a call.
        ToolResult r = tools.call(name, a, cancel);
        out.text = r.text;
        out.is_error = r.is_error;
        // status is filled only when data is a map whose "status" is a string; otherwise it stays
        // empty.
        if (kelp::is_map(r.data))
          if (const Json* st = kelp::get(r.data, s("status")); st && st->is(kelp::Kind::String))
            out.status = std::string(kelp::str_view(*st));
      } catch (const std::exception& e) {
        // Argument errors and unknown tabs arrive as exceptions; keeping the message in thrown
        // lets tests compare it.
        out.thrown = e.what();
      }
      return out;
    });
    pump_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
               std::chrono::seconds(40));
    return done.get();
  }
};

TEST_F(WindowAgent, AnEvaluationShowsInTheConsoleAsIfTypedAndAnswersOutputAndValue) {
  open_window("a.clj", "(ns a)\n");
  start();
  Answer a = call("orrery_eval", args({{"code", s("(do (println \"hi\") (+ 1 2))")}}));
  EXPECT_EQ(a.text, "hi\n=> 3");
  EXPECT_FALSE(a.is_error);
  EXPECT_TRUE(has("(do (println \"hi\") (+ 1 2))"));
  EXPECT_TRUE(has("=> 3"));

  // The console's mark: reading from it gives only what is new; offsets past either end are clamped.
  Answer first = call("orrery_console");
  // The answer starts with a "mark N" line; N is passed back as since, so the next read holds only
  // newer output.
  const std::string mark_line = first.text.substr(0, first.text.find('\n'));
  ASSERT_TRUE(mark_line.starts_with("mark "));
  const int64_t mark = std::stoll(mark_line.substr(5));
  EXPECT_NE(first.text.find("=> 3"), std::string::npos);
  call("orrery_eval", args({{"code", s("(str \"x\" \"y\")")}}));
  Answer later = call("orrery_console", args({{"since", n(mark)}}));
  EXPECT_EQ(later.text.find("=> 3"), std::string::npos);
  EXPECT_NE(later.text.find("=> \"xy\""), std::string::npos);
  // 1 << 30 lies past any output here and is clamped to the end, so only the newline after the
  // mark line remains.
  Answer past = call("orrery_console", args({{"since", n(1 << 30)}}));
  EXPECT_EQ(past.text.substr(past.text.find('\n')), "\n");
  // A negative since is clamped to the start, so the first answer's output comes back.
  EXPECT_NE(call("orrery_console", args({{"since", n(-5)}})).text.find("=> 3"), std::string::npos);

  // A program waiting for console input answers early; Stop ends it.
  Answer waiting = call("orrery_eval", args({{"code", s("(do (println \"before\") (read-line))")}}));
  // The answer comes as soon as read-line waits, with the program still running, which is why the
  // first stop says Stopped and the second finds nothing.
  EXPECT_EQ(waiting.status, "waiting-for-input");
  EXPECT_NE(waiting.text.find("before"), std::string::npos);
  EXPECT_NE(waiting.text.find("; waiting for console input"), std::string::npos);
  EXPECT_EQ(call("orrery_stop").text, "Stopped.");
  EXPECT_EQ(call("orrery_stop").text, "Nothing is running.");

  // Past its deadline an evaluation is interrupted, and the answer says so after what it printed.
  Answer slow = call("orrery_eval", args({{"code", s("(do (println \"looping\") (loop [] (recur)))")},
                                         {"timeout_ms", n(300)}}));
  EXPECT_EQ(slow.status, "timeout");
  EXPECT_EQ(slow.text, "looping\nTimed out after 300 ms; interrupted.");
  // After the interrupted loop, a fresh evaluation answering => 4 shows the evaluator is usable
  // again.
  EXPECT_EQ(call("orrery_eval", args({{"code", s("(+ 2 2)")}})).text, "=> 4");

  // Arguments are checked before anything runs.
  EXPECT_EQ(call("orrery_eval").thrown, "Missing required argument: code");
  EXPECT_EQ(call("orrery_run_selection", args({{"start", s("x")}, {"end", n(2)}})).thrown,
            "Argument start must be a number.");
}

TEST_F(WindowAgent, ATabRoundTripOpensReplacesAndSavesAndRefusesANul) {
  open_window("a.clj", "(ns a)\n");
  std::ofstream(dir / "b.clj") << "(ns b)\n(def x 1)\n";
  start();
  Answer opened = call("orrery_open", args({{"path", s("b.clj")}}));
  ASSERT_TRUE(opened.thrown.empty()) << opened.thrown;
  // 11 is the length of "Opened tab ", so the id runs from there to the next space.
  const std::string id = opened.text.substr(std::string("Opened tab ").size(),
                                            opened.text.find(' ', 11) - std::string("Opened tab ").size());
  Answer tabs = call("orrery_tabs");
  EXPECT_NE(tabs.text.find(id + " * saved " + (dir / "b.clj").string()), std::string::npos) << tabs.text;
  EXPECT_NE(tabs.text.find("- saved " + (dir / "a.clj").string()), std::string::npos) << tabs.text;

  // Giving the length keeps the bytes after the embedded NUL, where a plain literal would end; the
  // NUL is on the third line, as the message says.
  Answer nul = call("orrery_replace_text", args({{"id", s(id)}, {"text", s(std::string("(ns b)\n\n(def \0y 2)", 17))}}));
  EXPECT_TRUE(nul.is_error);
  EXPECT_EQ(nul.text,
            "The new text holds a NUL byte on line 3, which Orrery's editor can't keep, so nothing was changed.");
  // The refused replace left the tab's text unchanged.
  EXPECT_EQ(call("orrery_read_tab", args({{"id", s(id)}})).text, "(ns b)\n(def x 1)\n");

  EXPECT_EQ(call("orrery_replace_text", args({{"id", s(id)}, {"text", s("(ns b)\n(def x 2)\n")}})).text,
            "Replaced the text of tab " + id);
  EXPECT_NE(call("orrery_tabs").text.find(id + " * dirty"), std::string::npos);
  EXPECT_EQ(call("orrery_save").text, "Saved " + (dir / "b.clj").string());
  EXPECT_EQ(slurp(dir / "b.clj"), "(ns b)\n(def x 2)\n");
  // An empty text is a text: the tab is emptied.
  EXPECT_FALSE(call("orrery_replace_text", args({{"id", s(id)}, {"text", s("")}})).is_error);
  // With no id given, the read here is of the active tab, b.clj, now empty.
  EXPECT_EQ(call("orrery_read_tab").text, "");

  EXPECT_EQ(call("orrery_select_tab", args({{"id", s("999")}})).thrown, "No tab with id 999");
  EXPECT_EQ(call("orrery_replace_text", args({{"id", s("999")}, {"text", s("")}})).thrown, "No tab with id 999");
  w->new_tab();
  // The new Untitled tab is active, so a save with no path is refused.
  EXPECT_EQ(call("orrery_save").thrown, "The active tab is Untitled; give a path.");
}

TEST_F(WindowAgent, RunsRecordWhatRanSoEditedFormsWarnAndRunChangedFormsSendsOnlyThem) {
  open_window("a.clj", "(ns a)\n(defn f [] 1)\n(defn g [] 2)\n");
  start();
  // The run answers with the value of the file's last form, g's var.
  EXPECT_EQ(call("orrery_run").text, "=> #'a/g");
  auto ed = w->active_editor();
  // A comment or new indentation is no change; a new body is.
  ed->set_text("(ns a)\n(defn f [] 1) ; one\n(defn g []\n  3)\n");
  Answer a = call("orrery_eval", args({{"code", s("(+ 1 1)")}}));
  // Of the edits, only g's new body counts, so the warning names 1 form.
  EXPECT_EQ(a.text, "Warning: a.clj holds 1 form edited since it last ran.\n=> 2");
  w->run_command("run/changed");
  EXPECT_TRUE(pump_until([&] { return has("; Running 1 changed form."); }));
  EXPECT_TRUE(pump_until([&] { return !w->evaluator()->is_evaluating() && has("=> #'a/g"); }));
  // run/changed sent only g, and (a/g) now gives its new body's 3; a second run/changed finds
  // nothing.
  EXPECT_EQ(call("orrery_eval", args({{"code", s("(a/g)")}})).text, "=> 3");
  w->run_command("run/changed");
  EXPECT_TRUE(pump_until([&] { return has("; Nothing has changed since the last run."); }));
}

TEST_F(WindowAgent, TestsRunFromTheOpenTabUnsavedEditsIncludedAndShowInTheConsole) {
  open_window("t.clj",
              "(ns t (:require [clojure.test :refer [deftest is]]))\n(deftest adds (is (= 2 (+ 1 1))))\n");
  start();
  // The tab's unsaved text is what runs: the failing test exists only in the editor.
  w->active_editor()->set_text("(ns t (:require [clojure.test :refer [deftest is]]))\n"
                               "(deftest adds (is (= 2 (+ 1 1))))\n(deftest breaks (is (= 3 (+ 1 1))))\n");
  Answer a = call("orrery_test");
  // Both deftests come from the editor's text: adds passes and breaks fails, giving the tally
  // shown.
  EXPECT_TRUE(a.text.starts_with("1 failure in t: 2 tests, 2 assertions, 1 passed, 1 failed, 0 errors")) << a.text;
  EXPECT_NE(a.text.find("FAIL breaks"), std::string::npos) << a.text;
  EXPECT_TRUE(pump_until([&] { return has("1 failure in t: 2 tests"); })) << output();
  // ns and test narrow the run to adds alone; only the first 27 characters are compared.
  EXPECT_EQ(call("orrery_test", args({{"ns", s("t")}, {"test", s("adds")}})).text.substr(0, 27),
            "All passed in t: 1 test, 1 ");
  w->new_tab();
  // Without ns, the active tab must supply one, and the new tab has none.
  EXPECT_EQ(call("orrery_test").thrown, "Give ns, or select the test file's tab: the active tab has no ns form.");
}

TEST_F(WindowAgent, EveryCallIsAMessagesRowAndEveryPanelCanBeSwitchedTo) {
  open_window("a.clj", "(ns a)\n");
  start();
  call("orrery_eval", args({{"code", s("(+ 1 2)")}}));
  call("orrery_select_tab", args({{"id", s("77")}}));
  // Rows are logged through on_gui, so the test pumps until both arrive; the failed tab selection
  // is a row too.
  pump_until([&] { return w->messages().size() == 2; });
  ASSERT_EQ(w->messages().size(), 2u);
  EXPECT_EQ(w->messages()[0], "probe evaluated (+ 1 2)");
  EXPECT_EQ(w->messages()[1], "probe selected tab 77, which failed: No tab with id 77");

  // No panel is shown at first, so shown_panel is empty.
  EXPECT_EQ(w->shown_panel(), "");
  w->run_command("panel/messages");
  EXPECT_EQ(w->shown_panel(), "messages");
  // A panel whose feature is not in this window says so inside itself.
  w->run_command("panel/trace");
  EXPECT_EQ(w->shown_panel(), "trace");
  // An unknown panel name throws.
  EXPECT_THROW(w->show_panel("nowhere"), std::runtime_error);
  // The palette offers the panels shown lately but the one on screen; its entry brings the panel back.
  w->press_key(GDK_KEY_P, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  gtk::PaletteView& p = w->palette();
  ASSERT_TRUE(p.is_open());
  gtk_editable_set_text(p.entry(), "switch to panel");
  pump_until([&] { return !p.rows().empty(); });
  // Trace is on screen, so of the panels shown lately only Messages is offered.
  ASSERT_EQ(p.rows(), std::vector<std::string>{"Switch to panel: Messages  panel"});
  p.run_selected();
  EXPECT_EQ(w->shown_panel(), "messages");
}

TEST_F(WindowAgent, AClosedWindowAnswersThatItDidNotRespond) {
  open_window("a.clj", "(ns a)\n");
  start(300);
  ASSERT_FALSE(call("orrery_tabs").is_error);
  close_window();
  // With the window closed, both a read and an evaluation pass the 300 ms deadline and throw the
  // same message.
  EXPECT_EQ(call("orrery_tabs").thrown, "The window did not respond.");
  EXPECT_EQ(call("orrery_eval", args({{"code", s("1")}})).thrown, "The window did not respond.");
}

}  // namespace
}  // namespace orrery::gui_test
