// The window as agents reach it: the functions behind the agent's window tools. Each runs on the GTK thread, called
// through gui_call; an evaluation's output and result reach the agent's wait from the evaluation's worker.
#include "orrery/gtk/window/shell.hpp"

#include <fmt/core.h>

#include "kelp/data/string.hpp"
#include "orrery/gtk/buffer.hpp"
#include "orrery/gtk/console_view.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/mcp/window.hpp"
#include "orrery/text/changed.hpp"

namespace fs = std::filesystem;

namespace orrery::gtk {

using mcp::window::EvalWait;
using mcp::window::Started;

// Holds only a weak pointer to the window, so a port an agent keeps doesn't keep the window alive.
// Every tool except is_closed goes through self(), which throws the NO_RESPONSE sentence once the
// window is gone or closed.
class AgentPort final : public mcp::window::WindowPort {
 public:
  explicit AgentPort(std::weak_ptr<WindowImpl> w) : w_(std::move(w)) {}

  // Answers without self(), so asking whether the window is closed never throws.
  bool is_closed() override {
    auto w = w_.lock();
    return !w || w->closed_;
  }

  // One entry per tab in the tabs' order; the active one is the entry whose id equals active_id.
  std::vector<mcp::window::TabInfo> tabs() override {
    WindowImpl& w = self();
    std::vector<mcp::window::TabInfo> out;
    for (const TabRec& t : w.tabs_.all)
      out.push_back({t.id, t.id == w.tabs_.active_id, t.editor->is_dirty(), t.editor->is_read_only(), t.path});
    return out;
  }

  // open_file answers a sentence only on failure, and that sentence becomes the exception. On
  // success the opened or reused tab is the active one, so its id is the answer.
  int open(const fs::path& path) override {
    WindowImpl& w = self();
    if (auto problem = w.open_file(path)) throw std::runtime_error(*problem);
    return w.tabs_.active_id;
  }

  // An unknown id answers false rather than throwing, and leaves the active tab as it was.
  bool select_tab(int id) override {
    WindowImpl& w = self();
    if (!w.index_of(id)) return false;
    w.activate_tab(id);
    return true;
  }

  // No id means the active tab; an unknown id, or no active tab, answers nullopt.
  std::optional<std::string> tab_text(std::optional<int> id) override {
    TabRec* t = tab(id);
    if (!t) return std::nullopt;
    return t->editor->text();
  }

  void replace_text(int id, const std::string& text) override {
    TabRec* t = tab(id);
    if (!t) throw std::runtime_error(fmt::format("No tab with id {}", id));
    if (t->editor->is_read_only()) throw std::runtime_error(fmt::format("Tab {} is read-only.", id));
    // The caret is kept but clamped to the new text's length in code points. For example, a caret
    // at 50 over a 20-character replacement lands at 20. The whole replacement is one undoable
    // action.
    const text::Offset caret = std::min<text::Offset>(t->editor->snapshot().caret,
                                                      static_cast<text::Offset>(kelp::to_u32(text).size()));
    t->editor->replace_buffer_as_one_action(text, caret);
  }

  // A given path wins over the tab's own, so an Untitled tab saves only when given one. save_to
  // answers a sentence on failure, which is left on the console.
  fs::path save(const std::optional<fs::path>& path) override {
    WindowImpl& w = self();
    TabRec* t = w.active();
    if (!t) throw std::runtime_error("No active tab.");
    std::optional<fs::path> target = path ? path : t->path;
    if (!target) throw std::runtime_error("The active tab is Untitled; give a path.");
    if (w.save_to(*target)) throw std::runtime_error("The save failed; the console names the reason.");
    return *target;
  }

  // Drains pending output first so it is counted. Offsets are code points into the whole console
  // output, and mark is what the agent passes as `since` next time. With 120 characters out, since
  // 100 answers mark 120 and the last 20; since 500 clamps to 120 and answers nothing.
  mcp::window::ConsoleSlice console_since(int64_t since) override {
    WindowImpl& w = self();
    w.console_->drain();
    const std::u32string all = kelp::to_u32(w.console_->output_text());
    const auto mark = static_cast<int64_t>(all.size());
    since = std::clamp<int64_t>(since, 0, mark);
    return {mark, kelp::to_utf8(all.substr(static_cast<std::size_t>(since)))};
  }

  // Runs the code as a console entry owned by the REPL. A busy sentence comes back as a Busy
  // notice; an empty Started means it began, and the wait then hears output and the result through
  // the tap.
  Started eval(const std::string& code, std::shared_ptr<EvalWait> wait) override {
    WindowImpl& w = self();
    if (auto busy = w.eval_entry(code, eval::evaluator::OWNER_REPL, true, std::nullopt, std::nullopt, tap(wait)))
      return {EvalWait::Notice::Busy, *busy};
    return {};
  }

  Started run(std::shared_ptr<EvalWait> wait) override { return started(self().run_tab(tap(wait))); }

