/*
 * Works out where a ClojureDart buffer evaluates by scanning its syntax tokens for the first
 * top-level ns form, then reads that form as EDN to collect its require aliases and refers.
 * Offline completion draws on the same scan. The rest turns lists of nREPL replies into a probe
 * verdict, an eval or load result, or a quick-doc map, using the ops helpers for status checks. No
 * function here opens a connection: callers pass the replies in.
 */
#include "orrery/nrepl/cljd.hpp"

#include <algorithm>
#include <set>

#include "kelp/data/map.hpp"
#include "kelp/data/seq.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/read/edn.hpp"
#include "orrery/nrepl/ops.hpp"
#include "orrery/text/syntax.hpp"
#include "orrery/text/syntax_defs.hpp"

namespace orrery::nrepl::cljd {

using kelp::Value;

std::string refused(std::string_view port) {
  return "; NREPL.lock says port " + std::string(port) + ", but nothing answers there. The app may have quit; restart it.";
}
std::string not_server(std::string_view port) {
  return "; Port " + std::string(port) + " isn't a ClojureDart nREPL server.";
}
std::string connecting(std::string_view port) { return "; Connecting to the app on port " + std::string(port) + "..."; }
std::string loaded(std::string_view name, int64_t forms) {
  return "; Loaded " + std::string(name) + " (" + std::to_string(forms) + (forms == 1 ? " form)" : " forms)");
}
std::string load_stopped(int64_t form, std::string_view name) {
  return "Load stopped at form " + std::to_string(form) + " of " + std::string(name);
}

std::vector<std::string> limitations() {
  return {"Stop detaches: there's no interrupt, so the app keeps running whatever it already has.",
          "No stdin. println output comes back, but is lost when the form throws.",
          "No server-side completion: completion uses this buffer and ClojureDart's own forms. Docs come from the "
          "fork's lookup.",
          "Reset on Run isn't available: hot reload can't unload a namespace, so every Run adds to the app.",
          "A load stops at the first form the app's REPL compiler rejects; the app's watcher still compiles the saved "
          "file."};
}

namespace {

using text::Token;
using text::TokenType;

// Token start and end are offsets into the UTF-32 text, with end exclusive.
std::u32string_view slice(const std::u32string& t, const Token& tok) {
  return std::u32string_view(t).substr(tok.start, tok.end - tok.start);
}
bool is_opener(char32_t c) { return c == U'(' || c == U'[' || c == U'{'; }

// The index of the token closing the bracket at tokens[i], or nothing when it never closes.
std::optional<size_t> closing(const std::u32string& t, const text::Tokens& tokens, size_t i) {
  // Every bracket kind counts alike, e.g. tokens ( [ ] ) from the "(" give depths 1, 2, 1, 0 and
  // return the index of ")".
  int depth = 0;
  for (size_t j = i; j < tokens.size(); ++j) {
    if (tokens[j].type != TokenType::Bracket) continue;
    if (is_opener(t[tokens[j].start])) ++depth;
    else if (--depth == 0) return j;
  }
  return std::nullopt;
}

// Whether the form opening at offset reads as data: the nearest text before it, past whitespace and comments, is a
// reader prefix or a #_ discard. A prefix character at the end of a comment is part of the comment.
bool reads_as_data(const std::u32string& t, const text::Tokens& tokens, size_t index) {
  size_t at = tokens[index].start;
  size_t k = index;  // tokens before k start before at
  // Walks left from the form's first character, skipping whitespace and commas one at a time.
  while (at > 0) {
    const char32_t c = t[at - 1];
    if (c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U',') {
      --at;
      continue;
    }
    while (k > 0 && tokens[k - 1].start >= at) --k;
    if (k > 0 && tokens[k - 1].type == TokenType::Comment && at - 1 < tokens[k - 1].end) {
      at = tokens[k - 1].start;
      continue;
    }
    if (c == U'\'' || c == U'`' || c == U'~' || c == U'@') return true;
    // "#_(ns foo)": the character before "(" is "_" and the one before that is "#", so the form is
    // data.
    return c == U'_' && at >= 2 && t[at - 2] == U'#';
  }
  // Reaching the buffer's start with nothing but whitespace and comments means the form is code.
  return false;
}

}  // namespace

std::optional<NsForm> ns_form(std::string_view text_utf8) {
  const std::u32string t = kelp::to_u32(text_utf8);
  const text::Tokens tokens = text::tokenize(t);
  // Depth is kept across all brackets, so only openers at depth 0 are candidates.
  int depth = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& tok = tokens[i];
    if (tok.type != TokenType::Bracket) continue;
    const char32_t c = t[tok.start];
    if (!is_opener(c)) {
      --depth;
      continue;
    }
    // depth++ runs before the other tests, so a skipped opener still counts and its closer
    // balances it.
    if (depth++ != 0 || c != U'(' || reads_as_data(t, tokens, i)) continue;
    if (i + 1 >= tokens.size() || !text::is_symbol_like(tokens[i + 1].type)) continue;
    const std::u32string_view head = slice(t, tokens[i + 1]);
    if (head != U"ns" && head != U"clojure.core/ns") continue;
    // Past the metadata (^:tag, ^Tag and ^{...} maps, which may stack) to the name.
    size_t j = i + 2;
    // E.g. "(ns ^:no-doc ^{:a 1} my.app)": the Metatag is skipped, then the map (found by the "^"
    // just before "{") up to its closer, leaving j at my.app.
    while (j < tokens.size()) {
      if (tokens[j].type == TokenType::Metatag) {
        ++j;
      } else if (tokens[j].type == TokenType::Bracket && t[tokens[j].start] == U'{' && tokens[j].start > 0 &&
                 t[tokens[j].start - 1] == U'^') {
        std::optional<size_t> end = closing(t, tokens, j);
        // An unclosed metadata map ends the search with nothing, rather than moving on to a later
        // form.
        if (!end) return std::nullopt;
        j = *end + 1;
      } else {
        break;
      }
    }
    std::optional<size_t> end = closing(t, tokens, i);
    if (!end) return std::nullopt;
    // The name must lie inside the form, e.g. "(ns)" leaves j on ")", which is not symbol-like, so
    // the result is nothing. The first top-level ns head decides the answer; later forms are never
    // tried.
    if (j >= tokens.size() || j > *end || !text::is_symbol_like(tokens[j].type)) return std::nullopt;
    return NsForm{kelp::to_utf8(slice(t, tokens[j])),
                  kelp::to_utf8(std::u32string_view(t).substr(tok.start, tokens[*end].end - tok.start))};
  }
  return std::nullopt;
}

