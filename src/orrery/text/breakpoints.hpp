// Where a breakpoint can go in Clojure text, and the text a Run sends with its breakpoints in. A breakpoint is a
// form inserted on its own line, never a newline, so every line keeps its number: in front of a body form as a
// statement, or wrapped around any other evaluated list or symbol as (do <breakpoint> <expression>), which keeps
// the expression's value. Pure functions of text, lines and the runtime's answer about head symbols; safe on any
// thread. Offsets are code points, lines are 1-based.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orrery/text/changed.hpp"
#include "orrery/text/commands.hpp"
#include "orrery/text/text.hpp"

namespace orrery::text::breakpoints {

inline constexpr std::string_view NOWHERE = "No code from this line on can hold a breakpoint.";
inline constexpr std::string_view NEXT_RUN = "it takes effect when you next run this form.";

// --- The runtime's answer about head symbols ------------------------------------------------------------------

// What a head symbol resolves to: its var ("ns/name") and whether that var is a macro.
struct HeadInfo {
  std::string var;
  bool macro = false;
  bool operator==(const HeadInfo&) const = default;
};
// Symbol text -> the answer about it: nothing for a name that resolves to no var (a local, a special form,
// interop, a class). A symbol missing from the map is one the runtime was not asked about.
using Heads = std::map<std::string, std::optional<HeadInfo>>;

// What spots are read with: the runtime's last answer about the text's heads, nothing before the first one.
// ns_found is false when the buffer's namespace was not loaded when asked, so its refers were unknown.
struct SpotsOptions {
  std::optional<Heads> heads;
  bool ns_found = true;
};

// --- Reading forms ----------------------------------------------------------------------------------------------

enum class NodeType { List, Vector, Map, Set, Atom };

// One form of the text: its span (metadata and reader prefixes included), its reader prefix (the characters
// right before its opening bracket or atom: "'", "#", "#?", "@", ...; "" for none) and its elements.
struct Node {
  NodeType type = NodeType::Atom;
  Offset start = 0;
  Offset end = 0;
  Offset body = 0;  // the opening bracket, or the atom's first character after its prefix
  std::u32string prefix;
  bool has_meta = false;
  bool tagged = false;  // read by a #tag's reader: not code
  std::vector<Node> kids;
};

// The text's top-level forms, #_-discarded forms left out.
std::vector<Node> read_nodes(std::u32string_view text);
// Quoted, syntax-quoted, a reader conditional, a tagged literal, or an unquote: nothing in it is code.
bool is_quoted(const Node& node);
// A plain symbol, or a deref of one; not nil, true or false, and without metadata.
bool is_symbol_atom(std::u32string_view text, const Node& node);
// A list or a symbol atom: what a spot can hold.
bool is_pausable(std::u32string_view text, const Node& node);
// A list's head text when it is a plain symbol, namespace and all.
std::optional<std::u32string> head_symbol(std::u32string_view text, const Node& list);
// "ns/name" -> {"ns", "name"}; a bare name has an empty namespace; "/" alone is a name.
std::pair<std::u32string, std::u32string> split_sym(std::u32string_view sym);

// --- Known heads and how a list's code is laid out -------------------------------------------------------------

enum class Shape {
  BindingBody,  // let, loop, binding, ...: binding inits, then statements
  TestBody,     // when, while, ...: an expression, then statements
  Body,         // do, future, ...: statements
  AllArgs,      // if, and, cond, recur, ...: expressions
  FirstOnly,    // ->, doto, ...: only the first form
  NoCode,       // quote, ns, defmacro, ...: nothing
  Defn, Fn, Def, Defmethod, Methods, IfLet, Doseq, For, Letfn, Try, Case, New, Comment,
  Deftest, Testing, TestAssertion,
};
// The shape of a known head, by its bare name for clojure.core's forms and by name or qualified name for the
// test forms; nothing for a name that is not known.
std::optional<Shape> shapes(std::u32string_view name);
bool is_known_core(std::u32string_view name);
bool is_known_elsewhere(std::u32string_view name);
bool is_special_form(std::u32string_view name);

enum class HeadKindTag { Known, Macro, Call };
struct HeadKind {
  HeadKindTag tag = HeadKindTag::Macro;
  std::u32string known;  // the known form's name, for Known
  bool operator==(const HeadKind&) const = default;
};
// How a list's head reads: a known form, a macro (nothing inside is touched) or a call (its arguments are
// expressions). macros are the names the text's own defmacro forms define.
HeadKind head_kind(std::u32string_view text, const Node& list, const SpotsOptions& opts,
                   const std::set<std::u32string>& macros);

enum class Position { Top, Stmt, Expr };
// The [node position] pairs of a list's code.
std::vector<std::pair<const Node*, Position>> list_parts(std::u32string_view text, const Node& list,
                                                         const SpotsOptions& opts,
                                                         const std::set<std::u32string>& macros);

// --- Spots ------------------------------------------------------------------------------------------------------

enum class SpotKind { Statement, Expression };
struct Spot {
  Offset start = 0;
  Offset end = 0;
  SpotKind kind = SpotKind::Statement;
  int64_t line = 0;
  bool operator==(const Spot&) const = default;
};

// Every spot under node at position, appended to acc (unsorted).
void walk(std::u32string_view text, const Node& node, Position position, const SpotsOptions& opts,
          const std::set<std::u32string>& macros, const std::vector<Offset>& starts, std::vector<Spot>& acc);
// Every spot of text in text order, the outer first at equal starts.
std::vector<Spot> spots(std::u32string_view text, const SpotsOptions& opts = {});
// The first spot that starts on line.
std::optional<Spot> spot_on(const std::vector<Spot>& spots, int64_t line);

struct Placement {
  int64_t line = 0;  // 0 with an error
  bool moved = false;
  std::optional<std::string> error;
  bool operator==(const Placement&) const = default;
};
// Where a breakpoint asked for on line goes: that line, the next line that can hold one, or NOWHERE.
Placement place(std::u32string_view text, int64_t line, const SpotsOptions& opts = {});

// --- Instrumenting ----------------------------------------------------------------------------------------------

// The breakpoint form for line, one line of text with every name fully qualified. tab is the tab id as EDN
// text. A step point does nothing at all while no thread steps.
std::u32string breakpoint_form(int64_t line, bool step = false, const std::optional<std::string>& tab = {});
// The insertions for a spot holding form: [offset text] pairs.
std::vector<std::pair<Offset, std::u32string>> edits(const Spot& spot, std::u32string_view form);

struct InstrumentOptions {
  SpotsOptions spots;
  std::optional<std::string> tab;
  bool step_all = false;       // an instrumented tab: defining forms get step points without a breakpoint
  std::optional<Span> range;   // instrument only this part of the text, and answer only its text
};

struct Instrumented {
  std::u32string text;
  std::vector<int64_t> lines;  // the lines that got a breakpoint
  std::vector<int64_t> steps;  // the lines that got a step point
  bool operator==(const Instrumented&) const = default;
};

// What instrument reads from the whole text once, for any number of ranges.
struct Prepared {
  std::vector<Spot> spots;
  std::map<int64_t, size_t> first_on_line;  // line -> index of its first spot
  std::vector<Span> units;
  std::vector<Span> defining;  // with step_all only
};

Prepared prepare(std::u32string_view text, const InstrumentOptions& opts = {});
Instrumented instrument_range(const Prepared& prepared, std::u32string_view text, const std::vector<int64_t>& lines,
                              const InstrumentOptions& opts = {});
Instrumented instrument(std::u32string_view text, const std::vector<int64_t>& lines,
                        const InstrumentOptions& opts = {});
// instrument's text for each range, reading the whole text once.
std::vector<std::u32string> instrument_ranges(std::u32string_view text, const std::vector<int64_t>& lines,
                                              const std::vector<Span>& ranges, const InstrumentOptions& opts = {});

// --- What the window asks ---------------------------------------------------------------------------------------

// The stepping units: the top-level forms, a (comment ...) block's forms one by one instead of the block.
std::vector<Span> units(std::u32string_view text);
// Every distinct list head that is a plain symbol, sorted: what to ask the runtime about.
std::vector<std::string> head_symbols(std::u32string_view text);
// The names the text's own top-level defmacro forms define.
std::set<std::u32string> text_macros(std::u32string_view text);
// The text of the first top-level ns form.
std::optional<std::u32string> ns_form_text(std::u32string_view text);

// A tab's cached answer about its heads, keyed by the ns form it was asked with.
struct HeadsCache {
  std::optional<std::u32string> ns_form;
  Heads heads;
  bool ns_found = true;
};
// The spots options the cache gives: its answer when it was asked with the ns form the text has now, else none.
SpotsOptions cached_heads(const std::optional<HeadsCache>& cache, std::u32string_view text);

// The lines (each once, ascending) where nothing can hold a breakpoint now; a Run leaves them out.
std::vector<int64_t> dropped_lines(std::u32string_view text, const std::vector<int64_t>& lines,
                                   const SpotsOptions& opts = {});
// The console line naming the dropped lines; nothing for none.
std::optional<std::string> dropped_message(const std::vector<int64_t>& lines);
// After a Run asked about heads again: the dropped message by the new answer, when it has heads and the text is
// still the one asked about.
std::optional<std::string> refresh_report(std::u32string_view asked, std::u32string_view now,
                                          const SpotsOptions& answer, const std::vector<int64_t>& lines);

// Whether a top-level form only defines code, so that sending it again runs nothing else.
bool is_defines_code(std::u32string_view form_text);
// Whether a value's text is literally (fn ...), #(...) or (reify ...).
bool is_fn_value(std::u32string_view value_text);
// The top-level forms that only define code, outside comment blocks, in text order.
std::vector<Span> defining_forms(std::u32string_view text);
// What Instrument this tab sends again.
std::vector<Span> step_all_ranges(std::u32string_view text);
// The top-level form holding line when toggling a breakpoint there should send it again.
std::optional<Span> resend_range(std::u32string_view text, int64_t line);

// What decides whether a form has edits that have not run.
struct EditedOptions {
  bool unsaved = false;                     // the buffer has unsaved edits
  std::optional<std::u32string> disk_text;  // the tab's file as it stands; nothing without a file
  bool too_big = false;                     // the file was too big to read
};
// Whether the form at rng has edits that have not run: after a Run, by the changed-forms record against what
// ran; in a tab that never ran, when the buffer has unsaved edits or the form is not in the file on disk.
bool is_edited(std::u32string_view text, Span rng, const RanSet& ran, const EditedOptions& opts);

// The line for the gutter's arrow at a pause: nothing when the text changed since it was sent, when nothing was
// sent, or when the line is not in the text.
std::optional<int64_t> arrow_line(int64_t line, const std::optional<std::u32string>& sent, std::u32string_view text);

// --- Status lines -----------------------------------------------------------------------------------------------

enum class SendResult { Ok, Failed, Busy, Edited };
struct Toggle {
  bool added = false;
  int64_t line = 0;
  bool moved = false;
  std::optional<SendResult> sent;  // nothing: the form is not one to send again
  bool debug_on = false;           // the toggle turned debug mode on
};
std::string toggle_message(const Toggle& t);
std::string forms_n(int64_t k);
// Nothing for 0.
std::optional<std::string> skipped_sentence(int64_t k);
// Instrument this tab (on) or Stop instrumenting (off): n forms to send, skipped with unrun edits; sent is
// nothing when nothing was sent, else whether sending succeeded.
std::string instrument_message(bool on, int64_t n, int64_t skipped, std::optional<bool> sent);

// --- Lines ------------------------------------------------------------------------------------------------------

// The offset each line starts at, line 1 first.
std::vector<Offset> line_starts(std::u32string_view text);
// The 1-based line holding offset.
int64_t line_of(const std::vector<Offset>& starts, Offset offset);

}  // namespace orrery::text::breakpoints
