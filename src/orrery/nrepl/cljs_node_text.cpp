/*
 * Builds the text the node evaluator sends and shows, and reads what the prepl sends back. Each
 * exchange is ended by a numbered sentinel that is_sentinel recognises, its rets are folded into
 * one result by fold_replies and error_line, and output_of picks out what it prints, with
 * strip_input_markers lifting the stdin markers that the reader_fn_text read-line writes to
 * standard error. unfinished_code flags code that would never let an exchange end, and doc_form
 * with doc_text, and APROPOS_FORM with parse_apropos and analyzer_candidates, serve docs and
 * completion. No function here keeps state between calls.
 */
#include "orrery/nrepl/cljs_node_text.hpp"

#include <cctype>
#include <map>
#include <set>

#include "kelp/data/map.hpp"
#include "kelp/data/seq.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/read/edn.hpp"
#include "orrery/nrepl/cljd.hpp"

namespace orrery::nrepl::cljs_node_text {

using kelp::Value;

namespace {

Value kw(std::string_view k) { return kelp::keyword(k); }

// Nothing for a value that isn't a map or a key whose value isn't a string, so callers never need
// to check the shape first.
std::optional<std::string> text_at(const Value& m, std::string_view k) {
  const Value* v = kelp::is_map(m) ? kelp::get(m, kw(k)) : nullptr;
  if (!v || !v->is(kelp::Kind::String)) return std::nullopt;
  return std::string(kelp::str_view(*v));
}

// Trims spaces, tabs and CRs from each line and keeps the last line with anything left. For
// "Oops\n  detail  \n\n" it answers "detail". The loop runs to at == size so the text after a
// final newline is seen as an empty line, and it answers "" when every line is blank.
std::string last_nonblank_line(std::string_view s) {
  std::string best;
  size_t at = 0;
  while (at <= s.size()) {
    const size_t nl = s.find('\n', at);
    std::string_view line = s.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    const size_t a = line.find_first_not_of(" \t\r");
    if (a != std::string_view::npos) best = std::string(line.substr(a, line.find_last_not_of(" \t\r") - a + 1));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return best;
}

}  // namespace

std::string starting(std::string_view target) { return "; Starting ClojureScript (" + std::string(target) + ")..."; }
std::string start_failed(std::string_view reason, const std::optional<std::string>& log) {
  return "; ClojureScript didn't start: " + std::string(reason) + (log ? ". The log: " + *log : "");
}
std::string page_opened(std::string_view url) {
  return "; Opened " + std::string(url) + " in your browser. Evaluations wait until the page connects.";
}
std::string page_to_open(std::string_view url) { return "; Open " + std::string(url) + " in a browser."; }
std::string port_changed_at(std::string_view url) {
  return "; The browser port changed: the page is at " + std::string(url);
}
std::string port_changed_open(std::string_view url) { return "; The browser port changed: open " + std::string(url); }
std::string restarted_browser(std::string_view url) {
  return "; ClojureScript restarted: the browser tab at " + std::string(url) +
         " reloads itself (reload by hand if it was frozen or closed, or stopped checking after an idle hour).";
}
std::string no_page(std::string_view url) {
  return "; No page has connected yet. Open " + std::string(url) + " in a browser, then Run again.";
}
std::vector<std::string> limitations_browser(bool console) {
  return {"Orrery starts and stops its own ClojureScript process; your code runs in the browser tab it opened.",
          "Stop restarts ClojureScript; the tab reloads itself. A loop that never ends freezes the tab until you "
          "reload it by hand.",
          console ? "println and js/console.log output reach this console, even after an evaluation finished; "
                    "console.log still logs in the browser too."
                  : "println output reaches this console, even after an evaluation finished; js/console.log stays in "
                    "the browser (forward-console? is off).",
          "No stdin and no inspector; jump to definition stays in this file."};
}
std::string no_docs_for(std::string_view sym) { return "No docs for " + std::string(sym); }
std::vector<std::string> limitations_node() {
  return {"Orrery starts and stops its own ClojureScript process.",
          "Stop restarts it, so earlier definitions are gone afterwards.",
          "read-line waits for a line typed at this prompt; Cmd/Ctrl+D ends input for one read. No inspector; jump to "
          "definition stays in this file.",
          "Completion offers this file's names, Clojure core's and, once something ran, every loaded namespace's."};
}

std::string sentinel(int64_t n) { return ":orrery.eval/end-" + std::to_string(n); }

// Only a ret whose :form text equals sentinel(n) exactly counts, so a late sentinel from an
// earlier exchange, with a smaller n, is never taken for this one's.
bool is_sentinel(const Value& reply, int64_t n) {
  const Value* tag = kelp::get(reply, kw("tag"));
  if (!tag || !(*tag == kw("ret"))) return false;
  std::optional<std::string> form = text_at(reply, "form");
  return form && *form == sentinel(n);
}

// Both markers are searched from the same position and the nearer one wins, so mixed markers come
// out in the order they appear. For "a" + NEED_INPUT + "\nb" the result is "ab" and {true}.
std::pair<std::string, std::vector<bool>> strip_input_markers(std::string_view err) {
  std::string clean;
  std::vector<bool> events;
  size_t at = 0;
  while (at < err.size()) {
    const size_t need = err.find(NEED_INPUT, at), got = err.find(GOT_INPUT, at);
    const size_t next = std::min(need, got);
    if (next == std::string_view::npos) {
      clean.append(err.substr(at));
      break;
    }
    clean.append(err.substr(at, next - at));
    const bool is_need = next == need;
    events.push_back(is_need);
    at = next + (is_need ? NEED_INPUT.size() : GOT_INPUT.size());
    // Only one newline directly after the marker goes with it; text around it is kept as it is.
    if (at < err.size() && err[at] == '\n') ++at;
  }
  return {clean, events};
}

// The val is itself EDN text, so it is read again to reach the exception map. A cause whose lines
// are all blank falls through to :via, and a map with neither, or a val that won't read, gives the
// fixed sentence.
std::string error_line(const Value& ret) {
  std::optional<std::string> val = text_at(ret, "val");
  if (val) {
    auto read = kelp::read_edn(*val);
    if (read && kelp::is_map(read.value())) {
      const Value& m = read.value();
      if (auto cause = text_at(m, "cause"); cause && !last_nonblank_line(*cause).empty())
        return "Error: " + last_nonblank_line(*cause);
      const Value* via = kelp::get(m, kw("via"));
      if (via && via->is(kelp::Kind::Vector) && kelp::count(*via) > 0) {
        const Value last = *kelp::vector_get(*via, kelp::count(*via) - 1);
        if (auto msg = text_at(last, "message"); msg && !last_nonblank_line(*msg).empty())
          return "Error: " + last_nonblank_line(*msg);
      }
    }
  }
  return "Error: evaluation failed";
}

// Non-ret replies such as :out are skipped. :ns is taken from every ret, failing ones too. For
// rets 1, a failure, 3 the result is Error with the failure's line and an empty printed text; for
// no rets it is Ok and "nil".
eval::Result fold_replies(const std::vector<Value>& replies) {
  eval::Result r;
  r.status = eval::Status::Ok;
  r.printed = "nil";
  std::optional<std::string> failure;
  for (const Value& reply : replies) {
    const Value* tag = kelp::get(reply, kw("tag"));
    if (!tag || !(*tag == kw("ret"))) continue;
    if (auto ns = text_at(reply, "ns")) r.ns = *ns;
    const Value* ex = kelp::get(reply, kw("exception"));
    if (ex && ex->truthy()) {
      if (!failure) failure = error_line(reply);
      continue;
    }
    r.printed = text_at(reply, "val").value_or("nil");
  }
  if (failure) {
    r.status = eval::Status::Error;
    r.error_text = *failure;
    r.printed.clear();
  }
  return r;
}

// An :out or :err without a string :val gives nothing. A :tap value that isn't a string is printed
// with pr_str, and a newline is added so each tap sits on its own line.
std::optional<std::pair<eval::OutputKind, std::string>> output_of(const Value& reply) {
  const Value* tag = kelp::get(reply, kw("tag"));
  if (!tag) return std::nullopt;
  std::optional<std::string> val = text_at(reply, "val");
  if (*tag == kw("out") && val) return std::pair(eval::OutputKind::Out, *val);
  if (*tag == kw("err") && val) return std::pair(eval::OutputKind::Err, *val);
  if (*tag == kw("tap")) {
    const Value* v = kelp::get(reply, kw("val"));
    return std::pair(eval::OutputKind::Out,
                     "tap> " + (v && v->is(kelp::Kind::String) ? std::string(kelp::str_view(*v)) : kelp::pr_str(v ? *v : Value())) + "\n");
  }
  return std::nullopt;
}

// Brackets aren't counted: "(foo 'bar" passes, since the last token is a symbol. Only an open
// string or a trailing prefix is reported, for example "(def x '" or "#js", while "#js {}" passes
// because "}" is last.
std::optional<std::string> unfinished_code(std::string_view code) {
  // Walk the code as the reader does, remembering whether a string or a character escape is open and what the last
  // thing outside comments and whitespace was.
  bool in_string = false;
  std::string last;  // the last token's text, outside strings and comments
  size_t i = 0;
  const size_t n = code.size();
  auto delimiter = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == '(' || c == ')' || c == '[' ||
           c == ']' || c == '{' || c == '}' || c == '"' || c == ';';
  };
  while (i < n) {
    const char c = code[i];
    if (in_string) {
      // An escape consumes the backslash and the next character, so an escaped quote doesn't close
      // the string.
      if (c == '\\') {
        if (i + 1 >= n) return "EOF while reading string";
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    // Stops on the newline and leaves it for the whitespace branch, so a comment ending the code
    // leaves last as it was.
    if (c == ';') {
      while (i < n && code[i] != '\n') ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') {
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      last = "\"";
      ++i;
      continue;
    }
    if (c == '\\') {  // a character literal: the backslash and what follows it up to a delimiter
      if (i + 1 >= n) return "EOF while reading character";
      size_t j = i + 2;
      while (j < n && !delimiter(code[j])) ++j;
      last = "char";
      i = j;
      continue;
    }
    if (c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}') {
      last = std::string(1, c);
      ++i;
      continue;
    }
    if (c == '\'' || c == '`' || c == '@' || c == '^') {
      last = std::string(1, c);
      ++i;
      continue;
    }
    if (c == '~') {
      // "~@" is matched before a lone "~" so unquote-splicing counts as one prefix.
      last = i + 1 < n && code[i + 1] == '@' ? "~@" : "~";
      i += last.size();
      continue;
    }
    // "#_" and "#'" are prefixes that need a form; "#(", "#{", "#\"", "##", "#?", "#:" and "#="
    // leave the "#" for the next character to settle; anything else is read as a tag name.
    if (c == '#') {
      if (i + 1 < n && (code[i + 1] == '_' || code[i + 1] == '\'')) {
        last = std::string("#") + code[i + 1];
        i += 2;
        continue;
      }
      if (i + 1 < n && (code[i + 1] == '(' || code[i + 1] == '{' || code[i + 1] == '"' || code[i + 1] == '#' ||
                        code[i + 1] == '?' || code[i + 1] == ':' || code[i + 1] == '=')) {
        last = "#";
        ++i;
        continue;
      }
      // A tag: #inst, #js, #my/tag: it needs a form after it.
      size_t j = i + 1;
      while (j < n && !delimiter(code[j])) ++j;
      last = "tag";
      i = j;
      continue;
    }
    size_t j = i;
    while (j < n && !delimiter(code[j])) ++j;
    last = "token";
    i = j == i ? i + 1 : j;
  }
  if (in_string) return "EOF while reading string";
  if (last == "'" || last == "`" || last == "~" || last == "~@" || last == "@" || last == "^" || last == "#'" ||
      last == "#_" || last == "tag" || last == "#")
    return "EOF while reading: the code ends with " + (last == "tag" ? std::string("a tag") : "“" + last + "”") +
           ", which needs a form after it";
  return std::nullopt;
}

// A non-empty name passes only if none of its characters could end a token or start another form,
// which keeps it from changing the doc form it is pasted into.
bool plain_doc_symbol(std::string_view sym) {
  if (sym.empty()) return false;
  for (char c : sym)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' ||
        c == '}' || c == '"' || c == '\'' || c == ';' || c == ',' || c == '@' || c == '^' || c == '`' || c == '~' ||
        c == '\\')
      return false;
  return true;
}

namespace {

// pr_str of a string value yields a quoted, escaped string literal, so a path with quotes or
// backslashes is still one ClojureScript string.
std::string cljs_string(std::string_view s) { return kelp::pr_str(kelp::make_string(std::string(s))); }

// The markers as they are spelt inside a ClojureScript string. node's *print-err-fn* is console.error, which ends
// the line itself.
constexpr std::string_view NEED_INPUT_SRC = "\\u0001orrery:need-input\\u0001";
constexpr std::string_view GOT_INPUT_SRC = "\\u0001orrery:got-input\\u0001";
constexpr std::string_view EOF_LINE_SRC = "\\u0001orrery:eof\\u0001";

std::string define_read_line(std::string_view fn) {
  return "(in-ns 'cljs.core)\n(declare read-line)\n(in-ns 'cljs.user)\n(set! cljs.core/read-line " + std::string(fn) +
         ")";
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The pipe is opened and closed on each call. Only the first line of the chunk is returned, and
// the rest of that chunk is dropped. Zero bytes read or the EOF_LINE line gives nil, as read-line
// does at end of input.
std::string reader_fn_text(std::string_view fifo_path) {
  return "(fn []\n"
         "  (*print-err-fn* \"" + std::string(NEED_INPUT_SRC) + "\")\n"
         "  (let [fs (js/require \"fs\")\n"
         "        buf (.alloc js/Buffer 65536)\n"
         "        fd (.openSync fs " + cljs_string(fifo_path) + " \"r\")\n"
         "        n (try (.readSync fs fd buf 0 65536 nil) (finally (.closeSync fs fd)))\n"
         "        _ (*print-err-fn* \"" + std::string(GOT_INPUT_SRC) + "\")\n"
         "        text (.toString buf \"utf8\" 0 n)\n"
         "        end (.indexOf text \"\\n\")\n"
         "        line (if (neg? end) text (subs text 0 end))]\n"
         "    (when-not (or (zero? n) (= line \"" + std::string(EOF_LINE_SRC) + "\")) line)))";
}

std::string reader_setup_text(std::string_view fifo_path) { return define_read_line(reader_fn_text(fifo_path)); }

std::string reader_unavailable_text(std::string_view reason) {
  return define_read_line("(fn [] (throw (js/Error. " + cljs_string("read-line isn't available: " + std::string(reason)) +
                          ")))");
}

// Only the last line ending with the tail counts, and only if it starts with "orrery: ". For
// "x\norrery: cannot create pipe; read-line won't be available" the answer is "cannot create
// pipe".
std::optional<std::string> pipe_failure(std::string_view log) {
  constexpr std::string_view head = "orrery: ", tail = "; read-line won't be available";
  const size_t end = log.rfind(tail);
  if (end == std::string_view::npos) return std::nullopt;
  const size_t line = log.rfind('\n', end);
  const size_t start = line == std::string_view::npos ? 0 : line + 1;
  if (log.substr(start, head.size()) != head) return std::nullopt;
  return std::string(log.substr(start + head.size(), end - start - head.size()));
}

std::string doc_form(std::string_view sym) { return "(with-out-str (cljs.repl/doc " + std::string(sym) + "))"; }

// The val is the printed string, so reading it as EDN yields the doc text itself; any other kind
// of value gives nothing.
std::optional<std::string> doc_text(const Value& ret) {
  const Value* ex = kelp::get(ret, kw("exception"));
  if (ex && ex->truthy()) return std::nullopt;
  std::optional<std::string> val = text_at(ret, "val");
  if (!val) return std::nullopt;
  auto read = kelp::read_edn(*val);
  if (!read || !read.value().is(kelp::Kind::String)) return std::nullopt;
  std::string text(kelp::str_view(read.value()));
  // doc's rule of dashes above the name: the doc popover draws its own.
  const size_t nl = text.find('\n');
  // The first line is dropped only when it is non-empty and made up only of dashes.
  if (nl != std::string::npos && nl > 0 && text.find_first_not_of('-') == nl) text.erase(0, nl + 1);
  return text;
}

// A nil value reads as an empty list. One non-symbol item rejects the whole list. Items past
// SYMS_CAP are still checked but not kept.
std::optional<std::vector<std::string>> parse_apropos(const Value& ret) {
  const Value* ex = kelp::get(ret, kw("exception"));
  if (ex && ex->truthy()) return std::nullopt;
  std::optional<std::string> val = text_at(ret, "val");
  if (!val) return std::nullopt;
  auto read = kelp::read_edn(*val);
  if (!read) return std::nullopt;
  const Value& v = read.value();
  if (!(v.is(kelp::Kind::Vector) || v.is(kelp::Kind::List) || v.is_nil())) return std::nullopt;
  std::vector<std::string> out;
  bool ok = true;
  kelp::Value items = v;
  for (Value s = kelp::seq(items); !s.is_nil(); s = kelp::next(s)) {
    const Value item = kelp::first(s);
    if (!kelp::is_symbol(item)) {
      ok = false;
      break;
    }
    if (out.size() < SYMS_CAP) out.push_back(kelp::pr_str(item));
  }
  if (!ok) return std::nullopt;
  return out;
}

// Names are matched lower-cased but kept as spelt, and kept only when longer than the prefix. A
// name offered twice keeps the type it got first. With prompt namespace cljs.user, "cljs.core/map"
// and prefix "ma" give "map" as core, while the prefix "cljs.core/ma" gives "cljs.core/map" as
// remote.
std::vector<AnalyzerCandidate> analyzer_candidates(const std::vector<std::string>& syms, std::string_view prefix,
                                                   std::string_view prompt_ns, std::string_view buffer_text) {
  const cljd::NsRefs refs = cljd::buffer_ns_refs(buffer_text);
  std::map<std::string, std::vector<std::string>> aliases_of;  // lib -> its aliases
  for (const auto& [alias, lib] : refs.aliases) aliases_of[lib].push_back(alias);
  const bool qualified = prefix.find('/') != std::string_view::npos || prefix.find('.') != std::string_view::npos;
  const std::string p = lowered(prefix);
  std::vector<AnalyzerCandidate> out;
  std::set<std::string> seen;
  auto offer = [&](std::string name, const char* type) {
    const std::string l = lowered(name);
    if (l.size() <= p.size() || l.compare(0, p.size(), p) != 0) return;  // the prefix itself is dropped
    if (seen.insert(name).second) out.push_back({std::move(name), type});
  };
  for (const std::string& sym : syms) {
    const size_t slash = sym.find('/');
    // Symbols without a namespace, or with an empty namespace or name, can't be placed and are
    // skipped.
    if (slash == std::string::npos || slash == 0 || slash + 1 >= sym.size()) continue;
    const std::string ns = sym.substr(0, slash), name = sym.substr(slash + 1);
    // When the prompt namespace is cljs.core its names count as "user", not "core".
    if (ns == prompt_ns) offer(name, "user");
    else if (ns == "cljs.core") offer(name, "core");
    if (auto a = aliases_of.find(ns); a != aliases_of.end())
      for (const std::string& alias : a->second) offer(alias + "/" + name, "user");
    // A bare referred name is offered only when the ns form refers it from this very namespace.
    if (auto r = refs.refers.find(name); r != refs.refers.end() && r->second == ns) offer(name, "user");
    if (qualified) offer(sym, "remote");
  }
  return out;
}

}  // namespace orrery::nrepl::cljs_node_text
