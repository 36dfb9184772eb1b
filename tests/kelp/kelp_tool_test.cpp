// The kelp tool as a process: its modes (-e, FILE, -m, -i, -, the REPL over a pipe), what it prints where, and its
// exit status.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelp/conformance/run_process.hpp"

namespace {

namespace fs = std::filesystem;
using kelp::testing::run_process;
using kelp::testing::shell_quote;

// One run of the tool as its own process: its arguments, the text fed to its standard input, and
// the exact stdout, stderr fragments and exit status that check() holds it to.
struct Case {
  const char* name;
  std::vector<std::string> args;  // "$T" stands for the scratch folder
  std::string stdin_text;
  std::string out;      // the whole of standard output
  std::string err_has;  // standard error contains these lines ("" for nothing; each '\n'-separated part)
  int status;
};

class KelpTool : public ::testing::Test {
 protected:
  // The folder name carries the process id, so two runs of the suite at once never share files. In
  // args.clj only the two prn calls print; the bare 42 on its last line is expected to print
  // nothing. init.clj's v is 5, so the -i case's (* v 2) answers 10.
  static void SetUpTestSuite() {
    scratch_ = fs::path(::testing::TempDir()) / ("kelp_tool_" + std::to_string(getpid()));
    fs::create_directories(scratch_);
    std::ofstream(scratch_ / "args.clj") << "(prn *command-line-args*)\n(prn (+ 1 2))\n42\n";
    std::ofstream(scratch_ / "init.clj") << "(def v 5)\n";
  }
  static void TearDownTestSuite() { fs::remove_all(scratch_); }

  // Every argument is shell-quoted, so spaces and quotes inside a -e form reach the tool
  // unchanged. The timeout (coreutils) stops a hung run after 60 s and kills it 5 s later if it
  // lingers.
  static kelp::testing::ProcessResult kelp(const std::vector<std::string>& args, const std::string& in = "") {
    std::string cmd = "timeout -k 5 60 " + shell_quote(KELP_BIN);
    for (std::string a : args) {
      // Only the first "$T" in an argument is replaced; "$T/init.clj" becomes the scratch folder's
      // path followed by "/init.clj".
      if (size_t p = a.find("$T"); p != std::string::npos) a.replace(p, 2, scratch_.string());
      cmd += " " + shell_quote(a);
    }
    // From the fixture folder, so that -cp src finds the conformance suite's namespaces.
    return run_process(cmd, fs::path(ORRERY_SOURCE_DIR) / "tests/kelp/conformance", in);
  }

  // Stdout must match whole and the status exactly. Stderr is looser: each line of err_has must
  // appear somewhere in it, in any order, among any other text.
  static void check(const Case& c) {
    auto r = kelp(c.args, c.stdin_text);
    // Long outputs are summarised rather than printed whole.
    auto brief = [](const std::string& s) {
      // A 3000-line output of about 14k bytes shows as its first 300 characters and then its byte
      // count.
      return s.size() > 300 ? s.substr(0, 300) + "... (" + std::to_string(s.size()) + " bytes)" : s;
    };
    // A plain == is used so that a mismatch prints only the shortened text from brief, not both
    // full outputs.
    EXPECT_TRUE(r.out == c.out) << c.name << "\nexpected: " << brief(c.out) << "\nactual:   " << brief(r.out)
                                << "\nstderr: " << r.err;
    EXPECT_EQ(r.status, c.status) << c.name << "\nstderr: " << r.err;
    std::string want = c.err_has;
    // err_has is split on '\n'. "Execution error (ArithmeticException)\nDivide by zero" gives two
    // parts, and each is searched for on its own. A trailing '\n' moves pos to the end, so no
    // empty part is searched for.
    for (size_t pos = 0; pos < want.size();) {
      size_t nl = want.find('\n', pos);
      std::string part = want.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      EXPECT_NE(r.err.find(part), std::string::npos) << c.name << ": stderr lacks \"" << part << "\":\n" << r.err;
      pos = nl == std::string::npos ? want.size() : nl + 1;
    }
    // With no expected stderr, any stderr at all fails the case. This is why the System/exit and
    // halt cases also show that nothing went to stderr.
    if (c.err_has.empty()) {
      EXPECT_EQ(r.err, "") << c.name;
    }
  }

