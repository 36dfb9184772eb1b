/*
 * Keeps the inspector pane's logic as pure functions over PaneState, with no widgets. key_step
 * turns a key into a new state and possibly a Request; the caller sends that request's wire map
 * from request(), passes the reply to on_reply, and draws the view with footer. Every view is a
 * kelp map, and its :entries, :start, :total, :cursor, :history and :leaf fields drive selection,
 * paging and the footer. Errors do not replace the shown view: they become its :note, and a lost
 * connection disables the pane for good.
 */
#include "orrery/inspect/pane.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/read/edn.hpp"

namespace orrery::inspect {

using kelp::Value;

namespace {

constexpr std::string_view SEPARATOR = " \u00b7 ";
constexpr std::string_view ENTRY_KEYS = " \u00b7 \u2191\u2193 move \u00b7 \u23ce in \u00b7 \u2190 out \u00b7 d def \u00b7 m meta \u00b7 v table";
constexpr std::string_view LEAF_KEYS = "\u2190 out \u00b7 d def \u00b7 m meta \u00b7 v table";
// A view is a few screens of text; anything far bigger or deeper is no view.
constexpr kelp::EdnLimits VIEW_LIMITS{64, std::size_t(64) << 20};

Value kw(std::string_view k) { return kelp::keyword(k); }

// field returns nil for a non-map or a missing key, so callers can read any view without checking
// its type first; int_field turns any non-integer into 0.
Value field(const Value& m, std::string_view k) {
  if (!kelp::is_map(m)) return Value();
  const Value* v = kelp::get(m, kw(k));
  return v ? *v : Value();
}

int64_t int_field(const Value& m, std::string_view k) {
  const Value v = field(m, k);
  return v.is_int() ? v.as_int() : 0;
}

// The number of rows on the page shown: the count of :entries, or 0 when :entries is absent or not
// a collection.
int64_t rows_shown(const Value& view) {
  const Value e = field(view, "entries");
  return e.is_obj() ? std::max<int64_t>(kelp::count(e), 0) : 0;
}

// A view the pane can draw with only a message. It has no :start and no :leaf, so footer gives ""
// for it and step_history stays silent on it.
Value empty_view(std::string_view note) {
  return kelp::make_map({kw("path"), kelp::make_string(""), kw("info"), kelp::make_string(""), kw("header"),
                         kelp::make_string(""), kw("note"), kelp::make_string(note)});
}

bool is_error(const Value& reply) { return !field(reply, "error").is_nil(); }

std::string error_text(const Value& reply) {
  const Value e = field(reply, "error");
  return e.is(kelp::Kind::String) ? std::string(kelp::str_view(e)) : std::string(UNREADABLE_MESSAGE);
}

// An op's wire name and its wire keys, each with the argument it comes from.
struct Wire {
  // op is the keyword's name, name is the server's op string, and each keys pair maps a wire key
  // to an argument key: start-trace sends the :id argument as "trace-id".
  std::string_view op;
  std::string_view name;
  std::vector<std::pair<std::string_view, std::string_view>> keys;
};

const std::vector<Wire>& wires() {
  static const std::vector<Wire> table = {
      {"start", "inspect-start", {{"rows", "rows"}, {"cols", "cols"}}},
      {"start-local",
       "inspect-local",
       {{"frame", "frame"}, {"local", "local"}, {"error-id", "error-id"}, {"label", "label"}, {"rows", "rows"},
        {"cols", "cols"}}},
      {"start-trace",
       "inspect-trace",
       {{"trace-id", "id"}, {"part", "part"}, {"label", "label"}, {"rows", "rows"}, {"cols", "cols"}}},
      {"start-result",
       "inspect-result",
       {{"result-id", "id"}, {"result-epoch", "epoch"}, {"label", "label"}, {"rows", "rows"}, {"cols", "cols"}}},
      {"in", "inspect-in", {{"idx", "idx"}}},
      {"out", "inspect-out", {}},
      {"page", "inspect-page", {{"delta", "delta"}}},
      {"meta", "inspect-toggle-meta", {{"cursor", "cursor"}}},
      {"table", "inspect-toggle-table", {}},
      {"def", "inspect-def", {{"name", "name"}}},
      {"earlier", "inspect-earlier", {}},
      {"later", "inspect-later", {}},
  };
  return table;
}

Request call(std::string_view op, Value args = {}) { return Request{kw(op), std::move(args)}; }

Step stay(PaneState state) { return Step{std::move(state), std::nullopt}; }

Step with_note(PaneState state, std::string_view note) {
  state.view = kelp::assoc(state.view, kw("note"), kelp::make_string(note));
  return stay(std::move(state));
}

// land_on_last travels in the state until on_reply reads it, which is how Up past the first row
// lands on the previous page's last row.
Step send(PaneState state, Request r, bool land_on_last = false) {
  state.land_on_last = land_on_last;
  return Step{std::move(state), std::move(r)};
}

// Earlier and later at either end of the view's history answer without a request, so the selection stays.
Step step_history(PaneState state, int64_t by) {
  // Without a history map, a view with neither :start nor :leaf (such as the empty view) stays
  // silent; any other view gets the note that the server keeps no history.
  const Value history = field(state.view, "history");
  if (!kelp::is_map(history)) {
    if (field(state.view, "start").is_nil() && field(state.view, "leaf").is_nil()) return stay(std::move(state));
    return with_note(std::move(state), NO_HISTORY_MESSAGE);
  }
  // At object 1 of 3, Earlier gives 0 and answers "No earlier object." without a request, while
  // Later gives 2 and sends :later.
  const int64_t at = int_field(history, "at") + by;
  if (at < 1) return with_note(std::move(state), "No earlier object.");
  if (at > int_field(history, "count")) return with_note(std::move(state), "No later object.");
  return send(std::move(state), call(by < 0 ? "earlier" : "later"));
}

}  // namespace

// Only ops listed in wires() produce a map. Nil arguments are skipped, so op :start-trace with
// args {:id 7} gives {"op" "inspect-trace" "trace-id" 7}, with no rows or cols keys.
Value request(const Value& op, const Value& args) {
  if (!op.is(kelp::Kind::Keyword)) return Value();
  const std::string_view name = op.as<kelp::Keyword>().name();
  for (const Wire& w : wires()) {
    if (w.op != name) continue;
    std::vector<Value> kvs{kelp::make_string("op"), kelp::make_string(w.name)};
    for (const auto& [wire_key, arg_key] : w.keys) {
      const Value v = field(args, arg_key);
      if (v.is_nil()) continue;
      kvs.push_back(kelp::make_string(wire_key));
      kvs.push_back(v);
    }
    return kelp::make_map(kvs);
  }
  return Value();
}

std::string root_label(std::string_view text) {
  const std::size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  // Only ASCII blanks are trimmed; other whitespace is kept.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  if (line.empty()) return "*1";
  const std::u32string wide = kelp::to_u32(line);
  // The cut counts code points, not bytes, so a multibyte character is never split: a 50-character
  // line keeps its first 40.
  return kelp::to_utf8(std::u32string_view(wide).substr(0, static_cast<std::size_t>(LABEL_MAX)));
}

Value parse_view(std::string_view s) {
  const kelp::Result<Value> read = kelp::read_edn(s, VIEW_LIMITS);
  if (!read.ok() || !kelp::is_map(*read)) return empty_view(UNREADABLE_MESSAGE);
  return *read;
}

PaneState open(const Value& reply) {
  PaneState state;
  if (is_error(reply)) {
    state.view = empty_view(error_text(reply));
    state.disabled = field(reply, "lost?").truthy();
  } else {
    state.view = kelp::is_map(reply) ? reply : empty_view(UNREADABLE_MESSAGE);
  }
  return state;
}

Step key_step(const PaneState& state, const KeyPress& key) {
  if (state.disabled) return stay(state);
  const int64_t shown = rows_shown(state.view);
  const int64_t start = int_field(state.view, "start");
  const int64_t total = int_field(state.view, "total");
  PaneState next = state;
  switch (key.key) {
    case Key::Down:
      // At the last row, Down asks for the next page only if rows remain. With start 10, 10 shown
      // and total 25, 20 < 25 sends page +1; with total 20 it stays.
      if (state.selected + 1 < shown) {
        ++next.selected;
        return stay(std::move(next));
      }
      if (start + shown < total) return send(std::move(next), call("page", kelp::make_map({kw("delta"), Value::integer(1)})));
      return stay(std::move(next));
    case Key::Up:
      if (state.selected > 0) {
        --next.selected;
        return stay(std::move(next));
      }
      // At row 0 with earlier rows, Up pages back with land_on_last set.
      if (start > 0)
        return send(std::move(next), call("page", kelp::make_map({kw("delta"), Value::integer(-1)})), true);
      return stay(std::move(next));
    case Key::PageDown:
      // PageDown and PageUp always send a request, leaving the bounds to the server.
      return send(std::move(next), call("page", kelp::make_map({kw("delta"), Value::integer(1)})));
    case Key::PageUp:
      return send(std::move(next), call("page", kelp::make_map({kw("delta"), Value::integer(-1)})));
    case Key::Return:
      if (shown == 0) return stay(std::move(next));
      // The index is absolute: start 20 with row 3 selected sends idx 23.
      return send(std::move(next), call("in", kelp::make_map({kw("idx"), Value::integer(start + state.selected)})));
    case Key::Left:
      return send(std::move(next), call("out"));
    case Key::Meta:
      // Unlike :in, the cursor sent here is the row within the page, not start plus the row.
      return send(std::move(next), call("meta", kelp::make_map({kw("cursor"), Value::integer(state.selected)})));
    case Key::Table:
      return send(std::move(next), call("table"));
    case Key::Def:
      return send(std::move(next), call("def", kelp::make_map({kw("name"), kelp::make_string(key.name)})));
    case Key::Earlier:
      return step_history(std::move(next), -1);
    case Key::Later:
      return step_history(std::move(next), 1);
  }
  return stay(std::move(next));
}

PaneState on_reply(const PaneState& state, const Value& reply) {
  PaneState next = state;
  // The flag is cleared in the next state, but the old state's value still decides the selection
  // below.
  next.land_on_last = false;
  if (is_error(reply)) {
    // An error keeps the previous view, or an empty one if there was none, with the error text as
    // its note. Once disabled, a pane stays disabled.
    next.view = kelp::assoc(state.view.is_nil() ? empty_view("") : state.view, kw("note"),
                            kelp::make_string(error_text(reply)));
    next.disabled = state.disabled || field(reply, "lost?").truthy();
    return next;
  }
  next.view = kelp::is_map(reply) ? reply : empty_view(UNREADABLE_MESSAGE);
  // last is 0 for a page with no rows, so the clamp's range is never inverted. With a cursor of 15
  // and 10 rows, the selection becomes row 9.
  const int64_t last = std::max<int64_t>(rows_shown(next.view) - 1, 0);
  const Value cursor = field(next.view, "cursor");
  if (cursor.is_int()) {
    next.selected = std::clamp<int64_t>(cursor.as_int(), 0, last);
  } else {
    next.selected = state.land_on_last ? last : 0;
  }
  return next;
}

std::string position_text(const Value& view) {
  const int64_t shown = rows_shown(view);
  if (shown == 0) return "0 of 0";
  // The range is 1-based: start 10 with 10 rows and total 25 gives "11-20 of 25".
  const int64_t start = int_field(view, "start");
  return std::to_string(start + 1) + "-" + std::to_string(start + shown) + " of " +
         std::to_string(int_field(view, "total"));
}

bool is_leaf(const Value& view) { return !field(view, "leaf").is_nil(); }

std::string footer(const PaneState& state) {
  const Value& view = state.view;
  std::string text;
  // Entry keys show for a paged view, leaf keys for a single value, and nothing at all (history
  // included) otherwise.
  if (!field(view, "start").is_nil()) {
    text = position_text(view) + std::string(ENTRY_KEYS);
  } else if (is_leaf(view)) {
    text = LEAF_KEYS;
  } else {
    return "";
  }
  const Value history = field(view, "history");
  // A history of 2 of 5 appends "object 2 of 5" and the earlier/later keys after the separator.
  if (kelp::is_map(history)) {
    text += std::string(SEPARATOR) + "object " + std::to_string(int_field(history, "at")) + " of " +
            std::to_string(int_field(history, "count")) + std::string(SEPARATOR) + "[ ] earlier/later";
  }
  return text;
}

}  // namespace orrery::inspect
