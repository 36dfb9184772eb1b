/*
 * Tests the command-line handling of the app and the built program's behaviour at start.
 * plugin_flags, is_version_arg, mcp_args, attach_args and gtk_argv are checked directly against
 * tables of cases. The OrreryBin tests then run the binary at ORRERY_BIN through run_program with
 * a chosen environment. They check its exit code, standard output and standard error for --version
 * and for a window asked for without a display.
 */
#include "orrery/app/main.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "orrery/app/version.hpp"
#include "support/child_process.hpp"

namespace orrery::app {
namespace {

using testing::run_program;

// plugin_flags removes every "--no-plugins", wherever it stands, and keeps the other arguments in
// their order; "a.clj --no-plugins b.clj --no-plugins" becomes "a.clj b.clj". The flag or an
// environment value of "1" turns plugins off. "0", an empty value and "true" leave them on.
// "--no-plugins=1" is not the flag, so it stays in the arguments and plugins stay on.
TEST(PluginFlags, RemovesEveryFlagAndReadsTheEnvironment) {
  struct Case {
    Args args;
    std::optional<std::string_view> env;
    Args expected_args;
    bool expected_plugins;
  };
  const Case cases[] = {
      {{"--version"}, std::nullopt, {"--version"}, true},
      {{"--no-plugins", "--version"}, std::nullopt, {"--version"}, false},
      {{"a.clj", "--no-plugins", "b.clj", "--no-plugins"}, std::nullopt, {"a.clj", "b.clj"}, false},
      {{}, "1", {}, false},
      {{"--mcp"}, "0", {"--mcp"}, true},
      {{"--mcp"}, "", {"--mcp"}, true},
      {{"--mcp"}, "true", {"--mcp"}, true},
      {{"--no-plugins=1"}, std::nullopt, {"--no-plugins=1"}, true},
  };
  for (const auto& c : cases) {
    auto flags = plugin_flags(c.args, c.env);
    // The case's own arguments are printed with each failure, so a failing row of the table can be
    // told apart.
    EXPECT_EQ(flags.args, c.expected_args) << ::testing::PrintToString(c.args);
    EXPECT_EQ(flags.plugins, c.expected_plugins) << ::testing::PrintToString(c.args);
  }
}

// Only a leading "--version" asks for the version; a later one is an ordinary argument, and an
// empty list is not a version request.
TEST(VersionArg, OnlyTheFirstArgumentCounts) {
  EXPECT_TRUE(is_version_arg({"--version"}));
  EXPECT_TRUE(is_version_arg({"--version", "x"}));
  EXPECT_FALSE(is_version_arg({"a.clj", "--version"}));
  EXPECT_FALSE(is_version_arg({}));
}

// mcp_args gives nothing unless the first argument is exactly "--mcp", so "--mcp-attach" does not
// match. "--window" counts only directly after "--mcp": "--mcp proj --window" keeps window false.
// A relative folder is joined onto the given working folder "/w" without normalising, so "../up"
// becomes "/w/../up". An absolute folder is taken as it is, and no folder means "/w" itself.
TEST(McpArgs, DirectoryAndWindow) {
  struct Case {
    Args args;
    std::optional<std::string> dir;  // none: not the mcp mode
    bool window;
  };
  const Case cases[] = {
      {{"--mcp"}, "/w", false},
      {{"--mcp", "--window"}, "/w", true},
      {{"--mcp", "proj"}, "/w/proj", false},
      {{"--mcp", "../up"}, "/w/../up", false},
      {{"--mcp", "/abs/dir"}, "/abs/dir", false},
      {{"--mcp", "--window", "proj"}, "/w/proj", true},
      {{"--mcp", "--window", "/abs"}, "/abs", true},
      {{"--mcp", "proj", "--window"}, "/w/proj", false},
      {{"proj", "--mcp"}, std::nullopt, false},
      {{"--mcp-attach"}, std::nullopt, false},
      {{}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto mcp = mcp_args(c.args, "/w");
    // This is an ASSERT, so a case that wrongly gives nothing stops the test before mcp is
    // dereferenced.
    ASSERT_EQ(mcp.has_value(), c.dir.has_value()) << ::testing::PrintToString(c.args);
    if (!mcp) continue;
    EXPECT_EQ(mcp->dir.string(), *c.dir) << ::testing::PrintToString(c.args);
    EXPECT_EQ(mcp->window, c.window) << ::testing::PrintToString(c.args);
  }
}

// attach_args matches only a leading "--mcp-attach". Its folder is optional and stays empty when
// none is given; a relative one is joined onto "/w" and an absolute one is kept.
TEST(AttachArgs, OptionalDirectory) {
  EXPECT_FALSE(attach_args({"--mcp"}, "/w"));
  EXPECT_FALSE(attach_args({}, "/w"));
  auto lone = attach_args({"--mcp-attach"}, "/w");
  ASSERT_TRUE(lone);
  EXPECT_FALSE(lone->dir);
  auto relative = attach_args({"--mcp-attach", "proj"}, "/w");
  ASSERT_TRUE(relative && relative->dir);
  EXPECT_EQ(relative->dir->string(), "/w/proj");
  auto absolute = attach_args({"--mcp-attach", "/p/q"}, "/w");
  ASSERT_TRUE(absolute && absolute->dir);
  EXPECT_EQ(absolute->dir->string(), "/p/q");
}

// gtk_argv puts "orrery" first and makes every argument absolute against the working folder,
// flag-like ones too: "--help" becomes "/w/--help" and "-" becomes "/home/ada/proj/-". Paths are
// joined, not normalised. A working folder with a trailing slash gives no doubled slash.
TEST(GtkArgv, EveryArgumentBecomesAnAbsolutePath) {
  struct Case {
    std::string cwd;
    Args args;
    Args expected;
  };
  const Case cases[] = {
      {"/w", {}, {"orrery"}},
      {"/w", {"--help"}, {"orrery", "/w/--help"}},
      {"/home/ada/proj", {"a.clj"}, {"orrery", "/home/ada/proj/a.clj"}},
      {"/home/ada/proj", {"/etc/x.edn", "src/b.clj", "-"}, {"orrery", "/etc/x.edn", "/home/ada/proj/src/b.clj", "/home/ada/proj/-"}},
      {"/home/ada/proj", {"../x/./y.clj"}, {"orrery", "/home/ada/proj/../x/./y.clj"}},
      {"/home/ada/proj/", {"a.clj"}, {"orrery", "/home/ada/proj/a.clj"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gtk_argv(c.cwd, c.args), c.expected) << c.cwd << " " << ::testing::PrintToString(c.args);
  }
}

// The version line must come out the same whether --no-plugins comes before or after --version,
// and whether ORRERY_NO_PLUGINS is unset or "1". Standard error must stay empty each time.
TEST(OrreryBin, VersionPrintsTheVersionLine) {
  const std::string expected = "Orrery " + current_version() + "\n";
  struct Case {
    Args args;
    const char* no_plugins_env;
  };
  const Case cases[] = {
      {{"--version"}, nullptr},
      {{"--no-plugins", "--version"}, nullptr},
      {{"--version", "--no-plugins"}, nullptr},
      {{"--version"}, "1"},
  };
  for (const auto& c : cases) {
    Args argv{ORRERY_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The no_plugins_env value of each case goes to run_program as ORRERY_NO_PLUGINS; the null
    // cases are the rows without the variable.
    auto run = run_program(argv, {{"ORRERY_NO_PLUGINS", c.no_plugins_env}});
    EXPECT_EQ(run.exit_code, 0) << ::testing::PrintToString(c.args);
    EXPECT_EQ(run.out, expected) << ::testing::PrintToString(c.args);
    EXPECT_EQ(run.err, "") << ::testing::PrintToString(c.args);
  }
  // This checks the expected line itself: it must start with "Orrery " and be longer than "Orrery
  // \n". An empty current_version() would otherwise let the loop pass on a bare "Orrery \n".
  EXPECT_EQ(expected.rfind("Orrery ", 0), 0u);
  EXPECT_GT(expected.size(), std::string("Orrery \n").size());
}

// DISPLAY and WAYLAND_DISPLAY are given as null in run_program's environment. Opening a file and
// "--mcp --window" must then both exit with 1, print nothing on standard output and give one line
// on standard error that starts "orrery: there is no display".
TEST(OrreryBin, TheWindowWithoutADisplaySaysSoInOneSentence) {
  for (const Args& args : {Args{"a.clj"}, Args{"--mcp", "--window", "proj"}}) {
    Args argv{ORRERY_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = run_program(argv, {{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}});
    EXPECT_EQ(run.exit_code, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("orrery: there is no display", 0), 0u) << run.err;
    // One newline in all of standard error means the report is a single line and nothing else was
    // printed there.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

}  // namespace
}  // namespace orrery::app
