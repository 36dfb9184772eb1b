// The inspector pane's side, without any widget: the wire form of each request, reading a view that comes back as
// text, and the pane's selection and key handling. The view engine (kelp/rt/inspect_view.hpp) answers every request
// with a whole view map; the pane keeps the last one and a selected row, and the GTK pane draws them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelp/data/value.hpp"

namespace orrery::inspect {

inline constexpr int64_t LABEL_MAX = 40;
inline constexpr std::string_view UNAVAILABLE_MESSAGE =
    "Inspect needs a runtime Orrery can inspect: in-process Kelp, or a JVM server with clojure-cli.repl's inspector.";
inline constexpr std::string_view TIMEOUT_MESSAGE = "The server didn't answer.";
inline constexpr std::string_view NO_HISTORY_MESSAGE = "This server keeps only the object it shows now.";
inline constexpr std::string_view UNREADABLE_MESSAGE = "The server's view couldn't be read.";

// The wire map of an inspector call (op a keyword such as :start or :in, args a map of its arguments):
// {"op" "inspect-start" "rows" 20 "cols" 80} and so on. An argument that is absent is left out. nil for an op the
// inspector does not have.
kelp::Value request(const kelp::Value& op, const kelp::Value& args);

// The label of a value opened from a console line or a traced call: the text's first line, trimmed, cut at LABEL_MAX
// characters; "*1" when that leaves nothing.
std::string root_label(std::string_view text);

// The view a server sent as EDN text; a blank or unreadable text, or one that is not a map, gives
// {:path "" :info "" :header "" :note UNREADABLE_MESSAGE}.
kelp::Value parse_view(std::string_view s);

struct PaneState {
  kelp::Value view;           // the last view map
  int64_t selected = 0;       // the selected row of the page shown
  bool disabled = false;      // the connection is lost: keys do nothing
  bool land_on_last = false;  // the request in flight went to the previous page: select its last row
};

enum class Key { Down, Up, PageDown, PageUp, Return, Left, Meta, Table, Def, Earlier, Later };

struct KeyPress {
  KeyPress(Key k, std::string n = {}) : key(k), name(std::move(n)) {}  // NOLINT: a bare Key is a key press
  Key key;
  std::string name;  // for Def: the name the user gave
};

// An inspector call for the evaluator to send: op a keyword (:page, :in, ...), args a map or nil.
struct Request {
  kelp::Value op;
  kelp::Value args;
};

struct Step {
  PaneState state;
  std::optional<Request> request;
};

// The pane's first state from the first reply: a view with the first row selected; {:error s} opens an empty view
// with s as its note, disabled when the reply also says :lost? true.
PaneState open(const kelp::Value& reply);

// What a key does: moves the selection within the page, or asks the runtime for another view. A disabled pane does
// nothing.
Step key_step(const PaneState& state, const KeyPress& key);

// A reply to a request: a view replaces the one shown, the selection going to its :cursor (kept within the rows
// shown) or the first row; {:error s :lost? b} keeps the view with s as its note, disabling the pane when lost.
PaneState on_reply(const PaneState& state, const kelp::Value& reply);

// The line under the pane: where the page is and which keys do what.
std::string footer(const PaneState& state);

// "11-20 of 25", or "0 of 0" for a page with no entries.
std::string position_text(const kelp::Value& view);

// Whether the view shows a single value rather than entries.
bool is_leaf(const kelp::Value& view);

}  // namespace orrery::inspect
