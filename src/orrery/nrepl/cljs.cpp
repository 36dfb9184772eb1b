/*
 * Pure helpers for the shadow-cljs attach: the sentences it shows, the choice of build from
 * configuration or shadow-cljs.edn, the select form, and the readers that classify what the server
 * prints. Nothing here does I/O; callers pass text in and get strings, flags or values back. The
 * small line helpers (trim, lines_of, last_header, first_nonblank) are shared by error_line and
 * select_failed_message.
 */
#include "orrery/nrepl/cljs.hpp"

#include <algorithm>
#include <regex>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/read/reader.hpp"
#include "orrery/text/syntax_defs.hpp"

namespace orrery::nrepl::cljs {

using kelp::Value;

// Without a configured build the command ends in the placeholder "<build>".
std::string not_running(const std::filesystem::path& dir, const std::optional<std::string>& build) {
  return "; No shadow-cljs server here. Start one in " + dir.string() + " with npx shadow-cljs watch " +
         build.value_or("<build>");
}
std::string refused(std::string_view port) {
  return "; .shadow-cljs/nrepl.port says port " + std::string(port) +
         ", but nothing answers there. The server may have stopped.";
}
std::string not_server(std::string_view port) {
  return "; Port " + std::string(port) + " isn't a shadow-cljs nREPL server Orrery can use.";
}
std::string connecting(std::string_view port) {
  return "; Connecting to the shadow-cljs nREPL server on port " + std::string(port) + "...";
}
std::string several_builds(const std::vector<std::string>& builds) {
  std::string joined;
  // Joined with ", ", for example {":app", ":test"} gives "; Several shadow-cljs builds: :app,
  // :test. Pick one ...".
  for (const std::string& b : builds) joined += (joined.empty() ? "" : ", ") + b;
  return "; Several shadow-cljs builds: " + joined + ". Pick one with {:cljs {:shadow-build :app}} in .orrery.edn.";
}
std::vector<std::string> limitations() {
  return {"Stop detaches: there's no interrupt, so the build's runtime keeps running whatever it already has.",
          "Reset on Run isn't available: every Run adds to the running build.",
          "Run needs the build loaded in a JS runtime (open the app, or run the node script)."};
}

namespace {

// Reads shadow-cljs.edn as data: a tag nobody reads (#shadow/env "PORT") is kept as {:tag :form}.
class DataReader final : public kelp::read::ReaderContext {
 public:
  // Every tag is wrapped, whatever its name, so reading never fails on a tag it doesn't know.
  std::optional<Value> read_tagged(const Value& tag, const Value& form) const override {
    return kelp::make_map({kelp::keyword("tag"), tag, kelp::keyword("form"), form});
  }
};

// Text made only of spaces, tabs, CR and LF trims to "".
std::string trim(std::string_view s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string_view::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(a, b - a + 1));
}

// Splits on "\n" only: "a\nb" gives {"a", "b"}, "a\n" gives {"a", ""}, and "" gives one empty
// line.
std::vector<std::string> lines_of(std::string_view s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= s.size()) {
    const size_t nl = s.find('\n', at);
    out.emplace_back(s.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

// The index of the last line starting with "Execution error", or nothing.
std::optional<size_t> last_header(const std::vector<std::string>& lines) {
  // The last header wins because the final exception in a trace is the one reported.
  std::optional<size_t> at;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].starts_with("Execution error")) at = i;
  return at;
}

std::optional<std::string> first_nonblank(const std::vector<std::string>& lines, size_t from) {
  for (size_t i = from; i < lines.size(); ++i)
    if (std::string t = trim(lines[i]); !t.empty()) return t;
  return std::nullopt;
}

}  // namespace

std::variant<Build, Notice> shadow_build(const std::optional<Value>& config_cljs,
                                         const std::optional<std::string>& shadow_edn_text) {
  // A configured :shadow-build overrides shadow-cljs.edn even when it is bad: a non-keyword value
  // gives BAD_BUILD_KEY and the file is not read.
  if (config_cljs)
    if (const Value* b = kelp::get(*config_cljs, kelp::keyword("shadow-build"))) {
      if (b->is(kelp::Kind::Keyword)) return Build{std::string(b->as<kelp::Keyword>().name())};
      return Notice{std::string(BAD_BUILD_KEY)};
    }
  if (!shadow_edn_text) return Notice{std::string(NO_BUILD)};
  std::vector<std::string> builds;
  try {
    DataReader ctx;
    kelp::read::ReadOptions o;
    o.positions = false;
    o.allow_reader_conditionals = true;
    // Positions are off and reader conditionals allowed, so the file is read only for its data.
    std::optional<Value> config = kelp::read::read_one(*shadow_edn_text, o, &ctx);
    const Value* b = config ? kelp::get(*config, kelp::keyword("builds")) : nullptr;
    // Only keyword keys of a :builds map count; a missing or non-map :builds leaves the list
    // empty.
    if (b && kelp::is_map(*b))
      b->obj()->each_entry([&](const Value& k, const Value&) {
        if (k.is(kelp::Kind::Keyword)) builds.emplace_back(k.as<kelp::Keyword>().name());
        return true;
      });
  } catch (...) {
    return Notice{std::string(NO_BUILD)};
  }
  // Sorting gives a stable order for the several-builds notice.
  std::sort(builds.begin(), builds.end());
  if (builds.empty()) return Notice{std::string(NO_BUILD)};
  // Several builds are never guessed between: the person must name one.
  if (builds.size() > 1) {
    std::vector<std::string> shown;
    for (const std::string& b : builds) shown.push_back(":" + b);
    return Notice{several_builds(shown)};
  }
  return Build{builds.front()};
}

