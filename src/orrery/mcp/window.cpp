/*
 * Exposes an open editor window to an MCP client as a tool table, and serves that table over one
 * connection or over stdio. WindowTools dispatches each tool by name and does every window step
 * through on_gui, a deadline-bounded turn on the GTK thread against a weak WindowPort, so a closed
 * window gives an error instead of a call into freed state. An evaluation starts in one GTK turn
 * and is then awaited on the calling thread through an EvalWait, where the first notice recorded
 * wins. The window's plugin access is fetched once and cached, and serve_with adds the live
 * plugins' tool definitions each time the tools are listed.
 */
#include "orrery/mcp/window.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

#include <fmt/core.h>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/print/printer.hpp"
#include "orrery/app/clock.hpp"
#include "orrery/eval/test_run.hpp"
#include "orrery/mcp/plugin_tools.hpp"
#include "orrery/mcp/tools.hpp"
#include "orrery/project/change_sets.hpp"

namespace fs = std::filesystem;

namespace orrery::mcp::window {

// --- The evaluation slot -----------------------------------------------------------------------------------------

void EvalWait::output(eval::OutputKind kind, std::string_view s) {
  // Output is appended under the same mutex that collected() takes, so a reader never sees a
  // half-added chunk; add_output applies the cap_ given at construction.
  std::lock_guard lock(mutex_);
  add_output(out_, cap_, kind, s);
}

void EvalWait::done(const eval::Result& r) {
  std::lock_guard lock(mutex_);
  // The first notice wins: once Done or a refusal is recorded, a later done() or refuse() is
  // dropped, so a refusal that arrives after the result cannot overwrite it, nor the reverse.
  if (notice_ != Notice::None) return;
  notice_ = Notice::Done;
  result_ = r;
  cv_.notify_all();
}

void EvalWait::refuse(Notice kind, std::string text) {
  std::lock_guard lock(mutex_);
  if (notice_ != Notice::None) return;
  // kind is the refusal's notice (Busy or another non-Done kind); await_eval reads it back through
  // wait_until and reports text_ as the answer.
  notice_ = kind;
  text_ = std::move(text);
  cv_.notify_all();
}

EvalWait::Notice EvalWait::wait_until(std::chrono::steady_clock::time_point t) {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wakeups; when t passes first, the notice returned is
  // still None and the caller decides what a timeout means.
  cv_.wait_until(lock, t, [&] { return notice_ != Notice::None; });
  return notice_;
}

EvalWait::Notice EvalWait::notice() {
  std::lock_guard lock(mutex_);
  return notice_;
}

std::string EvalWait::text() {
  std::lock_guard lock(mutex_);
  return text_;
}

eval::Result EvalWait::result() {
  std::lock_guard lock(mutex_);
  return result_;
}

Collected EvalWait::collected() {
  std::lock_guard lock(mutex_);
  // The snapshot is built under the lock, so the output and its dropped count belong to the same
  // moment even while output() keeps arriving.
  return output_of(out_, cap_);
}

namespace {

using Clock = std::chrono::steady_clock;

Json str(std::string_view s) { return kelp::make_string(s); }

const Json* arg(const Json& args, std::string_view k) {
  // A non-map args value (nil when a client sends no arguments) reads as if every key were absent.
  return kelp::is_map(args) ? kelp::get(args, str(k)) : nullptr;
}

int64_t ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A required integer argument.
int64_t required_int(const Json& args, std::string_view k) {
  // A fractional number is truncated toward zero by the cast below, so 3.9 becomes 3 and -1.5
  // becomes -1.
  std::optional<double> n = number_arg(args, k);
  if (!n) throw std::runtime_error("Missing required argument: " + std::string(k));
  return static_cast<int64_t>(*n);
}

// A tab id: "id" as a number or a numeric string.
std::optional<int> tab_id(const Json& args, bool required) {
  const Json* v = arg(args, "id");
  if (!v || v->is_nil()) {
    if (required) throw std::runtime_error("Missing required argument: id");
    return std::nullopt;
  }
  // The schema calls the id a string, but an integer is taken as it is too.
  if (v->is_int()) return static_cast<int>(v->as_int());
  if (v->is(kelp::Kind::String)) {
    std::string s(kelp::str_view(*v));
    try {
      std::size_t used = 0;
      // used counts the characters stoi consumed; only a string that is wholly a number is
      // accepted, so "12" gives 12 while "12a" (used 2 of 3) falls through to the error below, as
      // does an out-of-range number, whose exception is swallowed.
      int id = std::stoi(s, &used);
      if (used == s.size()) return id;
    } catch (const std::exception&) {
    }
  }
  // Any other value, such as a boolean, a map or a partly numeric string, is reported as a tab
  // that does not exist, printed the way the runtime prints it.
  throw std::runtime_error("No tab with id " + kelp::pr_str(*v));
}

// The line of the first NUL in text, 1-based.
std::optional<int64_t> nul_line(std::string_view text) {
  std::size_t at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  // A separator is placed only once out holds something, so {"a", "b"} gives "a\nb" with no
  // trailing newline.
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// The warnings go first in the text and as "warnings" in the data.
ToolResult with_warnings(ToolResult r, const std::vector<std::string>& warnings) {
  if (warnings.empty()) return r;
  r.text = joined(warnings) + "\n" + r.text;
  std::vector<Json> ws;
  for (const auto& w : warnings) ws.push_back(str(w));
  // Data that is not a map is replaced by an empty one so the warnings key has somewhere to go; an
  // existing map keeps its keys.
  Json data = kelp::is_map(r.data) ? r.data : kelp::make_map({});
  r.data = kelp::assoc(data, str("warnings"), kelp::make_vector(ws));
  return r;
}

inline constexpr std::string_view WAITING_LINE =
    "; waiting for console input (a person can type in the window, or call orrery_stop)";
inline constexpr Prop TAB_ID{"id", "string", "A tab id from orrery_tabs."};
inline constexpr std::string_view PLUGIN_ID_DESC =
    "The plugin id: lowercase letters, digits and dashes, starting with a letter.";

// The definitions the client lists; their names must match the dispatch in WindowTools::call, and
// the plugins' own tools are appended per listing in serve_with rather than here.
std::vector<Json> definitions() {
  return {
      tool_def("orrery_eval",
               "Evaluate code as a REPL entry at the window's console prompt: echoed, visible, in the history as if "
               "typed.",
               {{"code", "string", "The code to evaluate."}, TIMEOUT, MAX_OUTPUT}, {"code"}),
      tool_def("orrery_run",
               "Run the active tab the way the Run button does: banner, bracket check, reset-on-run as configured.",
               {TIMEOUT, MAX_OUTPUT}, {}),
      tool_def("orrery_run_selection",
               "Select a character range in the active tab (visible) and run it as Cmd/Ctrl+E does.",
               {{"start", "integer", "Start offset, in characters."},
                {"end", "integer", "End offset, in characters."},
                TIMEOUT,
                MAX_OUTPUT},
               {"start", "end"}),
      tool_def("orrery_stop", "Interrupt the running evaluation; reports whether it stopped within 5 seconds.", {}, {}),
      tool_def("orrery_tabs", "One line per tab: id, an active marker, dirty or saved, the path or Untitled.", {}, {}),
      tool_def("orrery_open",
               "Open a file as a tab, or select the tab already showing it. It becomes the active tab.",
               {{"path", "string", "The file to open."}}, {"path"}),
      tool_def("orrery_select_tab", "Make a tab the active one.", {TAB_ID}, {"id"}),
      tool_def("orrery_read_tab", "A tab's full text. Default: the active tab.", {TAB_ID}, {}),
      tool_def("orrery_replace_text",
               "Replace a tab's whole text as one undoable edit. The tab reads dirty until saved.",
               {TAB_ID, {"text", "string", "The tab's new text; may be empty."}}, {"id", "text"}),
      tool_def("orrery_save", "Save the active tab to path, or to its own path.",
               {{"path", "string", "Where to save. Default: the tab's own path."}}, {}),
      tool_def("orrery_console",
               "The console's output text from an offset to the current boundary, after a first line `mark <N>` "
               "naming that boundary. Pass a previous mark as since to read only what is new.",
               {{"since", "integer", "A character offset, usually a previous mark. Default 0."}}, {}),
      tool_def("orrery_doc", "Documentation for a symbol from the window's runtime.",
               {{"symbol", "string", "The symbol to look up."}}, {"symbol"}),
      tool_def("orrery_complete", "Completion candidates for a symbol prefix, one per line, at most 50.",
               {{"prefix", "string", "The symbol prefix."}}, {"prefix"}),
      tool_def("orrery_check_brackets",
               "Check brackets in text or in a file. Answers ok, or names the first unclosed or unmatched bracket "
               "and its line.",
               {{"text", "string", "The text to check."}, {"path", "string", "A file to check instead of text."}}, {}),
      tool_def("orrery_project", "The window's dialect, runtime and project directory.", {}, {}),
      tool_def("orrery_test",
               "Run a namespace's clojure.test tests, or one test, in the window's runtime, without a console entry. "
               "The namespace's open tab runs first, unsaved edits included; else the namespace is reloaded from "
               "disk. The summary shows in the window's console.",
               {{"ns", "string", "The test namespace. Default: the active tab's."},
                {"test", "string", "One test's name in that namespace. Default: every test."},
                TIMEOUT},
               {}),
      tool_def("orrery_plugins_list", "The window's plugins: each id, version and whether it is enabled.", {}, {}),
      tool_def("orrery_plugin_read", "A plugin's source and history.",
               {{"id", "string", PLUGIN_ID_DESC}, {"version", "string", "A version from its history. Default: the "
                                                                         "live one."}},
               {"id"}),
      tool_def("orrery_plugin_propose",
               "Propose a plugin or a new version of one. It is checked in a separate process, never in Orrery, "
               "and goes live only when the user accepts it.",
               {{"id", "string", PLUGIN_ID_DESC},
                {"source", "string", "The whole plugin file."},
                {"reason", "string", "Why: shown to the user with the proposal."}},
               {"id", "source"}),
      tool_def("orrery_plugin_status", "The status of a plugin proposal: pending, accepted, rejected or refused.",
               {{"id", "string", PLUGIN_ID_DESC}, {"version", "string", "The proposal's version."}}, {"id"}),
      tool_def("orrery_change_set_propose",
               "Save a named change set of forms for the user to review and apply in the window.",
               {{"name", "string", "The set's name: letters, digits, dot, dash and underscore."},
                {"forms", "array", "The forms: objects with \"path\" and \"text\"."}},
               {"name", "forms"}),
  };
}

// The per-session state behind the window tool table: one instance is shared by every copy of the
// table's call function, so the cached plugin access and the plugin call state persist across
// calls.
class WindowTools {
 public:
  explicit WindowTools(WindowToolsOptions opts) : opts_(std::move(opts)) {}

  // Runs on the serving thread for each tools/call; every window step inside goes through on_gui,
  // and an exception thrown here becomes the call's error.
  ToolResult call(const std::string& name, const Json& args, Cancellation& cancel) {
    if (name == "orrery_eval") return eval_tool(args, cancel);
    if (name == "orrery_run") return run_tool(args, cancel);
    if (name == "orrery_run_selection") return run_selection_tool(args, cancel);
    if (name == "orrery_stop") return stop_tool();
    if (name == "orrery_tabs") return tabs_tool();
    if (name == "orrery_open") return open_tool(args);
    if (name == "orrery_select_tab") return select_tool(args);
    if (name == "orrery_read_tab") return read_tool(args);
    if (name == "orrery_replace_text") return replace_tool(args);
    if (name == "orrery_save") return save_tool(args);
    if (name == "orrery_console") return console_tool(args);
    if (name == "orrery_doc") return doc_tool(args);
    if (name == "orrery_complete") return complete_tool(args);
    if (name == "orrery_check_brackets") return brackets_tool(args);
    // Reads the window's current selection in one GTK turn and formats it with the headless
    // project report.
    if (name == "orrery_project") return {project_report(on_gui<eval::dialect::Selection>([](WindowPort& w) {
                                            return w.selection();
                                          })),
                                          false,
                                          {}};
    if (name == "orrery_test") return test_tool(args, cancel);
    if (name == "orrery_plugins_list") return answered(plugins::agent_tools::list(plugin_access().state()));
    if (name == "orrery_plugin_read" || name == "orrery_plugin_status") return plugin_lookup(name, args);
    if (name == "orrery_plugin_propose") return propose_tool(args);
    // Names starting with "plugin_" belong to live plugins; the orrery_plugin_ tools above do not
    // start that way, so the two sets cannot collide.
    if (name.starts_with("plugin_")) return plugin_tool(name, args);
    if (name == "orrery_change_set_propose") return change_set_tool(args);
    throw std::runtime_error("Unknown tool: " + name);
  }

 private:
  // Carries a plugin answer's text and error flag over unchanged, with no structured data.
  static ToolResult answered(const plugins::agent_tools::Answer& a) { return {a.text, a.error, {}}; }

  // A change set proposal is checked against the project's files here, saved only as a new set, and never applied.
  ToolResult change_set_tool(const Json& args) {
    namespace cs = project::change_sets;
    // The place is asked of the window first, so a window without change sets refuses before any
    // argument is examined.
    auto place = on_gui<std::optional<WindowPort::ChangeSetPlace>>([](WindowPort& w) { return w.change_set_place(); });
    if (!place) return {"Refused: this window keeps no change sets (it has no settings file or no folder).", true, {}};
    const Json* name = kelp::get(args, str("name"));
    if (!name || !name->is(kelp::Kind::String) || !cs::safe_name(kelp::str_view(*name)))
      return {"Refused: The change set needs a name with some letters or digits in it.", true, {}};
    const Json* forms = kelp::get(args, str("forms"));
    // A missing forms key is passed on as nil, leaving proposal_entries to report it; it checks
    // the forms against the project root.
    cs::Proposal p = cs::proposal_entries(place->root, forms ? *forms : Json());
    auto refused = [](const std::string& why) {
      // Appends a period only when the reason lacks one, so "bad path" and "bad path." both end in
      // exactly one.
      return ToolResult{"Refused: " + why + (why.ends_with(".") ? "" : "."), true, {}};
    };
    if (p.error) return refused(*p.error);
    const std::string set_name(kelp::str_view(*name));
    // The client name comes from the session's initialize message; a client that sent none, or
    // whose name cleans to nothing, is credited as "an agent".
    const std::string client = cs::clean_client_name(opts_.client_name ? opts_.client_name() : "");
    const auto now = app::epoch_ms();
    // The count is taken here because p.entries is moved into make_set on the next line and cannot
    // be counted afterwards.
    const size_t n = p.entries.size();
    if (auto why = cs::write_set(place->dir, cs::make_set(set_name, std::move(p.entries), now,
                                                          client.empty() ? std::string("an agent") : client),
                                 true))
      return refused(*why);
    const std::string forms_text = std::to_string(n) + (n == 1 ? " form" : " forms");
    // The note to the window happens only after the set was written; set_name and forms_text are
    // captured by value for the GTK turn.
    on_gui<bool>([set_name, forms_text](WindowPort& w) {
      w.note("; A client proposed the change set \u201c" + set_name + "\u201d (" + forms_text +
             "): Browse Change Sets shows it. Nothing was applied.");
      return true;
    });
    return {"Saved the change set \u201c" + set_name + "\u201d with " + forms_text +
                " for the user to review in the window. Nothing was applied.",
            false,
            kelp::make_map({str("saved"), str(*cs::safe_name(set_name)), str("forms"), kelp::Value::integer(int64_t(n))})};
  }

  // Asked of the window once per session: its functions are safe from this thread.
  const PluginAccess& plugin_access() {
    // The lock is held across the GTK turn, so concurrent first callers wait for one fetch instead
    // of each asking the window; a failed turn leaves access_ empty and the next call tries again.
    std::lock_guard lock(access_mutex_);
    if (!access_) access_ = on_gui<std::shared_ptr<const PluginAccess>>([](WindowPort& w) { return w.plugins(); });
    return *access_;
  }

  static std::string id_arg(const Json& args) {
    const Json* id = kelp::get(args, str("id"));
    // Checks only the type; whether the id is well formed is left to the plugin answers.
    if (!id || !id->is(kelp::Kind::String)) throw std::runtime_error("Argument id must be a string.");
    return std::string(kelp::str_view(*id));
  }

  ToolResult plugin_lookup(const std::string& name, const Json& args) {
    const std::string id = id_arg(args);
    const Json* version = kelp::get(args, str("version"));
    // Both tools read the same state snapshot; an absent version is passed on as nil, which the
    // read and status answers treat as their default.
    auto state = plugin_access().state();
    const auto answer = name == "orrery_plugin_read"
                            ? plugins::agent_tools::read(state, id, version ? *version : Json())
                            : plugins::agent_tools::status(state, id, version ? *version : Json());
    return answered(answer);
  }

  ToolResult propose_tool(const Json& args) {
    auto arg = [&](std::string_view k) {
      const Json* v = kelp::get(args, str(k));
      return v ? *v : Json();
    };
    const PluginAccess& access = plugin_access();
    // Absent arguments reach the check as nil; the values are read as strings below only after
    // propose_refusal has found nothing to refuse.
    if (auto why = plugins::agent_tools::propose_refusal(access.state(), arg("id"), arg("source"), arg("reason")))
      return {"Refused: " + *why + ".", true, {}};
    const std::string id(kelp::str_view(arg("id")));
    auto [proposed, recorded] = access.propose(id, std::string(kelp::str_view(arg("source"))),
                                               std::string(kelp::str_view(arg("reason"))));
    return answered(plugins::agent_tools::propose_answer(id, proposed, recorded));
  }

  ToolResult plugin_tool(const std::string& name, const Json& args) {
    const PluginAccess& access = plugin_access();
    auto state = access.state();
    // The registry is read at each call, so a plugin tool that went away since the last listing
    // ends in "Unknown tool" rather than calling stale code.
    for (const auto& row : plugins::registry::mcp_tools(*state.registry))
      if (row.name == name) return plugin_calls_.call(row, args, access.tool_ctx(row.effects));
    throw std::runtime_error("Unknown tool: " + name);
  }

  // One step on the GTK thread against the window, bounded by the deadline.
  template <class T>
  T on_gui(std::function<T(WindowPort&)> f) {
    // Only a weak reference travels to the GTK thread, so a queued step never keeps a closed
    // window alive.
    std::weak_ptr<WindowPort> weak = opts_.port;
    return gui_call<T>(opts_.gui, std::chrono::milliseconds(opts_.gui_deadline_ms), [weak, f = std::move(f)]() -> T {
      auto port = weak.lock();
      // A window that is gone answers nothing; the caller's deadline says so.
      if (!port || port->is_closed()) throw std::runtime_error(std::string(NO_RESPONSE));
      return f(*port);
    });
  }

  fs::path resolved(const std::string& path) const {
    fs::path p(path);
    // A relative path is taken against the server's default directory: "src/a.clj" becomes
    // dir/src/a.clj; an absolute path is kept as it is.
    return p.is_absolute() ? p : opts_.dir / p;
  }

  // Starts an evaluation through start (one GTK turn) and waits for it: the answer, an early answer when it waits
  // for console input, or a timeout after an interrupt.
  ToolResult await_eval(const Json& args, Cancellation& cancel,
                        std::function<Started(WindowPort&, std::shared_ptr<EvalWait>)> start) {
    // Both limits are read before anything starts, so a malformed argument throws without touching
    // the window.
    const int64_t timeout_ms = timeout_of(args);
    const int64_t cap = max_output_of(args);
    const auto t0 = Clock::now();
    auto wait = std::make_shared<EvalWait>(cap);
    struct Begun {
      Started started;
      std::vector<std::string> warnings;
      eval::evaluator::EvaluatorPtr ev;
    };
    // Warnings, the evaluator and the start happen in a single GTK turn, so all three describe the
    // same window state.
    Begun begun = on_gui<Begun>([&start, wait](WindowPort& w) {
      Begun b;
      b.warnings = w.warnings();
      b.ev = w.evaluator();
      b.started = start(w, wait);
      return b;
    });
    // A start that refused at once never ran: Busy is reported with status "refused", any other
    // notice with status "error", both with empty output.
    if (begun.started.notice != EvalWait::Notice::None) {
      const bool busy = begun.started.notice == EvalWait::Notice::Busy;
      return with_warnings({begun.started.text, true,
                            kelp::make_map({str("status"), str(busy ? "refused" : "error"), str("output"), str(""),
                                            str("ms"), kelp::Value::integer(ms_since(t0))})},
                           begun.warnings);
    }
    // A cancelled call stops its evaluation without waiting for the window: cancelling runs on the reading thread.
    cancel.on_cancel([gui = opts_.gui, weak = opts_.port] {
      gui([weak] {
        if (auto port = weak.lock(); port && !port->is_closed()) port->stop();
      });
    });
    const auto deadline = t0 + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      // The wait is cut into SLICE_MS slices so cancellation and console-input waits are noticed
      // between notices; the last slice ends exactly at the deadline.
      auto next = std::min(deadline, Clock::now() + std::chrono::milliseconds(SLICE_MS));
      EvalWait::Notice n = wait->wait_until(next);
      // Done is checked before the input wait, so a result that has arrived is reported even when
      // the evaluator also reads as waiting.
      if (n == EvalWait::Notice::Done) {
        cancel.on_cancel({});
        return with_warnings(done_result(wait->result(), wait->collected(), ms_since(t0), cap), begun.warnings);
      }
      if (n != EvalWait::Notice::None) {
        cancel.on_cancel({});
        return with_warnings({wait->text(), true, {}}, begun.warnings);
      }
      if (cancel.is_cancelled()) return {"Cancelled.", true, {}};
      // An evaluation blocked on console input is answered early and not as an error: the output
      // so far plus WAITING_LINE, with status "waiting-for-input", while the evaluation stays live
      // in the window.
      if (begun.ev && begun.ev->is_waiting_for_input()) {
        cancel.on_cancel({});
        Collected out = wait->collected();
        std::string text = dropped_line(out.dropped) + out.output;
        // A newline is added only when the output does not already end with one, so WAITING_LINE
        // always starts its own line.
        if (!text.empty() && !text.ends_with('\n')) text += '\n';
        text += WAITING_LINE;
        return with_warnings({text, false, eval_data("waiting-for-input", out, ms_since(t0), nullptr)},
                             begun.warnings);
      }
      if (Clock::now() >= deadline) {
        cancel.on_cancel({});
        return with_warnings(timed_out(wait, timeout_ms, t0), begun.warnings);
      }
    }
  }

  // Asks the window to stop, then waits up to grace_ms for the result; stopped reports whether
  // Done arrived within that grace.
  ToolResult timed_out(const std::shared_ptr<EvalWait>& wait, int64_t timeout_ms, Clock::time_point t0) {
    try {
      on_gui<bool>([](WindowPort& w) {
        w.stop();
        return true;
      });
    } catch (const std::exception&) {
    }
    const bool stopped =
        wait->wait_until(Clock::now() + std::chrono::milliseconds(opts_.grace_ms)) == EvalWait::Notice::Done;
    Collected out = wait->collected();
    // Whatever output came before the timeout is kept ahead of the timeout sentence, with the
    // dropped line first when the cap cut any.
    std::string text = dropped_line(out.dropped) + out.output;
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    text += fmt::format("Timed out after {} ms; interrupted{}", timeout_ms,
                        stopped ? "." : ", but the evaluation has not stopped.");
    return {text, true, eval_data("timeout", out, ms_since(t0), nullptr)};
  }

  ToolResult eval_tool(const Json& args, Cancellation& cancel) {
    // The code is checked before any GTK turn and captured by value into the start step.
    std::string code = required_string(args, "code");
    return await_eval(args, cancel, [code](WindowPort& w, std::shared_ptr<EvalWait> wait) {
      return w.eval(code, std::move(wait));
    });
  }

  ToolResult run_tool(const Json& args, Cancellation& cancel) {
    return await_eval(args, cancel,
                      [](WindowPort& w, std::shared_ptr<EvalWait> wait) { return w.run(std::move(wait)); });
  }

  ToolResult run_selection_tool(const Json& args, Cancellation& cancel) {
    // Both offsets are required and truncated to integers; checking them against the tab is left
    // to run_selection.
    const int64_t start = required_int(args, "start");
    const int64_t end = required_int(args, "end");
    return await_eval(args, cancel, [start, end](WindowPort& w, std::shared_ptr<EvalWait> wait) {
      return w.run_selection(start, end, std::move(wait));
    });
  }

  ToolResult stop_tool() {
    // The evaluator is taken in its own turn and then polled from this thread, since is_evaluating
    // is called on it directly below.
    auto ev = on_gui<eval::evaluator::EvaluatorPtr>([](WindowPort& w) { return w.evaluator(); });
    if (!ev || !ev->is_evaluating()) return {"Nothing is running.", false, {}};
    on_gui<bool>([](WindowPort& w) {
      w.stop();
      return true;
    });
    const auto until = Clock::now() + std::chrono::milliseconds(opts_.grace_ms);
    // Polls every SLICE_MS for up to grace_ms; the check after the loop catches a stop that lands
    // just as the time runs out.
    while (Clock::now() < until) {
      if (!ev->is_evaluating()) return {"Stopped.", false, {}};
      std::this_thread::sleep_for(std::chrono::milliseconds(SLICE_MS));
    }
    if (!ev->is_evaluating()) return {"Stopped.", false, {}};
    return {"Interrupt requested; the evaluation has not stopped yet.", true, {}};
  }

  ToolResult tabs_tool() {
    auto tabs = on_gui<std::vector<TabInfo>>([](WindowPort& w) { return w.tabs(); });
    std::vector<std::string> lines;
    for (const TabInfo& t : tabs) {
      // For example "3 * dirty /work/a.clj" for the active edited tab, or "4 - saved Untitled".
      lines.push_back(fmt::format("{} {} {} {}", t.id, t.active ? "*" : "-", t.dirty ? "dirty" : "saved",
                                  t.path ? t.path->string() : "Untitled"));
    }
    return {lines.empty() ? "No tabs." : joined(lines), false, {}};
  }

  ToolResult open_tool(const Json& args) {
    fs::path p = resolved(required_string(args, "path"));
    int id = on_gui<int>([p](WindowPort& w) { return w.open(p); });
    return {fmt::format("Opened tab {} {}", id, p.string()), false, {}};
  }

  ToolResult select_tool(const Json& args) {
    // Required, so tab_id either throws or returns a value and the dereference holds.
    int id = *tab_id(args, true);
    bool found = on_gui<bool>([id](WindowPort& w) { return w.select_tab(id); });
    if (!found) throw std::runtime_error(fmt::format("No tab with id {}", id));
    return {fmt::format("Selected tab {}", id), false, {}};
  }

  ToolResult read_tool(const Json& args) {
    std::optional<int> id = tab_id(args, false);
    auto text = on_gui<std::optional<std::string>>([id](WindowPort& w) { return w.tab_text(id); });
    // Without an id the active tab is read, and having none is an error answer; with an id, a
    // missing tab throws like the other id tools.
    if (!text) {
      if (id) throw std::runtime_error(fmt::format("No tab with id {}", *id));
      return {"No active tab.", true, {}};
    }
    return {*text, false, {}};
  }

  ToolResult replace_tool(const Json& args) {
    int id = *tab_id(args, true);
    const Json* v = arg(args, "text");
    // Only an absent or null text is missing; an empty string is a valid replacement that clears
    // the tab.
    if (!v || v->is_nil()) throw std::runtime_error("Missing required argument: text");
    if (!v->is(kelp::Kind::String)) throw std::runtime_error("Argument text must be a string.");
    std::string text(kelp::str_view(*v));
    // The NUL check runs before the GTK turn, so text the editor cannot hold leaves the tab
    // untouched.
    if (auto line = nul_line(text)) {
      return {fmt::format("The new text holds a NUL byte on line {}, which Orrery's editor can't keep, so nothing "
                          "was changed.",
                          *line),
              true,
              {}};
    }
    on_gui<bool>([id, text](WindowPort& w) {
      w.replace_text(id, text);
      return true;
    });
    return {fmt::format("Replaced the text of tab {}", id), false, {}};
  }

  ToolResult save_tool(const Json& args) {
    std::optional<std::string> path = optional_string(args, "path");
    std::optional<fs::path> target;
    // An empty path counts as no path, so the tab's own path is used.
    if (path && !path->empty()) target = resolved(*path);
    // Without a target the active tab's own path is looked up only for the plugin-folder check; an
    // untitled tab gives an empty path, which skips that check and leaves w.save to answer.
    const fs::path where = target ? *target : on_gui<fs::path>([](WindowPort& w) {
      for (const TabInfo& t : w.tabs())
        if (t.active && t.path) return *t.path;
      return fs::path();
    });
    if (!where.empty() && is_in_plugins_folder(where))
      return {"Refused: plugin files change through orrery_plugin_propose, so the user reviews them.", true, {}};
    // target is still empty when no path was given, so the window saves to the tab's own path
    // itself.
    fs::path saved = on_gui<fs::path>([target](WindowPort& w) { return w.save(target); });
    return {"Saved " + saved.string(), false, {}};
  }

  ToolResult console_tool(const Json& args) {
    int64_t since = 0;
    // A since that is absent or null starts from offset 0; a fractional one is truncated.
    if (std::optional<double> n = number_arg(args, "since")) since = static_cast<int64_t>(*n);
    ConsoleSlice slice = on_gui<ConsoleSlice>([since](WindowPort& w) { return w.console_since(since); });
    // The mark is both the first text line and the data's "mark", so a client can pass it back as
    // since to read only what is new.
    return {fmt::format("mark {}\n{}", slice.mark, slice.text), false,
            kelp::make_map({str("mark"), kelp::Value::integer(slice.mark)})};
  }

  ToolResult doc_tool(const Json& args) {
    std::string sym = required_string(args, "symbol");
    auto ev = on_gui<eval::evaluator::EvaluatorPtr>([](WindowPort& w) { return w.evaluator(); });
    if (!ev) return {"The window has no runtime.", true, {}};
    // The active tab's text is the buffer that doc_text falls back to when the runtime does not
    // know the symbol.
    auto text = on_gui<std::optional<std::string>>([](WindowPort& w) { return w.tab_text(std::nullopt); });
    return {doc_text(ev->lookup(sym, 0), sym, text), false, {}};
  }

  ToolResult complete_tool(const Json& args) {
    std::string prefix = required_string(args, "prefix");
    auto ev = on_gui<eval::evaluator::EvaluatorPtr>([](WindowPort& w) { return w.evaluator(); });
    if (!ev) return {"The window has no runtime.", true, {}};
    auto text = on_gui<std::optional<std::string>>([](WindowPort& w) { return w.tab_text(std::nullopt); });
    eval::evaluator::CompleteRequest req;
    req.prefix = prefix;
    std::vector<std::string> names = completion_names(ev->complete(req), prefix, text);
    // An empty list is an ordinary answer, not an error.
    if (names.empty()) return {"No completions for " + prefix, false, {}};
    return {joined(names), false, {}};
  }

  ToolResult brackets_tool(const Json& args) {
    std::optional<std::string> given = optional_string(args, "text");
    std::optional<std::string> path = optional_string(args, "path");
    // text takes precedence over path when both are given, and an empty text string still counts
    // as given.
    if (given) return {bracket_report(*given), false, {}};
    if (!path) throw std::runtime_error("Give text or path.");
    fs::path file = resolved(*path);
    std::error_code ec;
    // A path that is missing, a directory or unreadable all read as "No such file".
    if (!fs::is_regular_file(file, ec)) return {"No such file: " + file.string(), true, {}};
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return {"No such file: " + file.string(), true, {}};
    std::string text;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < MAX_FILE_BYTES) text.append(buf, n);
    std::fclose(f);
    return {bracket_report(text), false, {}};
  }

