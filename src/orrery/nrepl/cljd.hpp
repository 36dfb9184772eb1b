// ClojureDart's attach, the pure half: what Orrery says about the running app, where a buffer's code evaluates
// (its ns form, found over the tokens), whether the app's REPL is awake, what a load and an eval answer, quick docs,
// and offline completion from the buffer alone.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/data/value.hpp"
#include "orrery/eval/dialect.hpp"
#include "orrery/eval/eval.hpp"
#include "orrery/nrepl/client.hpp"

namespace orrery::nrepl::cljd {

inline constexpr std::string_view DEFAULT_NS = "cljd.user";
inline constexpr std::string_view PROBE_CODE = "(+ 1 2)";

inline constexpr std::string_view NOT_RUNNING =
    "; ClojureDart app isn't running here. Start it with `bb dev:macos` (or `clj -M:cljd flutter`).";
inline constexpr std::string_view BAD_PORT_FILE =
    "; NREPL.lock doesn't hold a port number, so Orrery can't reach the app.";
inline constexpr std::string_view NO_PROJECT =
    "; This file isn't inside a ClojureDart project (no pubspec.yaml above it), so there's no NREPL.lock to read.";
inline constexpr std::string_view STILL_WAITING = "; Still waiting on the app...";
inline constexpr std::string_view DETACHED =
    "; Detached from the app. The app wasn't touched; a change already sent may still land.";
inline constexpr std::string_view LOST_CONNECTION = "Lost the connection to the app.";
inline constexpr std::string_view SAVE_FIRST =
    "Save the file first: the app's error messages and its watcher both go by the file's path.";
inline constexpr std::string_view NOT_AWAKE = "; The app's REPL didn't wake up; try Run again.";
inline constexpr std::string_view DOCS_OLD_FORK =
    "No docs for ClojureDart symbols yet (the app's ClojureDart fork doesn't answer lookup)";
inline constexpr std::string_view DOCS_NOT_ATTACHED = "Not attached; Run first";
inline constexpr std::string_view DOCS_TIMEOUT = "No docs: the app didn't answer in time";

// Quick docs: a doc map with the runtime's sentence instead of a doc (status :message), so that it is shown but never
// taken for a definition.
kelp::Value no_docs(std::string_view sym, std::string_view sentence);
// The doc the fork's lookup answered: the var's doc for :info; "No docs for " + sym for "no-info"; the older-fork
// sentence for "lookup-error", "unknown-op" or anything else; the timeout sentence for no answer.
kelp::Value doc_result(std::string_view sym, const std::optional<std::vector<kelp::Value>>& replies);

std::string refused(std::string_view port);
std::string not_server(std::string_view port);
std::string connecting(std::string_view port);
std::string loaded(std::string_view name, int64_t forms);
std::string load_stopped(int64_t form, std::string_view name);
std::vector<std::string> limitations();

struct NsForm {
  std::string name;
  std::string text;
};
// The buffer's first top-level ns form: metadata before the name is skipped; a form behind #_ or a reader prefix
// (' ` ~ @) is data and skipped; one never closed gives nothing.
std::optional<NsForm> ns_form(std::string_view text);
// ns_form, or (ns cljd.user) for a buffer without one: where Run Selection and Run Form evaluate.
NsForm target_ns(std::string_view text);

enum class Probe { awake, asleep, lost, failed };
Probe probe_result(const std::vector<Message>& replies);
// A ClojureDart Stop never sends interrupt: Stop with a lost connection is interrupted, a lost connection alone the
// lost-connection error, anything else as the replies say.
eval::Result eval_result(const std::vector<Message>& replies, bool stop_requested);
// A Run's load-file: the loaded sentence as a notice, or the load-stopped error naming the form after the last value.
eval::Result load_result(const std::vector<Message>& replies, std::string_view name, bool stop_requested);

// The ns form's requires: {alias -> lib} and {referred name -> lib}.
struct NsRefs {
  std::map<std::string, std::string> aliases;
  std::map<std::string, std::string> refers;
};
NsRefs buffer_ns_refs(std::string_view text);
std::vector<std::string> buffer_aliases(std::string_view text);
// Offline completion: the buffer's and the extra context's names, the ns form's aliases with "/", and the profile's
// special forms and builtins, matched case-insensitively; never asks a runtime.
kelp::Value candidates(std::string_view text, std::string_view prefix, std::string_view extra_context,
                       const eval::dialect::Profile* profile);

}  // namespace orrery::nrepl::cljd