// For "app" this gives "(shadow.cljs.devtools.api/nrepl-select :app)".
std::string select_code(std::string_view build) {
  return "(shadow.cljs.devtools.api/nrepl-select :" + std::string(build) + ")";
}
// Surrounding whitespace is ignored, so "[:selected :app]\n" matches the build "app".
bool selected_value(std::string_view printed, std::string_view build) {
  return trim(printed) == "[:selected :" + std::string(build) + "]";
}
bool quit_value(std::string_view printed) {
  const std::string t = trim(printed);
  return t == ":repl/quit" || t == ":cljs/quit";
}
bool quit_err(std::string_view err) { return trim(err).starts_with("Exited CLJS session"); }
bool exception_value(std::string_view printed) { return trim(printed) == ":repl/exception!"; }
bool no_runtime(std::string_view err) { return err.find("No available JS runtime.") != std::string_view::npos; }

// Example: "Execution error (ReferenceError) at x\n\nfoo is not defined" gives "ReferenceError:
// foo is not defined".
std::string error_line(std::string_view err) {
  const std::vector<std::string> lines = lines_of(err);
  if (std::optional<size_t> h = last_header(lines)) {
    // The capture stops at the first ')', and a header without "(Type)" keeps the kind "Error".
    static const std::regex type(R"(^Execution error \(([^)]*)\))");
    std::smatch m;
    std::string kind = "Error";
    if (std::regex_search(lines[*h], m, type)) kind = m[1];
    if (std::optional<std::string> msg = first_nonblank(lines, *h + 1)) return kind + ": " + *msg;
    return kind;
  }
  // Text with no header comes back trimmed, and blank text becomes "Error".
  const std::string t = trim(err);
  return t.empty() ? "Error" : t;
}

std::string select_failed_message(std::string_view err, std::string_view build) {
  const std::vector<std::string> lines = lines_of(err);
  std::optional<size_t> h = last_header(lines);
  // With a header the message is the first non-blank line after it; otherwise, or when nothing
  // follows it, the first non-blank line anywhere, then a fixed fallback.
  std::string msg = first_nonblank(lines, h ? *h + 1 : 0).value_or(first_nonblank(lines, 0).value_or("The select failed"));
  while (!msg.empty() && msg.back() == '.') msg.pop_back();
  return "; " + msg + ". Start it with npx shadow-cljs watch " + std::string(build);
}

kelp::Value eldoc_doc(const std::vector<Value>& replies, std::string_view sym) {
  // Each key is tried as a string and then as a keyword; an empty string counts as missing.
  auto text = [](const Value& m, const char* k) -> std::optional<std::string> {
    const Value* v = kelp::get(m, kelp::make_string(k));
    if (!v) v = kelp::get(m, kelp::keyword(k));
    if (!v || !v->is(kelp::Kind::String) || kelp::str_view(*v).empty()) return std::nullopt;
    return std::string(kelp::str_view(*v));
  };
  // The first reply that carries a name is used, and replies without one are skipped.
  for (const Value& r : replies) {
    std::optional<std::string> name = text(r, "name");
    if (!name) continue;
    orrery::text::DocMap d;
    d.status = orrery::text::DocStatus::Found;
    d.symbol = std::string(sym);
    d.name = name;
    d.ns = text(r, "ns");
    d.doc = text(r, "docstring");
    const Value* eldoc = kelp::get(r, kelp::make_string("eldoc"));
    if (!eldoc) eldoc = kelp::get(r, kelp::keyword("eldoc"));
    if (eldoc && eldoc->is_obj()) {
      std::string arglists = "(";
      bool first = true;
      // Each arity becomes a bracketed list of its string arguments: eldoc [["x"] ["x" "y"]] gives
      // "([x] [x y])".
      eldoc->obj()->each([&](const Value& args) {
        std::string one = "[";
        bool first_arg = true;
        if (args.is_obj())
          args.obj()->each([&](const Value& a) {
            if (a.is(kelp::Kind::String)) one += (first_arg ? "" : " ") + std::string(kelp::str_view(a));
            first_arg = false;
            return true;
          });
        arglists += (first ? "" : " ") + one + "]";
        first = false;
        return true;
      });
      // An empty eldoc list leaves arglists unset instead of "()".
      if (!first) d.arglists = arglists + ")";
    }
    return orrery::text::doc_map_value(d);
  }
  return Value();
}

std::string run_summary(const std::optional<std::string>& ns, const std::vector<std::string>& values) {
  const size_t forms = values.size();
  // Errors are forms whose printed value is the exception marker: values {"1", ":repl/exception!",
  // "nil"} with ns "app.core" give "; Ran app.core (3 forms, 1 error); an error doesn't stop the
  // rest of the file".
  const size_t errors = static_cast<size_t>(std::count_if(values.begin(), values.end(), [](const std::string& v) {
    return exception_value(v);
  }));
  std::string out = "; Ran " + ns.value_or("the buffer") + " (" + std::to_string(forms) + (forms == 1 ? " form" : " forms");
  if (errors > 0) out += ", " + std::to_string(errors) + (errors == 1 ? " error" : " errors");
  out += ")";
  if (errors > 0) out += "; an error doesn't stop the rest of the file";
  return out;
}

}  // namespace orrery::nrepl::cljs