NsForm target_ns(std::string_view text) {
  if (auto f = ns_form(text)) return *f;
  // E.g. a buffer with no ns form gives name "cljd.user" and text "(ns cljd.user)".
  return {std::string(DEFAULT_NS), "(ns " + std::string(DEFAULT_NS) + ")"};
}

namespace {

// Only string values count; a missing key or any other kind gives nothing.
std::optional<std::string> field_text(const Message& m, const char* key) {
  const Value* v = kelp::get(m, kelp::keyword(key));
  if (!v || !v->is(kelp::Kind::String)) return std::nullopt;
  return std::string(kelp::str_view(*v));
}

// Counts the replies that carry a string :value, which load_result takes as the number of forms
// that evaluated.
int64_t values_in(const std::vector<Message>& replies) {
  int64_t n = 0;
  for (const Message& m : replies)
    if (field_text(m, "value")) ++n;
  return n;
}

}  // namespace

Probe probe_result(const std::vector<Message>& replies) {
  // A disconnect wins over any value received before it.
  if (ops::has_any_status(replies, ops::DISCONNECTED_STATUS)) return Probe::lost;
  std::optional<std::string> value;
  // The last value wins. "3" is what PROBE_CODE, (+ 1 2), prints.
  for (const Message& m : replies)
    if (auto v = field_text(m, "value")) value = v;
  if (value && *value == "3") return Probe::awake;
  const std::string err = ops::joined(replies, "err");
  const bool quiet_err = err.find_first_not_of(" \t\r\n") == std::string::npos;
  // E.g. value "nil" with err "\n" is asleep; value "nil" with err "boom", or any eval-error
  // status, is failed.
  if ((!value || *value == "nil") && quiet_err && !ops::has_any_status(replies, "eval-error")) return Probe::asleep;
  return Probe::failed;
}

