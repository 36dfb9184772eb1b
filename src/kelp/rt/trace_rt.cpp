/*
 * Wraps a var's function so each call is logged in one shared, mutex-guarded log keyed by ids that
 * only grow, and binds the original back on untrace. trace resolves the symbol, swaps the var's
 * root for a native wrapper and records var, original and wrapper in the traced table. The wrapper
 * stores a pending entry before calling through, then fills in the result or the thrown text by
 * id. A record counts as live only while its var still holds the wrapper and its name still
 * resolves to that var, so traced, untrace and untrace-all pass over redefined functions. op
 * routes keyword ops here; log_since and value read entries back.
 */
#include "kelp/rt/trace_rt.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/debugger.hpp"
#include "kelp/rt/fn.hpp"
#include "kelp/rt/lazy.hpp"
#include "kelp/rt/namespace.hpp"
#include "kelp/rt/throwable.hpp"
#include "kelp/rt/var.hpp"

namespace kelp::rt::trace {

namespace {

Value error_map(const std::string& sentence) { return make_map({keyword("error"), make_string(sentence)}); }
// Markers answered in place of a value: gone for an id no longer in the log, lazy for an
// unrealised lazy sequence that was not kept.
Value gone() { return keyword("orrery.trace-rt", "gone"); }
Value lazy_marker() { return keyword("orrery.trace-rt", "lazy"); }

using debugger::is_unrealized;

// One logged call. args and ret are texts made at call time, args_v and ret_v the live values or
// the lazy marker; pending stays true until the call returns or throws, and then ret or threw is
// set, unless the entry was evicted first.
struct Entry {
  int64_t depth = 0;
  std::string fn, args;
  Value args_v;
  bool pending = true;
  std::optional<std::string> ret, threw;
  Value ret_v;
};

// var is the var that was wrapped, orig its root before the wrap, wrapper the function bound in
// its place; untrace binds orig back.
struct Traced {
  Value var, orig, wrapper;
};

// log is keyed by ids taken from next, which clear never resets, so iteration order is call order,
// begin() is the oldest, and an id is never reused; traced is keyed by the full "ns/name".
struct State {
  std::mutex mutex;
  std::map<int64_t, Entry> log;
  int64_t next = 0;
  std::map<std::string, Traced> traced;
};
State& state() {
  // Heap-allocated and never deleted, so it is never destroyed at exit, even while a traced call
  // on another thread still reaches it.
  static State* s = new State();
  return *s;
}

// Nesting depth of traced calls on this thread: a wrapper logs the current value and raises it for
// the length of its call, so a traced function called from another logs one deeper.
thread_local int64_t tl_depth = 0;

// What a call threw, as the log shows it: "Class: message" for an exception, else the value's own text.
std::string thrown_text(const Value& t) {
  if (!t.is(Kind::Throwable)) return debugger::value_text(t);
  const Throwable& ex = throwable(t);
  std::string cls(ex.cls().simple_name());
  const Value& msg = ex.message();
  if (msg.is(Kind::String) && !str_view(msg).empty()) return cls + ": " + std::string(str_view(msg));
  return cls;
}

// Finds the var sym names as seen from ns_name, falling back to the user namespace, and answers
// nil on any failure. A qualified sym such as "str/join" tries "str" first as an alias in ns, then
// as a namespace name, and looks only at vars interned there. The slash checks treat "/", "a/" and
// "/b" as unqualified.
Value resolve(std::string_view sym, std::string_view ns_name) {
  Namespace* ns = find_ns(ns_name);
  if (!ns) ns = find_ns("user");
  if (!ns) return Value();
  try {
    const size_t slash = sym.find('/');
    if (slash != std::string_view::npos && slash > 0 && slash + 1 < sym.size()) {
      Namespace* target = ns->lookup_alias(symbol(sym.substr(0, slash)));
      if (!target) target = find_ns(sym.substr(0, slash));
      return target ? target->find_interned(symbol(sym.substr(slash + 1))) : Value();
    }
    return ns->find(symbol(sym));
  } catch (...) {
    return Value();
  }
}

// Whether the record still traces its name: its var holds the wrapper and is still the var the name resolves to (a
// namespace removed and made again orphans the old var).
bool live_locked(const std::string& name, const Traced& t) {
  if (as_var(t.var).root() != t.wrapper) return false;
  // The name always comes from full_name, so the text before the first slash is the namespace and
  // the rest the symbol.
  const size_t slash = name.find('/');
  Value now = resolve(name.substr(slash + 1), name.substr(0, slash));
  return now == t.var;
}

// Runs f on entry id under the lock; if the CAP limit or clear evicted it while the call ran, f is
// not run and the outcome is dropped.
void fill(int64_t id, const std::function<void(Entry&)>& f) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.log.find(id);
  if (it != s.log.end()) f(it->second);  // an entry that left the log is not made again
}

Value make_wrapper(const std::string& name, const Value& orig) {
  // The lambda holds its own copies of name and orig, so the original function stays reachable
  // through the wrapper.
  return make_native(name, 0, -1, [name, orig](Args a) -> Value {
    Entry e;
    e.depth = tl_depth;
    e.fn = name;
    // For a call with arguments 1 and 2 this builds "(user/f 1 2)".
    e.args = "(" + name;
    bool lazy = false;
    for (const Value& x : a) {
      e.args += " " + debugger::value_text(x);
      lazy = lazy || is_unrealized(x);
    }
    e.args += ")";
    // If any argument is an unrealised lazy sequence, none of them is kept live, only the marker.
    e.args_v = lazy ? lazy_marker() : make_vector(std::vector<Value>(a.begin(), a.end()));
    int64_t id;
    {
      State& s = state();
      std::lock_guard lock(s.mutex);
      // The id is taken and the entry stored before the call, so calls still running show as
      // pending and nested calls get larger ids than their caller. Eviction drops the smallest
      // ids: with CAP at 500, storing id 500 removes id 0.
      id = s.next++;
      s.log.emplace(id, std::move(e));
      while (static_cast<int64_t>(s.log.size()) > CAP) s.log.erase(s.log.begin());
    }
    // Raises tl_depth only while the call runs; the destructor lowers it on return and on throw
    // alike.
    struct Depth {
      Depth() { ++tl_depth; }
      ~Depth() { --tl_depth; }
    };
    Value r;
    try {
      Depth d;
      r = call(orig, a);
    } catch (...) {
      // The exception is made a value only to take its text, then rethrown unchanged, so the
      // caller sees the same throw as without tracing.
      const std::string threw = thrown_text(as_throwable(std::current_exception()));
      fill(id, [&](Entry& x) {
        x.threw = threw;
        x.pending = false;
      });
      throw;
    }
    const std::string text = debugger::value_text(r);
    // A returned unrealised lazy sequence is kept only as the marker, though its text is still
    // logged.
    const Value kept = is_unrealized(r) ? lazy_marker() : r;
    fill(id, [&](Entry& x) {
      x.ret = text;
      x.ret_v = kept;
      x.pending = false;
    });
    return r;
  });
}

// A string key's value comes back as it stands, a symbol or keyword printed, anything else or a
// missing key as the empty string.
std::string string_arg(const Value& args, const char* key) {
  const Value* v = is_map(args) ? get(args, keyword(key)) : nullptr;
  if (!v) return "";
  if (v->is(Kind::String)) return std::string(str_view(*v));
  if (is_symbol(*v) || is_keyword(*v)) return pr_str(*v);
  return "";
}

}  // namespace

