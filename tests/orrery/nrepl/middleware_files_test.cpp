/*
 * Tests the cache folder that holds a set of carried source files: folder_name turns a Files map
 * into an eight-character name, cache_base picks the base directory from XDG_CACHE_HOME or the
 * home folder, and ensure_root writes or reuses base/<name> and returns its canonical path. The
 * helpers here lay a folder out by hand, age entries with utimensat, and list the ".tmp-" and
 * ".stale-" entries a writer must not leave behind. The cases cover damaged starting folders,
 * bases that cannot be written, escaping paths, concurrent threads and forked processes, pruning
 * by name and age, a per-thread Override of the file set, and loading the real carried files in
 * kelp.
 */
#include "orrery/nrepl/middleware_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace orrery::nrepl::middleware_files {
namespace {

namespace fs = std::filesystem;
using orrery::testing::TempDir;

// Two files, one of them nested under a subfolder, so every layout also has to create folders;
// most tests use this set as their reference.
const Files SMALL = {{"a/one.clj", "(ns a.one)\n"}, {"b.clj", "(ns b)\n"}};

// Reads in binary mode so the text comes back byte for byte, which the exact comparisons with
// deps.edn and the source files rely on.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates the parent folders first, so a caller can write a deep path like src/a/one.clj in one
// call; the temporary ofstream is flushed and closed at the end of the statement.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Writes the folder's layout by hand, as a finished write leaves it.
void write_complete(const fs::path& dir, const Files& files) {
  // Files keys are paths relative to src/, which is where the completeness checks look for them.
  for (const auto& [path, text] : files) write_text(dir / "src" / path, text);
  // Uses the library's own deps.edn text, so a hand-made folder counts as complete; the tests
  // later pin that text to {:paths ["src"]}.
  write_text(dir / "deps.edn", std::string(deps_edn()));
}

// The entries of base whose names start with ".tmp-" or ".stale-": what a writer must never leave behind.
std::vector<std::string> leftovers(const fs::path& base) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(base)) {
    const std::string name = e.path().filename().string();
    // rfind with a start position of 0 only matches at the very beginning, so this is a
    // starts-with test for each prefix.
    if (name.rfind(".tmp-", 0) == 0 || name.rfind(".stale-", 0) == 0) out.push_back(name);
  }
  return out;
}

// Sets the modification time of path itself (a link's own, not its target's) to age before now.
void set_age(const fs::path& path, std::chrono::hours age) {
  // Example: age 25 hours gives a time point 25 hours before the current clock, which prune_old
  // then compares against now_ms().
  const auto then = std::chrono::system_clock::now() - age;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(then.time_since_epoch()).count();
  // Splits nanoseconds since the epoch into whole seconds and the remainder, as timespec needs;
  // access and modification times get the same value.
  const timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Milliseconds since the epoch, the unit prune_old takes as its current time.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(MiddlewareFiles, FolderNameIsAStableHashOfPathsAndTexts) {
  // Pinned: a folder name that changed between builds of the same files would rewrite every user's cache.
  EXPECT_EQ(folder_name(SMALL), "c460be5c");
  // The empty set still has a fixed, pinned name.
  EXPECT_EQ(folder_name({}), "84222325");
  Files other_text = SMALL;
  // A single added space changes the name, so the file texts feed the hash, not just the paths.
  other_text["b.clj"] = "(ns b) \n";
  EXPECT_NE(folder_name(other_text), folder_name(SMALL));
  // The same bytes split differently between path and text name another set.
  EXPECT_NE(folder_name({{"ab", "c"}}), folder_name({{"a", "bc"}}));
  // Same concatenated bytes spread over different entries: the entry boundaries must count too.
  EXPECT_NE(folder_name({{"a", "b"}, {"c", ""}}), folder_name({{"a", ""}, {"bc", ""}}));
  // The real carried set also yields eight characters.
  EXPECT_EQ(folder_name(sources()).size(), 8u);
}

TEST(MiddlewareFiles, CacheBaseTakesAnAbsoluteXdgCacheHomeOnly) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    std::string expected;
  };
  // Only an absolute XDG_CACHE_HOME is used; relative, blank and unset all fall back to
  // home/.cache, and orrery/nrepl-middleware is appended in every case.
  const Case cases[] = {
      {"absolute", "/x/cache", "/x/cache/orrery/nrepl-middleware"},
      {"relative", "cache", "/home/u/.cache/orrery/nrepl-middleware"},
      {"blank", "", "/home/u/.cache/orrery/nrepl-middleware"},
      {"unset", std::nullopt, "/home/u/.cache/orrery/nrepl-middleware"},
  };
  for (const Case& c : cases) EXPECT_EQ(cache_base(c.xdg, "/home/u"), fs::path(c.expected)) << c.name;
  // With no usable cache variable and an empty home there is no base to build, so it throws.
  EXPECT_THROW(cache_base(std::nullopt, ""), std::runtime_error);

  // From the environment.
  const char* old_xdg = std::getenv("XDG_CACHE_HOME");
  // Saves the variable so the environment can be restored for the tests that run after this one;
  // setenv with 1 overwrites.
  const std::optional<std::string> saved = old_xdg ? std::optional<std::string>(old_xdg) : std::nullopt;
  ::setenv("XDG_CACHE_HOME", "relative/cache", 1);
  // The relative value is ignored, so this base comes from the real home folder and is checked
  // only by its shape.
  const fs::path with_relative = cache_base();
  ::setenv("XDG_CACHE_HOME", "/abs/cache", 1);
  const fs::path with_absolute = cache_base();
  if (saved) ::setenv("XDG_CACHE_HOME", saved->c_str(), 1);
  else ::unsetenv("XDG_CACHE_HOME");
  EXPECT_TRUE(with_relative.is_absolute());
  EXPECT_EQ(with_relative.filename(), "nrepl-middleware");
  // Two parent_path steps go from nrepl-middleware past orrery to .cache.
  EXPECT_EQ(with_relative.parent_path().parent_path().filename(), ".cache");
  EXPECT_EQ(with_absolute, fs::path("/abs/cache/orrery/nrepl-middleware"));
}