  // Both ends are clamped to the text and put in order, so (30, 10) runs 10..30. A blank range is
  // refused before the editor's selection is touched; otherwise the range is selected and run as
  // the window's Run Selection.
  Started run_selection(int64_t start, int64_t end, std::shared_ptr<EvalWait> wait) override {
    WindowImpl& w = self();
    TabRec* t = w.active();
    if (!t) return {EvalWait::Notice::Nothing, "No active tab."};
    const std::u32string text = kelp::to_u32(t->editor->text());
    const auto size = static_cast<int64_t>(text.size());
    start = std::clamp<int64_t>(start, 0, size);
    end = std::clamp<int64_t>(end, 0, size);
    if (end < start) std::swap(start, end);
    if (text::is_blank(std::u32string_view(text).substr(static_cast<std::size_t>(start),
                                                        static_cast<std::size_t>(end - start))))
      return {EvalWait::Notice::Nothing, "The range is blank, so nothing ran."};
    gtk::select(t->editor->buffer(), static_cast<text::Offset>(end), static_cast<text::Offset>(start));
    return started(w.run_selection_tab(tap(wait)));
  }

  void stop() override { self().stop(); }
  eval::evaluator::EvaluatorPtr evaluator() override { return self().rt_.ev; }
  eval::dialect::Selection selection() override { return self().rt_.sel; }

  // Only tabs that have run are checked. Each counts the forms text::changed finds between the
  // current text and the text last run.
  std::vector<std::string> warnings() override {
    WindowImpl& w = self();
    std::vector<std::string> out;
    for (const TabRec& t : w.tabs_.all) {
      if (!t.ran) continue;
      const std::size_t n = text::changed(kelp::to_u32(t.editor->text()), t.ran).size();
      if (n == 0) continue;
      out.push_back(fmt::format("Warning: {} holds {} form{} edited since {} last ran.", WindowImpl::tab_name(t), n,
                                n == 1 ? "" : "s", n == 1 ? "it" : "they"));
    }
    return out;
  }

  void log(const mcp::window::MessageEntry& e) override { self().log_message(e.what, e.detail, e.target); }

  void show_test_lines(const std::string& lines) override { self().say(eval::console::Kind::System, lines); }

  // The dirty tabs are named before the close. confirmed_close_ is set before request_close is
  // called.
  std::vector<std::string> quit_discarding() override {
    WindowImpl& w = self();
    std::vector<std::string> discarded;
    for (const TabRec& t : w.tabs_.all)
      if (t.editor->is_dirty()) discarded.push_back(WindowImpl::tab_name(t));
    w.confirmed_close_ = true;
    w.request_close();
    return discarded;
  }

  std::shared_ptr<const mcp::window::PluginAccess> plugins() override { return self().plugin_access(); }

  // Answers nullopt unless the window has both a settings file and a root, the two things
  // change_set_dir needs.
  std::optional<ChangeSetPlace> change_set_place() override {
    WindowImpl& w = self();
    auto root = w.root();
    if (!w.options_.settings_path || !root) return std::nullopt;
    return ChangeSetPlace{w.change_set_dir(), *root};
  }

  void note(const std::string& line) override { self().say(eval::console::Kind::System, line); }

 private:
  WindowImpl& self() {
    auto w = w_.lock();
    if (!w || w->closed_) throw std::runtime_error(std::string(mcp::window::NO_RESPONSE));
    return *w;
  }

  TabRec* tab(std::optional<int> id) {
    WindowImpl& w = self();
    if (!id) return w.active();
    auto i = w.index_of(*id);
    return i ? &w.tabs_.all[*i] : nullptr;
  }

  // Adapts the agent's wait to the window's tap. Each callback holds the wait's shared pointer, so
  // the wait lives until the evaluation calls back from its worker.
  static std::shared_ptr<AgentTap> tap(const std::shared_ptr<EvalWait>& wait) {
    auto t = std::make_shared<AgentTap>();
    t->on_output = [wait](eval::OutputKind kind, std::string_view s) { wait->output(kind, s); };
    t->on_complete = [wait](const eval::Result& r) { wait->done(r); };
    return t;
  }

  // Maps a run's outcome onto the agent's notice; an empty Started means the run began.
  static Started started(const RunOutcome& o) {
    switch (o.kind) {
      case RunOutcome::Kind::Started: return {};
      case RunOutcome::Kind::Busy: return {EvalWait::Notice::Busy, o.text};
      case RunOutcome::Kind::Refused: return {EvalWait::Notice::Refused, o.text};
      case RunOutcome::Kind::Problem: return {EvalWait::Notice::Problem, o.text};
      case RunOutcome::Kind::None: return {EvalWait::Notice::Nothing, o.text};
    }
    return {};
  }

  std::weak_ptr<WindowImpl> w_;
};

// Made on first use and cached, so every caller shares one port for this window.
std::shared_ptr<mcp::window::WindowPort> WindowImpl::agent_port() {
  if (!agent_) agent_ = std::make_shared<AgentPort>(weak_from_this());
  return agent_;
}

}  // namespace orrery::gtk
