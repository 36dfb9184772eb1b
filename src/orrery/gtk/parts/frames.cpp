/*
 * Builds and fills the Frames panel: a title, a pause line, a list of rows taken from
 * kelp::rt::debugger::rows, and an entry with its answer underneath. show rebuilds the list and
 * several per-row vectors together, so the index of a row finds its frame, its local's name and
 * its file and line, and both row activation and evaluate read them back by that index. Activating
 * a local's row calls inspect_local, and any other row calls open_at. evaluate passes the selected
 * frame and the shown error's id to eval_in. show clears the pause state, so set_paused has to
 * come after it.
 */
#include "orrery/gtk/parts/frames.hpp"

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/rt/debugger.hpp"
#include "orrery/gtk/callbacks.hpp"

namespace orrery::gtk {

std::shared_ptr<FramesPanel> FramesPanel::make(std::function<void(const std::string&, int)> open_at,
                                               EvalIn eval_in, InspectLocal inspect_local) {
  auto p = std::make_shared<FramesPanel>();
  p->inspect_local_ = std::move(inspect_local);
  p->open_at_ = std::move(open_at);
  p->eval_in_ = std::move(eval_in);
  p->root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  p->title_ = gtk_label_new("No error yet. Show Frames after an error to see where it threw.");
  gtk_label_set_wrap(GTK_LABEL(p->title_), TRUE);
  gtk_label_set_wrap_mode(GTK_LABEL(p->title_), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_xalign(GTK_LABEL(p->title_), 0);
  gtk_label_set_selectable(GTK_LABEL(p->title_), TRUE);
  gtk_widget_set_margin_start(p->title_, 8);
  gtk_widget_set_margin_end(p->title_, 8);
  gtk_widget_set_margin_top(p->title_, 4);
  p->pause_line_ = gtk_label_new(
      "Paused: the stack is still there. Evaluate below on the paused thread; Continue runs on, Stop ends it.");
  gtk_label_set_wrap(GTK_LABEL(p->pause_line_), TRUE);
  gtk_label_set_xalign(GTK_LABEL(p->pause_line_), 0);
  gtk_widget_add_css_class(p->pause_line_, "dim-label");
  gtk_widget_set_margin_start(p->pause_line_, 8);
  gtk_widget_set_margin_end(p->pause_line_, 8);
  gtk_widget_set_visible(p->pause_line_, FALSE);
  GtkWidget* scroll = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_vexpand(scroll, TRUE);
  p->list_ = gtk_list_box_new();
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(p->list_), GTK_SELECTION_SINGLE);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), p->list_);
  p->entry_ = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(p->entry_), "Evaluate in the selected frame, e.g. (* x 10)");
  gtk_widget_set_margin_start(p->entry_, 8);
  gtk_widget_set_margin_end(p->entry_, 8);
  p->answer_ = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(p->answer_), 0);
  gtk_label_set_wrap(GTK_LABEL(p->answer_), TRUE);
  gtk_label_set_wrap_mode(GTK_LABEL(p->answer_), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_selectable(GTK_LABEL(p->answer_), TRUE);
  gtk_widget_add_css_class(p->answer_, "monospace");
  gtk_widget_set_margin_start(p->answer_, 8);
  gtk_widget_set_margin_end(p->answer_, 8);
  gtk_widget_set_margin_bottom(p->answer_, 6);
  gtk_box_append(GTK_BOX(p->root_), p->title_);
  gtk_box_append(GTK_BOX(p->root_), p->pause_line_);
  gtk_box_append(GTK_BOX(p->root_), scroll);
  gtk_box_append(GTK_BOX(p->root_), p->entry_);
  gtk_box_append(GTK_BOX(p->root_), p->answer_);
  // The closures hold a weak pointer so that the widgets' signal handlers don't keep the panel
  // alive; once the panel is gone, a signal does nothing.
  std::weak_ptr<FramesPanel> weak = p;
  connect<void(GtkEntry*)>(p->entry_, "activate", [weak](GtkEntry* e) {
    if (auto self = weak.lock()) self->evaluate(gtk_editable_get_text(GTK_EDITABLE(e)));
  });
  connect<void(GtkListBox*, GtkListBoxRow*)>(p->list_, "row-activated", [weak](GtkListBox*, GtkListBoxRow* row) {
    auto self = weak.lock();
    if (!self) return;
    // The row's index is the key into local_of_row_, frame_of_row_ and places_, which show fills
    // in step with the list, one entry per appended row.
    const int i = gtk_list_box_row_get_index(row);
    // A local's row opens its value in the inspector; a frame's row opens its place.
    if (i >= 0 && static_cast<std::size_t>(i) < self->local_of_row_.size() &&
        !self->local_of_row_[static_cast<std::size_t>(i)].empty()) {
      if (self->inspect_local_)
        self->inspect_local_(self->frame_of_row_[static_cast<std::size_t>(i)],
                             self->local_of_row_[static_cast<std::size_t>(i)], self->error_id_);
      return;
    }
    if (!self->open_at_) return;
    // Rows whose frame has no entry in the data get {"", 0}, so activating a note or an unplaced
    // row opens nothing.
    if (i < 0 || static_cast<std::size_t>(i) >= self->places_.size()) return;
    const auto& [file, line] = self->places_[static_cast<std::size_t>(i)];
    if (!file.empty()) self->open_at_(file, line);
  });
  return p;
}

