// The loader over a real plugins folder: the first load, reloads, and an agent's proposal through its isolated check
// (the real orrery-bin), review, accept, reject and revert.
#include "orrery/plugins/loader.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "orrery/keys/command_registry.hpp"
#include "orrery/plugins/history.hpp"

namespace orrery::plugins::loader {
namespace {

namespace fs = std::filesystem;

// Builds the text of a minimal plugin file. The namespace and :id both come from id, and the file
// has one :editor-scope edit command, id/wrap, that wraps the form at the caret in parentheses.
// doc replaces the plugin's :doc, so two versions of one plugin differ in source. extra is spliced
// in just before the defplugin map's closing brace, which lets a test add keys such as :bindings.
// For example, plugin("a") declares namespace orrery.plugins.a and command :a/wrap.
std::string plugin(std::string_view id, std::string_view doc = "Wraps.", std::string_view extra = "") {
  return "(ns orrery.plugins." + std::string(id) +
         " (:require [orrery.plugin :refer [defplugin wrap-form]]))\n(defplugin {:id :" + std::string(id) +
         " :doc \"" + std::string(doc) + "\" :effects #{}\n  :commands [{:id :" + std::string(id) +
         "/wrap :doc \"Wraps the form.\" :scope :editor :edit (fn [s] (wrap-form s \"(\" \")\"))}]" +
         std::string(extra) + "})\n";
}

// Counts the bindings that registry::bindings reports for the "editor" scope against the built-in
// editor commands. The binding test expects 1 once plugin b's Ctrl+Alt+K binding of :a/wrap is
// live.
size_t preg_bindings(const registry::Registry& reg) {
  return registry::bindings(reg, "editor", keys::command_registry::editor_commands()).size();
}

// Each test gets its own temporary root holding settings.edn and the plugins folder derived from
// it. The isolated check program also writes its temporary files there, so TearDown's single
// remove_all clears everything a test made.
struct PluginLoader : ::testing::Test {
  fs::path root;
  Options opts;
  void SetUp() override {
    // kelp must be booted before the loader evaluates any plugin code in this process.
    kelp::boot();
    // mkdtemp rewrites the XXXXXX in place and needs a writable buffer, so it gets pattern.data()
    // rather than a literal.
    std::string pattern = (fs::temp_directory_path() / "loader-test-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    opts.settings_path = root / "settings.edn";
    opts.plugins_dir = plugins_dir(opts.settings_path);
    // The OS is pinned so the wording of chords in check messages doesn't vary with the host. Both
    // time limits are generous; the broken-file test lowers load_ms so that its looping file is
    // given up quickly.
    opts.os = "Linux";
    opts.load_ms = 5000;
    opts.soak_ms = 2000;
    // The proposal checks run in a separate process of the real orrery-bin named by the build's
    // ORRERY_BIN macro.
    opts.isolated.program = ORRERY_BIN;
    opts.isolated.temp_dir = root;
    // The folder must exist before load_all scans it, even when a test writes no plugin.
    fs::create_directories(opts.plugins_dir);
  }
  void TearDown() override { fs::remove_all(root); }
  // Overwrites the named file in the plugins folder. The ofstream is a temporary, so it is flushed
  // and closed at the end of the statement, before the loader reads the file.
  void write(const std::string& name, const std::string& text) { std::ofstream(opts.plugins_dir / name) << text; }
  // Reads the whole file back, so a test can confirm whether an accept or revert rewrote it.
  std::string slurp(const std::string& name) {
    std::ifstream in(opts.plugins_dir / name);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Reads every history entry of plugin id and returns the status of entry n, for example
  // "accepted", "pending", "rejected" or "rejected-by-checks".
  std::string status(const std::string& id, int64_t n) {
    return history::status_of(history::read_entries(history::dir_of(opts.plugins_dir, id)).entries, n);
  }
};

// Seven .clj files cover these cases: good, disabled, bad file name, endless top-level loop, wrong
// namespace, unreadable text and two defplugin calls. Each yields exactly one line, and good still
// loads.
TEST_F(PluginLoader, EachBrokenFileIsOneLineAndTheOthersStillLoad) {
  write("good.clj", plugin("good"));
  write("loops.clj", "(ns orrery.plugins.loops)\n(loop [] (recur))\n");
  write("wrongns.clj", plugin("other"));
  write("unread.clj", "(ns orrery.plugins.unread)\n\n(defplugin {:id :unread)\n");
  write("twice.clj", plugin("twice") + "(defplugin {:id :twice})\n");
  write("off.clj", plugin("off"));
  write("Bad_Name.clj", plugin("bad"));
  // A file without the .clj extension gives no line at all.
  write("notes.txt", "not a plugin");
  // Disabling happens through Options, so off.clj is reported as disabled and isn't loaded even
  // though its text is valid.
  opts.disabled = {"off"};
  // With 500 ms the looping file is abandoned quickly, and its line names that figure.
  opts.load_ms = 500;
  Step s = load_all(opts);
  // The lines follow file-name byte order, so Bad_Name.clj, with its capital B, comes first.
  EXPECT_EQ(s.lines, (std::vector<std::string>{
                         "plugin file Bad_Name.clj was skipped: its name isn't a plugin id (lower-case letters, "
                         "digits and -, starting with a letter)",
                         "plugin good loaded (1 command)",
                         "plugin loops skipped: loading the file didn't finish in 500 ms (a loop at top level, or a "
                         "slow first compile of what it requires, which the next start may get past); it may keep "
                         "running in this process until Orrery quits",
                         "plugin off is disabled (settings.edn :plugins :disabled)",
                         "plugin twice skipped: defplugin was called 2 times; a plugin file calls it once",
                         "plugin unread skipped: line 3: Unmatched delimiter: )",
                         "plugin wrongns skipped: the file's namespace is orrery.plugins.other; a plugin file's is "
                         "orrery.plugins.wrongns",
                     }));
  ASSERT_EQ(s.registry->plugins.size(), 1u);
  // The first load writes version 1 to the plugin's history as accepted.
  EXPECT_EQ(s.registry->plugins.at("good").version, std::optional<int64_t>(1));
  EXPECT_EQ(status("good", 1), "accepted");
}

TEST_F(PluginLoader, AFailedReloadKeepsTheLiveVersionAndAGoneFileTakesItsPluginAway) {
  // The extra def lets the test read, through kelp, which version's namespace is live.
  write("good.clj", plugin("good") + "(def version 1)\n");
  registry::Ptr live = load_all(opts).registry;
  // This edit first redefines version to 2 and then throws, so the failed load has already changed
  // the namespace before it fails.
  write("good.clj", "(ns orrery.plugins.good)\n(def version 2)\n(throw (ex-info \"half-edited\" {}))\n");
  // Passing an id reloads only that plugin.
  Step failed = reload(live, opts, "good");
  EXPECT_EQ(failed.lines, std::vector<std::string>{
                              "plugin good skipped: loading the file threw: half-edited: the previous version stays live"});
  // The registry still holds v1's exact source after the failed reload.
  EXPECT_EQ(failed.registry->plugins.at("good").source, plugin("good") + "(def version 1)\n");
  // The namespace is the live version's again.
  EXPECT_EQ(kelp::pr_str(kelp::eval_string("orrery.plugins.good/version")), "1");

  // Only the :doc changes, which is enough for reload to see a different file.
  write("good.clj", plugin("good", "Wraps better."));
  // Without an id, reload looks at every file. The version becomes 2, so the failed attempt took
  // no version number.
  Step fixed = reload(failed.registry, opts);
  EXPECT_EQ(fixed.lines, std::vector<std::string>{"plugin good loaded (1 command)"});
  EXPECT_EQ(fixed.registry->plugins.at("good").version, std::optional<int64_t>(2));
  // A reload with no changed file reports that nothing happened rather than giving an empty line
  // list.
  EXPECT_EQ(reload(fixed.registry, opts).lines, std::vector<std::string>{"nothing was reloaded"});

  // Removing the file is enough to remove its plugin on the next reload.
  fs::remove(opts.plugins_dir / "good.clj");
  Step gone = reload(fixed.registry, opts);
  EXPECT_EQ(gone.lines, std::vector<std::string>{"plugin good removed: its file is gone"});
  EXPECT_TRUE(gone.registry->plugins.empty());

  Options off = opts;
  // With plugins off in the Options, reload refuses before it looks at the folder.
  off.plugins = false;
  EXPECT_EQ(reload(gone.registry, off).lines,
            std::vector<std::string>{"plugins are off in this window (--no-plugins), so nothing was reloaded"});
}

TEST_F(PluginLoader, AProposalIsCheckedApartThenAcceptedRejectedOrRevertedFromItsHistory) {
  write("wrap.clj", plugin("wrap"));
  registry::Ptr live = load_all(opts).registry;  // v1, by hand

  // propose_check runs the candidate in the isolated orrery-bin. propose_record then writes it to
  // history as v2 (v1 was the hand load) and marks it pending for review.
  Recorded v2 = propose_record(live, opts, propose_check(live, opts, "wrap", plugin("wrap", "Wraps twice."), "docs"));
  EXPECT_TRUE(v2.pending);
  EXPECT_EQ(v2.step.lines, std::vector<std::string>{"plugin wrap: an agent proposed v2 (Review Plugin Proposals in "
                                                    "the palette)"});
  // This source has only an ns form and never calls defplugin, so its check fails. It is still
  // recorded, as v3 with status rejected-by-checks, but no line is shown.
  Recorded bad = propose_record(live, opts, propose_check(live, opts, "wrap", "(ns orrery.plugins.nope)", "oops"));
  EXPECT_FALSE(bad.pending);
  EXPECT_TRUE(bad.step.lines.empty());
  EXPECT_EQ(status("wrap", bad.n), "rejected-by-checks");
  // A reason of only whitespace is refused with a line of its own.
  EXPECT_EQ(propose_record(live, opts, {"wrap", plugin("wrap"), "  ", {}}).step.lines,
            std::vector<std::string>{"a proposal needs a reason"});

  // A hand edit that failed its checks is never overwritten by an Accept.
  write("wrap.clj", "(ns orrery.plugins.wrap) (oops\n");
  // Accept compares wrap.clj with the live source first. Here the broken hand edit differs, so the
  // file stays as written and v2 stays pending.
  Step refused = accept(live, opts, "wrap", 2);
  ASSERT_EQ(refused.lines.size(), 1u);
  EXPECT_EQ(refused.lines[0], "plugin wrap v2 wasn't accepted: wrap.clj differs from the live version (an edit not "
                              "yet reloaded, or one that failed its checks); reload or fix it first");
  EXPECT_EQ(slurp("wrap.clj"), "(ns orrery.plugins.wrap) (oops\n");
  EXPECT_EQ(status("wrap", 2), "pending");

  // The review the person read must be of the text that would go live.
  write("wrap.clj", plugin("wrap"));
  // The hash passed to accept must match the proposal's source. A hash of any other text refuses
  // the accept.
  EXPECT_EQ(accept(live, opts, "wrap", 2, source_hash("what the review showed")).lines,
            std::vector<std::string>{"plugin wrap v2 wasn't accepted: its source changed since the review was shown; "
                                     "review it again"});
  // The hash of the proposed text lets v2 through; it is written to wrap.clj and goes live.
  Step accepted = accept(live, opts, "wrap", 2, source_hash(plugin("wrap", "Wraps twice.")));
  EXPECT_EQ(accepted.lines, std::vector<std::string>{"plugin wrap v2 accepted: it is live"});
  EXPECT_EQ(slurp("wrap.clj"), plugin("wrap", "Wraps twice."));
  EXPECT_EQ(status("wrap", 2), "accepted");
  live = accepted.registry;
  EXPECT_EQ(live->plugins.at("wrap").version, std::optional<int64_t>(2));

  // A revert is recorded as a new version: after v2 (accepted) and v3 (rejected by checks) it
  // becomes v4, with v1's text.
  Step reverted = revert(live, opts, "wrap", 1, "the old doc read better");
  EXPECT_EQ(reverted.lines, std::vector<std::string>{"plugin wrap reverted to v1 (now v4)"});
  EXPECT_EQ(slurp("wrap.clj"), plugin("wrap"));
  // v3 failed its checks and was never live, so it can't be a revert target.
  EXPECT_EQ(revert(reverted.registry, opts, "wrap", 3).lines,
            std::vector<std::string>{"plugin wrap: v3 was never live, so it wasn't reverted"});
  EXPECT_EQ(revert(reverted.registry, opts, "wrap", 9).lines,
            std::vector<std::string>{"plugin wrap has no v9 to revert to"});

  // The next proposal takes number 5, after the revert's v4.
  Recorded v5 = propose_record(reverted.registry, opts,
                               propose_check(reverted.registry, opts, "wrap", plugin("wrap", "Five."), "five"));
  EXPECT_EQ(reject(reverted.registry, opts, "wrap", v5.n, "not now").lines,
            std::vector<std::string>{"plugin wrap v5 rejected"});
  EXPECT_EQ(status("wrap", 5), "rejected");
}

// Plugin b binds Ctrl+Alt+K to plugin a's command, so b can only stand while a is loaded.
TEST_F(PluginLoader, APluginBindingAnotherOnesCommandLeavesWithItAndComesBackWithIt) {
  write("a.clj", plugin("a"));
  write("b.clj", plugin("b", "Binds a's command.", "\n  :bindings [{:key \"k\" :mods #{:ctrl :alt} :command :a/wrap}]"));
  Step start = load_all(opts);
  // On failure the last loader line is printed to show which plugin didn't load.
  ASSERT_EQ(start.registry->plugins.size(), 2u) << (start.lines.empty() ? "" : start.lines.back());
  EXPECT_EQ(preg_bindings(*start.registry), 1u);

  // The file is moved into the temporary root rather than deleted, so the test can put it back
  // unchanged.
  fs::rename(opts.plugins_dir / "a.clj", root / "a.clj");
  Step gone = reload(start.registry, opts);
  // Removing a also removes b, because b's binding now names an unknown command. Only the start of
  // b's line is checked, since the rest is the validator's wording.
  ASSERT_EQ(gone.lines.size(), 2u);
  EXPECT_EQ(gone.lines[0], "plugin a removed: its file is gone");
  EXPECT_TRUE(gone.lines[1].starts_with("plugin b removed: bindings: binding 0 ")) << gone.lines[1];
  EXPECT_TRUE(gone.registry->plugins.empty());

  fs::rename(root / "a.clj", opts.plugins_dir / "a.clj");
  // With a back, both load again, a first so that b's binding finds :a/wrap.
  Step back = reload(gone.registry, opts);
  EXPECT_EQ(back.lines, (std::vector<std::string>{"plugin a loaded (1 command)", "plugin b loaded (1 command)"}));
  EXPECT_EQ(back.registry->plugins.size(), 2u);
}

TEST_F(PluginLoader, DisablingWritesTheSettingsAndTakesThePluginOutUntilItIsEnabledAgain) {
  write("wrap.clj", plugin("wrap"));
  // The settings file starts with an unrelated key and a comment, so the test can confirm that
  // set_enabled edits only :plugins :disabled.
  std::ofstream(opts.settings_path) << "{:theme :light ; mine\n :plugins {:disabled #{}}}\n";
  Step start = load_all(opts);
  Step off = set_enabled(start.registry, opts, "wrap", false);
  EXPECT_EQ(off.lines, std::vector<std::string>{"plugin wrap is disabled (settings.edn :plugins :disabled)"});
  EXPECT_TRUE(off.registry->plugins.empty());
  std::ifstream in(opts.settings_path);
  const std::string settings((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(settings.find(":disabled #{:wrap}"), std::string::npos) << settings;
  EXPECT_NE(settings.find("; mine"), std::string::npos) << settings;
  // The test brings Options in line with what settings.edn now says, so the next call sees wrap as
  // already disabled.
  opts.disabled = {"wrap"};
  EXPECT_EQ(set_enabled(off.registry, opts, "wrap", false).lines,
            std::vector<std::string>{"plugin wrap is already disabled"});
  Step on = set_enabled(off.registry, opts, "wrap", true);
  EXPECT_EQ(on.lines, std::vector<std::string>{"plugin wrap loaded (1 command)"});
  EXPECT_EQ(on.registry->plugins.size(), 1u);
}

TEST_F(PluginLoader, AnAcceptWhoseLoadDiffersFromItsCheckStaysPending) {
  write("wrap.clj", plugin("wrap"));
  registry::Ptr live = load_all(opts).registry;
  // The check here is real. The next lines replace its reported definition with one whose
  // :commands is empty.
  Proposed p = propose_check(live, opts, "wrap", plugin("wrap", "Wraps twice."), "docs");
  // What a candidate that forged its result would report: a command list other than the one that loads.
  p.check.plugin = kelp::eval_string("{:id :wrap :doc \"Wraps twice.\" :effects #{} :commands [] :bindings nil "
                                     ":hooks []}");
  Recorded r = propose_record(live, opts, p);
  // Accept loads the source for real and compares the result with the check's report. A mismatch
  // in commands leaves the proposal pending.
  Step s = accept(live, opts, "wrap", r.n);
  ASSERT_FALSE(s.lines.empty());
  EXPECT_EQ(s.lines.back(), "plugin wrap v2 wasn't accepted: what loaded here isn't what its check reported "
                            "(commands), so it stays pending");
  EXPECT_EQ(status("wrap", 2), "pending");
  // The refused accept returns the same registry pointer, and wrap.clj keeps v1's text.
  EXPECT_EQ(s.registry, live);
  EXPECT_EQ(slurp("wrap.clj"), plugin("wrap"));
}

}  // namespace
}  // namespace orrery::plugins::loader
