/*
 * Tests the settings file. The path comes from an absolute XDG_CONFIG_HOME or from the home
 * directory. Loading keeps the usable keys and joins one warning per unusable key into a single
 * message. The heap budget has a lower bound. Saving edits the existing text in place, or refuses
 * with a message and leaves the file byte for byte. Further tests cover saving through a symlink,
 * refusing directories and FIFOs, two forked processes saving at once without losing keys,
 * toggling disabled plugin ids, and reading doc bookmarks for a later write.
 */
#include "orrery/ui/settings.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "kelp/data/map.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/read/edn.hpp"
#include "support/temp_dir.hpp"

namespace orrery::ui::settings {
namespace {

namespace fs = std::filesystem;
using kelp::Value;
using orrery::testing::TempDir;

// A parse failure fails the test and yields NIL, so the comparison that follows fails instead of
// dereferencing a bad result.
Value edn(std::string_view text) {
  kelp::Result<Value> r = kelp::read_edn(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : kelp::NIL;
}

// Read in binary so the exact bytes can be compared, including a stray 0xff byte.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every "P" in a sentence stands for the settings file's path.
std::string with_path(std::string text, const fs::path& path) {
  // The search resumes past the inserted path, so a 'P' inside the path itself is not replaced
  // again.
  for (size_t at = text.find('P'); at != std::string::npos; at = text.find('P', at + path.string().size()))
    text.replace(at, 1, path.string());
  return text;
}

TEST(SettingsPath, XdgConfigHomeOnlyWhenAbsolute) {
  // Only an absolute XDG_CONFIG_HOME is used; empty, blank or relative values fall back to
  // home/.config.
  const std::map<std::string, std::string> cases = {
      {"/x/cfg", "/x/cfg/orrery/settings.edn"},
      {"", "/home/u/.config/orrery/settings.edn"},
      {"  ", "/home/u/.config/orrery/settings.edn"},
      {"cfg/rel", "/home/u/.config/orrery/settings.edn"},
  };
  for (const auto& [xdg, expect] : cases) {
    const Env env = [&](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_CONFIG_HOME") return xdg;
      return std::nullopt;
    };
    EXPECT_EQ(settings_path(env, "/home/u"), fs::path(expect)) << xdg;
  }
  // An unset variable falls back the same way.
  EXPECT_EQ(settings_path([](std::string_view) { return std::nullopt; }, "/home/u"),
            fs::path("/home/u/.config/orrery/settings.edn"));
}

TEST(SettingsLoad, KeepsUsableKeysAndWarnsInOrder) {
  struct Case {
    std::optional<std::string> text;  // nothing: no file
    std::string settings;
    std::optional<std::string> warning;
  } cases[] = {
      {std::nullopt, "{:theme :light}", std::nullopt},
      {"{:dialect :jank}", "{:theme :light :dialect :jank}", std::nullopt},
      {";; nothing here yet\n", "{:theme :light}", std::nullopt},
      {"{:theme :nord", "{:theme :light}", "couldn't read P, using :light"},
      {"[:theme :nord]", "{:theme :light}", "P has no known :theme, using :light"},
      {"{:theme nil :reopen-tabs? nil}", "{:theme :light}", std::nullopt},
      // Everything usable is kept as written.
      {"{:theme :auto :dialect :clj :file-tree {:visible? false :width 240} :reopen-tabs? true\n"
       " :remember-session? false :mcp-listen? true :plugins {:disabled #{:p/x} :trusted-projects [\"/p\"]}\n"
       " :parinfer :smart :key-set :calva :terminal \"kitty\" :layouts {\"Trace panel\" {:panel :trace}}\n"
       " :doc-bookmarks [{:url \"u\" :title \"T\"}] :header {:end [:run/eval]} :layout {:bottom [:console]}}",
       "{:theme :auto :dialect :clj :file-tree {:visible? false :width 240} :reopen-tabs? true\n"
       " :remember-session? false :mcp-listen? true :plugins {:disabled #{:p/x} :trusted-projects [\"/p\"]}\n"
       " :parinfer :smart :key-set :calva :terminal \"kitty\" :layouts {\"Trace panel\" {:panel :trace}}\n"
       " :doc-bookmarks [{:url \"u\" :title \"T\"}] :header {:end [:run/eval]} :layout {:bottom [:console]}}",
       std::nullopt},
      // Every unusable key at once: one warning each, in the loader's order, the good parts kept.
      {"{:layout {:left :tree} :header {:start [\"x\"]} :doc-bookmarks [{:url \"u\"} 3 {:url \"u\"}]\n"
       " :layouts {\"Trace panel\" {:panel :trace} :bad 1 \"Review\" {:panel :review}} :terminal \"  \"\n"
       " :key-set :vi :parinfer :wild :plugins {:disabled [:a] :trusted-projects [\"/p\"]}\n"
       " :mcp-listen? \"yes\" :remember-session? nil :reopen-tabs? 1 :file-tree {:width 0}\n"
       " :dialect :cobol :theme :neon}",
       "{:theme :light :plugins {:trusted-projects [\"/p\"]} :layouts {\"Trace panel\" {:panel :trace}}\n"
       " :doc-bookmarks [{:url \"u\"}]}",
       "P has no known :theme, using :light; P names :dialect :cobol, which isn't a known dialect; "
       "P has an unusable :file-tree, ignoring it; P has an unusable :reopen-tabs?, ignoring it; "
       "P has an unusable :mcp-listen?, ignoring it; P's :plugins :disabled isn't a set of plugin ids, ignoring it; "
       "P has an unknown :parinfer :wild, using :off; P has an unknown :key-set :vi, using the default keys; "
       "P has an unusable :terminal \"  \", using the system's; "
       "P's :layouts has entries that aren't a name and a layout, ignoring them; "
       "P's :doc-bookmarks has entries that aren't a doc page, ignoring them; "
       "P's :header isn't {:start [command ...] :end [command ...]}, using the usual buttons; "
       "P's :layout isn't {:left [part ...] :right [part ...] :bottom [part ...]}, using the usual places"},
      {"{:plugins 3 :layouts [] :doc-bookmarks \"x\"}", "{:theme :light}",
       "P's :plugins :disabled isn't a set of plugin ids, ignoring it; P's :layouts isn't a map, ignoring it; "
       "P's :doc-bookmarks isn't a list, ignoring it"},
  };
  // Each case gets a fresh directory, so no file is left over from an earlier case.
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path path = dir.path() / "settings.edn";
    if (c.text) dir.write("settings.edn", *c.text);
    SCOPED_TRACE(c.text.value_or("(no file)"));
    const Loaded l = load_settings(path);
    // Compared with equiv, so key order in the expected text does not matter.
    EXPECT_TRUE(kelp::equiv(l.settings, edn(c.settings))) << kelp::pr_str(l.settings);
    // Warnings are joined with "; " in the loader's own order, not the file's: :theme is written
    // last in the big case but warned first.
    EXPECT_EQ(l.warning, c.warning ? std::optional(with_path(*c.warning, path)) : std::nullopt);
  }

  TempDir dir;
  // A directory where the file should be is reported as unreadable.
  fs::create_directory(dir.path() / "settings.edn");
  EXPECT_EQ(load_settings(dir.path() / "settings.edn").warning,
            with_path("couldn't read P, using :light", dir.path() / "settings.edn"));
}

TEST(SettingsLoad, HeapBudgetIsAWholeNumberOfMbFromTheMinimumUp) {
  // The default budget is never below MIN_HEAP_MB.
  const int64_t fallback = default_heap_mb();
  EXPECT_GE(fallback, MIN_HEAP_MB);
  EXPECT_EQ(heap_mb(edn("{:theme :light}")), fallback);
  // Example: 255 falls below the stated 256 minimum and is replaced by the default, as are a
  // string and 1024.0, which is whole in value but not an integer.
  const std::string unusable = " (it takes a whole number of MB, at least 256), using " + std::to_string(fallback);
  struct Case {
    const char* text;
    int64_t mb;
    std::optional<std::string> warning;
  } cases[] = {
      {"{:heap-mb 2048}", 2048, std::nullopt},
      {"{:heap-mb 256}", 256, std::nullopt},
      {"{:heap-mb 255}", fallback, "P has an unusable :heap-mb 255" + unusable},
      {"{:heap-mb \"4g\"}", fallback, "P has an unusable :heap-mb \"4g\"" + unusable},
      {"{:heap-mb 1024.0}", fallback, "P has an unusable :heap-mb 1024.0" + unusable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    dir.write("settings.edn", c.text);
    const Loaded l = load_settings(dir.path() / "settings.edn");
    EXPECT_EQ(heap_mb(l.settings), c.mb);
    EXPECT_EQ(l.warning, c.warning ? std::optional(with_path(*c.warning, dir.path() / "settings.edn")) : std::nullopt);
  }
}

TEST(SettingsSave, EditsInPlaceOrRefusesAndLeavesTheFile) {
  // text nullopt means no file and no parent folder; message nullopt means the save succeeded.
  struct Case {
    std::optional<std::string> text;  // nothing: no file (nor folder)
    std::string save;
    std::string expect;               // the file afterwards
    std::optional<std::string> message;
  } cases[] = {
      {";; mine\n{:theme :light ; the look\n\n :dialect :jank}\n", "{:theme :nord}",
       ";; mine\n{:theme :nord ; the look\n\n :dialect :jank}\n", std::nullopt},
      {"{:theme :light\n :file-tree {:visible? true :width 240}}\n", "{:file-tree {:visible? false}}",
       "{:theme :light\n :file-tree {:visible? false}}\n", std::nullopt},
      {"{:theme :light}", "{:theme :light :parinfer :smart}", "{:theme :light :parinfer :smart}", std::nullopt},
      {";; settings\n;; by hand", "{:theme :nord}", ";; settings\n;; by hand\n{:theme :nord}\n", std::nullopt},
      {std::nullopt, "{:theme :nord}", "{:theme :nord}\n", std::nullopt},
      {"{:theme :nord", "{:theme :dark}", "{:theme :nord",
       "P isn't valid EDN, so it wasn't overwritten; fix or delete it"},
      {"{:a 1} \xff", "{:theme :dark}", "{:a 1} \xff", "P isn't valid EDN, so it wasn't overwritten; fix or delete it"},
      {"[:theme :nord]", "{:theme :dark}", "[:theme :nord]",
       "P isn't a map, so it wasn't overwritten; fix or delete it"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The path sits in an "orrery" folder, so saving must create that folder when it is missing.
    const fs::path path = dir.path() / "orrery" / "settings.edn";
    if (c.text) dir.write("orrery/settings.edn", *c.text);
    SCOPED_TRACE(c.text.value_or("(no file)") + " <- " + c.save);
    // save_settings returns nothing on success or the message, and the file contents are checked
    // either way.
    EXPECT_EQ(save_settings(path, edn(c.save)), c.message ? std::optional(with_path(*c.message, path)) : std::nullopt);
    EXPECT_EQ(slurp(path), c.expect);
  }
}

TEST(SettingsSave, ThroughALinkAndOverAnUnreadableFile) {
  TempDir dir;
  const fs::path real = dir.write("dotfiles/settings.edn", "{:dialect :jank}\n");
  const fs::path link = dir.path() / "orrery" / "settings.edn";
  fs::create_directories(link.parent_path());
  // The link is relative, and the save writes through it to the target, leaving the link in place.
  fs::create_symlink("../dotfiles/settings.edn", link);
  EXPECT_EQ(save_settings(link, edn("{:theme :nord}")), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(real), "{:dialect :jank :theme :nord}\n");

  const fs::path folder = dir.path() / "folder" / "settings.edn";
  fs::create_directories(folder);
  // The system's error text ("Is a directory") is embedded in the message, and nothing is created
  // inside the directory.
  EXPECT_EQ(save_settings(folder, edn("{:theme :nord}")),
            with_path("couldn't save P: Is a directory to keep its other settings; nothing saved", folder));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));

  // A FIFO would never finish reading, and renaming over it would replace it.
  const fs::path fifo = dir.path() / "fifo.edn";
  // A FIFO is refused both for saving and for loading.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(save_settings(fifo, edn("{:theme :nord}")),
            with_path("couldn't save P: it isn't a regular file to keep its other settings; nothing saved", fifo));
  EXPECT_EQ(load_settings(fifo).warning, with_path("couldn't read P, using :light", fifo));
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// Each process adds a key of its own on every save, so a save that lost the other's last change shows at the end.
TEST(SettingsSave, TwoProcessesSavingAtOnceKeepEveryKey) {
  TempDir dir;
  const fs::path path = dir.write("settings.edn", ";; shared\n{:theme :light}\n");
  auto saver = [&](const std::string& prefix) {
    // The parent gets the child's pid back; the child makes 100 saves, each adding its own key,
    // and reports failure through its exit status.
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    int failures = 0;
    for (int i = 0; i < 100; ++i)
      if (save_settings(path, kelp::make_map({kelp::keyword(prefix + std::to_string(i)), Value::integer(i)})))
        ++failures;
    ::_exit(failures == 0 ? 0 : 1);
  };
  const pid_t a = saver("a"), b = saver("b");
  for (pid_t pid : {a, b}) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string text = slurp(path);
  Value expect = edn("{:theme :light}");
  for (int i = 0; i < 100; ++i)
    for (const char* prefix : {"a", "b"})
      expect = kelp::assoc(expect, kelp::keyword(prefix + std::to_string(i)), Value::integer(i));
  // All 200 keys plus the theme prove neither process overwrote the other's last save.
  EXPECT_TRUE(kelp::equiv(edn(text), expect)) << text;
  // The leading comment survives every rewrite.
  EXPECT_EQ(text.rfind(";; shared\n", 0), 0u) << text;
}

TEST(SettingsSave, PluginDisabledKeepsTheOtherPluginKeys) {
  TempDir dir;
  const fs::path path = dir.write("settings.edn", "{:plugins {:trusted-projects [\"/p\"] ; mine\n}}\n");
  // x then y disabled, then x enabled again, leaves #{:y}; :disabled is added on its own line,
  // aligned under the map's keys, and the comment is kept.
  EXPECT_EQ(save_plugin_disabled(path, kelp::keyword("x"), true), std::nullopt);
  EXPECT_EQ(save_plugin_disabled(path, kelp::keyword("y"), true), std::nullopt);
  EXPECT_EQ(save_plugin_disabled(path, kelp::keyword("x"), false), std::nullopt);
  EXPECT_EQ(slurp(path), "{:plugins {:trusted-projects [\"/p\"] ; mine\n           :disabled #{:y}\n}}\n");

  // A :plugins that isn't a map, a :disabled that isn't a set, or invalid EDN each refuse the
  // change and leave the text as written.
  const std::pair<std::string, std::string> refused[] = {
      {"{:plugins [:x]}", "P's :plugins isn't a map, so it wasn't changed; fix it by hand"},
      {"{:plugins {:disabled [:x]}}",
       "P's :plugins :disabled isn't a set of plugin ids, so it wasn't changed; fix it by hand"},
      {"{:plugins", "P isn't valid EDN, so it wasn't overwritten; fix or delete it"},
  };
  for (const auto& [text, message] : refused) {
    dir.write("settings.edn", text);
    EXPECT_EQ(save_plugin_disabled(path, kelp::keyword("x"), true), with_path(message, path));
    EXPECT_EQ(slurp(path), text);
  }
}

TEST(SettingsBookmarks, ReadForAWriteOnlyWhenWhole) {
  struct Case {
    std::optional<std::string> text;
    // bookmarks is set only when the file holds a whole, valid list; a missing file or key gives
    // neither bookmarks nor an error.
    std::optional<std::string> bookmarks;  // a vector of pages
    std::optional<std::string> error;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"{:theme :nord}", std::nullopt, std::nullopt},
      {"{:doc-bookmarks ({:url \"a\"} {:url \"b\" :title \"B\"})}", "[{:url \"a\"} {:url \"b\" :title \"B\"}]",
       std::nullopt},
      {"{:doc-bookmarks [{:url \"a\"} {:url \"a\"}]}", std::nullopt,
       "P's :doc-bookmarks has entries that aren't a doc page, or repeats"},
      {"{:doc-bookmarks [{:url \" \"}]}", std::nullopt,
       "P's :doc-bookmarks has entries that aren't a doc page, or repeats"},
      {"{:doc-bookmarks #{}}", std::nullopt, "P's :doc-bookmarks isn't a list"},
      {"{:doc-bookmarks [", std::nullopt, "P isn't valid EDN, so it wasn't overwritten; fix or delete it"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path path = dir.path() / "settings.edn";
    if (c.text) dir.write("settings.edn", *c.text);
    SCOPED_TRACE(c.text.value_or("(no file)"));
    const BookmarksForWrite b = bookmarks_for_write(path);
    EXPECT_EQ(b.error, c.error ? std::optional(with_path(*c.error, path)) : std::nullopt);
    ASSERT_EQ(b.bookmarks.has_value(), c.bookmarks.has_value());
    if (b.bookmarks) {
      // Wrapped in a vector so it compares equal to the expected EDN vector.
      EXPECT_TRUE(kelp::equiv(kelp::make_vector(*b.bookmarks), edn(*c.bookmarks)));
    }
  }
}

}  // namespace
}  // namespace orrery::ui::settings