void FramesPanel::show(const kelp::Value& data) {
  // Removes row 0 until none is left, emptying the list before it is rebuilt.
  while (GtkListBoxRow* row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(list_), 0))
    gtk_list_box_remove(GTK_LIST_BOX(list_), GTK_WIDGET(row));
  // Every per-row vector is cleared here so that it stays the same length as the list; a stale
  // entry would send a row to another row's frame.
  rows_.clear();
  places_.clear();
  local_of_row_.clear();
  // A new show is never a pause; a caller that shows a paused stack calls set_paused(true) after
  // this.
  paused_ = false;
  gtk_widget_set_visible(pause_line_, FALSE);
  frame_of_row_.clear();
  const kelp::Value* id = kelp::is_map(data) ? kelp::get(data, kelp::keyword("error-id")) : nullptr;
  // When the data has no string :error-id this is "", and that value is passed on with every
  // evaluation and inspection.
  error_id_ = id && id->is(kelp::Kind::String) ? std::string(kelp::str_view(*id)) : "";
  if (answer_) gtk_label_set_text(GTK_LABEL(answer_), "");
  const kelp::Value* error = kelp::is_map(data) ? kelp::get(data, kelp::keyword("error")) : nullptr;
  const kelp::Value* title = kelp::is_map(data) ? kelp::get(data, kelp::keyword("title")) : nullptr;
  // The heading is :error when it is a string, otherwise :title, otherwise empty.
  std::string heading = error && error->is(kelp::Kind::String) ? std::string(kelp::str_view(*error))
                        : title && title->is(kelp::Kind::String) ? std::string(kelp::str_view(*title))
                                                                 : "";
  // Data with nothing to title ({:note "No error yet."}) says its note in the title's place.
  const kelp::Value* note = kelp::is_map(data) ? kelp::get(data, kelp::keyword("note")) : nullptr;
  const bool note_only = !error && !title && note && note->is(kelp::Kind::String);
  if (note_only) heading = std::string(kelp::str_view(*note));
  gtk_label_set_text(GTK_LABEL(title_), heading.c_str());
  // An error message or a lone note is the whole display, so no rows are built and the list stays
  // empty.
  if (error || note_only) return;
  // Each row's frame file and line, so a row opens where its frame is.
  std::vector<std::pair<std::string, int>> frame_places;
  if (const kelp::Value* frames = kelp::get(data, kelp::keyword("frames")); frames && frames->is_obj()) {
    frames->obj()->each([&](const kelp::Value& f) {
      const kelp::Value* file = kelp::get(f, kelp::keyword("file"));
      const kelp::Value* line = kelp::get(f, kelp::keyword("line"));
      frame_places.emplace_back(file && file->is(kelp::Kind::String) ? std::string(kelp::str_view(*file)) : "",
                                line && line->is_int() ? static_cast<int>(line->as_int()) : 1);
      return true;
    });
  }
  for (const auto& r : kelp::rt::debugger::rows(data)) {
    frame_of_row_.push_back(r.frame);
    // Only a Local row records a name; Frame and Note rows record "", which is how row activation
    // tells them apart.
    local_of_row_.push_back(r.kind == kelp::rt::debugger::Row::Kind::Local ? r.name : std::string());
    // For example, a row with frame 2 when three frames were listed takes frame_places[2], while a
    // row with frame -1, or 5 of 3, takes {"", 0}.
    places_.push_back(r.frame >= 0 && static_cast<std::size_t>(r.frame) < frame_places.size()
                          ? frame_places[static_cast<std::size_t>(r.frame)]
                          : std::pair<std::string, int>{"", 0});
    GtkWidget* label = gtk_label_new(r.text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_widget_set_margin_start(label, 8);
    gtk_widget_set_margin_end(label, 8);
    if (r.kind == kelp::rt::debugger::Row::Kind::Local) gtk_widget_add_css_class(label, "monospace");
    if (r.kind == kelp::rt::debugger::Row::Kind::Frame) gtk_widget_add_css_class(label, "heading");
    // Notes wrap instead of being cut off with an ellipsis, so the whole sentence shows.
    if (r.kind == kelp::rt::debugger::Row::Kind::Note) {
      gtk_label_set_wrap(GTK_LABEL(label), TRUE);
      gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_NONE);
      gtk_widget_add_css_class(label, "dim-label");
    }
    gtk_list_box_append(GTK_LIST_BOX(list_), label);
    // rows_ keeps each row's text for lines(), so nothing needs reading back from the labels.
    rows_.push_back(r.text);
  }
}

