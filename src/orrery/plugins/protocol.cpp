/*
 * Runs a plugin text through the checks that decide whether it may become live. load_candidate
 * evaluates the text on a bounded worker, with a fresh collector atom as the definitions target
 * and *ns* set to user, and requires the file to end in the namespace named after its id.
 * run_protocol then hands the collected definitions to validate and, only if no problems remain,
 * soaks the first definition's edit commands on the fixed fixtures. edit_result_problem is the
 * check each soaked result must pass, and to_edit_op converts a result that passed it. summary
 * reduces a definition to plain data for comparison.
 */
#include "orrery/plugins/protocol.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include "kelp/data/map.hpp"
#include "kelp/data/set.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/core_vars.hpp"
#include "kelp/rt/fn.hpp"
#include "kelp/rt/namespace.hpp"
#include "kelp/rt/thread.hpp"
#include "kelp/rt/throwable.hpp"
#include "kelp/rt/var.hpp"
#include "orrery/eval/eval.hpp"
#include "orrery/plugins/api.hpp"
#include "orrery/plugins/bounded.hpp"
#include "orrery/plugins/validate.hpp"
#include "orrery/plugins/data.hpp"

namespace orrery::plugins::protocol {

using kelp::Value;
namespace rt = kelp::rt;

using data::field;
using data::items;
using data::text_of;

namespace {

Value kw(std::string_view name) { return kelp::keyword(name); }

// Bounded printing: at most 10 items per collection, 3 levels deep and 2000 characters, so a large
// value from a plugin still yields a short console message.
std::string printed(const Value& v) {
  kelp::PrintOptions o;
  o.length = 10;
  o.depth = 3;
  o.max_chars = 2000;
  return kelp::pr_str(v, o);
}

// A non-throwable is printed as it is; a throwable gives its message when that is a string, and
// otherwise its class's simple name.
std::string message_of(const Value& ex) {
  if (!rt::is_throwable(ex)) return printed(ex);
  const rt::Throwable& t = rt::throwable(ex);
  if (t.message().is(kelp::Kind::String)) return std::string(kelp::str_view(t.message()));
  return std::string(t.cls().simple_name());
}

// The message of the cause when there is one: what the program said, not its wrapper's.
std::string cause_message(const Value& ex) {
  // Only one level of cause is taken, not the root of the chain.
  if (rt::is_throwable(ex) && rt::is_throwable(rt::throwable(ex).cause())) return message_of(rt::throwable(ex).cause());
  return message_of(ex);
}

// The line the reader or compiler gave an error, searching the cause chain; 0 when none did.
int64_t error_line(Value ex) {
  // Follows at most 16 links of the cause chain, so a very deep or cyclic chain still ends. The
  // first integer :clojure.error/line found wins.
  for (int depth = 0; depth < 16 && rt::is_throwable(ex); ++depth) {
    const Value& data = rt::throwable(ex).data();
    const Value* line = kelp::is_map(data) ? kelp::get(data, kelp::keyword("clojure.error", "line")) : nullptr;
    if (line && line->is_int()) return line->as_int();
    ex = rt::throwable(ex).cause();
  }
  return 0;
}

// Lengths are counted in code points, matching the editor's offsets: "é" counts 1 though it takes
// 2 UTF-8 bytes.
int64_t code_points(const Value& s) { return static_cast<int64_t>(kelp::to_u32(kelp::str_view(s)).size()); }

// The upper bound is inclusive, so an offset equal to the length (the end of the text) is valid.
bool is_offset(const Value& v, int64_t max) { return v.is_int() && v.as_int() >= 0 && v.as_int() <= max; }

// Finds the var interned under name in the core namespace and returns its current value.
Value core_fn(std::string_view name) {
  return rt::as_var(rt::core_vars().core->find_interned(kelp::symbol(name))).deref();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Loading

Loaded load_candidate(std::string_view source, std::string_view file_id, int64_t load_ms, std::string_view path) {
  // Each failure path below returns with exactly one problem and no definitions.
  Loaded out;
  // A file_id of "wrap" requires the file to leave the namespace orrery.plugins.wrap current.
  const std::string expected = "orrery.plugins." + std::string(file_id);
  try {
    api::install();
    // A fresh atom holding an empty vector for each call, so definitions recorded while loading
    // another candidate never mix in.
    const Value collector = rt::call(core_fn("atom"), {kelp::empty_vector()});
    auto run = [collector, text = std::string(source),
                file = path.empty() ? std::optional<std::string>() : std::optional<std::string>(path)]() -> Value {
      const rt::CoreVars& cv = rt::core_vars();
      // Starts the evaluation in user with star1, star2, star3 and stare set to nil. Because these
      // are bindings, the previous values return when the scope ends, even on a throw.
      rt::BindingScope scope({{&api::definitions_var(), collector},
                              {&rt::as_var(cv.ns), rt::ns_value(cv.user)},
                              {&rt::as_var(cv.star1), Value()},
                              {&rt::as_var(cv.star2), Value()},
                              {&rt::as_var(cv.star3), Value()},
                              {&rt::as_var(cv.stare), Value()}});
      eval::eval_string(text + "\n", file);
      // Read while the bindings still hold, so this is the namespace the file's own ns form
      // switched to.
      return kelp::make_string(rt::current_ns().name_str());
    };
    Bounded b = run_bounded(run, std::chrono::milliseconds(load_ms));
    switch (b.kind) {
      // The worker is not stopped on a timeout, which is why the message warns that it may keep
      // running.
      case Bounded::Kind::timed_out:
        out.problems.push_back("loading the file didn't finish in " + std::to_string(load_ms) +
                               " ms (a loop at top level, or a slow first compile of what it requires, which the "
                               "next start may get past); it may keep running in this process until Orrery quits");
        return out;
      case Bounded::Kind::no_worker:
        out.problems.push_back("loading the file threw: the system refused a new thread");
        return out;
      case Bounded::Kind::threw:
        if (int64_t line = error_line(b.error); line > 0)
          out.problems.push_back("line " + std::to_string(line) + ": " + message_of(eval::find_root_cause(b.error)));
        else
          out.problems.push_back("loading the file threw: " + message_of(eval::find_root_cause(b.error)));
        return out;
      case Bounded::Kind::value:
        break;
    }
    const std::string ns(kelp::str_view(b.value));
    if (ns != expected) {
      out.problems.push_back("the file's namespace is " + ns + "; a plugin file's is " + expected);
      return out;
    }
    // The collector's vector in the order the defplugin calls recorded their definitions.
    out.definitions = items(rt::call(core_fn("deref"), {collector}));
  } catch (...) {
    out.definitions.clear();
    out.problems.push_back("loading the file threw: " + rt::current_exception_message());
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Fixtures and the edit result check

const std::vector<Fixture>& fixtures() {
  // The form is 20 code points long, so caret 20 is its end. Caret 12 sits just before "(inc", and
  // the selection 1..5 covers "defn". In "two forms", caret 4 is the start of "(b)".
  static const std::string form = "(defn f [x] (inc x))";
  static const std::vector<Fixture> all = {
      {"empty", "", 0, 0, 0},
      {"form, caret at start", form, 0, 0, 0},
      {"form, caret in the middle", form, 12, 12, 12},
      {"form, caret at end", form, 20, 20, 20},
      {"selection", form, 5, 1, 5},
      {"two forms", "(a)\n(b)", 4, 4, 4},
  };
  return all;
}

// The snapshot's text is converted to UTF-8 from its code points; the map's keys match the Fixture
// overload below.
Value snapshot_value(const text::Snapshot& s) {
  return kelp::make_map({kw("text"), kelp::make_string(kelp::to_utf8(s.text)), kw("caret"), Value::integer(s.caret),
                         kw("sel-start"), Value::integer(s.sel_start), kw("sel-end"), Value::integer(s.sel_end)});
}

Value snapshot_value(const Fixture& f) {
  return kelp::make_map({kw("text"), kelp::make_string(f.text), kw("caret"), Value::integer(f.caret), kw("sel-start"),
                         Value::integer(f.sel_start), kw("sel-end"), Value::integer(f.sel_end)});
}

std::optional<std::string> edit_result_problem(const Value& snapshot, const Value& result) {
  // Nil means the command doesn't apply to this snapshot and is accepted as it is.
  if (result.is_nil()) return std::nullopt;
  if (!kelp::is_map(result)) return "returned " + printed(result) + ", not an edit op map";
  const Value* edits = field(result, "edits");
  // Every shape failure gives this one message, whatever the row's actual fault.
  const std::string shape = ":edits isn't a vector of [start end string]";
  if (!edits || !edits->is(kelp::Kind::Vector)) return shape;
  std::vector<std::vector<Value>> rows;
  for (const Value& e : items(*edits)) {
    if (!e.is(kelp::Kind::Vector) || kelp::count(e) != 3) return shape;
    std::vector<Value> row = items(e);
    if (!row[0].is_int() || !row[1].is_int() || !row[2].is(kelp::Kind::String)) return shape;
    rows.push_back(std::move(row));
  }
  // Runs only after every row passed the shape check, so row[2] is known to be a string.
  for (const auto& row : rows)
    if (kelp::str_view(row[2]).find('\0') != std::string_view::npos)
      return "an edit's text holds a NUL byte, which Orrery's editor can't keep";
  const Value* text = field(snapshot, "text");
  // A snapshot without a string :text is treated as an empty text of length 0.
  const int64_t length = text && text->is(kelp::Kind::String) ? code_points(*text) : 0;
  for (const auto& row : rows)
    if (!is_offset(row[0], length) || !is_offset(row[1], length) || row[0].as_int() > row[1].as_int())
      return "an edit is outside the text (0.." + std::to_string(length) + ")";
  // An edit's end may equal the next edit's start, so [0 2 ""] followed by [2 4 "x"] passes; [0 3
  // ""] followed by [2 4 "x"] does not.
  for (size_t i = 1; i < rows.size(); ++i)
    if (rows[i - 1][1].as_int() > rows[i][0].as_int()) return "its edits overlap or aren't in ascending order";
  // Each edit adds its text's code points and removes the span it replaces. For text of length 20,
  // the edit [0 4 "ab"] gives 20 + 2 - 4 = 18, so :caret must lie in 0..18.
  int64_t new_length = length;
  for (const auto& row : rows) new_length += code_points(row[2]) - (row[1].as_int() - row[0].as_int());
  const Value* caret = field(result, "caret");
  // A missing :caret becomes nil, which is_offset rejects, so :caret is required.
  const Value caret_v = caret ? *caret : Value();
  if (!is_offset(caret_v, new_length))
    return ":caret " + printed(caret_v) + " isn't inside the edited text (0.." + std::to_string(new_length) + ")";
  // :sel is optional, and nil counts as absent. When given, each of its two offsets must lie
  // within the new length; their order is not checked.
  if (const Value* sel = field(result, "sel"); sel && !sel->is_nil()) {
    bool ok = sel->is(kelp::Kind::Vector) && kelp::count(*sel) == 2;
    if (ok)
      for (const Value& x : items(*sel)) ok = ok && is_offset(x, new_length);
    if (!ok) return ":sel " + printed(*sel) + " isn't two offsets inside the edited text";
  }
  return std::nullopt;
}

// Expects a non-nil result that passed edit_result_problem: it reads :edits, :caret and the rows
// without checking them again.
text::EditOp to_edit_op(const Value& result) {
  text::EditOp op;
  for (const Value& e : items(*field(result, "edits"))) {
    std::vector<Value> row = items(e);
    op.edits.push_back({row[0].as_int(), row[1].as_int(), kelp::to_u32(kelp::str_view(row[2]))});
  }
  op.caret = field(result, "caret")->as_int();
  if (const Value* sel = field(result, "sel"); sel && !sel->is_nil()) {
    std::vector<Value> ends = items(*sel);
    op.sel = text::Span{ends[0].as_int(), ends[1].as_int()};
  }
  return op;
}

// ---------------------------------------------------------------------------------------------------------------
// Soak

Soaked soak(const Value& definition, int64_t soak_ms) {
  // A definition without :commands soaks nothing and reports no timings.
  Soaked out;
  const Value* commands = field(definition, "commands");
  if (!commands) return out;
  for (const Value& row : items(*commands)) {
    const Value* edit = field(row, "edit");
    // Rows without an :edit function, such as :run-only commands, are neither soaked nor timed.
    if (!edit || !rt::is_fn(*edit)) continue;
    const Value* id = field(row, "id");
    // A row without :id prints as nil in its messages and timing.
    const std::string name = printed(id ? *id : Value());
    int64_t longest = 0;
    for (const Fixture& f : fixtures()) {
      const std::string label = "command " + name + " on " + f.name;
      const Value snapshot = snapshot_value(f);
      // The call and the result check both run on the bounded worker, so realising a lazy result
      // also counts against soak_ms.
      Bounded b = run_bounded(
          [fn = *edit, snapshot]() -> Value {
            Value r = rt::call(fn, {snapshot});
            auto problem = edit_result_problem(snapshot, r);
            return problem ? kelp::make_string(*problem) : Value();
          },
          std::chrono::milliseconds(soak_ms));
      // The longest run over the fixtures tried, including the one that failed.
      longest = std::max(longest, b.ms);
      // A timeout or a refused thread abandons this command's remaining fixtures, but the next
      // command is still soaked. A throw or a bad result records a problem and moves on to the
      // next fixture.
      if (b.kind == Bounded::Kind::timed_out) {
        out.problems.push_back(label + ": still running after " + std::to_string(soak_ms) +
                               " ms; its other fixtures weren't tried, and it may keep running in this process until "
                               "Orrery quits");
        break;
      }
      if (b.kind == Bounded::Kind::no_worker) {
        out.problems.push_back(label + " threw: the system refused a new thread");
        break;
      }
      if (b.kind == Bounded::Kind::threw) out.problems.push_back(label + " threw: " + cause_message(b.error));
      else if (b.value.is(kelp::Kind::String)) out.problems.push_back(label + ": " + std::string(kelp::str_view(b.value)));
    }
    // Recorded whether or not the command failed.
    out.timings.push_back({name, longest});
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------------
// The protocol

Outcome run_protocol(std::string_view source, std::string_view file_id, const Value& request, int64_t soak_ms,
                     int64_t load_ms, std::string_view path) {
  Outcome out;
  try {
    Loaded loaded = load_candidate(source, file_id, load_ms, path);
    out.problems = std::move(loaded.problems);
    if (out.problems.empty()) {
      // A non-map request becomes an empty map. Any :definitions or :file-id the caller supplied
      // are replaced by the loaded ones.
      Value req = kelp::is_map(request) ? request : kelp::make_map({});
      req = kelp::assoc(req, kw("definitions"), kelp::make_vector(loaded.definitions));
      req = kelp::assoc(req, kw("file-id"), kelp::make_string(file_id));
      validate::Answer v = validate::validate(req);
      out.problems = std::move(v.problems);
      out.warnings = std::move(v.warnings);
    }
    // Only the first definition is soaked and later returned; warnings from validate never stop a
    // pass.
    if (out.problems.empty()) {
      Soaked s = soak(loaded.definitions.front(), soak_ms);
      out.problems = std::move(s.problems);
      out.timings = std::move(s.timings);
    }
    out.ok = out.problems.empty();
    if (out.ok) out.definition = loaded.definitions.front();
  } catch (...) {
    out = Outcome{};
    out.problems.push_back("checking it threw: " + rt::current_exception_message());
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Summary

Value summary(const Value& definition) {
  // An absent key yields nil rather than a null pointer.
  auto get = [&](const Value& m, std::string_view k) {
    const Value* v = field(m, k);
    return v ? *v : Value();
  };
  std::vector<Value> commands;
  for (const Value& row : items(get(definition, "commands")))
    commands.push_back(kelp::make_map({kw("id"), get(row, "id"), kw("doc"), get(row, "doc"), kw("scope"),
                                       get(row, "scope")}));
  std::vector<Value> points;
  // Only the hook points (the map's keys) are kept. Sorting them by printed form gives the same
  // order whatever the map's iteration order, so two summaries can be compared.
  if (kelp::is_map(get(definition, "hooks"))) {
    const Value hooks = get(definition, "hooks");
    hooks.obj()->each([&](const Value& entry) {
      points.push_back(items(entry).front());
      return true;
    });
  }
  std::sort(points.begin(), points.end(), [](const Value& a, const Value& b) { return printed(a) < printed(b); });
  Value out = kelp::make_map({kw("id"), get(definition, "id"), kw("doc"), get(definition, "doc"), kw("effects"),
                              get(definition, "effects"), kw("commands"), kelp::make_vector(commands), kw("bindings"),
                              get(definition, "bindings"), kw("hooks"), kelp::make_vector(points)});
  // The key appears only when the definition has :mcp-tools, so a definition without tools
  // summarises without the key.
  if (field(definition, "mcp-tools")) {
    std::vector<Value> tools;
    for (const Value& row : items(get(definition, "mcp-tools")))
      tools.push_back(kelp::make_map({kw("name"), get(row, "name"), kw("doc"), get(row, "doc"), kw("args"),
                                      get(row, "args")}));
    out = kelp::assoc(out, kw("mcp-tools"), kelp::make_vector(tools));
  }
  return out;
}

}  // namespace orrery::plugins::protocol
