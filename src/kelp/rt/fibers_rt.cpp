/*
 * Records the fibers spawned through kelp.fibers/spawn once watching starts, and answers the
 * Processes panel's ops as kelp maps. watch swaps the spawn var's root for a wrapper that calls
 * the original spawn. The wrapper then files the fiber under a fresh id and asks
 * kelp.fibers/monitor! to call on_finished when it ends. on_finished queues the id and trims the
 * oldest finished entries past KEEP_FINISHED. list and signal copy what they need under the
 * registry's mutex and query fiber state after releasing it. op turns any throw into an {:error}
 * map.
 */
#include "kelp/rt/fibers_rt.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/exec/call_trace.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/fn.hpp"
#include "kelp/rt/namespace.hpp"
#include "kelp/rt/throwable.hpp"
#include "kelp/rt/var.hpp"

namespace kelp::rt::fibers_rt {

namespace {

// What the panel shows of one fiber; the fiber value itself is held so list can ask its state and
// signal can interrupt or kill it.
struct Entry {
  Value fiber;
  std::string label;
  int64_t at;  // spawned, epoch milliseconds
};

// The process-wide record of spawned fibers. Finished ids are kept oldest first, so a spawn never scans the fibers.
struct Registry {
  std::mutex mutex;
  // Ids start at 1 and only grow, so an id that was forgotten is not handed out again in this
  // process.
  int64_t next = 1;
  std::map<int64_t, Entry> fibers;  // by id
  // Ids of ended fibers in the order on_finished queued them, so the front is the first to be
  // evicted.
  std::deque<int64_t> finished;
  // Set once the spawn var's root has been replaced, so a second watch does not wrap the wrapper.
  bool wrapped = false;
};

Registry& registry() {
  static auto* r = new Registry();  // never destroyed: a carrier may finish a fiber while the process exits
  return *r;
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Value error_map(std::string_view sentence) { return make_map({keyword("error"), make_string(sentence)}); }

std::string text_of(const Value& v) {
  std::string s;
  append_str(s, v);
  return s;
}

// The kelp.fibers var named name, or nil when this runtime has none.
Value fibers_var(std::string_view name) {
  Namespace* ns = find_ns("kelp.fibers");
  if (!ns) return {};
  Value v = ns->find_interned(symbol(name));
  // A missing namespace, a missing var and a var with no root all read as nil here.
  return v.is(Kind::Var) && as_var(v).has_root() ? v : Value();
}

Value fibers_fn(std::string_view name) {
  Value v = fibers_var(name);
  // Throws rather than answering: op turns the throw into {:error NO_API}, record's caller
  // swallows it and state_of reads it as :dead.
  if (v.is_nil()) throw_illegal_state(NO_API);
  return as_var(v).deref();
}

void on_finished(int64_t id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.fibers.contains(id)) return;  // forgotten meanwhile
  r.finished.push_back(id);
  // Past KEEP_FINISHED the oldest finished entries leave both containers; with 50 kept, the 51st
  // fiber to finish evicts the first one that finished.
  while (r.finished.size() > KEEP_FINISHED) {
    r.fibers.erase(r.finished.front());
    r.finished.pop_front();
  }
}

void record(const Value& fiber, const Value& f) {
  Registry& r = registry();
  // The entry, label included, is built before the lock is taken, so printing the function runs
  // unlocked.
  Entry entry{fiber, label(f), now_ms()};
  int64_t id;
  {
    std::lock_guard lock(r.mutex);
    id = r.next++;
    r.fibers.emplace(id, std::move(entry));
  }
  // Outside the lock: a fiber that has already ended calls the monitor at once.
  call(fibers_fn("monitor!"), {fiber, make_native("orrery.fibers-rt/on-finished", 1, 1, [id](Args) {
                                 // The id is captured, so the one argument monitor! passes is not
                                 // needed to find the entry.
                                 on_finished(id);
                                 return Value();
                               })});
}

Value recording_spawn(const Value& spawn) {
  return make_native("orrery.fibers-rt/recording-spawn", 1, -1, [spawn](Args a) {
    // The original spawn runs first; if it throws, the throw reaches the caller and nothing is
    // recorded.
    Value fiber = call(spawn, a);
    try {
      // a[0] is the function handed to spawn, which gives the label; the native's minimum of one
      // argument guarantees it exists.
      record(fiber, a[0]);
    } catch (...) {
      // A failure to record never reaches the spawner.
    }
    return fiber;
  });
}

Value watch() {
  Value spawn = fibers_var("spawn");
  if (spawn.is_nil()) return error_map(NO_API);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Checked under the lock, so two concurrent watches still wrap spawn once.
  if (!r.wrapped) {
    as_var(spawn).bind_root(recording_spawn(as_var(spawn).root()));
    r.wrapped = true;
  }
  return make_map({keyword("watching?"), Value::boolean(true)});
}

Value state_of(const Value& fiber) {
  try {
    return call(fibers_fn("state"), {fiber});
  } catch (...) {
    // Any failure, including kelp.fibers disappearing, reads as :dead, so list still shows the
    // entry and signal reports it finished.
    return keyword("dead");
  }
}

bool is_finished(const Value& state) { return state == keyword("done") || state == keyword("dead"); }

Value list() {
  std::vector<std::pair<int64_t, Entry>> entries;
  bool watching;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    watching = r.wrapped;
    // Ids grow in spawn order, so walking the id-ordered map backwards gives newest first; the
    // copy lets state_of run after the lock is released.
    entries.assign(r.fibers.rbegin(), r.fibers.rend());
  }
  const int64_t now = now_ms();
  std::vector<Value> out;
  for (const auto& [id, e] : entries)
    out.push_back(make_map({keyword("id"), Value::integer(id), keyword("label"), make_string(e.label),
                            keyword("state"), state_of(e.fiber), keyword("age-ms"),
                            Value::integer(std::max<int64_t>(0, now - e.at))}));
  return make_map({keyword("watching?"), Value::boolean(watching), keyword("fibers"), make_vector(out)});
}

Value signal(const Value& args, bool kill) {
  // args may be nil or lack :id; a missing or non-integer id finds no entry and answers "No fiber
  // #...".
  const Value* idv = args.is_nil() ? nullptr : get(args, keyword("id"));
  Value id = idv ? *idv : Value();
  std::optional<Entry> entry;
  if (id.is_int()) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.fibers.find(id.as_int()); it != r.fibers.end()) entry = it->second;
  }
  if (!entry) return error_map("No fiber #" + text_of(id) + ".");
  const std::string finished = "Fiber #" + text_of(id) + " has already finished.";
  // A fiber already done or dead is refused before it is signalled.
  if (is_finished(state_of(entry->fiber))) return error_map(finished);
  Value ex = make_ex_info(SIGNAL_MESSAGE, make_map({keyword("fiber"), id}));
  // A falsey answer from kill! or interrupt! is also read as finished, which covers a fiber that
  // ends between the state check and the signal.
  if (!call(fibers_fn(kill ? "kill!" : "interrupt!"), {entry->fiber, ex}).truthy()) return error_map(finished);
  return make_map({keyword("ok"), Value::boolean(true)});
}