// Refuses macros and vars whose root is not a function. A name whose record is still live answers
// :already, so a function is never wrapped twice; a stale record is overwritten by a fresh wrap of
// the new root.
Value trace(std::string_view sym, std::string_view ns_name) {
  try {
    Value v = resolve(sym, ns_name);
    if (!v.is(Kind::Var)) return error_map("No function named " + std::string(sym) + ".");
    Var& var = as_var(v);
    const std::string name = var.full_name();
    if (var.is_macro()) return error_map(name + " is a macro.");
    const Value root = var.has_root() ? var.root() : Value();
    if (!root.is(Kind::Fn)) return error_map(name + " isn't a function.");
    State& s = state();
    // The check and the rebind happen under one lock, so two concurrent traces of one name cannot
    // both wrap it.
    std::lock_guard lock(s.mutex);
    if (auto it = s.traced.find(name); it != s.traced.end() && live_locked(name, it->second))
      return make_map({keyword("already"), make_string(name)});
    Value wrapper = make_wrapper(name, root);
    var.bind_root(wrapper);
    s.traced[name] = {v, root, wrapper};
    return make_map({keyword("traced"), make_string(name)});
  } catch (const std::exception& e) {
    return error_map(std::string("Trace: ") + e.what());
  }
}

Value untrace(std::string_view sym, std::string_view ns_name) {
  State& s = state();
  Value v = resolve(sym, ns_name);
  // When no var resolves, the name falls back to the text given, so a record can still be found by
  // its full name.
  std::string name = v.is(Kind::Var) ? as_var(v).full_name() : std::string(sym);
  std::lock_guard lock(s.mutex);
  auto it = s.traced.find(name);
  if (it == s.traced.end()) {
    // A name given unqualified may have been traced under its namespace.
    for (auto j = s.traced.begin(); j != s.traced.end(); ++j)
      if (j->first == std::string(ns_name) + "/" + std::string(sym)) it = j;
    // For example sym "f" with ns_name "user" matches a record named "user/f".
    if (it == s.traced.end()) return error_map(name + " isn't traced.");
    name = it->first;
  }
  // Copied before the erase, which destroys the map's node.
  const Traced t = it->second;
  s.traced.erase(it);
  // The record is dropped either way; a redefined var keeps its new root rather than getting orig
  // back.
  if (!live_locked(name, t)) return error_map(name + " was redefined since it was traced, so it isn't traced any more.");
  as_var(t.var).bind_root(t.orig);
  return make_map({keyword("untraced"), make_string(name)});
}

