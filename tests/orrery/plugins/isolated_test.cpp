// The check of a proposed plugin in a process of its own: the real orrery-bin in its hidden mode, with candidates
// that loop, leave processes behind, hang in a shutdown hook or look for credentials.
#include "orrery/plugins/isolated.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kelp/data/map.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"

namespace orrery::plugins::isolated {
namespace {

namespace fs = std::filesystem;

// TempDir makes a folder with mkdtemp and removes it with its contents on destruction; folders
// lists its direct entries, which is where a check keeps its log folders.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "isolated-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::vector<fs::path> folders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path());
    return out;
  }
};

// Live processes whose command line holds marker.
int processes_with(const std::string& marker) {
  // Only numeric names under /proc are processes. Zombies are skipped by the state letter after
  // ")" in stat, since an exited child not yet reaped still has a cmdline. NUL separators in
  // cmdline become spaces so a marker such as "sleep 7781" can match across arguments.
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmd(e.path() / "cmdline");
    std::string text((std::istreambuf_iterator<char>(cmd)), {});
    std::ifstream stat(e.path() / "stat");
    std::string st((std::istreambuf_iterator<char>(stat)), {});
    bool zombie = st.find(") Z ") != std::string::npos;
    for (char& c : text)
      if (c == '\0') c = ' ';
    if (!zombie && text.find(marker) != std::string::npos) ++n;
  }
  return n;
}

// plugin builds a candidate file in namespace orrery.plugins.probe: the body, then a defplugin
// with id :probe, the given doc expression, no effects and one editor command.
std::string plugin(std::string_view body, std::string_view doc = "\"Checks.\"") {
  return "(ns orrery.plugins.probe (:require [orrery.plugin :refer [defplugin wrap-form]]))\n" + std::string(body) +
         "\n(defplugin {:id :probe :doc " + std::string(doc) +
         " :effects #{}\n"
         "  :commands [{:id :probe/wrap :doc \"Wraps.\" :scope :editor :edit (fn [s] (wrap-form s \"(\" \")\"))}]})\n";
}

// options runs the built ORRERY_BIN with its scratch folders under t and the given deadline.
Options options(const TempDir& t, int64_t deadline_ms = CHECK_DEADLINE_MS) {
  Options o;
  o.program = ORRERY_BIN;
  o.temp_dir = t.path;
  o.deadline_ms = deadline_ms;
  return o;
}

TEST(PluginIsolated, AGoodPluginPassesWithItsSummaryAndLeavesNothing) {
  kelp::boot();
  TempDir t;
  ::setenv("PROBE_API_TOKEN", "s3cret", 1);
  // The doc appends the variable's value, so the printed "Checks." shows the child saw it empty.
  Result r = check(plugin("(println \"printed while loading\")", "(str \"Checks\" (System/getenv \"PROBE_API_TOKEN\") \".\")"),
                   "probe", kelp::make_map({}), options(t));
  ::unsetenv("PROBE_API_TOKEN");
  EXPECT_TRUE(r.ok) << (r.problems.empty() ? "" : r.problems[0]);
  EXPECT_FALSE(r.log);
  // The credential never reached the candidate.
  EXPECT_EQ(kelp::pr_str(r.plugin),
            "{:id :probe, :doc \"Checks.\", :effects #{}, :commands [{:id :probe/wrap, :doc \"Wraps.\", :scope "
            ":editor}], :bindings nil, :hooks []}");
  // Only the start of timings is compared, since its number varies.
  EXPECT_EQ(kelp::pr_str(r.timings).substr(0, 13), "{:probe/wrap ");
  // A pass leaves no folder behind.
  EXPECT_TRUE(t.folders().empty());
}

TEST(PluginIsolated, WhatTheCandidateStartsIsGoneAfterAPassAndAfterTheDeadline) {
  TempDir t;
  // A pass: a setsid sleeper left running and a shutdown hook that would never end.
  Result pass = check(plugin("(require '[clojure.java.shell :as sh])\n"
                             "(future (sh/sh \"setsid\" \"sleep\" \"7781\"))\n(Thread/sleep 200)\n"
                             "(kelp.host/add-shutdown-hook (fn [] (Thread/sleep 100000)))"),
                      "probe", kelp::make_map({}), options(t));
  EXPECT_TRUE(pass.ok) << (pass.problems.empty() ? "" : pass.problems[0]);
  // setsid moved the sleeper into a session of its own, and it is still gone after the pass.
  EXPECT_EQ(processes_with("sleep 7781"), 0);

  // A loop at top level, after starting a sleeper of its own: both stopped at the deadline, the log kept.
  const auto started = std::chrono::steady_clock::now();
  // With a 1500 ms deadline the message says "1 s", so the deadline is shown in whole seconds,
  // rounded down.
  Result loop = check(plugin("(require '[clojure.java.shell :as sh])\n"
                             "(future (sh/sh \"setsid\" \"sleep\" \"7782\"))\n(println \"about to loop\")\n"
                             "(loop [] (recur))"),
                      "probe", kelp::make_map({}), options(t, 1500));
  // Five seconds allows the 1.5 s deadline plus stopping the child and its sleeper.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(loop.ok);
  EXPECT_EQ(loop.problems, std::vector<std::string>{"the check didn't finish in 1 s, so it was stopped"});
  ASSERT_TRUE(loop.log);
  std::ifstream log(*loop.log);
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("about to loop"), std::string::npos) << text;
  // A stopped check keeps exactly one folder, holding the log.
  EXPECT_EQ(t.folders().size(), 1u);
  EXPECT_EQ(processes_with("sleep 7782"), 0);
}

