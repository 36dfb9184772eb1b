// The inspector's view engine (orrery.inspect.view): walks a value where it lives and answers view maps for a pane.
// One ViewState per inspector holds the path from the opened value down to what is shown, the page, the pane's size
// and the history of opened values. Every op answers the whole view, so a pane only ever draws the last answer.
//
// An inspector must show contents, so it realises lazy sequences, but never without bound: no more than
// MAX_ENTRIES + 1 elements of a sequence are walked to count it, and previews print at most 8 elements 4 deep.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/data/value.hpp"

namespace kelp::rt::inspect {

inline constexpr int64_t MAX_ENTRIES = 1000;   // entries listed per collection
inline constexpr int64_t MIN_COL_WIDTH = 12;   // narrowest table column
inline constexpr std::string_view SEPARATOR = " \u00b7 ";
inline constexpr std::size_t HISTORY_MAX = 10;  // roots kept; they hold the real objects, so keep few
inline constexpr std::string_view DEFAULT_LABEL = "*1";
inline constexpr std::string_view META_LABEL = "^meta";

// One entry of a collection: a map's key and value, a set's element (its position as label), or a sequential
// collection's index and element.
struct Entry {
  Value key;
  std::string label;
  Value child;
};

// A step of the path from the root: what is shown there, and the selection and page to restore when coming back.
struct Frame {
  std::string label;
  Value key;
  Value value;  // datafied
  int64_t cursor = 0;
  int64_t page = 0;
  bool is_meta = false;
};

struct Root {
  Value value;  // the real object, as opened
  std::string label;
};

// The state's contents. An op works on a copy and commits it only when it succeeds, so a failed op (a lazy sequence
// that throws, a bad argument) leaves the view as it was.
struct View {
  std::vector<Frame> stack;
  int64_t page = 0;
  int64_t rows = 1;
  int64_t cols = 1;
  bool table = true;
  std::vector<Root> roots;  // oldest first
  int64_t at = -1;          // index of the current root; -1 before anything is opened
};

// One per inspector, shared by the worker threads that run its ops: ops run one at a time.
class ViewState {
 public:
  View snapshot() const;

 private:
  friend Value run_op(ViewState& state, const Value& op, const Value& args);
  mutable std::mutex mutex_;  // held for a whole op; guards view_
  View view_;
};

// Runs op (:start {:value :rows :cols :label}: a pane of at least 1 row and column, at most MAX_ENTRIES rows and
// 10000 columns, :earlier, :later, :in {:idx}, :out, :page {:delta},
// :meta {:cursor}, :table, :def {:target-ns :name}) and answers the view map: :path :info :header, then :entries
// :start :total for a collection or :leaf for anything else, and :alt-view :meta-action :note :cursor :defd :history
// where they apply. A failure answers the view as it was with the failure's message as :note (or only
// {:path "" :info "" :header "" :note message} when even that cannot be rendered). Never throws.
Value run_op(ViewState& state, const Value& op, const Value& args);

// The view map of a state's contents (without :note :cursor :defd). Throws what realising or printing the value
// throws.
Value render(const View& view);

// The entries of a collection, at most MAX_ENTRIES; none for anything else.
std::vector<Entry> entries(const Value& v);
// Entries from index start, at most n of them (and never past MAX_ENTRIES): walks only that far.
std::vector<Entry> entries(const Value& v, int64_t start, int64_t n);
// Whether v has entries (a map, a set or a sequential collection, empty or not).
bool has_entries(const Value& v);

// v printed with a length of 8 and a depth of 4, cut to width characters ("…" last) when longer; width is at least 1.
std::string preview(const Value& v, int64_t width);

// The simple name of v's type ("PersistentVector", "Long"), "nil" for nil.
std::string type_name(const Value& v);

// The columns of a table of children: the first child's keys when every child is a map with the same key set,
// the indexes when every child is a vector of the same length; nothing otherwise (also for no children).
std::optional<std::vector<Value>> table_keys(const std::vector<Value>& children);

struct Table {
  std::string header;
  std::vector<std::string> rows;
  int64_t shown = 0;  // columns shown
  int64_t keys = 0;   // columns there are
};
// The entries as a table cols characters wide, or nothing when their children make no table or no column fits.
std::optional<Table> format_table(const std::vector<Entry>& entries, int64_t cols);

// An entry as one row: its label (at most half the pane), the separator, and the child's preview in what is left
// (at least one character).
std::string list_row(int64_t cols, const Entry& entry);

// Makes value the current root: roots after the current one are dropped first (like a browser's forward history),
// a value identical to the current root is not added again, and only the newest HISTORY_MAX are kept.
void push_root(View& view, const Value& value, std::string label);

// The count of a collection walking at most n + 1 of its elements: its count when that is at most n, else more
// than n. Counted collections answer at once; a lazy sequence realises at most n + 1 elements.
int64_t bounded_count(const Value& v, int64_t n);

}  // namespace kelp::rt::inspect