Value forget() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Only finished fibers are dropped; running ones stay listed.
  for (int64_t id : r.finished) r.fibers.erase(id);
  r.finished.clear();
  return make_map({keyword("ok"), Value::boolean(true)});
}

// "Processes: " and what went wrong.
Value caught_error() { return error_map("Processes: " + current_exception_message()); }

// Clojure's munged names back to what the programmer wrote: worker_QMARK_ -> worker?, my_app -> my-app.
std::string demunge_part(std::string_view s) {
  static const std::map<std::string_view, std::string_view> names = {
      {"_COLON_", ":"}, {"_PLUS_", "+"},  {"_GT_", ">"},      {"_LT_", "<"},      {"_EQ_", "="},
      {"_TILDE_", "~"}, {"_BANG_", "!"},  {"_CIRCA_", "@"},   {"_SHARP_", "#"},   {"_SINGLEQUOTE_", "'"},
      {"_DOUBLEQUOTE_", "\""}, {"_PERCENT_", "%"}, {"_CARET_", "^"}, {"_AMPERSAND_", "&"}, {"_STAR_", "*"},
      {"_BAR_", "|"},   {"_LBRACE_", "{"}, {"_RBRACE_", "}"}, {"_LBRACK_", "["}, {"_RBRACK_", "]"},
      {"_SLASH_", "/"}, {"_BSLASH_", "\\"}, {"_QMARK_", "?"}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '_') {
      // A token runs from this underscore to the next one. In "worker_QMARK_" the underscore at 6
      // pairs with the one at 12, and "_QMARK_" becomes "?".
      size_t end = s.find('_', i + 1);
      if (end != std::string_view::npos) {
        auto it = names.find(s.substr(i, end - i + 1));
        if (it != names.end()) {
          out += it->second;
          i = end + 1;
          continue;
        }
      }
      // An underscore that opens no known token becomes a hyphen, and scanning resumes right after
      // it. For example, "a_x_QMARK_" gives "a-x?", because "_x_" is not a token but "_QMARK_" is.
      out += '-';
    } else {
      out += s[i];
    }
    ++i;
  }
  return out;
}

