// The agent's tools over a live window: evaluations echoed in its console as if typed, its tabs read and edited, and
// every call listed in its Messages panel. Nothing here touches GTK: the window answers through a WindowPort whose
// functions run on the GTK thread, reached only through gui_call, which waits for them with a deadline.
//
// gui_call is the one place a thread waits on the GTK thread. The wait is bounded (GUI_DEADLINE_MS), its result is
// one-shot, and a step that GTK reaches only after its caller gave up does nothing; the step holds only a weak
// reference to the window, so a window that is gone never runs it and the caller learns so from the deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orrery/eval/dialect.hpp"
#include "orrery/eval/eval.hpp"
#include "orrery/eval/evaluator.hpp"
#include "orrery/mcp/describe.hpp"
#include "orrery/mcp/mcp.hpp"
#include "orrery/mcp/result.hpp"
#include "orrery/plugins/agent_tools.hpp"
#include "orrery/plugins/loader.hpp"

namespace orrery::mcp::window {

inline constexpr int64_t GUI_DEADLINE_MS = 5000;   // the longest a tool waits for the GTK thread to run a step
inline constexpr int64_t DEFAULT_GRACE_MS = 5000;  // the wait after an interrupt, and for Stop
inline constexpr int64_t SLICE_MS = 100;           // polling step
inline constexpr std::string_view NO_RESPONSE = "The window did not respond.";

// Queues a function for the GTK thread (on_gui in the window).
using Gui = std::function<void(std::function<void()>)>;

// Runs f on the GTK thread through gui and answers its value, or throws its exception's message as a
// runtime_error. Throws NO_RESPONSE when f has not finished within deadline; f then never starts.
template <class T>
T gui_call(const Gui& gui, std::chrono::milliseconds deadline, std::function<T()> f) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    bool abandoned = false;
    bool started = false;
    bool finished = false;
    std::optional<T> value;
    std::string error;
  };
  auto slot = std::make_shared<Slot>();
  gui([slot, f = std::move(f)] {
    {
      std::lock_guard lock(slot->mutex);
      if (slot->abandoned) return;
      slot->started = true;
    }
    std::optional<T> value;
    std::string error;
    try {
      value.emplace(f());
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "an unknown error";
    }
    std::lock_guard lock(slot->mutex);
    slot->value = std::move(value);
    slot->error = std::move(error);
    slot->finished = true;
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mutex);
  if (!slot->cv.wait_for(lock, deadline, [&] { return slot->finished; })) {
    slot->abandoned = true;
    throw std::runtime_error(std::string(NO_RESPONSE));
  }
  if (!slot->value) throw std::runtime_error(slot->error);
  return std::move(*slot->value);
}

// A tab as the tools see it.
struct TabInfo {
  int id = 0;
  bool active = false;
  bool dirty = false;
  bool read_only = false;
  std::optional<std::filesystem::path> path;
};

// One evaluation an agent waits for. The window feeds it: output and the result from the evaluation's worker, or at
// once the reason nothing runs. Safe from any thread; the first notice wins.
class EvalWait {
 public:
  enum class Notice { None, Busy, Refused, Problem, Nothing, Done };

  explicit EvalWait(int64_t cap) : cap_(cap) {}

  void output(eval::OutputKind kind, std::string_view s);
  void done(const eval::Result& r);
  void refuse(Notice kind, std::string text);

  // Waits until a notice or until the time; answers the notice so far.
  Notice wait_until(std::chrono::steady_clock::time_point t);
  Notice notice();
  std::string text();
  eval::Result result();
  Collected collected();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t cap_;
  Output out_;
  Notice notice_ = Notice::None;
  std::string text_;
  eval::Result result_;
};

// What a Run, Run Selection or console entry the window was asked for did at once.
struct Started {
  EvalWait::Notice notice = EvalWait::Notice::None;  // None: it runs, and the wait is fed later
  std::string text;
};

struct ConsoleSlice {
  int64_t mark = 0;  // the output boundary, in characters
  std::string text;  // the output from the clamped offset to the boundary
};