TEST(MiddlewareFiles, EnsureRootWritesWhatIsMissingAndKeepsWhatIsComplete) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> arrange;  // given the folder's path, before ensure_root
    bool rewritten;                                    // whether the folder found there is replaced
  };
  const Case cases[] = {
      {"absent", [](const fs::path&) {}, true},
      {"complete", [](const fs::path& dir) { write_complete(dir, SMALL); }, false},
      {"a file cut short",
       [](const fs::path& dir) {
         write_complete(dir, SMALL);
         // Cuts the file short; the folder still has every file, but one has the wrong text.
         write_text(dir / "src/a/one.clj", "(ns a.o");
       },
       true},
      {"a file missing",
       [](const fs::path& dir) {
         write_complete(dir, SMALL);
         fs::remove(dir / "src/b.clj");
       },
       true},
      {"deps.edn missing",
       [](const fs::path& dir) {
         write_complete(dir, SMALL);
         fs::remove(dir / "deps.edn");
       },
       true},
      {"deps.edn empty",
       [](const fs::path& dir) {
         write_complete(dir, SMALL);
         write_text(dir / "deps.edn", "");
       },
       true},
      {"a file with other text of the same length",
       [](const fs::path& dir) {
         write_complete(dir, SMALL);
         // Same length as the expected "(ns b)\n", so the test requires a content comparison, not
         // only a size check.
         write_text(dir / "src/b.clj", "(ns c)\n");
       },
       true},
      {"a folder where a file goes",
       [](const fs::path& dir) {
         write_complete(dir, SMALL);
         fs::remove(dir / "src/b.clj");
         // A directory sits at a file's path, so the check has to look at the entry's type as well
         // as its presence.
         fs::create_directories(dir / "src/b.clj");
       },
       true},
      {"an empty folder", [](const fs::path& dir) { fs::create_directories(dir); }, true},
      {"a plain file in the folder's place",
       [](const fs::path& dir) { write_text(dir, "not a folder"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path base = tmp.path() / "cache";
    const fs::path dir = base / folder_name(SMALL);
    // Arranges the starting state at the exact path ensure_root will use.
    c.arrange(dir);
    // A marker beside the files tells a folder kept from one written anew.
    if (fs::is_directory(dir) && !fs::is_empty(dir)) write_text(dir / "marker", "");

    // Runs once per case, each in its own fresh temporary base.
    const fs::path root = ensure_root(base, SMALL);

    // ensure_root answers the canonical path, so the expected value is canonicalized too, which
    // removes any links in the temporary path.
    EXPECT_EQ(root, fs::canonical(dir));
    EXPECT_TRUE(is_complete(root, SMALL));
    EXPECT_EQ(read_text(root / "deps.edn"), "{:paths [\"src\"]}\n");
    EXPECT_EQ(read_text(root / "src/a/one.clj"), "(ns a.one)\n");
    // The marker survives only when the folder found there is kept; a rewrite replaces the whole
    // folder, marker included.
    EXPECT_EQ(fs::exists(root / "marker"), !c.rewritten);
    // Whether it kept or rewrote, no temporary or stale entry may remain in base.
    EXPECT_EQ(leftovers(base), std::vector<std::string>{});
  }
}

TEST(MiddlewareFiles, EnsureRootThrowsWhenItCannotWrite) {
  TempDir tmp;
  // A regular file where a folder must go makes every path under it impossible to create.
  write_text(tmp.path() / "a-file", "");
  const fs::path under_file = tmp.path() / "a-file" / "cache";
  try {
    ensure_root(under_file, SMALL);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    // The message names the target folder, base joined with the folder name, not the base alone.
    EXPECT_EQ(std::string(e.what()), "couldn't write " + (under_file / folder_name(SMALL)).string());
  }

  // A file set whose path climbs out of the folder writes nothing anywhere.
  const fs::path base = tmp.path() / "deep" / "cache";
  // Paths that climb out, an absolute path, a climb hidden after a subfolder, and an empty path;
  // each must be refused.
  for (const char* bad : {"../../escaped.clj", "/abs.clj", "a/../../b.clj", ""}) {
    SCOPED_TRACE(bad);
    const Files files = {{"ok.clj", "(ns ok)\n"}, {bad, "(ns evil)\n"}};
    EXPECT_THROW(ensure_root(base, files), std::runtime_error);
    EXPECT_FALSE(is_complete(base / folder_name(files), files));
  }
  // Refused sets did not even create the base folder.
  EXPECT_FALSE(fs::exists(base));

  // A set that can't be laid out (a file where a folder must go) fails part way and leaves no temporary folder.
  const Files clash = {{"a.clj", "(ns a)\n"}, {"a.clj/b.clj", "(ns b)\n"}};
  EXPECT_THROW(ensure_root(base, clash), std::runtime_error);
  // Neither the final folder nor any temporary one may remain after the failure.
  EXPECT_FALSE(fs::exists(base / folder_name(clash)));
  EXPECT_EQ(leftovers(base), std::vector<std::string>{});
}

// Several writers at once, from a given start, all answer the one complete folder and leave nothing else behind.
TEST(MiddlewareFiles, ConcurrentWritersEndWithOneCompleteFolder) {
  struct Start {
    const char* name;
    std::function<void(const fs::path& dir)> arrange;
  };
  const Start starts[] = {
      {"absent", [](const fs::path&) {}},
      {"incomplete",
       [](const fs::path& dir) {
         write_complete(dir, SMALL);
         write_text(dir / "src/b.clj", "(ns");
       }},
  };
  for (const Start& start : starts) {
    SCOPED_TRACE(start.name);
    TempDir tmp;
    const fs::path base = tmp.path() / "cache";
    start.arrange(base / folder_name(SMALL));

    // Eight threads give several real races over the rename of the finished folder.
    constexpr int THREADS = 8;
    std::vector<std::string> answers(THREADS);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
      threads.emplace_back([&, i] {
        // Each thread checks in, then spins until all have started, so the ensure_root calls begin
        // as close together as possible.
        ready.fetch_add(1);
        while (ready.load() < THREADS) std::this_thread::yield();
        try {
          // Each thread writes only its own slot, so no lock is needed; join makes the results
          // visible afterwards.
          answers[i] = ensure_root(base, SMALL).string();
        } catch (const std::exception& e) {
          // An exception becomes text so a failing thread shows its message in the comparison
          // below.
          answers[i] = std::string("threw: ") + e.what();
        }
      });
    }
    for (auto& t : threads) t.join();

    // Every thread, whether it wrote or found the folder, must answer this one canonical path.
    const fs::path dir = fs::canonical(base / folder_name(SMALL));
    for (const std::string& answer : answers) EXPECT_EQ(answer, dir.string());
    EXPECT_TRUE(is_complete(dir, SMALL));
    EXPECT_EQ(leftovers(base), std::vector<std::string>{});
  }
}

TEST(MiddlewareFiles, ConcurrentProcessesEndWithOneCompleteFolder) {
  TempDir tmp;
  const fs::path base = tmp.path() / "cache";
  write_complete(base / folder_name(SMALL), SMALL);
  // Removing deps.edn makes the folder incomplete, so every child may try to replace it.
  fs::remove(base / folder_name(SMALL) / "deps.edn");

  // Each child waits for the go (the pipe's end), then writes its answer to its own pipe.
  constexpr int CHILDREN = 4;
  // The children block reading go; when the parent closes the write end, each read returns end of
  // file and all children start at once.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < CHILDREN; ++i) {
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    // Flushes stdio buffers before fork so pending output is not written twice, once by the child.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    // Child branch: closes the ends it does not use and leaves with _exit, skipping the exit
    // handlers and test teardown copied from the parent.
    if (pid == 0) {
      ::close(go[1]);
      ::close(answer[0]);
      char byte;
      (void)::read(go[0], &byte, 1);
      std::string text;
      try {
        text = ensure_root(base, SMALL).string();
      } catch (const std::exception& e) {
        text = std::string("threw: ") + e.what();
      }
      (void)::write(answer[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(answer[1]);
    // The parent keeps only the read end of each child's answer pipe.
    children.emplace_back(pid, answer[0]);
  }
  ::close(go[0]);
  ::close(go[1]);  // go

  // The folder exists from the setup, so canonical succeeds even before any child has finished.
  const fs::path dir = fs::canonical(base / folder_name(SMALL));
  for (const auto& [pid, fd] : children) {
    // read_all returns once the child's end closes at exit, then the same canonical path is
    // expected from every child.
    EXPECT_EQ(orrery::testing::read_all(fd), dir.string());
    ::close(fd);
    // Each child ends with _exit(0), so a non-zero status means it died another way.
    EXPECT_EQ(orrery::testing::wait_for(pid), 0);
  }
  EXPECT_TRUE(is_complete(dir, SMALL));
  EXPECT_EQ(leftovers(base), std::vector<std::string>{});
}

TEST(MiddlewareFiles, PruneRemovesOnlyOldFoldersOfOtherVersions) {
  TempDir tmp;
  const fs::path base = tmp.path() / "cache";
  const fs::path outside = tmp.path() / "outside";
  // 25 hours is the age used for every entry that should count as old.
  const auto old = std::chrono::hours(25);
  write_text(outside / "precious.clj", "keep");
  write_text(outside / "0000000f/src/x.clj", "keep");
  // A folder named like a cache entry and aged, but outside base; prune must reach it only through
  // the link below.
  set_age(outside / "0000000f", old);

  struct Entry {
    std::string name;
    std::function<void(const fs::path& path)> make;
    bool removed;
  };
  // Returns a maker for an entry: a folder holding one file, aged when asked; aged is captured by
  // value because the maker outlives this call.
  const auto folder = [&](bool aged) {
    return [&, aged](const fs::path& p) {
      write_text(p / "src/x.clj", "x");
      if (aged) set_age(p, old);
    };
  };
  // Of these, only aged entries named by eight hex digits, other than the kept name, are expected
  // to go.
  const Entry entries[] = {
      {"0000000a", folder(true), true},
      {"0000000b", folder(false), false},
      {"0000000c", folder(true), false},  // the one kept by name
      {".tmp-1765000000000000000", folder(true), false},
      {".stale-1765000000000000000", folder(true), false},
      {"abc", folder(true), false},
      {"0000000a0", folder(true), false},
      {"0000000g", folder(true), false},
      {"0000000e", [&](const fs::path& p) { write_text(p, "a plain file"); set_age(p, old); }, false},
      // A link named like a folder, to an old folder elsewhere: neither the link nor its target is touched.
      {"0000000d",
       [&](const fs::path& p) {
         fs::create_directory_symlink(outside / "0000000f", p);
         // set_age does not follow links, so the link's own time is aged, not its target's.
         set_age(p, old);
       },
       false},
      // An old folder holding a link out: the folder goes, what the link points at stays.
      {"00000010",
       [&](const fs::path& p) {
         fs::create_directories(p);
         fs::create_directory_symlink(outside, p / "link");
         // Removing this folder must delete the link itself without descending into what it points
         // at.
         set_age(p, old);
       },
       true},
  };
  // Creates every entry before the single prune call.
  for (const Entry& e : entries) e.make(base / e.name);

  // Keeps "0000000c" by name, whatever its age.
  prune_old(base, "0000000c", now_ms());

  for (const Entry& e : entries)
    EXPECT_EQ(fs::exists(fs::symlink_status(base / e.name)), !e.removed) << e.name;
  EXPECT_EQ(read_text(outside / "precious.clj"), "keep");
  EXPECT_EQ(read_text(outside / "0000000f/src/x.clj"), "keep");

  // A missing base with an empty kept name is a no-op, not an error.
  EXPECT_NO_THROW(prune_old(tmp.path() / "missing", "", now_ms()));
}

TEST(MiddlewareFiles, EnsureRootMarksItsFolderInUseAndPrunesOthers) {
  TempDir tmp;
  const fs::path base = tmp.path() / "cache";
  const fs::path mine = base / folder_name(SMALL);
  const fs::path other = base / "0000000a";
  write_complete(mine, SMALL);
  write_complete(other, {{"o.clj", "(ns o)\n"}});
  const auto day_and_more = std::chrono::hours(25);
  // Both folders start older than the prune age.
  set_age(mine, day_and_more);
  set_age(other, day_and_more);

  // Besides returning the root, this prunes base, keeping its own folder.
  ensure_root(base, SMALL);

  // The other folder has another name and is old, so it is removed.
  EXPECT_FALSE(fs::exists(other));
  ASSERT_TRUE(is_complete(mine, SMALL));
  // Marked in use: a later prune by another version keeps it.
  prune_old(base, "ffffffff", now_ms());
  EXPECT_TRUE(is_complete(mine, SMALL));
}

TEST(MiddlewareFiles, OverrideWritesAnotherSetUnderItsOwnName) {
  TempDir tmp;
  const fs::path base = tmp.path() / "cache";
  const Files other = {{"plugin/check.clj", "(ns plugin.check)\n"}};
  {
    // An Override replaces what files() gives on this thread until the object goes out of scope.
    Override scope(SMALL);
    EXPECT_EQ(files(), SMALL);
    {
      Override inner(other);
      EXPECT_EQ(files(), other);
      // The folder is named after the overriding set, so the sets never share a folder.
      EXPECT_EQ(ensure_root(base, files()).filename(), folder_name(other));
      // Another thread has its own binding: the carried files.
      std::thread([] { EXPECT_EQ(files(), sources()); }).join();
    }
    // Leaving the inner scope restores the outer override, not the default.
    EXPECT_EQ(files(), SMALL);
  }
  EXPECT_EQ(files(), sources());
  // other was written moments ago, so the prune inside this call keeps it.
  EXPECT_EQ(ensure_root(base, files()).filename(), folder_name(sources()));
  EXPECT_NE(folder_name(sources()), folder_name(other));
  EXPECT_TRUE(is_complete(base / folder_name(other), other));
  EXPECT_TRUE(is_complete(base / folder_name(sources()), sources()));
}

// The carried files load in kelp as the child loads them, and a server starts with their middleware symbols in
// the order the child names them.
TEST(MiddlewareFiles, CarriedFilesLoadInKelp) {
  TempDir tmp;
  // Writes the real carried files and uses that folder as the library root.
  const fs::path root = ensure_root(tmp.path() / "cache", sources());
  // The middleware symbols in the order the child names them, with nREPL's default middleware
  // between them.
  const std::string symbols = std::string(STDIN_MIDDLEWARE) + " " + std::string(BREAK_MIDDLEWARE) +
                              " nrepl.middleware/default-middleware " + std::string(INSPECT_MIDDLEWARE) + " " +
                              std::string(INFO_MIDDLEWARE);
  // For each symbol in the orrery.nrepl namespaces it loads the namespace, resolves the var, and
  // prints the symbol, whether its handler passes :next back unchanged, and whether its doc
  // mentions "natively"; then it starts a kelp nREPL server on port 0 with the same symbols and
  // stops it.
  const std::string form =
      "(doseq [s '[" + symbols +
      "]] (when (= \"orrery.nrepl\" (subs (namespace s) 0 12)) (require (symbol (namespace s))) "
      "(let [v (resolve s)] (println s (= :next ((deref v) :next)) (boolean (re-find #\"natively\" (:doc (meta "
      "v)))))))) "
      "(require 'kelp.nrepl) (kelp.nrepl/stop (kelp.nrepl/start 0 '[" +
      symbols + "] {:port-file nil}))";
  // Points LIB at the written root through :local/root, so kelp loads exactly these files.
  const std::string deps = "{:deps {" + std::string(LIB) + " {:local/root \"" + root.string() + "\"}}}";
  const auto run = orrery::testing::run_program({KELP_BIN, "-Sdeps", deps, "-e", form});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // Each middleware must print "<symbol> true true": its handler passed :next through and its doc
  // matched.
  for (std::string_view s : {STDIN_MIDDLEWARE, BREAK_MIDDLEWARE, INSPECT_MIDDLEWARE, INFO_MIDDLEWARE})
    EXPECT_NE(run.out.find(std::string(s) + " true true\n"), std::string::npos) << s << "\n" << run.out;
  EXPECT_NE(run.out.find("nREPL server started on port"), std::string::npos) << run.out;
  // The carried set holds exactly four files.
  EXPECT_EQ(sources().size(), 4u);
}

}  // namespace
}  // namespace orrery::nrepl::middleware_files