eval::Result eval_result(const std::vector<Message>& replies, bool stop_requested) {
  // Handled here rather than in ops::eval_result because Stop never sends interrupt, so a dropped
  // connection after Stop is the expected end.
  if (ops::has_any_status(replies, ops::DISCONNECTED_STATUS)) {
    eval::Result r;
    if (stop_requested) {
      r.status = eval::Status::Interrupted;
    } else {
      r.status = eval::Status::Error;
      r.error_text = std::string(LOST_CONNECTION);
    }
    return r;
  }
  return ops::eval_result(replies, {false, std::string(LOST_CONNECTION)});
}

eval::Result load_result(const std::vector<Message>& replies, std::string_view name, bool stop_requested) {
  eval::Result r = eval_result(replies, stop_requested);
  // Success becomes a notice counting the values, e.g. three values give "; Loaded core.cljd (3
  // forms)". The result's ns is carried over.
  if (r.status == eval::Status::Ok) {
    eval::Result n;
    n.status = eval::Status::Notice;
    n.text = loaded(name, values_in(replies));
    n.ns = r.ns;
    return n;
  }
  // Names the form after the last value, e.g. two values then an eval-error give "Load stopped at
  // form 3 of core.cljd", plus ": " and the error text when there is one.
  if (r.status == eval::Status::Error && ops::has_any_status(replies, "eval-error")) {
    std::string why = r.error_text.value_or("");
    r.error_text = load_stopped(values_in(replies) + 1, name) + (why.empty() ? "" : ": " + why);
  }
  return r;
}

NsRefs buffer_ns_refs(std::string_view text) {
  NsRefs refs;
  // Any throw while reading is swallowed, and whatever was collected until then is returned.
  try {
    std::optional<NsForm> f = ns_form(text);
    if (!f) return refs;
    auto read = kelp::read_edn(f->text);
    if (!read || !read.value().is_obj()) return refs;
    auto name_of = [](const Value& v) -> std::optional<std::string> {
      // A qualified symbol keeps its namespace, e.g. a/b gives "a/b".
      if (v.is(kelp::Kind::Symbol)) return std::string(v.as<kelp::Symbol>().name()).insert(
          0, v.as<kelp::Symbol>().has_ns() ? std::string(v.as<kelp::Symbol>().ns()) + "/" : "");
      if (v.is(kelp::Kind::String)) return std::string(kelp::str_view(v));
      return std::nullopt;
    };
    read.value().obj()->each([&](const Value& clause) {
      if (!clause.is(kelp::Kind::List) || kelp::count(clause) == 0) return true;
      const Value head = kelp::first(clause);
      // Only (:require ...) clauses are read. The ns symbol and the name are not lists, so they
      // are passed over.
      if (!head.is(kelp::Kind::Keyword) || head.as<kelp::Keyword>().name() != "require") return true;
      clause.obj()->each([&](const Value& spec) {
        if (!spec.is(kelp::Kind::Vector) || kelp::count(spec) == 0) return true;
        std::optional<std::string> lib = name_of(*kelp::vector_get(spec, 0));
        if (!lib) return true;
        // Options are read in pairs from index 1, e.g. [foo.bar :as fb :refer [x]] reads :as fb,
        // then :refer [x]. An unpaired last key is ignored.
        for (int64_t k = 1; k + 1 < kelp::count(spec); k += 2) {
          const Value key = *kelp::vector_get(spec, k), val = *kelp::vector_get(spec, k + 1);
          if (!key.is(kelp::Kind::Keyword)) continue;
          const std::string_view kn = key.as<kelp::Keyword>().name();
          if ((kn == "as" || kn == "as-alias") && val.is(kelp::Kind::Symbol)) {
            // The first alias for a name is kept, while a later refer of the same name overwrites
            // the earlier one.
            if (!refs.aliases.contains(*name_of(val))) refs.aliases[*name_of(val)] = *lib;
          } else if (kn == "refer" && val.is(kelp::Kind::Vector)) {
            val.obj()->each([&](const Value& n) {
              if (n.is(kelp::Kind::Symbol)) refs.refers[*name_of(n)] = *lib;
              return true;
            });
          }
        }
        return true;
      });
      return true;
    });
  } catch (...) {
  }
  return refs;
}

