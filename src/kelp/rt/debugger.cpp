/*
 * Turns a thrown value into what a debugger shows: a title, an id, the user's frames with printed
 * locals, and flat display rows; it can also evaluate code in a frame with that frame's locals
 * bound. Before printing, every unrealised lazy sequence the printer would reach is replaced by
 * the UNREALIZED symbol, so showing a value does not force it. Printing is capped at PRINT_LENGTH
 * elements, PRINT_DEPTH levels and TEXT_MAX characters. frames_data builds a map from
 * runtime_frames' output, and rows flattens that map into Note, Frame and Local rows. Error ids
 * join a random per-process id with the throwable's serial, which is what is_stale compares.
 */
#include "kelp/rt/debugger.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <random>

#include <fmt/format.h>
#include <exception>

#include "kelp/data/list.hpp"
#include "kelp/exec/call_trace.hpp"
#include "kelp/exec/debug_frames.hpp"
#include "kelp/kelp.hpp"
#include "kelp/lib/seq_lazy.hpp"
#include "kelp/rt/fn.hpp"
#include "kelp/rt/io.hpp"
#include "kelp/rt/namespace.hpp"
#include "kelp/rt/thread.hpp"
#include "kelp/data/map.hpp"
#include "kelp/data/set.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/lazy.hpp"
#include "kelp/rt/throwable.hpp"
#include "kelp/rt/types.hpp"

