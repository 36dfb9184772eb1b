// Plugins in a real window: an edit command on a key, a :run command on its worker, effects checked against what a
// plugin declared, and an edit that never answers leaving the window as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "gui/window_fixture.hpp"
#include "orrery/gtk/buffer.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/plugins/loader.hpp"

namespace orrery::gui_test {
namespace {

namespace fs = std::filesystem;

// Fixture that writes plugin sources under dir/cfg/plugins and opens a window whose settings file
// sits in the same cfg folder, so each test writes its plugins first and opens the window after.
struct WindowPlugins : WindowFixture {
  fs::path plugins() { return dir / "cfg" / "plugins"; }
  // Each file gets the same ns header, so id "wrap" becomes wrap.clj declaring orrery.plugins.wrap
  // with orrery.plugin aliased as p; calling it again with the same id truncates and rewrites that
  // file.
  void plugin(const std::string& id, const std::string& body) {
    fs::create_directories(plugins());
    std::ofstream(plugins() / (id + ".clj"))
        << "(ns orrery.plugins." << id << " (:require [orrery.plugin :as p :refer [defplugin wrap-form]]))\n"
        << body;
  }
  // The window must open after every plugin() call that the test needs, and waiting on
  // plugins_loaded means later keys and run_command calls already see the plugins' commands and
  // bindings.
  void open_with_plugins(const std::string& text) {
    gtk::LaunchOptions o;
    o.settings_path = dir / "cfg" / "settings.edn";
    open_window("a.clj", text, o);
    ASSERT_TRUE(pump_until([&] { return w->plugins_loaded(); })) << output();
  }
  // Read at call time, so it follows whichever tab is active then.
  GtkTextBuffer* buf() { return w->active_editor()->buffer(); }
  // A key as the focused editor gets it: the window's bindings first, then the editor's.
  int editor_key(guint keyval, GdkModifierType state) {
    // A nonzero result means a window binding used the key, and the editor never sees it; 0 from
    // both means the key goes on to GTK.
    if (int used = w->press_key(keyval, state)) return used;
    return w->active_editor()->handle_key(keyval, state);
  }
  // A refusal thrown by run_command becomes its message and success becomes "", so a test can
  // compare a message such as ":hello/slow is still running" directly. Failures inside a plugin's
  // worker don't throw here; they reach the console instead.
  std::string run_reporting(const std::string& id) {
    try {
      w->run_command(id);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(WindowPlugins, AnEditCommandOnItsKeyWrapsTheFormAndOneUndoTakesItBack) {
  plugin("wrap",
         "(defplugin {:id :wrap :doc \"Wraps the form at the caret in do.\" :effects #{}\n"
         "  :commands [{:id :wrap/do :doc \"Wraps the form in do.\" :scope :editor\n"
         "              :edit (fn [s] (wrap-form s \"(do \" \")\"))}]\n"
         "  :bindings [{:key \"u\" :mods #{:ctrl :alt} :command :wrap/do}]})\n");
  open_with_plugins("(+ 1 2)\n\n");
  EXPECT_TRUE(has("; plugin wrap loaded (1 command)")) << output();
  // Offset 1 is just inside "(+ 1 2)", so the form at the caret is that list.
  gtk::place_caret(buf(), 1);
  EXPECT_EQ(editor_key(GDK_KEY_u, GdkModifierType(GDK_CONTROL_MASK | GDK_ALT_MASK)), 1) << w->status();
  EXPECT_EQ(w->active_editor()->text(), "(do (+ 1 2))\n\n");
  // The caret keeps its place in the form: 1 plus the 4 characters of "(do " gives 5.
  EXPECT_EQ(w->active_editor()->snapshot().caret, 5);
  // The whole wrap is one undo step, so a single undo restores the original text.
  gtk_text_buffer_undo(buf());
  EXPECT_EQ(w->active_editor()->text(), "(+ 1 2)\n\n");
  // On the blank last line no form applies: the key goes on to GTK and nothing changes.
  gtk::place_caret(buf(), 9);
  EXPECT_EQ(editor_key(GDK_KEY_u, GdkModifierType(GDK_CONTROL_MASK | GDK_ALT_MASK)), 0);
  EXPECT_EQ(w->active_editor()->text(), "(+ 1 2)\n\n");
}

TEST_F(WindowPlugins, RunCommandsUseOnlyTheirDeclaredEffectsAndRunOneAtATime) {
  plugin("hello",
         "(defplugin {:id :hello :doc \"Says hello.\" :effects #{:console :buffer}\n"
         "  :commands [{:id :hello/greet :doc \"Greets.\" :scope :window\n"
         "              :run (fn [ctx] (p/print! ctx (str \"hello, \" (count (p/buffer-text ctx)) \" characters\")))}\n"
         "             {:id :hello/upper :doc \"Shouts.\" :scope :window\n"
         "              :run (fn [ctx] (p/replace-text! ctx (clojure.string/upper-case (p/buffer-text ctx)))\n"
         "                             (let [other (p/open! ctx \"b.clj\")]\n"
         "                               (p/status! ctx (str \"b holds \" (p/buffer-text (assoc ctx :orrery.plugin/tab other))))))}\n"
         "             {:id :hello/slow :doc \"Takes its time.\" :scope :window\n"
         "              :run (fn [ctx] (Thread/sleep 600) (p/print! ctx \"slow done\"))}]})\n");
  plugin("quiet",
         "(defplugin {:id :quiet :doc \"Only reads.\" :effects #{:buffer}\n"
         "  :commands [{:id :quiet/shout :doc \"Tries to print.\" :scope :window\n"
         "              :run (fn [ctx] (p/print! ctx \"never\"))}]})\n");
  std::ofstream(dir / "b.clj") << "(def b 2)";
  open_with_plugins("(str \"a\")\n");
  EXPECT_EQ(run_reporting("hello/greet"), "");
  // "(str \"a\")\n" is 10 characters, which the greet command counts from the buffer text.
  EXPECT_TRUE(pump_until([&] { return has("hello, 10 characters"); })) << output();
  EXPECT_EQ(run_reporting("hello/upper"), "");
  EXPECT_TRUE(pump_until([&] { return w->status() == "b holds (def b 2)"; })) << w->status();
  // upper left tab 0 uppercased and opened b.clj as a second tab, then read that tab by putting it
  // in the context under :orrery.plugin/tab.
  ASSERT_EQ(w->tab_count(), 2u);
  EXPECT_EQ(w->tab_editor(0)->text(), "(STR \"A\")\n");
  // replace-text! is one undo step on tab 0's buffer.
  gtk_text_buffer_undo(w->tab_editor(0)->buffer());
  EXPECT_EQ(w->tab_editor(0)->text(), "(str \"a\")\n");

  EXPECT_EQ(run_reporting("hello/slow"), "");
  // The first slow run sleeps 600 ms, so a second call right away is refused by run_command
  // itself.
  EXPECT_EQ(run_reporting("hello/slow"), ":hello/slow is still running");
  EXPECT_TRUE(pump_until([&] { return has("slow done"); })) << output();
  // Retries until a call is accepted once the worker is free; the accepted call starts one more
  // slow run.
  EXPECT_TRUE(pump_until([&] { return run_reporting("hello/slow").empty(); }));

  // quiet declared only :buffer, so print! fails inside the run: run_command returns normally and
  // the failure is reported on the console.
  EXPECT_EQ(run_reporting("quiet/shout"), "");
  EXPECT_TRUE(pump_until([&] {
    return has("; plugin quiet: :quiet/shout failed: this plugin didn't declare :console");
  })) << output();
  EXPECT_FALSE(has("never"));
}

TEST_F(WindowPlugins, AnEditThatNeverAnswersIsLeftBehindAndTheTextStaysAsItWas) {
  // It passes its checks (it answers at once on the fixtures) and loops only on a long text.
  plugin("loops",
         "(defplugin {:id :loops :doc \"Loops on long texts.\" :effects #{}\n"
         "  :commands [{:id :loops/spin :doc \"Spins.\" :scope :editor\n"
         "              :edit (fn [s] (when (> (count (:text s)) 1000) (loop [] (recur))))}]\n"
         "  :bindings [{:key \"u\" :mods #{:ctrl :alt} :command :loops/spin}]})\n");
  std::string text;
  // Each line is at least 11 characters ("(def v0 0)\n"), so 5000 lines are far over the 1000 that
  // makes the edit loop.
  for (int i = 0; i < 5000; ++i) text += "(def v" + std::to_string(i) + " " + std::to_string(i) + ")\n";
  open_with_plugins(text);
  const auto started = std::chrono::steady_clock::now();
  // The key still counts as used even though the edit was abandoned.
  EXPECT_EQ(editor_key(GDK_KEY_u, GdkModifierType(GDK_CONTROL_MASK | GDK_ALT_MASK)), 1);
  // The key handler must come back without waiting for the looping edit; the status on the next
  // line puts the limit at 250 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(w->status(), "plugin loops: its edit didn't answer in 250 ms, so nothing changed");
  EXPECT_EQ(w->active_editor()->text(), text);
}

// guard aborts a Run whose text holds "launch"; slow sleeps 300 ms before a Run whose text holds
// "slowly"; watch prints on save, after each Run and on errors.
TEST_F(WindowPlugins, HooksWatchSavesRunsAndErrorsAndABeforeRunHookCanStopARun) {
  plugin("guard",
         "(defplugin {:id :guard :doc \"Keeps some Runs from going ahead.\" :effects #{}\n"
         "  :hooks {:before-run (fn [ctx e] (when (clojure.string/includes? (:text e) \"launch\")\n"
         "                                    {:abort \"no launches today\"}))}})\n");
  plugin("slow",
         "(defplugin {:id :slow :doc \"Thinks before each Run.\" :effects #{}\n"
         "  :hooks {:before-run (fn [ctx e] (when (clojure.string/includes? (:text e) \"slowly\") (Thread/sleep 300)) e)}})\n");
  plugin("watch",
         "(defplugin {:id :watch :doc \"Says what happened.\" :effects #{:console}\n"
         "  :hooks {:after-save (fn [ctx e] (p/print! ctx (str \"saved \" (.getName (java.io.File. (:path e))))) e)\n"
         "          :after-run (fn [ctx e] (p/print! ctx (str \"after-run \" (:kind e) \" \" (:status e) \" \" (:value e))) e)\n"
         "          :on-error (fn [ctx e] (p/print! ctx (str \"error from \" (:source e) \" at line \" (:line e))) e)}})\n");
  open_with_plugins("(+ 1 2)\n");
  // Saving first makes the after-save hook fire with the path a.clj.
  w->save();
  EXPECT_TRUE(pump_until([&] { return has("saved a.clj"); })) << output();
  w->run();
  // For "(+ 1 2)" the hook sees kind :run, status :ok and value 3.
  EXPECT_TRUE(pump_until([&] { return has("after-run :run :ok 3"); })) << output();

  w->active_editor()->set_text("(def x 1)\n(/ 1 0)\n");
  w->run();
  EXPECT_TRUE(pump_until([&] { return has("error from :run at line 2"); })) << output();

  w->active_editor()->set_text("(str \"launch\")\n");
  w->run();
  EXPECT_TRUE(pump_until([&] { return has("; plugin guard stopped the Run: no launches today"); })) << output();
  // The guarded form never ran, so no value of it is echoed.
  EXPECT_FALSE(has("\"launch\""));

  w->active_editor()->set_text("(str \"slowly\")\n");
  w->run();
  // Checked without pumping: the note is already written when run() returns, and the Run itself
  // then goes ahead.
  EXPECT_TRUE(has("; the :before-run hooks took longer than 100 ms (plugin slow's was running), so the Run went "
                  "ahead without them")) << output();
  EXPECT_TRUE(pump_until([&] { return has("=> \"slowly\""); })) << output();
}

TEST_F(WindowPlugins, EvalIsQuietReplShowsAtTheConsoleAndBothAreBounded) {
  plugin("ev",
         "(defplugin {:id :ev :doc \"Evaluates.\" :effects #{:eval :console}\n"
         "  :commands [{:id :ev/quiet :doc \"Quietly.\" :scope :window\n"
         "              :run (fn [ctx] (let [r (p/eval! ctx \"(do (println \\\"side\\\") (+ 40 2))\")]\n"
         "                               (p/print! ctx (str \"quiet \" (:value r) \" out \" (pr-str (:out r))))))}\n"
         "             {:id :ev/loud :doc \"At the console.\" :scope :window :run (fn [ctx] (p/repl! ctx \"(* 6 7)\"))}\n"
         "             {:id :ev/read :doc \"Reads.\" :scope :window :run (fn [ctx] (p/eval! ctx \"(read-line)\"))}\n"
         "             {:id :ev/slow :doc \"Sleeps.\" :scope :window\n"
         "              :run (fn [ctx] (p/eval! ctx \"(Thread/sleep 5000)\" {:timeout-ms 200}))}\n"
         "             {:id :ev/bad :doc \"Asks wrongly.\" :scope :window :run (fn [ctx] (p/eval! ctx \"1\" {:timeout-ms -1}))}]})\n");
  open_with_plugins("(+ 1 2)\n");
  const auto idle = [&] { return pump_until([&] { return run_reporting("ev/bad").find("still running") == std::string::npos; }); };
  EXPECT_EQ(run_reporting("ev/quiet"), "");
  // eval! returns the value 42 and the captured output, which pr-str prints as "side\n" with its
  // quotes and escape.
  EXPECT_TRUE(pump_until([&] { return has("quiet 42 out \"side\\n\""); })) << output();
  // eval! echoes nothing at the console, unlike repl! below, which shows the form and its result.
  EXPECT_FALSE(has("=> 42"));
  EXPECT_EQ(run_reporting("ev/loud"), "");
  EXPECT_TRUE(pump_until([&] { return has("(* 6 7)\n=> 42"); })) << output();
  // Waiting for Ready keeps ev/read from being refused while the repl! evaluation is still going.
  EXPECT_TRUE(pump_until([&] { return w->status() == "Ready"; }));
  EXPECT_EQ(run_reporting("ev/read"), "");
  EXPECT_TRUE(pump_until([&] { return has(":ev/read failed: the eval asked for console input, so it was stopped"); }))
      << output();
  EXPECT_TRUE(pump_until([&] { return w->status() == "Stopped" || w->status() == "Ready"; }));
  EXPECT_EQ(run_reporting("ev/slow"), "");
  // The 200 ms timeout cuts off the 5000 ms sleep.
  EXPECT_TRUE(pump_until([&] { return has(":ev/slow failed: the eval took longer than 200 ms and was stopped"); }))
      << output();
  EXPECT_TRUE(idle());
  EXPECT_TRUE(pump_until([&] { return has(":ev/bad failed: :timeout-ms must be a positive number of milliseconds"); }))
      << output();
}

std::string wrapper(const std::string& open, const std::string& doc) {
  return "(defplugin {:id :wrap :doc \"" + doc + "\" :effects #{}\n"
         "  :commands [{:id :wrap/it :doc \"Wraps the form.\" :scope :editor\n"
         "              :edit (fn [s] (wrap-form s \"" + open + "\" \")\"))}]\n"
         "  :bindings [{:key \"u\" :mods #{:ctrl :alt} :command :wrap/it}]})\n";
}

TEST_F(WindowPlugins, AProposalIsReviewedWithItsDiffThenAcceptedAndRevertedFromItsHistory) {
  // The same ns header plugin() writes for id "wrap", so the proposal below is a complete file.
  const std::string head = "(ns orrery.plugins.wrap (:require [orrery.plugin :as p :refer [defplugin wrap-form]]))\n";
  plugin("wrap", wrapper("(do ", "Wraps in do."));
  open_with_plugins("(+ 1 2)\n");
  // An agent's proposal, checked apart and recorded as the window's agent tools do.
  plugins::loader::Options o;
  o.settings_path = dir / "cfg" / "settings.edn";
  o.plugins_dir = plugins();
  o.os = "Linux";
  o.isolated.program = ORRERY_BIN;
  // The last argument is the reason, which the review shows after "proposed by an agent:".
  auto p = plugins::loader::propose_check(plugins::registry::empty_registry(), o, "wrap",
                                          head + wrapper("(when true ", "Wraps in when."), "when reads better");
  ASSERT_TRUE(p.check.ok) << (p.check.problems.empty() ? "" : p.check.problems[0]);
  auto recorded = plugins::loader::propose_record(plugins::registry::empty_registry(), o, p);
  ASSERT_EQ(recorded.n, 2);

  w->run_command("plugins/review");
  const std::string review = w->plugin_review_text();
  EXPECT_NE(review.find("Plugin wrap v2, proposed by an agent: when reads better"), std::string::npos) << review;
  EXPECT_NE(review.find("Effects, as its check reported: none"), std::string::npos) << review;
  EXPECT_NE(review.find("- (defplugin {:id :wrap :doc \"Wraps in do.\" :effects #{}\n"
                        "+ (defplugin {:id :wrap :doc \"Wraps in when.\" :effects #{}"),
            std::string::npos)
      << review;

  // A hand edit that fails its checks stands: Accept refuses rather than write over it.
  const std::string half = head + "(defplugin {:id :wrap\n";
  // Accept compares wrap.clj with the live version and refuses while they differ, leaving this
  // half form on disk.
  std::ofstream(plugins() / "wrap.clj") << half;
  w->review_act("accept");
  EXPECT_TRUE(pump_until([&] { return has("wasn't accepted: wrap.clj differs from the live version"); })) << output();
  std::ifstream kept(plugins() / "wrap.clj");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), half);

  // Rewriting the live text lets the second Accept go through.
  plugin("wrap", wrapper("(do ", "Wraps in do."));
  w->review_act("accept");
  EXPECT_TRUE(pump_until([&] { return has("; plugin wrap v2 accepted: it is live"); })) << output();
  // Only the first 40 characters are compared, cut inside the word after "review.".
  EXPECT_EQ(w->plugin_review_text().substr(0, 40), "No plugin proposals wait for review. Age");
  gtk::place_caret(buf(), 1);
  EXPECT_EQ(editor_key(GDK_KEY_u, GdkModifierType(GDK_CONTROL_MASK | GDK_ALT_MASK)), 1);
  // The accepted v2 wraps in "(when true " instead of "(do ".
  EXPECT_EQ(w->active_editor()->text(), "(when true (+ 1 2))\n");

  w->run_command("plugins/list");
  EXPECT_EQ(w->plugin_list_lines(), std::vector<std::string>{"wrap: live v2, no pending proposal, no effects"});
  w->show_plugin_history("wrap");
  auto lines = w->plugin_history_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("v2, accepted, proposed by an agent, ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("v1, accepted, edited by hand, ")) << lines[1];
  // Index 1 is the v1 line; reverting records a new v3, so the history grows to three lines.
  w->history_revert(1);
  EXPECT_TRUE(pump_until([&] { return has("; plugin wrap reverted to v1 (now v3)"); })) << output();
  EXPECT_EQ(w->plugin_history_lines().size(), 3u);
  // The undo takes back the when wrap, and the key under v3 then wraps in do again, as v1 did.
  gtk_text_buffer_undo(buf());
  EXPECT_EQ(editor_key(GDK_KEY_u, GdkModifierType(GDK_CONTROL_MASK | GDK_ALT_MASK)), 1);
  EXPECT_EQ(w->active_editor()->text(), "(do (+ 1 2))\n");
}

}  // namespace
}  // namespace orrery::gui_test