std::vector<std::string> buffer_aliases(std::string_view text) {
  // In the order they are written, without repeats.
  std::vector<std::string> out;
  const NsRefs refs = buffer_ns_refs(text);
  std::optional<NsForm> f = ns_form(text);
  if (!f) return out;
  const std::u32string t = kelp::to_u32(f->text);
  // Tokens are scanned in the ns form's text, so the order follows the source.
  for (const Token& tok : text::tokenize(t)) {
    if (!text::is_symbol_like(tok.type)) continue;
    const std::string name = kelp::to_utf8(slice(t, tok));
    if (refs.aliases.contains(name) && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

kelp::Value candidates(std::string_view text_utf8, std::string_view prefix, std::string_view extra_context,
                       const eval::dialect::Profile* profile) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  const std::string want = lower(std::string(prefix));
  auto matches = [&](const std::string& name) { return lower(name).starts_with(want); };
  // Both sets are copied, so the profile is left untouched.
  const std::set<std::string> special = profile ? profile->special_forms : std::set<std::string>{};
  std::set<std::string> builtin = profile ? profile->builtins : std::set<std::string>{};
  // A name in both sets stays special only, so each name falls in one category.
  for (const std::string& s : special) builtin.erase(s);
  struct Cand {
    std::string name;
    int category;  // 0 user, 1 special, 2 builtin
  };
  std::vector<Cand> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& name, int category) {
    if (name.empty() || !matches(name) || !seen.insert(name).second) return;
    out.push_back({name, category});
  };
  // An alias is offered with its slash, never as a name of its own.
  const std::vector<std::string> aliases = buffer_aliases(text_utf8);
  // Pre-marking aliases as seen keeps a bare alias out of the list. Its "alias/" form differs and
  // is still added below.
  for (const std::string& a : aliases) seen.insert(a);
  for (std::string_view source : {text_utf8, extra_context}) {
    const std::u32string t = kelp::to_u32(source);
    for (const Token& tok : text::tokenize(t)) {
      if (!text::is_symbol_like(tok.type)) continue;
      const std::string name = kelp::to_utf8(slice(t, tok));
      // Buffer tokens naming specials or builtins are skipped here, so they are later added under
      // their own category instead of as user names.
      if (!special.contains(name) && !builtin.contains(name)) add(name, 0);
    }
  }
  for (const std::string& a : aliases) add(a + "/", 0);
  for (const std::string& s : special) add(s, 1);
  for (const std::string& b : builtin) add(b, 2);
  // The sort puts exact-case prefix matches first, then user, special and builtin in that order,
  // then the case-insensitive name. E.g. for prefix "Ma", "Map" sorts before "map".
  std::sort(out.begin(), out.end(), [&](const Cand& a, const Cand& b) {
    const bool ea = a.name.starts_with(prefix), eb = b.name.starts_with(prefix);
    if (ea != eb) return ea;
    if (a.category != b.category) return a.category < b.category;
    return lower(a.name) < lower(b.name);
  });
  std::vector<Value> items;
  // Indexed by Cand::category, 0 to 2.
  static const char* TYPES[] = {"user", "special", "builtin"};
  for (const Cand& c : out)
    items.push_back(kelp::make_map({kelp::keyword("candidate"), kelp::make_string(c.name), kelp::keyword("type"),
                                    kelp::keyword(TYPES[c.category])}));
  return kelp::make_vector(items);
}

kelp::Value no_docs(std::string_view sym, std::string_view sentence) {
  text::DocMap d;
  d.status = text::DocStatus::Message;
  d.symbol = std::string(sym);
  d.doc = std::string(sentence);
  return text::doc_map_value(d);
}

kelp::Value doc_result(std::string_view sym, const std::optional<std::vector<kelp::Value>>& replies) {
  // A missing reply list means the lookup timed out.
  if (!replies) return no_docs(sym, DOCS_TIMEOUT);
  if (ops::has_any_status(*replies, "no-info")) return no_docs(sym, "No docs for " + std::string(sym));
  if (!ops::has_any_status(*replies, "lookup-error") && !ops::has_any_status(*replies, "unknown-op")) {
    kelp::Value doc = ops::doc_info(*replies, sym);
    // A nil doc_info falls through to the older-fork sentence.
    if (!doc.is_nil()) return doc;
  }
  return no_docs(sym, DOCS_OLD_FORK);
}

}  // namespace orrery::nrepl::cljd