namespace kelp::rt::debugger {

namespace {

// Limits the printed view: at most 8 elements per collection, nested at most 3 deep.
constexpr int64_t PRINT_LENGTH = 8;
constexpr int PRINT_DEPTH = 3;
// One more than the print length shows, so the printer still writes its "...".
constexpr int64_t KEPT = PRINT_LENGTH + 1;

// Returns null for immediates and for objects of any other class.
const LazySeq* as_lazy(const Value& v) { return v.is_obj() ? dynamic_cast<const LazySeq*>(v.obj()) : nullptr; }
const Cons* as_cons(const Value& v) { return v.is_obj() ? dynamic_cast<const Cons*>(v.obj()) : nullptr; }

// Only a Kind::Seq object is checked, so other kinds never count as a LazyCell.
const lib::seqs::LazyCell* as_cell(const Value& v) {
  return v.is(Kind::Seq) ? dynamic_cast<const lib::seqs::LazyCell*>(v.obj()) : nullptr;
}

// These are the collections shown() may rebuild. Records are left whole even though they hold
// entries.
bool is_walked(const Value& v) {
  if (!v.is_obj() || types::is_record(v)) return false;
  switch (v.obj()->kind()) {
    case Kind::List:
    case Kind::Vector:
    case Kind::ArrayMap:
    case Kind::HashMap:
    case Kind::HashSet:
    case Kind::SortedMap:
    case Kind::SortedSet:
    case Kind::Seq:
      return true;
    default:
      return false;
  }
}

// Another sequence that waits to be computed (an iterate, a cycle, an endless range nobody walked) counts as lazy
// too: walking it would run code or never end.
bool is_walkable_seq(const Value& v) {
  // nullopt means v is not a kind that can be pending, so it is walked. Otherwise it is walkable
  // only if already realised.
  const std::optional<bool> pending = lib::seqs::pending_realized(v);
  return !pending || *pending;
}

// Visits the first KEPT elements of a sequence without realising anything: an unrealised lazy tail ends the walk
// with visit(nothing).
template <class F>
void walk_seq(Value cur, F&& visit) {
  // Each iteration consumes at most one element. With KEPT = 9, at most 9 elements are visited.
  for (int64_t n = 0; n < KEPT && cur.is_obj(); ++n) {
    if (const LazySeq* lazy = as_lazy(cur)) {
      if (!lazy->is_realized()) return visit(std::optional<Value>());
      cur = lazy->seq();
      // Stepping through a realised LazySeq wrapper visits nothing, so it must not use up one of
      // the KEPT elements.
      --n;
      continue;
    }
    if (const lib::seqs::LazyCell* cell = as_cell(cur)) {
      // A cell of map, filter and the like: its first once realised, then its rest without realising that.
      if (!cell->realized()) return visit(std::optional<Value>());
      Value s = cell->seq();
      // A realised but empty cell ends the walk without a marker.
      if (s.is_nil()) return;
      visit(std::optional<Value>(cell->first()));
      cur = cell->more();
      continue;
    }
    // A pending sequence that is not yet realised ends the walk with the marker instead of being
    // forced.
    if (!is_walkable_seq(cur)) return visit(std::optional<Value>());
    if (const Cons* cons = as_cons(cur)) {
      visit(std::optional<Value>(cons->first()));
      cur = cons->more();
      continue;
    }
    // The remaining budget carries over. For example, after 3 cons cells left is 6, so at most 6
    // more elements are visited.
    if (cur.obj()->kind() != Kind::Seq) {
      // A list or another realised sequence: its own elements.
      int64_t left = KEPT - n;
      cur.obj()->each([&](const Value& x) {
        visit(std::optional<Value>(x));
        return --left > 0;
      });
      return;
    }
    // The static_cast relies on the kind check above: only Kind::Seq objects reach this point.
    const auto* seq = static_cast<const SeqObject*>(cur.obj());
    visit(std::optional<Value>(seq->first()));
    cur = seq->next();
  }
}

// Whether printing v to the given depth would meet an unrealised lazy sequence.
bool meets_unrealized(const Value& v, int depth) {
  if (is_unrealized(v)) return true;
  // At depth 0 the printer shows nothing deeper, so nothing below can be met.
  if (depth <= 0 || !is_walked(v)) return false;
  bool met = false;
  if (v.obj()->kind() == Kind::Seq || v.obj()->kind() == Kind::List) {
    // The walk does not stop early. An empty optional means the walk ended at an unrealised tail.
    walk_seq(v, [&](const std::optional<Value>& x) { met = met || !x || meets_unrealized(*x, depth - 1); });
    return met;
  }
  // Maps and other collections stop at the first hit or after KEPT entries.
  int64_t left = KEPT;
  if (is_map(v)) {
    v.obj()->each_entry([&](const Value& k, const Value& x) {
      met = meets_unrealized(k, depth - 1) || meets_unrealized(x, depth - 1);
      return !met && --left > 0;
    });
  } else {
    v.obj()->each([&](const Value& x) {
      met = meets_unrealized(x, depth - 1);
      return !met && --left > 0;
    });
  }
  return met;
}

// v with every unrealised lazy sequence the printer would reach replaced by the UNREALIZED symbol.
Value shown(const Value& v, int depth) {
  const Value marker = symbol(UNREALIZED);
  if (is_unrealized(v)) return marker;
  // When nothing needs replacing, v is returned itself, with its own type and metadata. Only
  // collections that lead to an unrealised sequence are rebuilt.
  if (depth <= 0 || !is_walked(v) || !meets_unrealized(v, depth)) return v;
  std::vector<Value> items;
  if (v.obj()->kind() == Kind::Seq || v.obj()->kind() == Kind::List) {
    // Lists and sequences come back as lists, with the marker symbol last when the walk ended at
    // an unrealised tail.
    walk_seq(v, [&](const std::optional<Value>& x) { items.push_back(x ? shown(*x, depth - 1) : marker); });
    return make_list(items);
  }
  int64_t left = KEPT;
  if (is_map(v)) {
    v.obj()->each_entry([&](const Value& k, const Value& x) {
      items.push_back(shown(k, depth - 1));
      items.push_back(shown(x, depth - 1));
      return --left > 0;
    });
    // The rebuilt map holds at most KEPT entries, which is enough for the printer to still write
    // its "...".
    return make_map(items);
  }
  v.obj()->each([&](const Value& x) {
    items.push_back(shown(x, depth - 1));
    return --left > 0;
  });
  // Anything that is not a set, such as a vector, is rebuilt as a vector.
  return is_set(v) ? make_set(items) : make_vector(items);
}

// For example, "java.lang.String" becomes "String". A name without a dot is kept whole.
std::string simple_name(std::string_view full) {
  const std::size_t dot = full.rfind('.');
  return std::string(dot == std::string_view::npos ? full : full.substr(dot + 1));
}

// The length is counted in code points, not bytes. Text over TEXT_MAX code points keeps the first
// TEXT_MAX and gets an ellipsis appended.
std::string cut(std::string text) {
  std::u32string wide = to_u32(text);
  if (static_cast<int64_t>(wide.size()) <= TEXT_MAX) return text;
  return to_utf8(wide.substr(0, TEXT_MAX)) + "\u2026";
}

// Returns nil when m is not a map or the key is absent.
Value get_kw(const Value& m, std::string_view k) {
  if (!is_map(m)) return Value();
  const Value* v = get(m, keyword(k));
  return v ? *v : Value();
}

// Returns "" for anything that is not a string, including nil.
std::string string_of(const Value& v) { return v.is(Kind::String) ? std::string(str_view(v)) : ""; }

// A label counts as harness when it starts with any HARNESS prefix.
bool is_harness(std::string_view label) {
  return std::any_of(std::begin(HARNESS), std::end(HARNESS),
                     [&](std::string_view prefix) { return label.starts_with(prefix); });
}

}  // namespace

// Covers the three pending kinds: LazySeq, LazyCell and whatever pending_realized recognises.
bool is_unrealized(const Value& v) {
  if (const LazySeq* lazy = as_lazy(v)) return !lazy->is_realized();
  if (const lib::seqs::LazyCell* cell = as_cell(v)) return !cell->realized();
  const std::optional<bool> pending = lib::seqs::pending_realized(v);
  return pending && !*pending;
}

// max_chars is TEXT_MAX + 1, so the printer stops just past the limit and cut still sees the text
// as too long. If printing throws, the value's simple type name is shown instead.
std::string value_text(const Value& v) {
  try {
    PrintOptions o;
    o.length = PRINT_LENGTH;
    o.depth = PRINT_DEPTH;
    o.max_chars = TEXT_MAX + 1;
    return cut(pr_str(shown(v, PRINT_DEPTH), o));
  } catch (...) {
    return "<unprintable: " + simple_name(type_name(v)) + ">";
  }
}

// For a throwable the title is its class's simple name, its message and, when present, its printed
// ex-data. Any other value is simply printed.
std::string error_title(const Value& throwable) {
  const auto* t = throwable.is(Kind::Throwable) ? static_cast<const Throwable*>(throwable.obj()) : nullptr;
  if (!t) return value_text(throwable);
  std::string title = std::string(t->cls().simple_name()) + ": " + string_of(t->message());
  if (!t->data().is_nil()) title += " " + value_text(t->data());
  return title;
}

// For example, "my.app/handler" gives "my.app". A label with no slash, or starting with one, gives
// "user".
std::string label_ns(std::string_view label) {
  const std::size_t slash = label.find('/');
  if (slash == std::string_view::npos || slash == 0) return "user";
  return std::string(label.substr(0, slash));
}

// Generated once per process, formatted as a version-4 UUID. The '4' nibble is written literally,
// and the 0x8000 bit over a 14-bit mask sets the variant bits.
const std::string& runtime_id() {
  static const std::string id = [] {
    std::random_device rd;
    std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
    const uint64_t hi = gen(), lo = gen();
    return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xffff, hi & 0xfff,
                       ((lo >> 48) & 0x3fff) | 0x8000, lo & 0xffffffffffffULL);
  }();
  return id;
}