  ToolResult test_tool(const Json& args, Cancellation& cancel) {
    struct Ctx {
      std::optional<std::string> active_text;
      std::vector<TabInfo> tabs;
      eval::evaluator::EvaluatorPtr ev;
      eval::dialect::Selection sel;
    };
    // One GTK turn snapshots the active tab's text, the tabs, the evaluator and the selection, so
    // the checks below use a single consistent view.
    Ctx c = on_gui<Ctx>([](WindowPort& w) {
      return Ctx{w.tab_text(std::nullopt), w.tabs(), w.evaluator(), w.selection()};
    });
    std::string ns;
    // A blank ns falls back to the active tab's ns form; when that tab has none the call throws
    // and asks for ns.
    if (std::optional<std::string> given = optional_string(args, "ns"); given && !given->empty()) {
      ns = *given;
    } else {
      std::optional<std::string> named = c.active_text ? eval::evaluator::ns_form_name(*c.active_text) : std::nullopt;
      if (!named) throw std::runtime_error("Give ns, or select the test file's tab: the active tab has no ns form.");
      ns = *named;
    }
    std::optional<std::string> one = optional_string(args, "test");
    // An empty test name means every test in the namespace.
    if (one && one->empty()) one.reset();
    if (!c.ev) return {"The window has no runtime.", true, {}};
    // The project's profile must be one test_run supports; otherwise the answer is an error with
    // status "unsupported".
    if (!c.sel.profile || !eval::test_run::is_supported(c.sel.profile->id))
      return {"orrery_test runs Kelp and JVM Clojure tests for now. This project is " + eval::dialect::label(c.sel),
              true, kelp::make_map({str("status"), str("unsupported")})};
    // The namespace's open tab runs first, unsaved edits included.
    std::optional<std::string> tab_source;
    // Each tab's text is fetched in its own GTK turn; the first tab whose ns form names ns is
    // used, and the rest are not read.
    for (const TabInfo& t : c.tabs) {
      auto text = on_gui<std::optional<std::string>>([id = t.id](WindowPort& w) { return w.tab_text(id); });
      if (text && eval::evaluator::ns_form_name(*text) == ns) {
        tab_source = text;
        break;
      }
    }
    Limits limits;
    limits.timeout_ms = timeout_of(args);
    limits.max_output = max_output_of(args);
    limits.cancel = &cancel;
    limits.grace_ms = opts_.grace_ms;
    limits.opts.owner = eval::evaluator::OWNER_REPL;
    // The evaluation runs quietly only when the evaluator offers the QuietEval capability.
    limits.opts.quiet = eval::evaluator::capability<eval::evaluator::QuietEval>(c.ev) != nullptr;
    if (tab_source) {
      kelp::Result<std::string> mark = eval::test_run::mark_snippet(ns);
      if (!mark) throw std::runtime_error(mark.failure().message);
      // The mark snippet runs before the tab's own text; a failing step is returned as it stands
      // and the tests are not run.
      for (std::string code : {mark.value(), *tab_source}) {
        ToolResult step = run_eval(c.ev, std::move(code), limits);
        if (step.is_error) return step;
      }
    }
    // The snippet is told whether the tab was loaded, so the namespace is reloaded from disk only
    // when no open tab supplied it.
    kelp::Result<std::string> code = eval::test_run::snippet({ns, one, tab_source.has_value()});
    if (!code) throw std::runtime_error(code.failure().message);
    // The printed value is the run's result and is read back as data below, so none of it may be
    // cut.
    limits.max_value = -1;
    ToolResult ran = run_eval(c.ev, std::move(code.value()), limits);
    const Json* status = arg(ran.data, "status");
    // A run that did not finish with status "ok" (timeout, error, cancellation) is passed on
    // unchanged.
    if (!status || kelp::str_view(*status) != "ok") return ran;
    const Json* value = arg(ran.data, "value");
    std::optional<kelp::Value> read = value ? eval::test_run::read_value(kelp::str_view(*value)) : std::nullopt;
    if (!read) return {"The test run returned something unreadable.", true, ran.data};
    eval::test_run::Report report = eval::test_run::report(*read, ns, one, c.sel.project_dir);
    auto int_of = [&](std::string_view k) {
      const Json* v = arg(ran.data, k);
      // Fields missing from the run's data read as 0 or an empty string in the run info rather
      // than failing.
      return v && v->is_int() ? v->as_int() : 0;
    };
    auto text_of = [&](std::string_view k) {
      const Json* v = arg(ran.data, k);
      return v && v->is(kelp::Kind::String) ? std::string(kelp::str_view(*v)) : std::string();
    };
    eval::test_run::RunInfo info{text_of("output"), text_of("err"), int_of("dropped_chars"), int_of("ms")};
    // The call is flagged as an error only when the report's status is "error".
    ToolResult answer{eval::test_run::text(report), report.status == "error", eval::test_run::data(report, info)};
    // Shown in the window as a person's run is shown: the summary and the failures on the console.
    std::string shown;
    for (const std::string& l : eval::test_run::console_lines(report)) shown += l + "\n";
    try {
      on_gui<bool>([shown](WindowPort& w) {
        w.show_test_lines(shown);
        return true;
      });
    } catch (const std::exception& e) {
      // The window not showing the run does not fail the call: the report is still answered, with
      // a line saying why.
      answer.text += std::string("\n; The window could not show this run: ") + e.what();
    }
    return answer;
  }

