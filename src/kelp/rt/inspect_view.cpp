/*
 * Runs the inspector's ops (start, in, out, page, meta, table, def, earlier, later) and renders
 * its view as a map of display strings. Each op works on a copy of the View taken under the
 * state's mutex, and the stored view is replaced only when the op and its render both succeed.
 * Values are shown through clojure.datafy's datafy and nav, or as they are when that namespace is
 * absent. Entries are read one page at a time and never past MAX_ENTRIES, so a lazy sequence is
 * realised only as far as it is shown. A failure becomes a :note on the last good view.
 */
#include "kelp/rt/inspect_view.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "kelp/data/map.hpp"
#include "kelp/data/set.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/exec/call_trace.hpp"
#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/read/edn.hpp"
#include "kelp/rt/fn.hpp"
#include "kelp/rt/lazy.hpp"
#include "kelp/rt/namespace.hpp"
#include "kelp/rt/throwable.hpp"
#include "kelp/rt/var.hpp"

namespace kelp::rt::inspect {

namespace {

// Print limits for the one-line previews of entries and table cells; the LEAF limits below are for
// the full text of a value that is not a collection.
constexpr int64_t PREVIEW_LENGTH = 8;
constexpr int64_t PREVIEW_DEPTH = 4;
constexpr int64_t LEAF_LENGTH = 100;
constexpr int64_t LEAF_DEPTH = 10;
// A key's label is printed like a preview and kept to this many characters; the pane cuts it further to fit.
constexpr int64_t LABEL_CHARS = 200;
// The widest pane served: sizes arrive from the wire, and every row is padded to the pane's width.
constexpr int64_t MAX_COLS = 10000;

// A failure of an op's own making: its message is the note.
struct OpFailure {
  std::string message;
};

// --- Text in code points.

int64_t width_of(std::string_view s) {
  // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), so the answer is code points
  // rather than display columns: "é" is two bytes but counts 1.
  int64_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// s cut to width characters, its last one "…" when it was longer.
std::string fit(const std::string& s, int64_t width) {
  // A width below 1 is raised to 1, so the shortest answer for a longer s is "…" alone;
  // fit("abcdef", 4) keeps three code points and gives "abc…".
  width = std::max<int64_t>(width, 1);
  if (width_of(s) <= width) return s;
  const std::u32string wide = to_u32(s);
  return to_utf8(std::u32string_view(wide).substr(0, static_cast<std::size_t>(width - 1))) + "\u2026";
}

// Only ever lengthens: a string already wider than width comes back unchanged.
std::string pad(std::string s, int64_t width) {
  const int64_t w = width_of(s);
  if (w < width) s.append(static_cast<std::size_t>(width - w), ' ');
  return s;
}

// --- Reading op arguments.

Value arg(const Value& args, std::string_view k) {
  // Args that are not a map, or a missing key, give nil, so every argument of such a call counts
  // as absent.
  if (!is_map(args)) return Value();
  const Value* v = get(args, keyword(k));
  return v ? *v : Value();
}

// Absent or nil gives nothing; any other non-integer throws OpFailure, which run_op turns into the
// view's note.
std::optional<int64_t> int_arg(const Value& args, std::string_view k) {
  const Value v = arg(args, k);
  if (v.is_nil()) return std::nullopt;
  if (!v.is_int()) throw OpFailure{"The inspector's " + std::string(k) + " must be a whole number."};
  return v.as_int();
}

// Strings as they are, symbols in printed form; anything else is "", which callers treat as not
// given.
std::string text_arg(const Value& args, std::string_view k) {
  const Value v = arg(args, k);
  if (v.is(Kind::String)) return std::string(str_view(v));
  if (v.is(Kind::Symbol)) return pr_str(v);
  return "";
}

// --- datafy and nav. kelp carries clojure.datafy; a runtime without it (or where it fails to load) treats both as
// identity, which is what they are for plain data anyway.

Value datafy_var(std::string_view name) {
  // The require is tried at most once per process, and its failure is swallowed; after that each
  // call only looks the var up, so a missing namespace keeps both functions as identity.
  static std::once_flag loaded;
  std::call_once(loaded, [] {
    try {
      if (!find_ns("clojure.datafy")) eval_string("(clojure.core/require 'clojure.datafy)");
    } catch (...) {
    }
  });
  Namespace* ns = find_ns("clojure.datafy");
  if (!ns) return Value();
  const Value var = ns->find_interned(symbol(name));
  return var.is(Kind::Var) ? as_var(var).deref() : Value();
}

Value datafy(const Value& v) {
  const Value f = datafy_var("datafy");
  return is_fn(f) ? call(f, {v}) : v;
}

Value nav(const Value& coll, const Value& k, const Value& v) {
  const Value f = datafy_var("nav");
  return is_fn(f) ? call(f, {coll, k, v}) : v;
}

// --- Collections.

bool is_sequential(const Value& v) { return v.has(SEQUENTIAL); }

std::string key_label(const Value& k) { return preview(k, LABEL_CHARS); }

// bounded_count can answer MAX_ENTRIES + 1 for a longer sequence; the min keeps paging inside the
// cap.
int64_t total_of(const Value& v) { return std::min(bounded_count(v, MAX_ENTRIES), MAX_ENTRIES); }

int64_t start_of(const View& view, int64_t total) {
  // Index of the current page's first entry, with rows taken as at least 1; capped at total, so a
  // page past the end starts at total and shows nothing.
  return std::min(view.page * std::max<int64_t>(view.rows, 1), total);
}

// Vector rows are indexed by the integer keys table_keys makes for them; any other row is looked
// up by key. A missing cell is nil.
Value cell_of(const Value& child, const Value& key) {
  if (child.is(Kind::Vector)) {
    const Value* x = vector_get(child, key.as_int());
    return x ? *x : Value();
  }
  const Value* x = get(child, key);
  return x ? *x : Value();
}

bool has_metadata(const Value& v) {
  const Value m = meta(v);
  // An empty metadata map counts as none.
  return !m.is_nil() && count(m) != 0;
}

Value kw(std::string_view k) { return keyword(k); }
Value str(std::string_view s) { return make_string(s); }

// An OpFailure gives its message; a runtime throwable gives its message, or its class's simple
// name and "." when that message is empty or not a string; anything else gives one fixed sentence.
Value message_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const OpFailure& f) {
    return str(f.message);
  } catch (...) {
    const Value t = as_throwable(std::current_exception());
    if (t.is(Kind::Throwable)) {
      const Value m = throwable(t).message();
      if (m.is(Kind::String) && !str_view(m).empty()) return m;
      return str(std::string(throwable(t).cls().simple_name()) + ".");
    }
    return str("The inspector failed.");
  }
}

// --- Ops on a copy of the state. Each answers the extra keys of its view map (:note :cursor :defd).

using Extra = std::vector<Value>;

// view.at must index roots. The stack becomes a single frame holding the datafied root, on its
// first page, in table mode.
void restart_at_root(View& view) {
  const Root& root = view.roots[static_cast<std::size_t>(view.at)];
  view.stack = {Frame{root.label, Value(), datafy(root.value)}};
  view.page = 0;
  view.table = true;
}

Extra op_start(View& view, const Value& args) {
  // Sizes come from the caller, so both are clamped before use; an oversized cols would make every
  // padded row that wide.
  if (const auto rows = int_arg(args, "rows")) view.rows = std::clamp<int64_t>(*rows, 1, MAX_ENTRIES);
  if (const auto cols = int_arg(args, "cols")) view.cols = std::clamp<int64_t>(*cols, 1, MAX_COLS);
  std::string label = text_arg(args, "label");
  if (label.empty()) label = DEFAULT_LABEL;
  // push_root sets view.at to the new root (or keeps it on an identical one), which
  // restart_at_root then opens.
  push_root(view, arg(args, "value"), label);
  restart_at_root(view);
  return {};
}

const Frame& top(const View& view) {
  if (view.stack.empty()) throw OpFailure{"Nothing is open in the inspector."};
  return view.stack.back();
}

Extra op_in(View& view, const Value& args) {
  const Frame& here = top(view);
  const auto idx = int_arg(args, "idx");
  if (!idx) throw OpFailure{"Say which entry to go into."};
  // entries clamps a negative start to 0 and would answer entry 0, so the sign of idx is checked
  // after the lookup as well.
  const std::vector<Entry> found = entries(here.value, *idx, 1);
  if (*idx < 0 || found.empty()) throw OpFailure{"There is no entry " + std::to_string(*idx) + " here."};
  const Entry& e = found.front();
  // nav runs on the parent collection first, then datafy on what it answers.
  Value child = datafy(nav(here.value, e.key, e.child));
  Frame& from = view.stack.back();
  // The cursor is kept relative to the page: with 10 rows on page 2, going into idx 23 gives start
  // 20 and cursor 3. The page is saved so op_out returns to it.
  from.cursor = std::max<int64_t>(*idx - start_of(view, total_of(here.value)), 0);
  from.page = view.page;
  view.stack.push_back(Frame{e.label, e.key, std::move(child)});
  view.page = 0;
  return {};
}

Extra op_out(View& view) {
  // At the root this does nothing and answers no cursor.
  if (view.stack.size() <= 1) return {};
  view.stack.pop_back();
  view.page = view.stack.back().page;
  return {kw("cursor"), Value::integer(view.stack.back().cursor)};
}

Extra op_page(View& view, const Value& args) {
  const Frame& here = top(view);
  const auto delta = int_arg(args, "delta");
  if (!delta) throw OpFailure{"Say how many pages to move."};
  if (!has_entries(here.value)) return {};
  const int64_t total = total_of(here.value);
  // Index of the last page: 25 entries at 10 rows gives 24 / 10 = 2; an empty collection gives 0.
  const int64_t last = std::max<int64_t>(total - 1, 0) / std::max<int64_t>(view.rows, 1);
  // The page never exceeds MAX_ENTRIES, so clamping the delta first keeps the sum from overflowing.
  const int64_t step = std::clamp<int64_t>(*delta, -2 * MAX_ENTRIES, 2 * MAX_ENTRIES);
  view.page = std::clamp<int64_t>(view.page + step, 0, last);
  return {};
}

Extra op_meta(View& view, const Value& args) {
  top(view);
  const int64_t cursor = int_arg(args, "cursor").value_or(0);
  // Toggles metadata. If a metadata frame is anywhere on the stack, everything from the first one
  // up is dropped, including frames opened inside it, and the frame below gets back its page and
  // cursor.
  const auto shown = std::find_if(view.stack.begin(), view.stack.end(), [](const Frame& f) { return f.is_meta; });
  if (shown != view.stack.end()) {
    view.stack.erase(shown, view.stack.end());
    view.page = view.stack.back().page;
    return {kw("cursor"), Value::integer(view.stack.back().cursor)};
  }
  Frame& here = view.stack.back();
  // With no metadata the stack stays as it was and the caller's cursor is echoed back with the
  // note.
  if (!has_metadata(here.value)) return {kw("note"), str("no metadata"), kw("cursor"), Value::integer(cursor)};
  Value m = datafy(meta(here.value));
  here.cursor = cursor;
  here.page = view.page;
  // The keyword key marks this step in the path that op_def records.
  view.stack.push_back(Frame{std::string(META_LABEL), keyword("orrery.inspect", "meta"), std::move(m), 0, 0, true});
  view.page = 0;
  return {};
}

// Whether the current page can be formatted as a table.
bool tabular(const View& view) {
  if (view.stack.empty()) return false;
  const Value& v = view.stack.back().value;
  if (!has_entries(v)) return false;
  const int64_t start = start_of(view, total_of(v));
  return format_table(entries(v, start, view.rows), view.cols).has_value();
}

Extra op_table(View& view) {
  if (!tabular(view)) return {kw("note"), str("not tabular")};
  // Even when this turns table mode on, render still falls back to the list on any page that
  // cannot be a table.
  view.table = !view.table;
  return {};
}

// name as one unqualified symbol, or nothing.
std::optional<Value> plain_symbol(const std::string& name) {
  // The name is read as EDN, so only a read that yields a symbol without a namespace passes; the
  // answer is rebuilt from the symbol's name alone.
  const Result<Value> read = read_edn(name);
  if (!read.ok() || !is_symbol(*read) || read->as<Symbol>().has_ns()) return std::nullopt;
  return symbol(read->as<Symbol>().name());
}

// Binds the current frame's value to name in target-ns (default user), interning the var when
// missing. The var's metadata records :ns, :name and the keys taken from the root down. Answers
// :defd with the var's printed form.
Extra op_def(View& view, const Value& args) {
  const Frame& here = top(view);
  const std::optional<Value> sym = plain_symbol(text_arg(args, "name"));
  if (!sym) throw OpFailure{"Give one unqualified name, like my-value."};
  std::string ns_name = text_arg(args, "target-ns");
  if (ns_name.empty()) ns_name = "user";
  Namespace* ns = find_ns(ns_name);
  if (!ns) throw OpFailure{"There is no namespace " + ns_name + "."};
  std::vector<Value> path;
  // Index 0 is the root frame, whose key is nil, so the path starts at the first step in.
  for (std::size_t i = 1; i < view.stack.size(); ++i) path.push_back(view.stack[i].key);
  const Value var = ns->intern(*sym);
  Var& v = as_var(var);
  v.bind_root(here.value);
  v.set_meta(make_map({kw("ns"), ns_value(ns), kw("name"), *sym, keyword("orrery.inspect", "path"),
                       make_vector(path)}));
  return {kw("defd"), str(pr_str(var))};
}

// Moves through the root history by one. Out of range, it answers a note and leaves the view
// alone; in range, restart_at_root reopens that root at its top.
Extra op_step(View& view, int64_t by) {
  const int64_t to = view.at + by;
  if (view.roots.empty() || to < 0 || to >= static_cast<int64_t>(view.roots.size()))
    return {kw("note"), str(by < 0 ? "No earlier object." : "No later object.")};
  view.at = to;
  restart_at_root(view);
  return {};
}

Extra dispatch(View& view, const Value& op, const Value& args) {
  std::string name;
  // A keyword op is matched by its name alone, so its namespace is ignored.
  if (op.is(Kind::Keyword)) name = op.as<Keyword>().name();
  if (op.is(Kind::String)) name = str_view(op);
  if (name == "start") return op_start(view, args);
  if (name == "in") return op_in(view, args);
  if (name == "out") return op_out(view);
  if (name == "page") return op_page(view, args);
  if (name == "meta") return op_meta(view, args);
  if (name == "table") return op_table(view);
  if (name == "def") return op_def(view, args);
  if (name == "earlier") return op_step(view, -1);
  if (name == "later") return op_step(view, 1);
  throw OpFailure{"The inspector has no op " + pr_str(op) + "."};
}

// Used only when even the last good view fails to render.
Value bare_view(const Value& note) {
  return make_map({kw("path"), str(""), kw("info"), str(""), kw("header"), str(""), kw("note"), note});
}

Value with_extra(Value view, const Extra& extra) {
  // extra is a flat key, value list; an odd trailing element is dropped.
  for (std::size_t i = 0; i + 1 < extra.size(); i += 2) view = assoc(view, extra[i], extra[i + 1]);
  return view;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------

View ViewState::snapshot() const {
  std::lock_guard lock(mutex_);
  return view_;
}

bool has_entries(const Value& v) { return is_map(v) || is_set(v) || is_sequential(v); }

int64_t bounded_count(const Value& v, int64_t n) {
  // Counted values and values that are not seqs are counted directly, with a negative count shown
  // as 0. Otherwise at most n + 1 elements are walked, so n + 1 means more than n: for n = 3 over
  // an endless seq, seen reaches 4 and the loop breaks.
  if (v.has(COUNTED) || !v.has(SEQ)) return count(v) < 0 ? 0 : count(v);
  int64_t seen = 0;
  for (Value s = rt::seq(v); !s.is_nil() && seen <= n; s = rt::next(s)) {
    if (++seen > n) break;
  }
  return seen;
}

std::vector<Entry> entries(const Value& v) { return entries(v, 0, MAX_ENTRIES); }

std::vector<Entry> entries(const Value& v, int64_t start, int64_t n) {
  std::vector<Entry> out;
  start = std::max<int64_t>(start, 0);
  // start + n never passes MAX_ENTRIES, so no page reaches beyond the cap.
  n = std::min(n, MAX_ENTRIES - start);
  if (n <= 0 || !has_entries(v)) return out;
  const auto want = static_cast<std::size_t>(n);
  int64_t i = 0;
  if (is_map(v)) {
    v.obj()->each_entry([&](const Value& k, const Value& x) {
      // A map entry's key is its map key, labelled by preview; the callback answers whether fewer
      // than want entries are gathered yet.
      if (i++ >= start) out.push_back(Entry{k, key_label(k), x});
      return out.size() < want;
    });
  } else if (is_set(v)) {
    v.obj()->each([&](const Value& x) {
      // A set element is its own key, and its label is its position in the set's iteration order.
      if (i >= start) out.push_back(Entry{x, std::to_string(i), x});
      ++i;
      return out.size() < want;
    });
  } else if (v.is(Kind::Vector)) {
    for (i = start; out.size() < want; ++i) {
      const Value* x = vector_get(v, i);
      if (!x) break;
      out.push_back(Entry{Value::integer(i), std::to_string(i), *x});
    }
  } else {
    // A list or sequence: walked no further than the last entry wanted, realising nothing beyond it.
    for (Value s = rt::seq(v); !s.is_nil(); ++i) {
      if (i >= start) out.push_back(Entry{Value::integer(i), std::to_string(i), rt::first(s)});
      if (out.size() >= want) break;
      s = rt::next(s);
    }
  }
  return out;
}

std::string preview(const Value& v, int64_t width) {
  width = std::max<int64_t>(width, 1);
  PrintOptions o;
  o.length = PREVIEW_LENGTH;
  o.depth = PREVIEW_DEPTH;
  // One character beyond width lets the printer stop early while still showing fit that the text
  // was longer, so fit adds the "…".
  o.max_chars = width + 1;
  return fit(pr_str(v, o), width);
}

std::string type_name(const Value& v) {
  if (v.is_nil()) return "nil";
  const std::string_view full = kelp::type_name(v);
  // Keeps what follows the last dot of the runtime's type name, or the whole name when it has no
  // dot.
  const std::size_t dot = full.rfind('.');
  return std::string(dot == std::string_view::npos ? full : full.substr(dot + 1));
}

// Map rows qualify when all are maps of the first's size holding every key of the first, and the
// columns are the first's keys in its order. Vector rows qualify when all have the first's length,
// with columns 0..n-1. Anything else, or no rows, gives nothing.
std::optional<std::vector<Value>> table_keys(const std::vector<Value>& children) {
  if (children.empty()) return std::nullopt;
  const Value& first = children.front();
  std::vector<Value> keys;
  if (is_map(first)) {
    const int64_t n = count(first);
    for (const Value& c : children) {
      if (!is_map(c) || count(c) != n) return std::nullopt;
    }
    first.obj()->each_entry([&](const Value& k, const Value&) {
      keys.push_back(k);
      return true;
    });
    for (const Value& c : children) {
      for (const Value& k : keys)
        if (!contains(c, k)) return std::nullopt;
    }
    return keys;
  }
  if (first.is(Kind::Vector)) {
    const int64_t n = count(first);
    for (const Value& c : children) {
      if (!c.is(Kind::Vector) || count(c) != n) return std::nullopt;
    }
    for (int64_t i = 0; i < n; ++i) keys.push_back(Value::integer(i));
    return keys;
  }
  return std::nullopt;
}

std::optional<Table> format_table(const std::vector<Entry>& entries, int64_t cols) {
  cols = std::max<int64_t>(cols, 1);
  std::vector<Value> children;
  for (const Entry& e : entries) children.push_back(e.child);
  const std::optional<std::vector<Value>> keys = table_keys(children);
  if (!keys) return std::nullopt;
  int64_t label_width = 0;
  for (const Entry& e : entries) label_width = std::max(label_width, width_of(e.label));
  // The label column takes at most half the pane, and the rest is shared between as many columns
  // as fit at MIN_COL_WIDTH each; when none fit there is no table.
  label_width = std::min(label_width, cols / 2);
  const int64_t remaining = cols - label_width;
  const int64_t shown = std::min<int64_t>(static_cast<int64_t>(keys->size()), remaining / MIN_COL_WIDTH);
  if (shown <= 0) return std::nullopt;
  const int64_t width = remaining / shown;
  auto row = [&](std::string label, auto&& cell) {
    std::string out = pad(label.empty() ? label : fit(label, std::max<int64_t>(label_width, 1)), label_width);
    // Each column is width wide: a space, then a cell padded to width - 1 holding a preview of at
    // most width - 2. With 70 left and 5 columns, width is 14 and each preview is at most 12.
    for (int64_t c = 0; c < shown; ++c) out += " " + pad(preview(cell(c), width - 2), width - 1);
    return out;
  };
  Table t;
  t.shown = shown;
  t.keys = static_cast<int64_t>(keys->size());
  // The header row has an empty label, so it begins with label_width spaces.
  t.header = row("", [&](int64_t c) { return (*keys)[static_cast<std::size_t>(c)]; });
  for (const Entry& e : entries)
    t.rows.push_back(row(e.label, [&](int64_t c) { return cell_of(e.child, (*keys)[static_cast<std::size_t>(c)]); }));
  return t;
}

std::string list_row(int64_t cols, const Entry& entry) {
  cols = std::max<int64_t>(cols, 1);
  // The label takes at most half the pane; the preview gets what is left after the separator,
  // raised to 1 when nothing is.
  const std::string label = fit(entry.label, std::max<int64_t>(cols / 2, 1));
  const int64_t remaining = cols - width_of(label) - width_of(SEPARATOR);
  return label + std::string(SEPARATOR) + preview(entry.child, remaining);
}

void push_root(View& view, const Value& value, std::string label) {
  // Like browser history: a new root drops every root after the current one, unless it is
  // identical to the current root, when nothing changes. When at is out of range, the history
  // starts over.
  if (view.at >= 0 && view.at < static_cast<int64_t>(view.roots.size())) {
    view.roots.resize(static_cast<std::size_t>(view.at) + 1);
    if (view.roots.back().value.identical(value)) return;
  } else {
    view.roots.clear();
  }
  view.roots.push_back(Root{value, std::move(label)});
  if (view.roots.size() > HISTORY_MAX)
    view.roots.erase(view.roots.begin(), view.roots.end() - static_cast<std::ptrdiff_t>(HISTORY_MAX));
  view.at = static_cast<int64_t>(view.roots.size()) - 1;
}

Value render(const View& view) {
  std::vector<Value> kvs;
  auto put = [&](std::string_view k, Value v) {
    kvs.push_back(kw(k));
    kvs.push_back(std::move(v));
  };
  if (view.stack.empty()) {
    put("path", str(""));
    put("info", str(""));
    put("header", str(""));
  } else {
    const Value& value = view.stack.back().value;
    std::string path;
    for (const Frame& f : view.stack) path += (path.empty() ? "" : " / ") + f.label;
    put("path", str(path));
    std::string info = inspect::type_name(value);
    std::string header;
    if (has_entries(value)) {
      const int64_t counted = bounded_count(value, MAX_ENTRIES);
      const int64_t total = std::min(counted, MAX_ENTRIES);
      // A count above MAX_ENTRIES means bounded_count walked past the cap, so the total shows as
      // the cap with "+".
      info += std::string(SEPARATOR) +
              (counted > MAX_ENTRIES ? std::to_string(MAX_ENTRIES) + "+" : std::to_string(counted)) + " items";
      const int64_t start = start_of(view, total);
      const std::vector<Entry> page = entries(value, start, std::max<int64_t>(view.rows, 1));
      const std::optional<Table> table = format_table(page, view.cols);
      std::vector<Value> rows;
      std::optional<std::string> alt;
      if (view.table && table) {
        header = table->header;
        for (const std::string& r : table->rows) rows.push_back(str(r));
        if (table->shown < table->keys)
          info += std::string(SEPARATOR) + std::to_string(table->shown) + " of " + std::to_string(table->keys) +
                  " cols";
        // alt-view names the other layout the page can use: list whenever a table is shown, table
        // only when the page is tabular.
        alt = "list";
      } else {
        for (const Entry& e : page) rows.push_back(str(list_row(view.cols, e)));
        if (table) alt = "table";
      }
      put("info", str(info));
      put("header", str(header));
      put("entries", make_vector(rows));
      put("start", Value::integer(start));
      put("total", Value::integer(total));
      if (alt) put("alt-view", str(*alt));
    } else {
      put("info", str(info));
      put("header", str(header));
      // Never a collection, so its pretty-printed form is its printed form.
      PrintOptions o;
      o.length = LEAF_LENGTH;
      o.depth = LEAF_DEPTH;
      put("leaf", str(pr_str(value, o)));
    }
    // "hide" while any metadata frame is open, else "meta" when the current value has metadata,
    // else no action.
    const bool meta_shown = std::any_of(view.stack.begin(), view.stack.end(), [](const Frame& f) { return f.is_meta; });
    if (meta_shown) {
      put("meta-action", str("hide"));
    } else if (has_metadata(value)) {
      put("meta-action", str("meta"));
    }
  }
  if (!view.roots.empty())
    put("history", make_map({kw("at"), Value::integer(view.at + 1), kw("count"),
                             Value::integer(static_cast<int64_t>(view.roots.size()))}));
  return make_map(kvs);
}

Value run_op(ViewState& state, const Value& op, const Value& args) {
  std::lock_guard lock(state.mutex_);
  // Walking a value runs the program's code (a lazy seq, datafy); what it throws is caught here, so its frames go.
  exec::CallBaseScope call_base;
  // The op runs on a copy; state.view_ is replaced only after both the op and its render succeed,
  // so a failure leaves the stored view as it was.
  View next = state.view_;
  try {
    const Extra extra = dispatch(next, op, args);
    Value view = with_extra(render(next), extra);
    state.view_ = std::move(next);
    return view;
  } catch (...) {
    const Value note = message_of(std::current_exception());
    try {
      // The note is attached to a render of the unchanged view; if that render throws too, only
      // the note goes back.
      return assoc(render(state.view_), kw("note"), note);
    } catch (...) {
      return bare_view(note);
    }
  }
}

}  // namespace kelp::rt::inspect