// The window's plugins as an agent reaches them. Every function is safe from any thread.
struct PluginAccess {
  std::function<plugins::agent_tools::State()> state;
  // Checks a proposal in a throwaway process (on the calling thread), then records it on the window's plugin worker.
  std::function<std::pair<plugins::loader::Proposed, plugins::loader::Recorded>(
      const std::string& id, const std::string& source, const std::string& reason)>
      propose;
  // A plugin tool's ctx: its plugin's effects, acting on the active tab.
  std::function<kelp::Value(const std::set<std::string>& effects)> tool_ctx;
  // Calls notify after every change of the live plugins; answers the function that stops it.
  std::function<std::function<void()>(std::function<void()> notify)> watch;
};

// The window as the agent's tools reach it. Every function runs on the GTK thread (through gui_call) and may throw
// a sentence.
class WindowPort {
 public:
  virtual ~WindowPort() = default;
  virtual bool is_closed() = 0;
  virtual std::vector<TabInfo> tabs() = 0;
  // Opens path as a tab or selects the tab showing it; answers its id. Throws the reason it can't be opened.
  virtual int open(const std::filesystem::path& path) = 0;
  virtual bool select_tab(int id) = 0;
  // The tab's text (the active tab's with none); nothing when there is no such tab.
  virtual std::optional<std::string> tab_text(std::optional<int> id) = 0;
  // Replaces the tab's text as one undoable edit. Throws for an unknown id or a read-only tab.
  virtual void replace_text(int id, const std::string& text) = 0;
  // Saves the active tab to path or to its own path: the path saved, or throws the sentence.
  virtual std::filesystem::path save(const std::optional<std::filesystem::path>& path) = 0;
  virtual ConsoleSlice console_since(int64_t since) = 0;
  virtual Started eval(const std::string& code, std::shared_ptr<EvalWait> wait) = 0;
  virtual Started run(std::shared_ptr<EvalWait> wait) = 0;
  virtual Started run_selection(int64_t start, int64_t end, std::shared_ptr<EvalWait> wait) = 0;
  virtual void stop() = 0;
  virtual eval::evaluator::EvaluatorPtr evaluator() = 0;
  virtual eval::dialect::Selection selection() = 0;
  // One line per tab holding forms edited since they last ran.
  virtual std::vector<std::string> warnings() = 0;
  virtual void log(const MessageEntry& entry) = 0;
  // Shows an agent's test run on the console as a person's run shows.
  virtual void show_test_lines(const std::string& lines) = 0;
  // Closes the window without saving; answers the names of the tabs whose edits were discarded.
  virtual std::vector<std::string> quit_discarding() = 0;
  virtual std::shared_ptr<const PluginAccess> plugins() = 0;
  // Where the window keeps its project's change sets and the project folder proposals are read against; nothing
  // for a window without a settings file or a folder.
  struct ChangeSetPlace {
    std::filesystem::path dir;
    std::filesystem::path root;
  };
  virtual std::optional<ChangeSetPlace> change_set_place() = 0;
  // A line for the console.
  virtual void note(const std::string& line) = 0;
};

struct WindowToolsOptions {
  std::weak_ptr<WindowPort> port;
  std::filesystem::path dir;  // the server's default folder, absolute
  Gui gui;
  int64_t grace_ms = DEFAULT_GRACE_MS;
  int64_t gui_deadline_ms = GUI_DEADLINE_MS;
  std::function<std::string()> client_name;  // the client's own name, once it gave one
};

// The window's tool table.
ToolTable make_window_tools(const WindowToolsOptions& opts);


}  // namespace orrery::mcp::window

namespace orrery::mcp::window {

struct ServeWindowOptions {
  WindowToolsOptions tools;
  std::function<std::optional<std::string>()> read_line;
  std::function<void(std::string_view)> write_line;
  std::function<void()> stop_reading;
};

// Serves one client to the window until its input ends: a fresh table, each call logged in Messages with the
// client's name, and the client's arrival and departure logged with the connection's number.
void serve_connection(const ServeWindowOptions& opts, int64_t number);

// The stdio server of a window started for it: serves until the input ends (or fails), then closes the window
// without saving, naming on standard error the tabs whose unsaved edits were discarded.
void serve_window(const ServeWindowOptions& opts);

}  // namespace orrery::mcp::window
