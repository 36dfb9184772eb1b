// Tabs: making, showing, naming, closing and switching them, each tab's Parinfer mode, and jumps between places.
#include "orrery/gtk/window/shell.hpp"

#include "orrery/gtk/gutter.hpp"

#include <algorithm>

#include "kelp/data/symbol.hpp"
#include "orrery/eval/console.hpp"
#include "orrery/eval/session.hpp"
#include "orrery/gtk/appearance.hpp"
#include "orrery/gtk/buffer.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/dialogs.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/gtk/editor_help.hpp"
#include "orrery/gtk/find_bar.hpp"
#include "orrery/text/commands.hpp"
#include "orrery/text/format.hpp"
#include "orrery/text/parinfer_edit.hpp"
#include "orrery/ui/tabs.hpp"
#include "orrery/ui/theme.hpp"

namespace fs = std::filesystem;

namespace orrery::gtk {

// --- Tabs --------------------------------------------------------------------------------------------------------

TabRec& WindowImpl::add_tab(const std::optional<fs::path>& path, const std::string& text,
                           std::optional<std::size_t> after) {
  // The record is built here and only later moved into tabs_.all, so every callback below captures
  // the tab's id, never a pointer or index into the list.
  TabRec t;
  // Ids come from a counter that only grows here, so a callback holding an id either finds its tab
  // again through index_of, wherever it has moved, or finds nothing once the tab is removed.
  t.id = tabs_.next_id++;
  t.editor = Editor::make();
  // Each callback holds the window weakly and does nothing once the window is gone, so no tab
  // widget keeps the window alive.
  t.find = FindBar::make(t.editor, [weak = weak_from_this()](const std::string& s) {
    if (auto self = weak.lock()) self->set_status(s);
  });
  t.find->set_project_search([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->find_in_project();
  });
  t.page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_vexpand(t.editor->widget(), TRUE);
  gtk_box_append(GTK_BOX(t.page), t.find->widget());
  gtk_box_append(GTK_BOX(t.page), t.editor->widget());
  t.path = path;
  // Only a file-backed tab gets a project selection and a disk stat; an untitled tab leaves both
  // empty, and parinfer_pin then falls back to the window's selection.
  if (path) {
    t.selection = select_for(path);
    t.seen = ui::tabs::stat_of(*path);
  }
  gtk_widget_add_css_class(GTK_WIDGET(t.editor->view()), "orrery-code");
  // The theme is resolved from the saved choice and the system's dark preference at creation time,
  // so a new tab matches the tabs already open.
  t.editor->apply_theme(ui::theme::theme(ui::theme::resolve_choice(prefs_.theme_choice, system_prefers_dark())));
  t.editor->set_text(text);
  const int id = t.id;
  auto weak = weak_from_this();
  // The gutter reports clicks with the tab's id, so a breakpoint toggles in the right tab even if
  // the tab list has changed since.
  t.gutter = BreakpointGutter::attach(t.editor->view(), [weak, id](int line) {
    if (auto self = weak.lock()) self->toggle_breakpoint(id, line);
  });
  t.gutter->set_line_numbers(prefs_.line_numbers);
  t.editor->set_error_fn([weak](const std::string& msg) {
    if (auto self = weak.lock()) self->say(eval::console::Kind::Error, msg);
  });
  // All labels are recomputed because ui::tabs::labels builds them from every tab together; the
  // window title only follows the active tab.
  t.editor->on_dirty_changed([weak, id](bool) {
    auto self = weak.lock();
    if (!self) return;
    self->relabel();
    if (id == self->tabs_.active_id) self->update_title();
  });
  t.editor->on_cursor_moved([weak, id](int line, int col) {
    auto self = weak.lock();
    // Cursor moves in a background tab leave the shared position label alone.
    if (!self || id != self->tabs_.active_id) return;
    std::string s = "Ln " + std::to_string(line + 1) + ", Col " + std::to_string(col + 1);
    gtk_label_set_text(GTK_LABEL(self->position_label_), s.c_str());
    self->update_hint();
  });
  EditorHelpOptions ho;
  ho.evaluator = [weak]() -> eval::evaluator::EvaluatorPtr {
    auto self = weak.lock();
    return self ? self->rt_.ev : nullptr;
  };
  ho.worker = rt_.help_worker;
  ho.status = [weak](const std::string& s) {
    if (auto self = weak.lock()) self->set_status(s);
  };
  ho.open_at = [weak](const fs::path& p, int64_t line) {
    auto self = weak.lock();
    return self && self->open_at(p, line);
  };
  ho.jumped_from = [weak, id](text::Offset from) {
    if (auto self = weak.lock()) self->tabs_.jumps.emplace_back(id, from);
  };
  t.help = EditorHelp::make(t.editor, std::move(ho));
  // The mode is looked up again on each call, so a change to the global or pinned setting applies
  // at once; a vanished tab or window, or an unknown mode string, gives Off.
  t.editor->set_parinfer_mode_fn([weak, id] {
    auto self = weak.lock();
    auto i = self ? self->index_of(id) : std::nullopt;
    if (!i) return ParinferMode::Off;
    const std::string mode = self->parinfer_mode(self->tabs_.all[*i]);
    return mode == "smart"    ? ParinferMode::Smart
           : mode == "indent" ? ParinferMode::Indent
           : mode == "paren"  ? ParinferMode::Paren
                              : ParinferMode::Off;
  });
  t.editor->set_parinfer_status_fn([weak](const std::string& note) {
    auto self = weak.lock();
    if (!self) return;
    // Clearing takes away only the note itself, never a later message.
    if (!note.empty()) self->set_status(note);
    else if (self->status() == self->tabs_.parinfer_note) self->set_status("");
    self->tabs_.parinfer_note = note;
  });
  // The help object is held weakly; once it is gone, the key is reported as unhandled.
  t.editor->set_completion_key_fn([h = std::weak_ptr<EditorHelp>(t.help)](guint keyval, GdkModifierType state) {
    auto help = h.lock();
    return help && help->handle_key(keyval, state);
  });
  t.editor->set_jump_fn([h = std::weak_ptr<EditorHelp>(t.help)] {
    if (auto help = h.lock()) help->jump();
  });
  // Gives 0 when either the window or the editor is gone.
  t.editor->set_keymap_fn([weak, ed = std::weak_ptr<Editor>(t.editor)](guint keyval, GdkModifierType state,
                                                                         guint) -> int {
    auto self = weak.lock();
    auto e = ed.lock();
    return self && e ? self->handle_editor_key(e, keyval, state) : 0;
  });

  GtkWidget* label_box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  t.label = gtk_label_new("Untitled");
  GtkWidget* close = gtk_button_new_from_icon_name("window-close-symbolic");
  gtk_button_set_has_frame(GTK_BUTTON(close), FALSE);
  gtk_widget_set_focus_on_click(close, FALSE);
  gtk_box_append(GTK_BOX(label_box), t.label);
  gtk_box_append(GTK_BOX(label_box), close);
  // Closing works only on the active tab, so the clicked tab is activated first, and a tab removed
  // in the meantime is skipped.
  connect<void(GtkButton*)>(close, "clicked", [weak, id](GtkButton*) {
    auto self = weak.lock();
    if (!self) return;
    if (auto i = self->index_of(id)) {
      self->activate_tab(id);
      self->close_active_tab();
    }
  });

  // The new tab goes right after index after, clamped to the end: with three tabs and after = 2 it
  // lands at 3; with no after it is appended.
  std::size_t at = after ? std::min(*after + 1, tabs_.all.size()) : tabs_.all.size();
  tabs_.all.insert(tabs_.all.begin() + static_cast<std::ptrdiff_t>(at), std::move(t));
  // t has been moved from, so the record is reached again through the list; this reference stays
  // valid only until tabs_.all next changes.
  TabRec& rec = tabs_.all[at];
  gtk_notebook_insert_page(GTK_NOTEBOOK(notebook_), rec.page, label_box, static_cast<int>(at));
  // Reordering is off so that notebook page order and tabs_.all order stay the same, since code
  // elsewhere indexes both alike.
  gtk_notebook_set_tab_reorderable(GTK_NOTEBOOK(notebook_), rec.page, FALSE);
  relabel();
  return rec;
}

void WindowImpl::activate_tab(int id) {
  auto i = index_of(id);
  if (!i) return;
  tabs_.active_id = id;
  // The recently-used list holds each id once, most recent first.
  std::erase(tabs_.mru, id);
  tabs_.mru.insert(tabs_.mru.begin(), id);
  const int page = gtk_notebook_page_num(GTK_NOTEBOOK(notebook_), tabs_.all[*i].page);
  // Showing the page that is already current fires no switch-page, so the switch is also done here.
  if (page >= 0 && gtk_notebook_get_current_page(GTK_NOTEBOOK(notebook_)) != page) {
    gtk_notebook_set_current_page(GTK_NOTEBOOK(notebook_), page);
  }
  update_title();
  refresh_parinfer_label();
  // The position label is rebuilt from the caret, because the cursor callback fires only on a move
  // and the label may show another tab.
  text::Offset caret = gtk::caret(tabs_.all[*i].editor->buffer());
  GtkTextIter it = iter_at(tabs_.all[*i].editor->buffer(), caret);
  std::string s = "Ln " + std::to_string(gtk_text_iter_get_line(&it) + 1) + ", Col " +
                  std::to_string(gtk_text_iter_get_line_offset(&it) + 1);
  gtk_label_set_text(GTK_LABEL(position_label_), s.c_str());
  update_hint();
  tabs_.all[*i].editor->focus();
  session_changed();
}

std::vector<std::string> WindowImpl::shown_labels() {
  // Labels come back in tabs_.all order, so index i names tab i.
  auto labels = ui::tabs::labels(tab_views());
  // A tab whose file is gone from disk says so until Save writes it again.
  for (std::size_t i = 0; i < tabs_.all.size(); ++i)
    if (tabs_.all[i].missing_reported) labels[i] += " (deleted)";
  return labels;
}

void WindowImpl::relabel() {
  auto labels = shown_labels();
  for (std::size_t i = 0; i < tabs_.all.size(); ++i)
    gtk_label_set_text(GTK_LABEL(tabs_.all[i].label), labels[i].c_str());
  // The tab strip shows only when there are two or more tabs.
  gtk_notebook_set_show_tabs(GTK_NOTEBOOK(notebook_), tabs_.all.size() >= 2);
}

void WindowImpl::update_title() {
  TabRec* t = active();
  if (!t) return;
  const std::string name = tab_name(*t);
  const bool dirty = t->editor->is_dirty();
  // A modified file "a.kl" gives the window title "* a.kl - Orrery" and the header label "* a.kl".
  std::string title = (dirty ? "* " : "") + name + " - Orrery";
  gtk_window_set_title(window_, title.c_str());
  gtk_label_set_text(GTK_LABEL(title_label_), ((dirty ? "* " : "") + name).c_str());
  std::string folder;
  if (t->path) {
    fs::path parent = t->path->parent_path();
    // A folder that display_folder shows with a leading "~" is kept as it is.
    folder = display_folder(parent);
    if (!folder.starts_with("~")) {
      // A long folder outside the home: its last two parts after an ellipsis.
      std::vector<std::string> parts;
      for (const auto& p : parent) {
        if (p != "/") parts.push_back(p.string());
      }
      // For example /usr/local/share/proj splits into usr, local, share and proj and shows as
      // "…/share/proj"; a parent with two parts or fewer keeps the display_folder form.
      if (parts.size() > 2) folder = "\u2026/" + parts[parts.size() - 2] + "/" + parts.back();
    }
  }
  gtk_label_set_text(GTK_LABEL(subtitle_label_), folder.c_str());
}

void WindowImpl::new_tab() {
  // A failure while building the tab goes to the console rather than out of the menu handler.
  try {
    auto after = index_of(tabs_.active_id);
    TabRec& t = add_tab(std::nullopt, "", after);
    activate_tab(t.id);
  } catch (const std::exception& e) {
    say(eval::console::Kind::Error, std::string("; new tab: ") + e.what());
  }
}

void WindowImpl::select_tab(std::size_t index) {
  // An index past the end is ignored.
  if (index < tabs_.all.size()) activate_tab(tabs_.all[index].id);
}

// The caller must pass an index inside tabs_.all.
void WindowImpl::remove_tab(std::size_t index) {
  // Out of the list first, so the switch-page that removing the page fires never resolves to it.
  TabRec t = std::move(tabs_.all[index]);
  tabs_.all.erase(tabs_.all.begin() + static_cast<std::ptrdiff_t>(index));
  const bool was_active = t.id == tabs_.active_id;
  std::erase(tabs_.mru, t.id);
  // Recorded jumps into this tab are dropped, so jump_back never aims at it.
  std::erase_if(tabs_.jumps, [id = t.id](const auto& j) { return j.first == id; });
  // A popover still parented on the view makes GTK loop on warnings when the page goes.
  if (t.help) t.help->dispose();
  // The evaluator's owner entry is keyed by the tab id as a string; any failure to release it is
  // swallowed so the tab still closes.
  if (auto* owners = eval::evaluator::capability<eval::evaluator::Owners>(rt_.ev)) {
    try {
      owners->release_owner(std::to_string(t.id));
    } catch (...) {
    }
  }
  const int page = gtk_notebook_page_num(GTK_NOTEBOOK(notebook_), t.page);
  if (page >= 0) gtk_notebook_remove_page(GTK_NOTEBOOK(notebook_), page);
  // The tab now at the same position becomes active, or the new last tab: with three tabs, closing
  // the active one at index 2 activates index 1.
  if (was_active && !tabs_.all.empty()) activate_tab(tabs_.all[std::min(index, tabs_.all.size() - 1)].id);
  relabel();
  // One tab left that belongs to another project: the window adopts it.
  if (!tabs_.all.empty()) adopt_if_alone(tabs_.all[0]);
  session_changed();
}

void WindowImpl::close_active_tab() {
  TabRec* t = active();
  if (!t) return;
  // Closing the only tab closes the whole window through request_close instead.
  if (tabs_.all.size() == 1) {
    request_close();
    return;
  }
  const int id = t->id;
  if (!t->editor->is_dirty()) {
    remove_tab(*index_of(id));
    return;
  }
  // Only one close alert is open at a time; the flag is cleared when the alert answers.
  if (alert_pending_) return;
  alert_pending_ = true;
  auto weak = weak_from_this();
  show_alert(window_, ui::tabs::close_alert({tab_labels()[*index_of(id)]}), [weak, id](int choice) {
    auto self = weak.lock();
    if (!self) return;
    self->alert_pending_ = false;
    // Choice 0 saves first and removes the tab only if the save succeeded; choice 1 discards; any
    // other choice keeps the tab. The tab is found again by id because it may have gone while the
    // alert was open.
    if (choice == 0) {
      self->save_tab(id, [weak, id](bool saved) {
        auto s = weak.lock();
        if (!s || !saved) return;
        if (auto i = s->index_of(id)) s->remove_tab(*i);
      });
    } else if (choice == 1) {
      if (auto i = self->index_of(id)) self->remove_tab(*i);
    }
  });
}

void WindowImpl::refresh_parinfer_label() {
  if (!parinfer_label_) return;
  TabRec* t = active();
  std::optional<std::string> text;
  if (t) {
    const std::optional<std::string> pin = parinfer_pin(*t);
    // With no active tab, or no status text for the mode, the label is emptied and hidden.
    text = text::parinfer_status_text(parinfer_mode(*t), pin.has_value(), prefs_.parinfer_global);
  }
  gtk_label_set_text(GTK_LABEL(parinfer_label_), text.value_or("").c_str());
  gtk_widget_set_visible(parinfer_label_, text.has_value());
}

void WindowImpl::choose_parinfer(const std::string& choice) {
  // parinfer_step gives the new global mode from the old one and the choice; it is written to
  // settings only when a settings path exists.
  prefs_.parinfer_global = text::parinfer_step(prefs_.parinfer_global, choice);
  if (options_.settings_path) save_setting("parinfer", kelp::keyword(prefs_.parinfer_global));
  refresh_parinfer_label();
  TabRec* t = active();
  std::string said = text::parinfer_label_text(prefs_.parinfer_global).value_or("Parinfer: off");
  // When the active tab pins its own mode, a note saying so is added to the status.
  if (t) said += text::parinfer_pinned_note(prefs_.parinfer_global, parinfer_pin(*t)).value_or("");
  set_status(said);
}

bool WindowImpl::open_at(const fs::path& path, int64_t line) {
  // A true result from open_file ends here with false; otherwise the opened file's tab is taken to
  // be the active one.
  if (open_file(path)) return false;
  TabRec* t = active();
  if (!t) return false;
  GtkTextBuffer* buf = t->editor->buffer();
  GtkTextIter it;
  gtk_text_buffer_get_iter_at_line(buf, &it, static_cast<int>(std::max<int64_t>(line - 1, 0)));
  place_caret(buf, offset_of(it));
  if (GtkTextView* view = t->editor->view())
    gtk_text_view_scroll_to_mark(view, gtk_text_buffer_get_insert(buf), 0.1, FALSE, 0, 0);
  t->editor->focus();
  return true;
}

// A place the console names: an absolute path as it is; a relative one (a kelp child's or a server's frame names
// only the file) under the project's roots, its folder, the open tabs' folders and the working folder.
bool WindowImpl::open_ref(const eval::console::FileRef& ref) {
  std::vector<std::string> roots;
  auto add = [&](const fs::path& p) {
    std::string text = p.lexically_normal().string();
    // Roots are normalized, lose a trailing slash except for "/" itself, and are kept once each in
    // the order added.
    if (text.size() > 1 && text.ends_with('/')) text.pop_back();
    if (!text.empty() && std::find(roots.begin(), roots.end(), text) == roots.end()) roots.push_back(text);
  };
  // The project folder wins over the plain folder; its roots come before the folder itself.
  if (std::optional<fs::path> dir = rt_.sel.project_dir ? rt_.sel.project_dir : rt_.sel.folder) {
    for (const std::string& r : eval::session::project_roots(*dir)) add(r);
    add(*dir);
  }
  for (const TabRec& t : tabs_.all)
    if (t.path) add(t.path->parent_path());
  std::error_code ec;
  // If the working folder can't be read, ec is set and the empty path that comes back is skipped
  // by add.
  add(fs::current_path(ec));
  for (const std::string& candidate : eval::console::file_ref_candidates(ref, roots)) {
    // The first candidate that is a regular file and opens wins; later candidates are not tried.
    if (fs::is_regular_file(candidate, ec) && open_at(candidate, ref.line)) return true;
  }
  set_status("Couldn't find " + ref.file + " to open.");
  return false;
}

bool WindowImpl::jump_back() {
  if (tabs_.jumps.empty()) return false;
  auto [id, at] = tabs_.jumps.back();
  // The jump is used up even when its tab is gone, in which case false is returned.
  tabs_.jumps.pop_back();
  auto i = index_of(id);
  if (!i) return false;
  if (id != tabs_.active_id) activate_tab(id);
  const std::shared_ptr<Editor>& ed = tabs_.all[*i].editor;
  // The stored offset is clamped to the current text length, since the text may have shrunk since
  // the jump.
  place_caret(ed->buffer(), std::min(at, char_count(ed->buffer())));
  if (GtkTextView* view = ed->view())
    gtk_text_view_scroll_to_mark(view, gtk_text_buffer_get_insert(ed->buffer()), 0.1, FALSE, 0, 0);
  ed->focus();
  return true;
}

std::shared_ptr<Editor> WindowImpl::active_editor() {
  TabRec* t = active();
  return t ? t->editor : nullptr;
}

std::shared_ptr<Editor> WindowImpl::tab_editor(std::size_t i) {
  return i < tabs_.all.size() ? tabs_.all[i].editor : nullptr;
}

std::shared_ptr<EditorHelp> WindowImpl::active_help() {
  TabRec* t = active();
  return t ? t->help : nullptr;
}

std::shared_ptr<FindBar> WindowImpl::active_find_bar() {
  TabRec* t = active();
  return t ? t->find : nullptr;
}

TabRec* WindowImpl::active() {
  auto i = index_of(tabs_.active_id);
  // Null when no tab has the active id, as before the first activation.
  return i ? &tabs_.all[*i] : nullptr;
}

std::optional<std::size_t> WindowImpl::index_of(int id) const {
  // A linear scan by id; tab counts are small.
  for (std::size_t i = 0; i < tabs_.all.size(); ++i) {
    if (tabs_.all[i].id == id) return i;
  }
  return std::nullopt;
}

std::vector<ui::tabs::Tab> WindowImpl::tab_views() {
  std::vector<ui::tabs::Tab> v;
  for (auto& t : tabs_.all) v.push_back({t.path, t.editor->is_dirty()});
  return v;
}

std::string WindowImpl::tab_name(const TabRec& t) {
  return t.path ? t.path->filename().string() : std::string("Untitled");
}

std::optional<std::string> WindowImpl::parinfer_pin(const TabRec& t) const {
  // A tab's own selection overrides the window's; an empty pin leaves the mode to the global
  // setting.
  return t.selection ? t.selection->parinfer : rt_.sel.parinfer;
}

std::string WindowImpl::parinfer_mode(const TabRec& t) const {
  return text::parinfer_effective(parinfer_pin(t), prefs_.parinfer_global);
}

text::FormatOptions WindowImpl::format_options(const std::shared_ptr<Editor>& ed) const {
  text::FormatOptions o;
  for (const auto& t : tabs_.all) {
    if (t.editor != ed) continue;
    const std::optional<std::string>& style = t.selection ? t.selection->format_style : rt_.sel.format_style;
    // An explicit style "paren-stable" turns stabilizing on and any other explicit style turns it
    // off; without a style, it is on whenever the tab's Parinfer mode is not "off".
    const bool stable = style ? *style == "paren-stable" : parinfer_mode(t) != "off";
    if (stable) o.stabilize = [](std::u32string_view text, text::Offset a, text::Offset b) {
      return text::parinfer_edit::paren_stable(text, a, b);
    };
  }
  // An editor that belongs to no tab gets default options.
  return o;
}

std::shared_ptr<EditorHelp> WindowImpl::help_of(const std::shared_ptr<Editor>& ed) {
  for (auto& t : tabs_.all) {
    // Null when the editor belongs to no tab.
    if (t.editor == ed) return t.help;
  }
  return nullptr;
}

}  // namespace orrery::gtk