  // Whether path is in the plugins folder, or is the folder itself (links followed as far as they go).
  bool is_in_plugins_folder(const fs::path& path) {
    // An empty plugins_dir means the window has no plugins folder, so nothing is refused.
    const fs::path dir = plugin_access().state().plugins_dir;
    if (dir.empty()) return false;
    std::error_code ec;
    const fs::path real_dir = fs::weakly_canonical(dir, ec);
    const fs::path real = fs::weakly_canonical(path, ec);
    // Walks up from the file toward the root, comparing each ancestor with both the resolved and
    // the given folder: /home/u/plugins/x.clj matches at /home/u/plugins.
    for (fs::path p = real; !p.empty(); p = p.parent_path()) {
      if (p == real_dir || p == dir) return true;
      // At the root parent_path returns the same path, so this ends the walk there.
      if (p == p.parent_path()) break;
    }
    return false;
  }

  // Holds the port, the GTK post function, the deadlines, the default directory and the
  // client-name callback every tool uses.
  WindowToolsOptions opts_;
  std::mutex access_mutex_;
  // The window's plugin access, filled on first use by plugin_access() and kept for the session.
  std::shared_ptr<const PluginAccess> access_;
  // State for calling plugin tools, kept across calls on this one instance.
  plugin_tools::Calls plugin_calls_;
};

}  // namespace