// The form is "<runtime id>:<serial>". A non-throwable gets "".
std::string error_id(const Value& throwable) {
  if (!throwable.is(Kind::Throwable)) return "";
  return runtime_id() + ":" + std::to_string(static_cast<const Throwable*>(throwable.obj())->serial());
}

// With no id given, nothing is stale. An id from another process run differs in its runtime-id
// part.
bool is_stale(const Value& throwable, const std::optional<std::string>& id) {
  return id && *id != error_id(throwable);
}

std::optional<Value> runtime_frames(const Value& throwable) {
  if (!throwable.is(Kind::Throwable)) return std::nullopt;
  return exec::frames_value(throwable);
}

// Returns the keyword :orrery.debugger/missing when the index is past the end, the frame has no
// locals map, or the name is absent. That way a local holding nil stays distinct from a missing
// one.
Value frame_local(const Value& frames, int64_t frame_i, std::string_view name) {
  Value found = keyword("orrery.debugger", "missing");
  int64_t i = 0;
  if (frames.is_obj())
    frames.obj()->each([&](const Value& f) {
      // Returning false after the indexed frame stops the walk.
      if (i++ != frame_i) return true;
      const Value* locals = get(f, keyword("locals"));
      if (locals && is_map(*locals))
        if (const Value* v = get(*locals, symbol(name))) found = *v;
      return false;
    });
  return found;
}