// Restores only live records, counting them, then forgets every record, stale ones included.
Value untrace_all() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  int64_t n = 0;
  for (const auto& [name, t] : s.traced) {
    if (!live_locked(name, t)) continue;
    as_var(t.var).bind_root(t.orig);
    ++n;
  }
  s.traced.clear();
  return make_map({keyword("count"), Value::integer(n)});
}

std::vector<std::string> traced() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::vector<std::string> out;
  for (const auto& [name, t] : s.traced)
    if (live_locked(name, t)) out.push_back(name);
  return out;  // a std::map keeps them sorted
}

// Answers every entry with an id above since, oldest first, as texts only; live values come one at
// a time through value. last is the largest id returned, or since when none is newer, and with a
// non-empty log at least its newest id, so passing last back next time yields only newer calls.
Value log_since(int64_t since) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::vector<Value> entries;
  int64_t last = since;
  for (auto it = s.log.upper_bound(since); it != s.log.end(); ++it) {
    const Entry& e = it->second;
    std::vector<Value> kvs{keyword("id"),   Value::integer(it->first), keyword("depth"),   Value::integer(e.depth),
                           keyword("fn"),   make_string(e.fn),         keyword("args"),    make_string(e.args),
                           keyword("pending"), Value::boolean(e.pending)};
    if (e.ret) kvs.insert(kvs.end(), {keyword("ret"), make_string(*e.ret)});
    if (e.threw) kvs.insert(kvs.end(), {keyword("threw"), make_string(*e.threw)});
    entries.push_back(make_map(kvs));
    last = it->first;
  }
  if (!s.log.empty()) last = std::max(last, s.log.rbegin()->first);
  return make_map({keyword("entries"), make_vector(entries), keyword("last"), Value::integer(last)});
}

Value clear() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.log.clear();
  return make_map({keyword("cleared"), Value::boolean(true)});
}

Value value(int64_t id, std::string_view part) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.log.find(id);
  if (it == s.log.end()) return gone();
  // Any part other than "args" answers the return value, which is nil while pending or after a
  // throw.
  return part == "args" ? it->second.args_v : it->second.ret_v;
}

Value op(std::string_view name, const Value& args) {
  // Any std::exception from an op becomes {:error s}, so the answer is data.
  try {
    if (name == "trace") return trace(string_arg(args, "sym"), string_arg(args, "ns"));
    if (name == "untrace") return untrace(string_arg(args, "sym"), string_arg(args, "ns"));
    if (name == "untrace-all") return untrace_all();
    if (name == "clear") return clear();
    if (name == "traced") {
      std::vector<Value> names;
      for (const std::string& n : traced()) names.push_back(make_string(n));
      return make_map({keyword("names"), make_vector(names)});
    }
    if (name == "log") {
      const Value* since = is_map(args) ? get(args, keyword("since")) : nullptr;
      // A missing or non-integer :since becomes -1, below every id, so the whole log comes back.
      return log_since(since && since->is_int() ? since->as_int() : -1);
    }
    return error_map("Unknown trace op " + std::string(name) + ".");
  } catch (const std::exception& e) {
    return error_map(std::string("Trace: ") + e.what());
  }
}

}  // namespace kelp::rt::trace