ToolTable make_window_tools(const WindowToolsOptions& opts) {
  // Shared so every copy of the table's call function reaches the same WindowTools and its caches.
  auto tools = std::make_shared<WindowTools>(opts);
  ToolTable t;
  t.defs = definitions();
  t.call = [tools](const std::string& name, const Json& args, Cancellation& cancel) {
    return tools->call(name, args, cancel);
  };
  return t;
}

// --- Serving ------------------------------------------------------------------------------------------------------

namespace {

// Logs through the GTK thread without waiting for it: a row is never worth holding up an answer.
std::function<void(const MessageEntry&)> gui_log(const WindowToolsOptions& o) {
  // The port is held weakly and each row is posted without waiting, so logging never delays an
  // answer and a closed window drops the row.
  return [gui = o.gui, weak = o.port](const MessageEntry& e) {
    gui([weak, e] {
      if (auto port = weak.lock(); port && !port->is_closed()) port->log(e);
    });
  };
}

std::string client_name(const Json& client_info) {
  // An initialize message whose clientInfo is not a map, or whose name is not a string, gives an
  // empty name.
  const Json* name = kelp::is_map(client_info) ? kelp::get(client_info, str("name")) : nullptr;
  return name && name->is(kelp::Kind::String) ? std::string(kelp::str_view(*name)) : "";
}

void serve_with(const ServeWindowOptions& opts, const std::shared_ptr<Session>& session,
                std::function<void(const std::string&)> on_named) {
  auto log = gui_log(opts.tools);
  WindowToolsOptions tools = opts.tools;
  // The name is written when the client initializes and read during change set tool calls, so both
  // sides take the session's mutex.
  tools.client_name = [session] {
    std::lock_guard lock(session->mutex);
    return session->client;
  };
  ToolTable table = with_messages(make_window_tools(tools), log, session);
  // Tells the client the tool list can change, since the live plugins add and remove tools.
  table.list_changed = true;
  // The plugins' tools come and go with the live plugins: asked of the window once, read at every message.
  auto access = std::make_shared<std::shared_ptr<const PluginAccess>>();
  auto plugin_access = [access, o = opts.tools]() -> std::shared_ptr<const PluginAccess> {
    if (!*access) {
      std::weak_ptr<WindowPort> weak = o.port;
      try {
        *access = gui_call<std::shared_ptr<const PluginAccess>>(
            o.gui, std::chrono::milliseconds(o.gui_deadline_ms), [weak]() -> std::shared_ptr<const PluginAccess> {
              auto port = weak.lock();
              if (!port || port->is_closed()) throw std::runtime_error(std::string(NO_RESPONSE));
              return port->plugins();
            });
      } catch (const std::exception&) {
        // A failed turn leaves the cache empty and gives nullptr, so listing and subscribing go on
        // without plugin tools and the next use asks again.
        return nullptr;
      }
    }
    return *access;
  };
  ServeOptions s;
  s.read_line = opts.read_line;
  s.write_line = opts.write_line;
  s.stop_reading = opts.stop_reading;
  // Built fresh at every listing: the window tools plus the definitions of the plugin tools
  // currently in the registry.
  s.tools = [table, plugin_access] {
    ToolTable t = table;
    if (auto a = plugin_access()) {
      auto state = a->state();
      if (state.registry)
        for (Json& d : plugin_tools::definitions(*state.registry)) t.defs.push_back(std::move(d));
    }
    return t;
  };
  s.subscribe = [plugin_access](std::function<void()> notify) -> std::function<void()> {
    auto a = plugin_access();
    // Without plugin access there is nothing to watch, so the returned unsubscribe does nothing.
    if (!a) return [] {};
    return a->watch(std::move(notify));
  };
  s.on_initialize = [session, on_named](const Json& info) {
    std::string name = client_name(info);
    {
      std::lock_guard lock(session->mutex);
      session->client = name;
    }
    // The name is stored before on_named runs, so the attach row and later change sets see the
    // same name.
    on_named(name);
  };
  serve(s);
}

void print_line(const std::string& line) {
  // Written to stderr with a newline appended, apart from the protocol lines the stdio server
  // reads and writes.
  std::string l = line + "\n";
  std::fputs(l.c_str(), stderr);
}

}  // namespace