  static fs::path scratch_;
};
fs::path KelpTool::scratch_;

// The "values" case shows that nil results are not printed. (println :a) prints ":a" but its nil
// result does not, while the string and the vector print readably.
TEST_F(KelpTool, EvalPrintsEachNonNilValueAndKeepsTheNamespaceAcrossExpressions) {
  const Case cases[] = {
      {"values", {"-e", "(+ 1 2) nil \"s\" (println :a) [1 \\c]"}, "", "3\n\"s\"\n:a\n[1 \\c]\n", "", 0},
      {"ns carries over", {"-e", "(do (in-ns 'foo) nil)", "-e", "(clojure.core/str clojure.core/*ns*) ::k"}, "", "\"foo\"\n:foo/k\n", "", 0},
      {"no args is nil", {"-e", "(prn *command-line-args*)"}, "", "nil\n", "", 0},
      {"init file then eval", {"-i", "$T/init.clj", "-e", "(* v 2)"}, "", "10\n", "", 0},
      {"big output is all flushed", {"-e", "(dotimes [i 3000] (println i)) (count \"x\")"}, "",
       [] {
         // The expected text is "0\n" through "2999\n" from dotimes, followed by "1\n" from (count
         // "x"). It shows that output written before the last value is all flushed, in order.
         std::string s;
         for (int i = 0; i < 3000; ++i) s += std::to_string(i) + "\n";
         return s + "1\n";
       }(),
       "", 0},
      {"running futures do not hold the exit", {"-e", "(do (future (Thread/sleep 100000)) :done)"}, "", ":done\n", "",
       0},
  };
  // Each case starts a fresh process, so no state carries from one case to the next.
  for (const Case& c : cases) check(c);
}

// Hierarchies, multimethods, the type macros and a few rarer core vars load on first use; each case is a fresh
// process, so the first use really is the first.
TEST_F(KelpTool, CoreVarsLoadedOnFirstUseBehaveAsIfAlwaysThere) {
  const Case cases[] = {
      {"eight threads deriving at once all land",
       {"-e", "(let [fs (doall (for [i (range 8)] (future (derive (keyword \"user\" (str \"t\" i)) ::base))))] "
              "(run! deref fs) (count (descendants ::base)))"},
       "", "8\n", "", 0},
      {"a macro's first use expands with its form",
       {"-e", "(defmulti area :shape) (do (defmethod area :sq [{s :s}] (* s s)) nil) (area {:shape :sq :s 3})"},
       "", "#'user/area\n9\n", "", 0},
      {"docs and arglists before any use",
       {"-e", "(let [m (meta #'defrecord)] [(:macro m) (some? (:doc m))]) (:arglists (meta #'halt-when))"}, "",
       "[true true]\n([pred] [pred retf])\n", "", 0},
      {"a type macro inside a function body",
       {"-e", "(defn mk [] (reify Object (toString [_] \"r\"))) (str (mk))"}, "", "#'user/mk\n\"r\"\n", "", 0},
  };
  for (const Case& c : cases) check(c);
}

// The libraries JVM Clojure's clojure.main has loaded before a program runs resolve without a require; kelp loads
// each on its first mention, so start-up does not pay for them.
TEST_F(KelpTool, LibrariesClojureMainPreloadsResolveWithoutARequire) {
  // filter keeps the vector's order, so the printed list is always in the order edn, walk,
  // java.io, pprint, whatever order they loaded in.
  const std::string loaded =
      "(vec (filter (set (map ns-name (all-ns))) '[clojure.edn clojure.walk clojure.java.io clojure.pprint]))";
  const Case cases[] = {
      {"none is loaded at start; a mention loads just that one",
       {"-e", loaded, "-e", "(clojure.walk/keywordize-keys {\"a\" 1})", "-e", loaded}, "",
       "[]\n{:a 1}\n[clojure.walk]\n", "", 0},
      {"edn, java.io and pprint",
       {"-e", "(clojure.edn/read-string \"#{1}\")", "-e",
        "(with-open [r (clojure.java.io/reader (java.io.StringReader. \"a\\nb\"))] (vec (line-seq r)))", "-e",
        "(clojure.pprint/pprint [1])"},
       "", "#{1}\n[\"a\" \"b\"]\n[1]\n", "", 0},
      {"inside a function body, and through find-ns, alias and resolve",
       {"-e", "(defn f [] (clojure.walk/stringify-keys {:a 1})) (f)", "-e",
        "[(some? (find-ns 'clojure.pprint)) (resolve 'clojure.edn/read)]", "-e", "(alias 'jio 'clojure.java.io)",
        "-e", "(some? jio/file)"},
       "", "#'user/f\n{\"a\" 1}\n[true #'clojure.edn/read]\ntrue\n", "", 0},
      {"other libraries still want a require", {"-e", "(clojure.set/union #{1} #{2})"}, "", "",
       "No such namespace: clojure.set", 1},
  };
  for (const Case& c : cases) check(c);
}

// A FILE or - program prints only what it prints itself; unlike -e, its top-level values (the 42)
// are not echoed.
TEST_F(KelpTool, FilesNamespacesAndStdinPrograms) {
  const Case cases[] = {
      {"file with args", {"$T/args.clj", "x", "y"}, "", "(\"x\" \"y\")\n3\n", "", 0},
      {"-m runs -main with the args", {"-cp", "src", "-m", "conf.tool-main", "p", "q"}, "", "main (\"p\" \"q\")\n", "",
       0},
      {"- runs stdin as a program", {"-"}, "(println (+ 1 2))\n42\n", "3\n", "", 0},
      {"-e reads the program's input, not its own text", {"-e", "(prn (read-line)) (prn (read-line))"}, "hi\n",
       "\"hi\"\nnil\n", "", 0},
      {"version", {"--version"}, "", "kelp 0.1\n", "", 0},
  };
  for (const Case& c : cases) check(c);
  // The help text is checked only for its usage line and status, outside the table, because a Case
  // must give stdout in full.
  auto help = kelp({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: kelp"), std::string::npos);
}

// Without prompts, stdout holds only the values. (ns foo) shows as nil, and *1 then holds :foo/k,
// so (str *1) is ":foo/k". A session that hit any error still reads on to the end, but it exits
// with status 1.
TEST_F(KelpTool, PipedStdinIsAReplWithoutPrompts) {
  const Case cases[] = {
      {"forms span lines; an error does not end the session",
       {},
       "(def x 2)\n(+ x\n   1)\n(/ 1 0)\n:after (ns foo) ::k\n(str *1)\n",
       "#'user/x\n3\n:after\nnil\n:foo/k\n\":foo/k\"\n",
       "Execution error (ArithmeticException)\nDivide by zero",
       1},
      {"compile errors name the phase", {}, "undefined-name\n", "", "Unable to resolve symbol: undefined-name", 1},
      {"*e holds the last exception", {}, "(throw (ex-info \"m\" {}))\n(ex-message *e)\n", "\"m\"\n", "m", 1},
      {"doc and pprint are at hand, as in JVM Clojure's REPL", {}, "(doc map)\n(pprint {:a 1})\n",
       "-------------------------\nclojure.core/map\n([f] [f coll] [f c1 c2] [f c1 c2 c3] [f c1 c2 c3 & colls])\n"
       "  Returns a lazy seq of f applied to the first items of each coll, then the second, ...\nnil\n{:a 1}\nnil\n",
       "", 0},
  };
  for (const Case& c : cases) check(c);
}

// Uncaught errors exit with 1 and bad options with 2. System/exit and halt exit with the code the
// program gives them, and output printed before the end still reaches stdout.
TEST_F(KelpTool, FailuresGoToStandardErrorWithAnExitStatus) {
  const Case cases[] = {
      {"ex-info with data", {"-e", "(throw (ex-info \"boom\" {:a 1}))"}, "", "",
       "Unhandled exception: boom\nclojure.lang.ExceptionInfo\n{:a 1}", 1},
      {"output before the throw survives", {"-e", "(print \"partial\") (/ 1 0)"}, "", "partial",
       "Unhandled exception: Divide by zero", 1},
      {"System/exit", {"-e", "(print \"bye\") (System/exit 3)"}, "", "bye", "", 3},
      {"missing file", {"$T/no-such.clj"}, "", "", "Unhandled exception:\nno-such.clj", 1},
      {"reader error", {"-e", "(+ 1"}, "", "", "EOF while reading", 1},
      {"stack overflow is reported, not a crash", {"-e", "(defn f [n] (f (inc n))) (f 0)"}, "", "#'user/f\n",
       "StackOverflowError", 1},
      {"unknown option", {"--bogus"}, "", "", "unknown option --bogus", 2},
      {"halt ends the process too, without the hooks",
       {"-e", "(kelp.host/add-shutdown-hook #(println \"hook\")) (.halt (Runtime/getRuntime) 4)"}, "", "", "", 4},
      {"past --heap-mb an allocation is an OutOfMemoryError, and the program goes on",
       {"--heap-mb", "300", "-e",
        "(try (loop [v []] (recur (conj v (range 1000)))) (catch OutOfMemoryError e (println (.getMessage e))))",
        "-e", "(count (vec (range 100000)))"},
       "", "Java heap space\n100000\n", "", 0},
      {"the budget is what the runtime reports as its maximum",
       {"--heap-mb", "300", "-e", "(= (.maxMemory (Runtime/getRuntime)) (* 300 1024 1024))"}, "", "true\n", "", 0},
      {"a budget is a whole number", {"--heap-mb", "lots"}, "", "",
       "kelp: --heap-mb takes a whole number of MB (0 for no budget), not lots", 2},
  };
  for (const Case& c : cases) check(c);
}

}  // namespace
