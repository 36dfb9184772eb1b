/*
 * Holds the jank evaluator's user-facing sentences and the small jank forms and reply readers it
 * needs. find_ns_code and meta_doc_code build the forms that evaluate and docs send. eval_result
 * turns replies into an eval::Result and gives a message to errors that jank reports only in their
 * value. doc_of reads the docs form's printed answer back into a map.
 */
#include "orrery/nrepl/jank_text.hpp"

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/read/edn.hpp"
#include "orrery/nrepl/attach_common.hpp"
#include "orrery/nrepl/ops.hpp"

namespace orrery::nrepl::jank_text {

std::string starting(std::string_view binary) { return "; Starting jank (" + std::string(binary) + ")..."; }
std::string start_failed(std::string_view reason) { return "; jank didn't start: " + std::string(reason); }
std::string not_loaded(std::string_view ns) {
  return "; " + std::string(ns) + " isn't loaded in jank yet. Run the file first.";
}
std::string no_docs_for(std::string_view sym) { return "No docs for " + std::string(sym); }
std::string not_running(const std::filesystem::path& dir) {
  return "; jank isn't running for " + dir.string() + ". Run something to start it.";
}
std::string refused(std::string_view port) {
  return "; jank's port file says port " + std::string(port) + ", but nothing answers there. jank may have exited.";
}
std::string not_server(std::string_view port) {
  return "; Port " + std::string(port) + " isn't a jank nREPL server Orrery can use.";
}
std::string connecting(std::string_view port) { return "; Connecting to jank on port " + std::string(port) + "..."; }
std::string child_exited(int code, std::string_view log_tail) {
  return "jank exited (exit " + std::to_string(code) + "): " + std::string(log_tail);
}
std::string no_port_file(long long ms, std::string_view log_tail) {
  return "jank didn't write a port file within " + std::to_string(ms) + " ms: " + std::string(log_tail);
}
std::string spawn_failed(std::string_view message) { return "couldn't start jank: " + std::string(message); }

std::vector<std::string> limitations() {
  return {"jank is experimental, and Orrery starts and stops its own jank process.",
          "Stop restarts jank, so earlier definitions are gone afterwards.",
          "Programs can't read input: jank hasn't implemented read-line yet.",
          "Jump to definition outside this file and the inspector aren't available."};
}

// A name that plain_symbol rejects gives no form, so nothing else is quoted into the code.
// talk.core gives (some? (find-ns 'talk.core)), which prints true when the namespace exists.
std::optional<std::string> find_ns_code(std::string_view ns) {
  auto sym = plain_symbol(ns);
  if (!sym) return std::nullopt;
  return "(some? (find-ns '" + *sym + "))";
}

// The form answers nil when sym doesn't resolve, else a vector of the printed arglists and the doc
// string, which is the shape doc_of expects.
std::optional<std::string> meta_doc_code(std::string_view sym) {
  auto s = plain_symbol(sym);
  if (!s) return std::nullopt;
  return "(let [v (resolve '" + *s + ")] (when v (let [m (meta v)] [(pr-str (:arglists m)) (:doc m)])))";
}

eval::Result eval_result(const std::vector<Message>& replies, bool stop_requested) {
  eval::Result r = ops::eval_result(replies, {stop_requested, std::string(LOST_CONNECTION)});
  // Only an eval-error with no Stop is changed, and only when stderr is blank and some reply has a
  // string value.
  if (r.status != eval::Status::Error || !ops::has_any_status(replies, "eval-error") || stop_requested) return r;
  // An error with no report but its value: the value's first line is the message.
  const std::string err = ops::joined(replies, "err");
  if (err.find_first_not_of(" \t\r\n") != std::string::npos) return r;
  // The last string value among the replies is used, and its first line becomes the message:
  // "Unable to resolve x\nmore" gives "Error: Unable to resolve x".
  std::optional<std::string> value;
  for (const Message& m : replies)
    if (const kelp::Value* v = kelp::get(m, kelp::keyword("value")); v && v->is(kelp::Kind::String))
      value = std::string(kelp::str_view(*v));
  if (!value) return r;
  const std::string first = value->substr(0, value->find('\n'));
  // A blank first line leaves the result as ops made it.
  if (first.find_first_not_of(" \t\r") == std::string::npos) return r;
  r.error_text = "Error: " + first;
  return r;
}

// Anything but a two-item vector with a string first item means no docs, so an unresolved symbol's
// nil gives nothing. The doc item itself may be nil.
std::optional<kelp::Value> doc_of(std::string_view value) {
  auto read = kelp::read_edn(value);
  if (!read || !read.value().is(kelp::Kind::Vector) || kelp::count(read.value()) != 2) return std::nullopt;
  const kelp::Value arglists = *kelp::vector_get(read.value(), 0), doc = *kelp::vector_get(read.value(), 1);
  if (!arglists.is(kelp::Kind::String)) return std::nullopt;
  return kelp::make_map({kelp::keyword("arglists"), arglists, kelp::keyword("doc"), doc});
}

}  // namespace orrery::nrepl::jank_text