void serve_connection(const ServeWindowOptions& opts, int64_t number) {
  auto session = std::make_shared<Session>();
  auto log = gui_log(opts.tools);
  auto row = [](std::string kind, std::string what) {
    MessageEntry e;
    e.kind = std::move(kind);
    e.what = std::move(what);
    return e;
  };
  // The leave row is logged whether the serve loop returns or throws; the exception is then passed
  // on to the caller.
  try {
    serve_with(opts, session, [&](const std::string& name) {
      log(row("attach", fmt::format("{} attached (connection {})", name.empty() ? "Agent" : name, number)));
    });
  } catch (...) {
    std::string name = session->name();
    // A session named "Agent" is logged as "An MCP client"; any other name as it stands.
    log(row("leave", fmt::format("{} left (connection {})", name == "Agent" ? "An MCP client" : name, number)));
    throw;
  }
  std::string name = session->name();
  log(row("leave", fmt::format("{} left (connection {})", name == "Agent" ? "An MCP client" : name, number)));
}

void serve_window(const ServeWindowOptions& opts) {
  print_line("orrery: MCP server driving the window on stdio, default directory " + opts.tools.dir.string());
  auto session = std::make_shared<Session>();
  auto log = gui_log(opts.tools);
  // A failed serve loop is printed rather than thrown, so the window below is still closed once
  // the input ends.
  try {
    serve_with(opts, session, [&](const std::string& name) {
      MessageEntry e;
      e.kind = "attach";
      e.what = (name.empty() ? std::string("Agent") : name) + " attached";
      log(e);
    });
  } catch (const std::exception& e) {
    print_line(std::string("orrery: the MCP serve loop failed: ") + e.what());
  }
  // The input has ended: the window closes, and unsaved edits go with it.
  try {
    std::weak_ptr<WindowPort> weak = opts.tools.port;
    // The closing turn names the tabs whose unsaved edits were discarded; a window already gone
    // discards nothing.
    auto discarded = gui_call<std::vector<std::string>>(
        opts.tools.gui, std::chrono::milliseconds(opts.tools.gui_deadline_ms), [weak]() -> std::vector<std::string> {
          auto port = weak.lock();
          if (!port || port->is_closed()) return {};
          return port->quit_discarding();
        });
    if (!discarded.empty()) {
      std::string names;
      // Joins the names with ", ": {"a.clj", "b.clj"} gives "a.clj, b.clj".
      for (const auto& n : discarded) names += (names.empty() ? "" : ", ") + n;
      print_line("orrery: the input ended, so the window closed without saving the edits of " + names + ".");
    }
  } catch (const std::exception& e) {
    // NO_RESPONSE means the window was already gone, which needs no line; any other failure of the
    // quit turn is printed.
    if (std::string_view(e.what()) != NO_RESPONSE) print_line(std::string("orrery: the quit turn failed: ") + e.what());
  }
}

}  // namespace orrery::mcp::window