Value error_local(const Value& throwable, int64_t frame_i, std::string_view name) {
  std::optional<Value> frames = runtime_frames(throwable);
  return frames ? frame_local(*frames, frame_i, name) : keyword("orrery.debugger", "missing");
}

Value frames_data(const Value& throwable, const FramesOptions& opts) {
  const Value title = make_string(error_title(throwable));
  const Value id = make_string(error_id(throwable));
  // Without frames, the map carries an empty :frames vector and the NO_API note.
  if (!opts.frames) {
    return make_map({keyword("title"), title, keyword("frames"), make_vector({}), keyword("note"),
                     make_string(NO_API), keyword("error-id"), id});
  }
  std::vector<Value> user;
  bool any = false;
  const Value& all = *opts.frames;
  if (all.is_obj()) {
    all.obj()->each([&](const Value& f) {
      any = true;
      const std::string label = string_of(get_kw(f, "fn"));
      // Top-level code has no label: it and what called it are no frames of the user's.
      if (label.empty() || is_harness(label)) return false;
      std::vector<std::pair<std::string, Value>> locals;
      const Value ls = get_kw(f, "locals");
      if (is_map(ls)) {
        ls.obj()->each_entry([&](const Value& k, const Value& x) {
          // Symbol keys are printed as their names. Any other key is printed through value_text.
          locals.emplace_back(is_symbol(k) ? pr_str(k) : value_text(k), x);
          return true;
        });
      }
      // Sorting by name keeps the display order independent of the map's order.
      std::sort(locals.begin(), locals.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<Value> shown_locals;
      for (const auto& [name, x] : locals)
        shown_locals.push_back(make_map({keyword("name"), make_string(name), keyword("text"), make_string(value_text(x))}));
      Value file = get_kw(f, "file");
      // Only string file names pass through resolve_file, and only when the caller gave one.
      if (file.is(Kind::String) && opts.resolve_file) file = make_string(opts.resolve_file(string_of(file)));
      user.push_back(make_map({keyword("fn"), make_string(label), keyword("file"), file, keyword("line"),
                               get_kw(f, "line"), keyword("locals"), make_vector(shown_locals)}));
      return true;
    });
  }
  std::vector<Value> kvs{keyword("title"), title, keyword("frames"), make_vector(user), keyword("error-id"), id};
  // A note is added only when no user frames remain: the out-of-stack note for memory or stack
  // errors, or NO_USER_FRAMES when frames existed but all were skipped.
  if (user.empty()) {
    const std::string cls = simple_name(type_name(throwable));
    if (cls == "OutOfMemoryError" || cls == "StackOverflowError") {
      kvs.insert(kvs.end(), {keyword("note"), make_string(OUT_OF_STACK)});
    } else if (any) {
      kvs.insert(kvs.end(), {keyword("note"), make_string(NO_USER_FRAMES)});
    }
  }
  return make_map(kvs);
}

std::vector<Row> rows(const Value& data) {
  std::vector<Row> out;
  // A note replaces the frame list entirely: a single Note row is returned.
  if (const Value note = get_kw(data, "note"); note.is(Kind::String)) {
    out.push_back({Row::Kind::Note, -1, "", string_of(note)});
    return out;
  }
  const Value frames = get_kw(data, "frames");
  int64_t i = 0;
  if (frames.is_obj()) {
    frames.obj()->each([&](const Value& f) {
      const std::string file = string_of(get_kw(f, "file"));
      const Value line = get_kw(f, "line");
      const std::string line_text = line.is_int() ? std::to_string(line.as_int()) : "?";
      std::string where;
      if (!file.empty()) {
        const std::size_t slash = file.rfind('/');
        where = (slash == std::string::npos ? file : file.substr(slash + 1)) + ":" + line_text;
      } else {
        where = "line " + line_text + " (no file)";
      }
      // i counts positions in data's :frames vector, and each Local row carries the index of its
      // frame.
      out.push_back({Row::Kind::Frame, i, "", string_of(get_kw(f, "fn")) + "  " + where});
      const Value locals = get_kw(f, "locals");
      if (locals.is_obj()) {
        locals.obj()->each([&](const Value& l) {
          const std::string name = string_of(get_kw(l, "name"));
          out.push_back({Row::Kind::Local, i, name, "    " + name + " = " + string_of(get_kw(l, "text"))});
          return true;
        });
      }
      ++i;
      return true;
    });
  }
  // An empty or missing :frames vector still yields one row, the NO_FRAMES note.
  if (out.empty()) out.push_back({Row::Kind::Note, -1, "", std::string(NO_FRAMES)});
  return out;
}

}  // namespace kelp::rt::debugger