void FramesPanel::set_paused(bool paused) {
  // A pause that ended leaves its frames showing as they were, and says so.
  const bool ended = paused_ && !paused;
  paused_ = paused;
  gtk_label_set_text(GTK_LABEL(pause_line_),
                     paused ? "Paused: the stack is still there. Evaluate below on the paused thread; Continue runs "
                              "on, Stop ends it."
                            : "Not paused any more: these are the frames as they were.");
  gtk_widget_set_visible(pause_line_, paused || ended);
}

void FramesPanel::focus() {
  // Focuses the first row when there is one, and the list itself when it is empty.
  if (GtkListBoxRow* first = gtk_list_box_get_row_at_index(GTK_LIST_BOX(list_), 0))
    gtk_widget_grab_focus(GTK_WIDGET(first));
  else
    gtk_widget_grab_focus(list_);
}

void FramesPanel::evaluate(const std::string& code) {
  if (!eval_in_ || code.empty()) return;
  // With no row selected, or when the selected row's frame is negative, the code runs in frame 0.
  int64_t frame = 0;
  if (GtkListBoxRow* row = gtk_list_box_get_selected_row(GTK_LIST_BOX(list_))) {
    const int i = gtk_list_box_row_get_index(row);
    if (i >= 0 && static_cast<std::size_t>(i) < frame_of_row_.size() && frame_of_row_[static_cast<std::size_t>(i)] >= 0)
      frame = frame_of_row_[static_cast<std::size_t>(i)];
  }
  // The placeholder stays until eval_in calls done; if the panel is gone by then, the weak pointer
  // drops the answer.
  gtk_label_set_text(GTK_LABEL(answer_), "Evaluating\u2026");
  std::weak_ptr<FramesPanel> weak = weak_from_this();
  eval_in_(frame, code, error_id_, [weak](std::string text) {
    if (auto self = weak.lock()) gtk_label_set_text(GTK_LABEL(self->answer_), text.c_str());
  });
}

// The text can still be the "Evaluating…" placeholder when the answer has not come back yet.
std::string FramesPanel::answer() const { return gtk_label_get_text(GTK_LABEL(answer_)); }

std::vector<std::string> FramesPanel::lines() const {
  std::vector<std::string> out{gtk_label_get_text(GTK_LABEL(title_))};
  // The pause line is included only while it is visible, which is while paused or just after a
  // pause ended.
  if (gtk_widget_get_visible(pause_line_)) out.push_back(gtk_label_get_text(GTK_LABEL(pause_line_)));
  out.insert(out.end(), rows_.begin(), rows_.end());
  return out;
}

}  // namespace orrery::gtk
