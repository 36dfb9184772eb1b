// ClojureScript on node, the pure half of the evaluator: its words, the sentinel that ends each exchange over the
// prepl (which has no request ids), the stdin markers the launcher's read-line prints, how an exchange's replies
// fold into one result, and the code that must never be sent because it would swallow the sentinel.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelp/data/value.hpp"
#include "orrery/eval/eval.hpp"

namespace orrery::nrepl::cljs_node_text {

inline constexpr std::string_view DOCS_NOT_RUNNING = "No docs: ClojureScript isn't running yet. Run something first.";
inline constexpr std::string_view DOCS_BUSY = "No docs: ClojureScript is busy evaluating.";
inline constexpr std::string_view DOCS_TIMEOUT = "No docs: ClojureScript didn't answer in time.";
inline constexpr std::string_view CHILD_GONE = "Error: the ClojureScript process exited";
inline constexpr std::string_view NO_CLOJURE =
    "; ClojureScript on node needs the Clojure CLI (clojure). Install it or set ORRERY_CLOJURE to its path.";
inline constexpr std::string_view RESET = "; Reset on Run: ClojureScript restarts, so this Run starts clean.";
inline constexpr std::string_view STOPPED = "; Stopped. ClojureScript restarted, so earlier definitions are gone.";
inline constexpr std::string_view READ_LINE_UNAVAILABLE = "; read-line isn't available this session.";
inline constexpr std::string_view SETUP_FORM = "(require 'cljs.repl)";

// The stdin markers, framed by U+0001 on both sides.
inline constexpr std::string_view NEED_INPUT = "\x01orrery:need-input\x01";
inline constexpr std::string_view GOT_INPUT = "\x01orrery:got-input\x01";
inline constexpr std::string_view EOF_LINE = "\x01orrery:eof\x01";

inline constexpr std::string_view PORT_TAKEN_TWICE =
    "; ClojureScript couldn't start: the browser port was in use twice. Try Run again.";
// What ClojureScript's browser setup prints while no page has connected.
inline constexpr std::string_view WAITING_FOR_BROWSER = "Waiting for browser to connect to ";

std::string starting(std::string_view target);
// The browser target's sentences about its page.
std::string page_opened(std::string_view url);
std::string page_to_open(std::string_view url);
std::string port_changed_at(std::string_view url);
std::string port_changed_open(std::string_view url);
std::string restarted_browser(std::string_view url);
std::string no_page(std::string_view url);
std::vector<std::string> limitations_browser(bool console);
std::string start_failed(std::string_view reason, const std::optional<std::string>& log);
std::string no_docs_for(std::string_view sym);
std::vector<std::string> limitations_node();

// The sentinel form of exchange n: the keyword :orrery.eval/end-n.
std::string sentinel(int64_t n);
// Whether a ret's :form is sentinel n.
bool is_sentinel(const kelp::Value& reply, int64_t n);

// An :err chunk without the stdin markers (each with its newline, wherever it sits), and what they said, in order:
// true for need-input, false for got-input.
std::pair<std::string, std::vector<bool>> strip_input_markers(std::string_view err);

// A failed ret's text: its value read as EDN, the :cause, else the last :via entry's :message, keeping that
// message's last non-blank line, after "Error: "; "Error: evaluation failed" when nothing is found.
std::string error_line(const kelp::Value& ret);
// An exchange's replies (the sentinel's ret excluded) as one result: only the rets count; the first failure is the
// error; else the last value, "nil" when none. :ns from the last ret that has one.
eval::Result fold_replies(const std::vector<kelp::Value>& replies);
// What a reply prints: :out and :err as they are, :tap as a "tap> " line on standard output; nothing otherwise.
std::optional<std::pair<eval::OutputKind, std::string>> output_of(const kelp::Value& reply);

// Code that ends inside a form: an open string, or a trailing reader prefix that needs a form after it (quote,
// syntax quote, unquote, unquote-splicing, deref, meta, var quote, a discard, a bare tag, a backslash). Sent, it
// would swallow the sentinel and the exchange would never end: the reader's end-of-input message, or nothing.
std::optional<std::string> unfinished_code(std::string_view code);
// A name doc lookup may paste into code: a run of characters none of which is whitespace, a bracket, a quote, a
// semicolon, a comma, @, ^, `, ~ or a backslash.
bool plain_doc_symbol(std::string_view sym);

// read-line in node, over the launcher's input pipe: a function that says it waits (the need-input marker on
// standard error), reads one chunk of at most 65536 bytes from the pipe, says it got it, and answers the text up to
// the first newline; nil for nothing read or for the end-of-input line.
std::string reader_fn_text(std::string_view fifo_path);
// The forms that define cljs.core/read-line as reader_fn_text, sent as one exchange after the setup.
std::string reader_setup_text(std::string_view fifo_path);
// The same forms defining read-line to throw "read-line isn't available: " + reason.
std::string reader_unavailable_text(std::string_view reason);
// The launcher's own line saying why it has no input pipe ("orrery: <reason>; read-line won't be available").
std::optional<std::string> pipe_failure(std::string_view log);

// The form whose ret is the doc text of sym (a plain symbol).
std::string doc_form(std::string_view sym);
// The doc text a ret carries (its value read as a string, without doc's opening rule of dashes), or nothing for a
// failure or another kind of value.
std::optional<std::string> doc_text(const kelp::Value& ret);

// The compiler's symbols, asked at compile time: a fresh session has about 1,300.
inline constexpr std::string_view APROPOS_FORM = "(cljs.repl/apropos #\"\")";
inline constexpr size_t SYMS_CAP = 20000;
// The qualified symbols of an apropos ret, at most SYMS_CAP; nothing when it isn't a list of symbols.
std::optional<std::vector<std::string>> parse_apropos(const kelp::Value& ret);

// One completion candidate from the compiler's list, spelt as the buffer can use it.
struct AnalyzerCandidate {
  std::string name;
  std::string type;  // "user" (the prompt namespace's, an alias's, a referred name), "core", "remote"
};
// The symbols matching prefix (case-insensitively, the prefix itself dropped), distinct: the prompt namespace's and
// cljs.core's by their short names, a namespace the buffer's ns form aliases as alias/name, a referred name bare,
// and any other fully qualified, only when the prefix holds "/" or ".".
std::vector<AnalyzerCandidate> analyzer_candidates(const std::vector<std::string>& syms, std::string_view prefix,
                                                   std::string_view prompt_ns, std::string_view buffer_text);

}  // namespace orrery::nrepl::cljs_node_text