// Drops each "$fn__" and the digits after it: the anonymous functions inside a named one.
std::string without_anonymous_parts(std::string_view s) {
  std::string out;
  constexpr std::string_view FN = "$fn__";
  for (size_t i = 0; i < s.size();) {
    if (s.substr(i, FN.size()) == FN) {
      size_t j = i + FN.size();
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      // Only "$fn__" followed by at least one digit is dropped. For example,
      // "app$run$fn__12$fn__34" becomes "app$run", while a bare "$fn__" is kept.
      if (j > i + FN.size()) {
        i = j;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

bool available() { return !fibers_var("spawn").is_nil(); }

Value op(const Value& k, const Value& args) {
  exec::CallBaseScope call_base;  // a throw caught below leaves no frames behind
  try {
    // Checked first, so every op, including an unknown one, reports NO_API on a runtime without
    // kelp.fibers.
    if (!available()) return error_map(NO_API);
    if (k == keyword("watch")) return watch();
    if (k == keyword("list")) return list();
    if (k == keyword("interrupt")) return signal(args, false);
    if (k == keyword("kill")) return signal(args, true);
    if (k == keyword("forget")) return forget();
    return error_map("Unknown Processes op " + text_of(k));
  } catch (...) {
    return caught_error();
  }
}

std::string label_of_name(std::string_view printed) {
  std::string_view name = printed;
  // A trailing at-sign and hexadecimal digits: the object's identity, not its name.
  if (size_t at = name.rfind('@'); at != std::string_view::npos &&
                                   std::all_of(name.begin() + at + 1, name.end(), [](char c) {
                                     return std::isxdigit(static_cast<unsigned char>(c));
                                   }))
    name = name.substr(0, at);
  std::string n = trim(name);
  // "clojure.lang.AFunction" is the type name Fn reports, so a printed name containing it carries
  // no real function name.
  if (n.empty() || n.find("AFunction") != std::string::npos) return "a fn";
  n = without_anonymous_parts(n);
  std::string out;
  size_t start = 0;
  // Each '$'-separated part is demunged and the parts are joined with '/'. For example,
  // "my_app.core$worker_QMARK_@1f2e" loses "@1f2e" and becomes "my-app.core/worker?".
  for (size_t dollar; (dollar = n.find('$', start)) != std::string::npos; start = dollar + 1) {
    out += demunge_part(std::string_view(n).substr(start, dollar - start));
    out += '/';
  }
  return out + demunge_part(std::string_view(n).substr(start));
}

std::string label(const Value& f) {
  try {
    // Printing the function may throw; the label then falls back to "a fn" rather than failing the
    // spawn.
    return label_of_name(text_of(f));
  } catch (...) {
    return "a fn";
  }
}

}  // namespace kelp::rt::fibers_rt
