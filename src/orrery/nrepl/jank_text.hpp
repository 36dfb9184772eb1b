// The jank runtime's words and the little code Orrery sends it: what the console says of starting, stopping and
// losing jank, the connect policy's sentences, the code that asks whether a namespace is loaded and what a var's
// docs are, and the readers of jank's replies (jank 0.1 answers an error as a value). Pure: nothing here runs jank.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/data/value.hpp"
#include "orrery/eval/eval.hpp"
#include "orrery/nrepl/client.hpp"

namespace orrery::nrepl::jank_text {

inline constexpr std::string_view NO_PROGRAM =
    "; jank isn't installed. Install it (brew install jank-lang/jank/jank) or set ORRERY_JANK to its path.";
inline constexpr std::string_view RESET = "; Reset: restarted jank.";
inline constexpr std::string_view STOPPED = "; Stopped. jank restarted, so earlier definitions are gone.";
inline constexpr std::string_view LOST_CONNECTION = "jank exited. The next evaluation starts it again.";
inline constexpr std::string_view DOCS_NOT_RUNNING = "No docs: jank isn't running yet. Run something first.";
inline constexpr std::string_view DOCS_TIMEOUT = "No docs: jank didn't answer in time.";
inline constexpr std::string_view DOCS_BUSY = "No docs while jank is running.";
inline constexpr std::string_view NO_PROJECT =
    "; This file isn't in a project, so Orrery can't start jank for it. Save it inside the project that has "
    ".orrery.edn.";
inline constexpr std::string_view BAD_PORT_FILE =
    "; jank's port file doesn't hold a port number, so Orrery can't reach jank.";

std::string starting(std::string_view binary);
std::string start_failed(std::string_view reason);
std::string not_loaded(std::string_view ns);
std::string no_docs_for(std::string_view sym);
std::string not_running(const std::filesystem::path& dir);
std::string refused(std::string_view port);
std::string not_server(std::string_view port);
std::string connecting(std::string_view port);
std::string child_exited(int code, std::string_view log_tail);
std::string no_port_file(long long ms, std::string_view log_tail);
std::string spawn_failed(std::string_view message);
std::vector<std::string> limitations();

// "(some? (find-ns 'ns))": true when jank has loaded ns. Nothing when ns isn't one plain symbol.
std::optional<std::string> find_ns_code(std::string_view ns);
// The arglists (printed) and doc of the var sym resolves to, or nil. Nothing when sym isn't one plain symbol.
std::optional<std::string> meta_doc_code(std::string_view sym);

// eval_result's answer for jank's replies: jank 0.1 reports an error as the value, with a blank :err and no :ex,
// so an eval error with no report of its own takes the last value's first line, after "Error: ".
eval::Result eval_result(const std::vector<Message>& replies, bool stop_requested);
// What meta_doc_code's value says: {:arglists :doc} for a two-element answer, nothing otherwise.
std::optional<kelp::Value> doc_of(std::string_view value);

}  // namespace orrery::nrepl::jank_text