TEST(PluginIsolated, AFailIsReportedAndAChildThatEndsWithoutAResultKeepsItsLog) {
  TempDir t;
  // The namespace must match the plugin name; this check fails without keeping a log.
  Result fail = check(plugin("", "\"\""), "wrong", kelp::make_map({}), options(t));
  EXPECT_FALSE(fail.ok);
  ASSERT_FALSE(fail.problems.empty());
  EXPECT_EQ(fail.problems[0], "the file's namespace is orrery.plugins.probe; a plugin file's is orrery.plugins.wrong");
  EXPECT_FALSE(fail.log);

  // Kept folders are pruned to the newest KEPT_FOLDERS.
  for (size_t i = 0; i < KEPT_FOLDERS + 5; ++i) {
    fs::create_directory(t.path / (std::string(FOLDER_PREFIX) + "old" + std::to_string(i)));
    fs::last_write_time(t.path / (std::string(FOLDER_PREFIX) + "old" + std::to_string(i)),
                        fs::file_time_type::clock::now() - std::chrono::hours(1 + i));
  }
  // The child prints and exits 3 with no result; the format character in its output comes back
  // written out as its code point.
  Result quit = check(plugin("(println \"bye\u202e\")\n(System/exit 3)"), "probe", kelp::make_map({}), options(t));
  EXPECT_EQ(t.folders().size(), KEPT_FOLDERS);
  EXPECT_TRUE(fs::exists(quit.log.value_or("")));
  ASSERT_EQ(quit.problems.size(), 1u);
  EXPECT_EQ(quit.problems[0], "the check printed no result (exit 3): bye\u27eaU+202E\u27eb");
  EXPECT_TRUE(quit.log);

  Options none = options(t);
  // With no program to run, the result is marked unchecked rather than failed.
  none.program = t.path / "no-such-program";
  Result unchecked = check(plugin(""), "probe", kelp::make_map({}), none);
  EXPECT_TRUE(unchecked.unchecked);
  EXPECT_EQ(unchecked.problems, std::vector<std::string>{"there's no kelp to check it in, so it wasn't checked"});
}

TEST(PluginIsolated, OnlyTheLastMarkerPairCountsAndItMustHoldAResult) {
  kelp::boot();
  const std::string pass =
      "{:ok? true :problems [] :warnings [] :timings {:p/w 1} :plugin {:id :p :doc \"D.\" :effects #{} :commands [] "
      ":bindings nil :hooks []}}";
  // pair wraps a body in the start and end markers on lines of their own.
  auto pair = [](const std::string& body) { return "\n__ORRERY_CHECK__\n" + body + "\n__END_CHECK__\n"; };
  const struct {
    std::string output;
    std::string kind;  // "none", "bad: text" or the printed :ok?
  } cases[] = {
      {"just some output\n", "none"},
      {"__ORRERY_CHECK__\n{:ok? false :problems [\"x\"]}\n", "none"},
      {pair(pass), "true"},
      {pair(pass) + "noise\n" + pair("{:ok? false :problems [\"real\"]}"), "false"},
      {pair("{:ok? true :problems []}"), "bad: {:ok? true :problems []}"},
      {pair("{:ok? false :problems [1]}"), "bad: {:ok? false :problems [1]}"},
      {pair("{:ok? \"yes\"}"), "bad: {:ok? \"yes\"}"},
      {pair("(((("), "bad: (((("},
  };
  for (const auto& c : cases) {
    auto parsed = parse_result(c.output);
    std::string kind;
    // Each of parse_result's three alternatives maps to one kind of answer.
    if (std::holds_alternative<NoPair>(parsed)) kind = "none";
    else if (auto* bad = std::get_if<NotAResult>(&parsed)) kind = "bad: " + bad->text;
    else kind = kelp::pr_str(*kelp::get(std::get<kelp::Value>(parsed), kelp::keyword("ok?")));
    EXPECT_EQ(kind, c.kind) << c.output;
  }
}

TEST(PluginIsolated, CredentialLookingNamesAreKeptFromTheChild) {
  // Lower case still counts, and KEY matches as a whole word, alone or after an underscore, but
  // not as the start of KEYBOARD.
  for (const char* name : {"GITHUB_TOKEN", "aws_secret_access_key", "DB_PASSWORD", "SSH_AUTH_SOCK", "MY_KEY", "KEY",
                           "NPM_PAT", "SMTP_PASS", "SESSION_ID", "OPENAI_APIKEY", "PRIVATE_THING"})
    EXPECT_TRUE(is_credential_name(name)) << name;
  for (const char* name : {"PATH", "HOME", "LANG", "KEYBOARD", "DISPLAY", "XDG_CONFIG_HOME", "TERM"})
    EXPECT_FALSE(is_credential_name(name)) << name;
}

}  // namespace
}  // namespace orrery::plugins::isolated
