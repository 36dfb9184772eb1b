/*
 * Switches line counting on and off and reads per-line hit counts, for the editor's gutter. Mode
 * changes read and set the instrumentation mode under instrument_lock(), so each check-then-set is
 * one step. The counts themselves come from kelp.profile functions looked up at each call, and
 * fetch filters them down to one file with for_file. Every public function catches any exception
 * and answers an {:error ...} map instead.
 */
#include "kelp/rt/line_counts.hpp"

#include <exception>
#include <map>
#include <mutex>

#include "kelp/data/map.hpp"
#include "kelp/data/sorted.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/rt/fn.hpp"
#include "kelp/rt/instrument.hpp"
#include "kelp/rt/lazy.hpp"
#include "kelp/rt/namespace.hpp"
#include "kelp/rt/throwable.hpp"
#include "kelp/rt/var.hpp"

namespace kelp::rt::line_counts {

namespace {

Value error_map(std::string_view sentence) { return make_map({keyword("error"), make_string(sentence)}); }

// "Line counts: " and what went wrong.
Value caught_error() { return error_map("Line counts: " + current_exception_message()); }

// The kelp.profile function named name, or nil when this runtime has none.
Value profile_fn(std::string_view name) {
  // Looked up on every call and never loaded, so this answers nil until kelp.profile exists and
  // its var is bound.
  Namespace* ns = find_ns("kelp.profile");
  if (!ns) return {};
  Value v = ns->find_interned(symbol(name));
  // Only a var interned in kelp.profile itself counts; a symbol merely referred there yields nil.
  return v.is(Kind::Var) && as_var(v).is_bound() ? as_var(v).deref() : Value();
}

Value mode_value(InstrumentMode m) {
  // Any other mode, including none, is reported as false.
  return m == InstrumentMode::COUNTS ? keyword("counts")
         : m == InstrumentMode::DEBUG ? keyword("debug")
                                        : Value::boolean(false);
}

Value set_counting_locked(bool on) {
  Value answer = make_map({keyword("on?"), Value::boolean(on)});
  if (on) {
    // The mode is read before it changes so the answer can say debug was ended.
    const bool was_debug = instrument_mode() == InstrumentMode::DEBUG;
    set_instrument_mode(InstrumentMode::COUNTS);
    if (was_debug) answer = assoc(answer, keyword("was-debug?"), Value::boolean(true));
  } else if (instrument_mode() == InstrumentMode::COUNTS) {
    set_instrument_mode(InstrumentMode::NONE);
  }
  return answer;
}

}  // namespace

// Only the line-counts function is checked; clear! may still be missing.
bool available() { return !profile_fn("line-counts").is_nil(); }

Value set_counting(bool on) {
  try {
    std::lock_guard lock(instrument_lock());
    return set_counting_locked(on);
  } catch (...) {
    return caught_error();
  }
}

Value toggle() {
  try {
    std::lock_guard lock(instrument_lock());
    // The mode is read and flipped while this function holds the lock.
    return set_counting_locked(instrument_mode() != InstrumentMode::COUNTS);
  } catch (...) {
    return caught_error();
  }
}

Value off_if_counting() {
  try {
    std::lock_guard lock(instrument_lock());
    // nil rather than a map means counting was not on and nothing changed.
    if (instrument_mode() != InstrumentMode::COUNTS) return {};
    return set_counting_locked(false);
  } catch (...) {
    return caught_error();
  }
}

Value clear() {
  try {
    Value f = profile_fn("clear!");
    if (f.is_nil()) return error_map(NO_API);
    call(f);
    return make_map({keyword("ok"), Value::boolean(true)});
  } catch (...) {
    return caught_error();
  }
}

Value fetch(const std::string& path) {
  try {
    Value f = profile_fn("line-counts");
    if (f.is_nil()) return error_map(NO_API);
    // The mode is read after the call and without the lock, so it reflects the mode at that
    // moment.
    return make_map({keyword("counts"), for_file(call(f), path), keyword("mode"), mode_value(instrument_mode())});
  } catch (...) {
    return caught_error();
  }
}

Value for_file(const Value& counts, const std::string& path) {
  const std::string want = canonical_source_path(path);
  std::map<int64_t, int64_t> hits;
  std::map<std::string, std::string> canonical;  // each entry's file, made canonical once
  // An empty canonical path stops the loop at once, giving an empty map.
  for (Value s = rt::seq(counts); !s.is_nil() && !want.empty(); s = rt::next(s)) {
    Value e = rt::first(s);
    const Value* file = get(e, keyword("file"));
    const Value* line = get(e, keyword("line"));
    const Value* n = get(e, keyword("hits"));
    // Entries with a missing or mistyped file, line or hits are skipped silently.
    if (!file || !file->is(Kind::String) || !line || !line->is_int() || !n || !n->is_int()) continue;
    std::string f(str_view(*file));
    // Each distinct file string is made canonical once, however many entries name it.
    auto [it, fresh] = canonical.try_emplace(f);
    if (fresh) it->second = canonical_source_path(f);
    if (it->second == want) hits[line->as_int()] += n->as_int();
  }
  std::vector<Value> kvs;
  for (const auto& [line, n] : hits) {
    kvs.push_back(Value::integer(line));
    kvs.push_back(Value::integer(n));
  }
  // std::map iterates in ascending line order, so kvs go in sorted.
  return make_sorted_map(kvs);
}

std::string label(int64_t n) {
  auto tenths = [](int64_t whole, int64_t tenth, const char* unit) {
    return std::to_string(whole) + "." + std::to_string(tenth) + unit;
  };
  if (n < 1000) return std::to_string(n);
  // 1999 gives 1999/1000 = 1 and 1999/100 % 10 = 9, so "1.9k".
  if (n < 10000) return tenths(n / 1000, n / 100 % 10, "k");
  // 12345 gives "12k"; 999999 gives "999k".
  if (n < 1000000) return std::to_string(n / 1000) + "k";
  // 1234567 gives 1 and 12 % 10 = 2, so "1.2M"; 12345678 gives "12.3M".
  return tenths(n / 1000000, n / 100000 % 10, "M");
}

}  // namespace kelp::rt::line_counts
