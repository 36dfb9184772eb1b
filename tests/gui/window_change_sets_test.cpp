// Change sets in a real window: made from the forms edited since the last Run, saved under a name, opened again,
// reverted in the tab, and applied to the REPL form by form.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "gui/window_fixture.hpp"
#include "kelp/kelp.hpp"
#include "orrery/gtk/console_view.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/project/change_sets.hpp"
#include "orrery/project/project_folder.hpp"

namespace orrery::gui_test {
namespace {

namespace fs = std::filesystem;
using WindowChangeSets = WindowFixture;

// The steps run in order on one window and each relies on the state the one before left behind:
// the first Run, the saved set, and the sets folder that later sets are written into.
TEST_F(WindowChangeSets, MadeFromTheEditedFormsSavedRevertedAndApplied) {
  gtk::LaunchOptions o;
  o.settings_path = dir / "cfg" / "settings.edn";
  o.dir = dir;
  open_window("demo.clj", "(ns cs.demo)\n(defn f [] 1)\n(defn g [] 2)\n(def h 3)\n", o);
  // Before any Run there is nothing to compare against, so making a set only prints a hint to the
  // console.
  w->run_command("change-set/make");
  EXPECT_TRUE(has("; Run the tab once first.")) << output();
  w->run();
  // Waiting for h's var means all four forms of the Run have been evaluated, since h is the last
  // one.
  ASSERT_TRUE(pump_until([&] { return has("=> #'cs.demo/h"); })) << output();
  pump_until([] { return false; }, std::chrono::milliseconds(200));  // the Run's end is recorded on the next turn
  // Only f and g change, while ns and h stay as they were, so the set must hold exactly 2 forms.
  w->active_editor()->set_text("(ns cs.demo)\n(defn f [] 10)\n(defn g [] 20)\n(def h 3)\n");
  w->run_command("change-set/make");
  // Until it is saved, the set lives only in the tab, which its header marks as not kept.
  EXPECT_NE(w->change_set_text().find("(not kept yet): 2 forms in 1 file"), std::string::npos) << w->change_set_text();
  EXPECT_NE(w->change_set_text().find("- (defn f [] 1)\n+ (defn f [] 10)"), std::string::npos) << w->change_set_text();
  // The display name keeps its spaces and punctuation, but the file on disk is named My-Set, as
  // the check below shows.
  w->change_set_act("save", "My Set!!");
  EXPECT_TRUE(has("; Saved the change set \u201cMy Set!!\u201d")) << output();
  // This resolves the same folder the window saves into, from the settings path and the project
  // directory.
  const fs::path sets = project::project_folder::folder(dir / "cfg" / "settings.edn", "change-sets", dir);
  EXPECT_TRUE(fs::exists(sets / "My-Set.edn"));

  // g is edited again; Revert puts f back and skips g.
  w->active_editor()->set_text("(ns cs.demo)\n(defn f [] 10)\n(defn g [] 21)\n(def h 3)\n");
  // A set is opened by its file stem, not by its display name.
  w->change_set_open("My-Set");
  EXPECT_TRUE(w->change_set_text().starts_with("Change set \u201cMy Set!!\u201d: 2 forms in 1 file")) << w->change_set_text();
  // g in the editor now reads 21 instead of the set's 20, so Revert leaves it alone and only f
  // goes back to 1.
  w->change_set_act("revert", "");
  EXPECT_EQ(w->active_editor()->text(), "(ns cs.demo)\n(defn f [] 1)\n(defn g [] 21)\n(def h 3)\n");
  EXPECT_TRUE(has("; Revert skipped defn g (it changed since the set was made)")) << output();
  // The revert is a single undo step: one undo brings back f's 10 and keeps g's 21.
  gtk_text_buffer_undo(w->active_editor()->buffer());
  EXPECT_EQ(w->active_editor()->text(), "(ns cs.demo)\n(defn f [] 10)\n(defn g [] 21)\n(def h 3)\n");

  // Apply: the first form lands in the file's namespace, the second throws, the third is never sent.
  const std::string file = fs::canonical(dir / "demo.clj").string();
  auto entry = [&](const std::string& sig, const std::string& text) {
    // The text is spliced into the EDN string unescaped, so sig and text must not hold a double
    // quote or a backslash.
    return kelp::eval_string("{:path \"" + file + "\" :sig \"" + sig + "\" :index 0 :text \"" + text + "\" :before nil}");
  };
  ASSERT_EQ(project::change_sets::write_set(
                sets, project::change_sets::make_set("apply", {entry("def one", "(def one 1)"), entry("(/ 1 0)", "(/ 1 0)"),
                                                               entry("def three", "(def three 3)")}, 1),
                false),
            std::nullopt);
  // Forms are applied in order: the division by zero is form 2, so form 3 is never sent.
  w->change_set_open("apply");
  w->change_set_act("apply", "");
  // Apply answers asynchronously, so the footer is polled rather than read at once.
  EXPECT_TRUE(pump_until([&] { return w->change_set_text().ends_with("Stopped: form 2 threw, so the rest wasn't sent."); }))
      << w->change_set_text();
  EXPECT_TRUE(has("Divide by zero")) << output();
  w->console().set_input("[cs.demo/one (resolve 'cs.demo/three)]", 0);
  w->console().handle_return(false);
  // [1 nil] proves both halves: one was defined in cs.demo, and three was never defined.
  EXPECT_TRUE(pump_until([&] { return has("=> [1 nil]"); })) << output();

  // Delete acts on the set that is currently open, here "apply".
  w->change_set_act("delete", "");
  EXPECT_TRUE(has("; Deleted the change set \u201capply\u201d")) << output();
  EXPECT_FALSE(fs::exists(sets / "apply.edn"));

  // An agent's set shows a hidden override for what it is.
  ASSERT_EQ(project::change_sets::write_set(
                sets, project::change_sets::make_set("agent", {entry("def one", "(def one 1\u202e)")}, 1, "bot"), false),
            std::nullopt);
  w->change_set_open("agent");
  // The invisible override character is spelled out as its code point between brackets, so it
  // cannot hide in the diff.
  EXPECT_NE(w->change_set_text().find("+ (def one 1\u27eaU+202E\u27eb)"), std::string::npos) << w->change_set_text();

  // A broken file lists as broken with its reason, applies nothing and can be deleted.
  std::ofstream(sets / "junk.edn") << "{:name \"junk\" :entries []}";
  w->change_set_open("junk");
  EXPECT_TRUE(w->change_set_text().starts_with("Change set \u201cjunk\u201d is broken: It is not a valid change set."))
      << w->change_set_text();
  w->change_set_act("delete", "");
  EXPECT_FALSE(fs::exists(sets / "junk.edn"));

  // Nothing is sent for a file of another project (one with a deps.edn of its own), nor in a namespace this runtime
  // hasn't loaded.
  const fs::path elsewhere = dir / "far" / "far.clj";
  fs::create_directories(elsewhere.parent_path());
  // Having its own deps.edn makes far/ a separate project, even though it sits inside dir.
  std::ofstream(dir / "far" / "deps.edn") << "{}\n";
  std::ofstream(elsewhere) << "(ns cs.far)\n(def far 1)\n";
  // other.clj is written but never Run, so its namespace is not loaded in the runtime.
  std::ofstream(dir / "other.clj") << "(ns cs.other)\n(def near 1)\n";
  struct Refusal {
    fs::path file;
    std::string footer;
  };
  const Refusal refusals[] = {
      {elsewhere, "Nothing was sent: " + elsewhere.filename().string() + " belongs to another project."},
      {dir / "other.clj", "Nothing was sent: the namespace cs.other isn't loaded: Run other.clj first."},
  };
  for (const Refusal& r : refusals) {
    // Both entries carry the same form, so each refusal comes from the entry's path alone.
    const kelp::Value one = kelp::eval_string("{:path \"" + fs::weakly_canonical(r.file).string() +
                                        "\" :sig \"def far\" :index 0 :text \"(def far 2)\" :before nil}");
    // The set is rewritten under the same name on every pass and deleted at the end, so each pass
    // starts from a clean set.
    ASSERT_EQ(project::change_sets::write_set(sets, project::change_sets::make_set("refused", {one}, 1), true),
              std::nullopt);
    w->change_set_open("refused");
    w->change_set_act("apply", "");
    // The footer is checked without pumping: both refusals are decided before anything is sent.
    EXPECT_TRUE(w->change_set_text().ends_with(r.footer)) << w->change_set_text();
    w->change_set_act("delete", "");
  }
}

// The kelp child falls back to its session's namespace for one it doesn't have, so it is asked first.
TEST_F(WindowChangeSets, TheKelpChildIsAskedForTheFilesNamespacesFirst) {
  // unrun.clj sits in the project's src path but is never Run, so cs.unrun stays unloaded in the
  // child.
  fs::create_directories(dir / "proj" / "src" / "cs");
  std::ofstream(dir / "proj" / "deps.edn") << "{:paths [\"src\"]}\n";
  std::ofstream(dir / "proj" / "src" / "cs" / "kid.clj") << "(ns cs.kid)\n(def v 1)\n";
  std::ofstream(dir / "proj" / "src" / "cs" / "unrun.clj") << "(ns cs.unrun)\n(def u 1)\n";
  gtk::LaunchOptions o;
  o.settings_path = dir / "cfg" / "settings.edn";
  o.cwd = dir / "proj";
  o.file = dir / "proj" / "src" / "cs" / "kid.clj";
  // The window is made directly from cwd, so the deps.edn there starts a kelp child; the pid line
  // shows it is up.
  w = gtk::Window::make(nullptr, o);
  ASSERT_TRUE(pump_until([&] { return has(" is running (pid "); }, std::chrono::seconds(20))) << output();
  w->run();
  ASSERT_TRUE(pump_until([&] { return has("=> #'cs.kid/v"); }, std::chrono::seconds(20))) << output();
  const fs::path sets = project::project_folder::folder(dir / "cfg" / "settings.edn", "change-sets", dir / "proj");
  auto entry = [&](const std::string& file, const std::string& text) {
    return kelp::eval_string("{:path \"" + fs::canonical(dir / "proj" / "src" / "cs" / file).string() +
                             "\" :sig \"def x\" :index 0 :text \"" + text + "\" :before nil}");
  };
  ASSERT_EQ(project::change_sets::write_set(sets, project::change_sets::make_set("kid", {entry("kid.clj", "(def v 2)")}, 1),
                                            false),
            std::nullopt);
  // The first entry's namespace, cs.kid, is loaded; the whole set is still refused because every
  // namespace is checked before any form is sent.
  ASSERT_EQ(project::change_sets::write_set(
                sets, project::change_sets::make_set("unrun", {entry("kid.clj", "(def v 3)"), entry("unrun.clj", "(def u 2)")}, 1),
                false),
            std::nullopt);
  w->change_set_open("unrun");
  w->change_set_act("apply", "");
  EXPECT_TRUE(pump_until([&] {
    // Asking the child for its namespaces is asynchronous, hence the polling and this
    // runtime-specific sentence.
    return w->change_set_text().ends_with("Nothing was sent: the namespace cs.unrun isn't loaded in the runtime: Run its file first.");
  })) << w->change_set_text();
  w->change_set_open("kid");
  w->change_set_act("apply", "");
  EXPECT_TRUE(pump_until([&] { return w->change_set_text().ends_with("Applied all 1 forms."); })) << w->change_set_text();
  w->console().set_input("cs.kid/v", 0);
  w->console().handle_return(false);
  // v reads 2, not 3, which confirms that the refused set sent nothing.
  EXPECT_TRUE(pump_until([&] { return has("=> 2"); })) << output();
}

}  // namespace
}  // namespace orrery::gui_test
