// The window's widgets: the header bar with its buttons, the status bar and the Interactions console.
#include "orrery/gtk/window/shell.hpp"


#include "orrery/eval/console.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/console_view.hpp"
#include "orrery/gtk/editor_help.hpp"
#include "orrery/gtk/menu_bar.hpp"

namespace fs = std::filesystem;

namespace orrery::gtk {

void WindowImpl::build_header() {
  GtkWidget* header = gtk_header_bar_new();
  run_button_ = gtk_button_new_with_label("\u25B6 Run");
  stop_button_ = gtk_button_new_with_label("Stop");
  open_button_ = gtk_button_new_with_label("Open\u2026");
  save_button_ = gtk_button_new_with_label("Save\u2026");
  new_tab_button_ = gtk_button_new_from_icon_name("tab-new-symbolic");
  gtk_widget_set_tooltip_text(new_tab_button_, "New Tab");
  reset_check_ = gtk_check_button_new_with_label("Reset on Run");
  // Reset on Run starts checked; its toggled handler below sets the evaluator's mode from it.
  gtk_check_button_set_active(GTK_CHECK_BUTTON(reset_check_), TRUE);
  gtk_header_bar_pack_start(GTK_HEADER_BAR(header), run_button_);
  gtk_header_bar_pack_start(GTK_HEADER_BAR(header), stop_button_);
  gtk_header_bar_pack_start(GTK_HEADER_BAR(header), reset_check_);
  files_toggle_ = gtk_toggle_button_new_with_label("Files");
  gtk_widget_set_tooltip_text(files_toggle_, "Show or hide the file tree");
  gtk_header_bar_pack_start(GTK_HEADER_BAR(header), files_toggle_);
  // End buttons pack from the edge inwards: the last packed stands leftmost.
  gtk_header_bar_pack_end(GTK_HEADER_BAR(header), menu_bar_->button());
  gtk_header_bar_pack_end(GTK_HEADER_BAR(header), new_tab_button_);
  gtk_header_bar_pack_end(GTK_HEADER_BAR(header), save_button_);
  gtk_header_bar_pack_end(GTK_HEADER_BAR(header), open_button_);

  GtkWidget* titles = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_valign(titles, GTK_ALIGN_CENTER);
  title_label_ = gtk_label_new("Untitled");
  gtk_widget_add_css_class(title_label_, "title");
  subtitle_label_ = gtk_label_new("");
  gtk_widget_add_css_class(subtitle_label_, "subtitle");
  // Ellipsizing at the start keeps the end of a long subtitle in view.
  gtk_label_set_ellipsize(GTK_LABEL(subtitle_label_), PANGO_ELLIPSIZE_START);
  gtk_box_append(GTK_BOX(titles), title_label_);
  gtk_box_append(GTK_BOX(titles), subtitle_label_);
  gtk_header_bar_set_title_widget(GTK_HEADER_BAR(header), titles);
  gtk_window_set_titlebar(window_, header);

  auto weak = weak_from_this();
  // Each button action runs only while the window is alive; an exception from it is shown in the
  // status bar instead of leaving the GTK signal handler.
  auto on_click = [this, weak](GtkWidget* button, std::function<void(WindowImpl&)> action) {
    connect<void(GtkButton*)>(button, "clicked", [weak, action](GtkButton*) {
      auto self = weak.lock();
      if (!self) return;
      try {
        action(*self);
      } catch (const std::exception& e) {
        self->set_status(e.what());
      }
    });
  };
  on_click(run_button_, [](WindowImpl& w) { w.run(); });
  on_click(stop_button_, [](WindowImpl& w) { w.stop(); });
  on_click(open_button_, [](WindowImpl& w) { w.open_dialog(); });
  on_click(save_button_, [](WindowImpl& w) { w.save(); });
  on_click(new_tab_button_, [](WindowImpl& w) { w.new_tab(); });
  connect<void(GtkToggleButton*)>(files_toggle_, "toggled", [weak](GtkToggleButton* b) {
    auto self = weak.lock();
    // Only a toggle state that disagrees with whether the tree is shown calls show_tree, so
    // setting the button to match the tree does nothing more.
    if (self && self->tree_shown() != static_cast<bool>(gtk_toggle_button_get_active(b)))
      self->show_tree(gtk_toggle_button_get_active(b), true);
  });
  connect<void(GtkCheckButton*)>(reset_check_, "toggled", [weak](GtkCheckButton* b) {
    auto self = weak.lock();
    // The tick is synced on every toggle, but the evaluator's mode changes only when
    // rt_.updating_reset is unset and an evaluator exists: checked means Reset, unchecked
    // Accumulate.
    if (self) self->sync_reset_tick();
    if (!self || self->rt_.updating_reset || !self->rt_.ev) return;
    self->rt_.ev->set_mode(gtk_check_button_get_active(b) ? eval::evaluator::Mode::Reset
                                                          : eval::evaluator::Mode::Accumulate);
  });
}

// Labels are appended left to right: status, hint, Parinfer, position, then dialect; the status
// label expands and ellipsizes at its end, pushing the rest to the right edge.
void WindowImpl::build_status_bar() {
  GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_widget_add_css_class(bar, "orrery-status");
  gtk_widget_set_margin_start(bar, 8);
  gtk_widget_set_margin_end(bar, 8);
  gtk_widget_set_margin_top(bar, 2);
  gtk_widget_set_margin_bottom(bar, 2);
  status_label_ = gtk_label_new("Ready");
  gtk_label_set_xalign(GTK_LABEL(status_label_), 0);
  gtk_label_set_ellipsize(GTK_LABEL(status_label_), PANGO_ELLIPSIZE_END);
  gtk_widget_set_hexpand(status_label_, TRUE);
  hint_label_ = gtk_label_new("");
  gtk_widget_add_css_class(hint_label_, "dim-label");
  gtk_widget_set_visible(hint_label_, FALSE);
  position_label_ = gtk_label_new("Ln 1, Col 1");
  dialect_label_ = gtk_label_new("");
  parinfer_label_ = gtk_label_new("");
  gtk_widget_set_visible(parinfer_label_, FALSE);
  gtk_box_append(GTK_BOX(bar), status_label_);
  gtk_box_append(GTK_BOX(bar), hint_label_);
  gtk_box_append(GTK_BOX(bar), parinfer_label_);
  gtk_box_append(GTK_BOX(bar), position_label_);
  gtk_box_append(GTK_BOX(bar), dialect_label_);
}

void WindowImpl::build_console() {
  auto weak = weak_from_this();
  ConsoleOptions o;
  o.on_submit = [weak](const ConsoleSubmit& s) {
    auto self = weak.lock();
    // A bang command runs whenever the window is alive, even with no evaluator; every other action
    // needs one, so the switch's Bang case is never reached with work to do.
    if (self && s.action == ConsoleSubmit::Action::Bang) return self->run_bang(s.text);
    if (!self || !self->rt_.ev) return;
    switch (s.action) {
      case ConsoleSubmit::Action::Bang: break;
      // Console input is evaluated as the REPL's own entry, not a tab's.
      case ConsoleSubmit::Action::Eval: self->eval_entry(s.text, eval::evaluator::OWNER_REPL, false); break;
      case ConsoleSubmit::Action::SendStdin: self->rt_.ev->send_input(s.text); break;
      case ConsoleSubmit::Action::Eof: self->rt_.ev->send_eof(); break;
    }
  };
  o.history_prev = [weak](const std::string& current) -> std::optional<std::string> {
    auto self = weak.lock();
    if (!self || !self->rt_.ev) return std::nullopt;
    std::string shown;
    // The history is replaced by what the lambda returns, so each step moves the browsing index
    // inside the evaluator's stored history.
    self->rt_.ev->history().update([&](eval::History h) {
      auto [next, text] = eval::history_prev(std::move(h), current);
      shown = text;
      return next;
    });
    // An empty result comes back as a value, so the caller shows it; nullopt is returned only with
    // no window or no evaluator.
    return shown;
  };
  o.history_next = [weak]() -> std::optional<std::string> {
    auto self = weak.lock();
    if (!self || !self->rt_.ev) return std::nullopt;
    // Stays nullopt when not browsing, e.g. with 3 items and index 3, so the caller leaves the
    // typed input alone.
    std::optional<std::string> shown;
    self->rt_.ev->history().update([&](eval::History h) {
      // Not browsing: history_next would answer "" and erase the input.
      if (h.index >= h.items.size()) return h;
      auto [next, text] = eval::history_next(std::move(h));
      shown = text;
      return next;
    });
    return shown;
  };
  o.open_ref = [weak](const eval::console::FileRef& ref) {
    if (auto self = weak.lock()) self->open_ref(ref);
  };
  o.is_evaluating = [weak] {
    auto self = weak.lock();
    return self && self->rt_.ev && self->rt_.ev->is_evaluating();
  };
  o.is_waiting = [weak] {
    auto self = weak.lock();
    return self && self->rt_.ev && self->rt_.ev->is_waiting_for_input();
  };
  console_ = ConsoleView::make(std::move(o));
  // The error callback holds the console weakly, so storing it in the console does not keep the
  // console alive; each message is appended as an Error line ending in a line feed.
  console_->set_error_fn([c = std::weak_ptr<ConsoleView>(console_)](const std::string& msg) {
    if (auto cv = c.lock()) cv->append(eval::console::Kind::Error, msg + "\n");
  });

  // Completion and quick docs in the input line, from the same names the editors complete from.
  EditorHelpOptions ho;
  // The evaluator is read at each call, not captured once, so help follows whatever rt_.ev holds
  // at that moment.
  ho.evaluator = [weak]() -> eval::evaluator::EvaluatorPtr {
    auto self = weak.lock();
    return self ? self->rt_.ev : nullptr;
  };
  ho.worker = rt_.help_worker;
  ho.status = [weak](const std::string& s) {
    if (auto self = weak.lock()) self->set_status(s);
  };
  console_help_ = EditorHelp::make_for_console(console_, std::move(ho));
  CompletionFns fns;
  fns.complete = [weak] {
    if (auto self = weak.lock()) self->console_help_->complete();
  };
  fns.handle_key = [weak](guint keyval, GdkModifierType state) {
    auto self = weak.lock();
    // Answers false once the window is gone, so the key is not claimed.
    return self && self->console_help_->handle_key(keyval, state);
  };
  console_->set_completion_fns(std::move(fns));
}

}  // namespace orrery::gtk