namespace kelp::rt::debugger {

namespace {

Value error_map(std::string_view sentence) { return make_map({keyword("error"), make_string(sentence)}); }

// The names of a frame's locals that can be parameters: unqualified symbols without a dot that are no special form,
// sorted by name.
std::vector<std::pair<Value, Value>> parameters_of(const Value& locals) {
  // std::less<> allows lookup by string_view without building a std::string.
  static const std::set<std::string, std::less<>> SPECIAL = {
      "def",  "if",     "do",    "let*",          "quote",        "var",      "fn*",    "loop*",
      "recur", "throw", "try",   "catch",         "finally",      "new",      "set!",   ".",
      "letfn*", "case*", "monitor-enter", "monitor-exit", "deftype*", "reify*", "import*", "&"};
  std::vector<std::pair<Value, Value>> out;
  if (!is_map(locals)) return out;
  locals.obj()->each_entry([&](const Value& k, const Value& v) {
    if (!is_symbol(k)) return true;
    const auto& sym = k.as<Symbol>();
    const std::string_view name = sym.name();
    // Qualified names, dotted names and special-form names cannot be fn parameters, so they are
    // skipped. A local named if, for example, is left unbound.
    if (!sym.ns().empty() || name.find('.') != std::string_view::npos || SPECIAL.contains(name)) return true;
    out.emplace_back(k, v);
    return true;
  });
  // Sorting by printed name fixes the parameter order, which the values vector then follows.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return pr_str(a.first) < pr_str(b.first); });
  return out;
}

// Keeps the first OUT_MAX characters written; the first write that does not fit keeps its fitting head and adds the
// cut note once, and later writes are dropped. A program printing without end is never held whole in memory.
class BoundedOut {
 public:
  // Continuation bytes are not counted, so the count is in code points. The loop breaks at the
  // lead byte of the first character that does not fit, so a multi-byte character is never split.
  void write(std::string_view utf8) {
    std::lock_guard lock(mutex_);
    // Once cut, every later write is dropped.
    if (cut_) return;
    int64_t chars = 0;
    size_t i = 0;
    for (; i < utf8.size(); ++i) {
      if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;  // a continuation byte
      if (count_ + chars == OUT_MAX) break;
      ++chars;
    }
    count_ += chars;
    text_.append(utf8.substr(0, i));
    if (i < utf8.size()) {
      text_ += "\n; output cut at " + std::to_string(OUT_MAX) + " characters\n";
      cut_ = true;
    }
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  // Guards text_, count_ and cut_ in both write() and text().
  std::mutex mutex_;
  std::string text_;
  int64_t count_ = 0;
  bool cut_ = false;
};

}  // namespace

// Walks the cause chain. Any link that is an interrupted exception, or whose ex-data has a truthy
// :kelp/interrupted, counts as an interrupt.
bool is_interrupt(const Value& t) {
  for (Value e = t; e.is(Kind::Throwable);) {
    if (is_interrupted_exception(e)) return true;
    const auto& ex = throwable(e);
    if (is_map(ex.data()))
      if (const Value* k = get(ex.data(), keyword("kelp", "interrupted")); k && k->truthy()) return true;
    e = ex.cause();
  }
  return false;
}

// Finds the frame by its index among frames and resolves its namespace from its :fn label, using
// user when that namespace does not exist. The code is then compiled as a fn whose parameters are
// an output writer and the frame's locals, and called with their values.
Value eval_in_frame(const Value& frames, int64_t frame_i, std::string_view code) {
  Value frame;
  int64_t i = 0;
  if (frames.is_obj()) {
    frames.obj()->each([&](const Value& f) {
      if (i++ == frame_i) frame = f;
      return frame.is_nil();
    });
  }
  if (frame.is_nil()) return error_map("That frame is gone.");
  std::string ns = label_ns(string_of(get_kw(frame, "fn")));
  if (!find_ns(ns)) ns = "user";
  const auto params = parameters_of(get_kw(frame, "locals"));
  // Shared, because the writer's callback holds it alongside this function.
  auto out = std::make_shared<BoundedOut>();
  // The writer is the first parameter, and values[0] is the matching writer, so names and values
  // stay in the same order.
  std::string names = " orrery-frame-out__";
  std::vector<Value> values{Value::adopt(new CallbackWriter([out](std::string_view s) { out->write(s); }))};
  for (const auto& [sym, value] : params) {
    names += " " + pr_str(sym);
    values.push_back(value);
  }
  // The printed value is made inside the capture: printing a lazy value runs the program's code.
  const std::string fn_text =
      "(clojure.core/fn [" + names + "] (clojure.core/binding [clojure.core/*out* orrery-frame-out__ "
      "clojure.core/*print-length* 100 clojure.core/*print-level* 10] (clojure.core/pr-str (do\n" +
      std::string(code) + "\n))))";
  exec::CallBaseScope call_base;
  try {
    // The fn is compiled in the frame's namespace, so unqualified names resolve as they did there.
    const Value f = kelp::eval_string(fn_text, "NO_SOURCE_PATH", ns);
    const Value text = call(f, Args(values.data(), values.size()));
    // The result map has :out, holding what the code printed, and :text, holding pr-str of its
    // value.
    return make_map({keyword("out"), make_string(out->text()), keyword("text"), text});
  } catch (...) {
    const Value thrown = as_throwable(std::current_exception());
    // An interrupt anywhere in the cause chain reports "Stopped." rather than an error title.
    if (is_interrupt(thrown)) return error_map("Stopped.");
    // The root cause says what went wrong; a compiler's wrapper only says where.
    Value root = thrown;
    while (root.is(Kind::Throwable) && throwable(root).cause().is(Kind::Throwable)) root = throwable(root).cause();
    return error_map(error_title(root));
  }
}

}  // namespace kelp::rt::debugger
