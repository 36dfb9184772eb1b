// The find bar. Matches are computed on the GTK thread from the buffer's text: one PCRE2 pass is fast next to the
// repaint, and the cap on matches bounds the highlighting. The query compiles only when its text or options change.
#include "orrery/gtk/find_bar.hpp"

#include "orrery/keys/describe.hpp"

#include <algorithm>

#include "kelp/data/string.hpp"
#include "orrery/gtk/buffer.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/text/commands.hpp"
#include "orrery/text/syntax.hpp"

namespace orrery::gtk {

namespace {

// Edits while the bar is open re-search after this pause, so typing in a large buffer doesn't search per key.
constexpr unsigned REFRESH_AFTER_EDIT_MS = 120;

// Builds the count wording: 1 uncapped gives "1 match", while 1 capped gives "1+ matches" because
// a capped count means more than were found; 0 gives "0 matches".
std::string count_phrase(size_t n, bool capped) {
  std::string s = std::to_string(n) + (capped ? "+" : "");
  return s + (n == 1 && !capped ? " match" : " matches");
}

// Holds the bar's widgets, the compiled query and the last search result. Every signal handler
// captures a weak pointer and does nothing once the bar is gone, which is why it derives from
// enable_shared_from_this.
class FindBarImpl final : public FindBar, public std::enable_shared_from_this<FindBarImpl> {
 public:
  FindBarImpl(const std::shared_ptr<Editor>& editor, std::function<void(const std::string&)> status)
      : editor_(editor), status_(std::move(status)) {}

  // Must run once, after a shared_ptr owns the object: weak_from_this is empty inside the
  // constructor, and every handler would then be a no-op.
  void build() {
    auto weak = weak_from_this();
    // The bar scrolls sideways when the editor is narrower than its buttons (a file tree and a panel beside it),
    // rather than forcing the editor wider than the window has room for.
    root_ = gtk_scrolled_window_new();
    // Scrolls horizontally only when needed and never vertically. Propagating the natural height
    // makes the bar as tall as its rows instead of a scrollbar-sized strip.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(root_), GTK_POLICY_AUTOMATIC, GTK_POLICY_NEVER);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(root_), TRUE);
    gtk_widget_add_css_class(root_, "orrery-find-bar");
    GtkWidget* rows = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_widget_set_margin_start(rows, 4);
    gtk_widget_set_margin_end(rows, 4);
    gtk_widget_set_margin_top(rows, 2);
    gtk_widget_set_margin_bottom(rows, 2);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(root_), rows);

    GtkWidget* find_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    entry_ = gtk_search_entry_new();
    gtk_widget_set_hexpand(entry_, TRUE);
    gtk_editable_set_width_chars(GTK_EDITABLE(entry_), 14);  // room to read the query however narrow the editor
    gtk_accessible_update_property(GTK_ACCESSIBLE(entry_), GTK_ACCESSIBLE_PROPERTY_LABEL, "Find", -1);
    case_ = toggle("Aa", "Match Case");
    word_ = toggle("W", "Whole Word");
    regex_ = toggle(".*", "Regular Expression");
    count_ = gtk_label_new("");
    // A fixed width keeps the row from reflowing as the text changes between "No matches" and "3
    // of 12"; update_count ellipsizes anything longer.
    gtk_widget_set_size_request(count_, 110, -1);
    GtkWidget* prev = icon_button("go-up-symbolic", "Previous Match (Shift+F3)");
    GtkWidget* next = icon_button("go-down-symbolic", "Next Match (F3)");
    GtkWidget* close = icon_button("window-close-symbolic", "Close (Escape)");
    project_ = gtk_button_new_with_label("In Project");
    gtk_widget_set_tooltip_text(project_, "Find in the project's files and list the matches in Locations (Alt+Return)");
    for (GtkWidget* w : {entry_, case_, word_, regex_, count_, prev, next, project_, close})
      gtk_box_append(GTK_BOX(find_row), w);
    // Hidden until set_project_search gives the button something to call.
    gtk_widget_set_visible(project_, FALSE);

    replace_row_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    replace_entry_ = gtk_entry_new();
    gtk_widget_set_hexpand(replace_entry_, TRUE);
    gtk_entry_set_placeholder_text(GTK_ENTRY(replace_entry_), "Replace with");
    gtk_accessible_update_property(GTK_ACCESSIBLE(replace_entry_), GTK_ACCESSIBLE_PROPERTY_LABEL, "Replace with", -1);
    GtkWidget* replace = gtk_button_new_with_label("Replace");
    GtkWidget* replace_all = gtk_button_new_with_label("Replace All");
    for (GtkWidget* w : {replace_entry_, replace, replace_all}) gtk_box_append(GTK_BOX(replace_row_), w);

    gtk_box_append(GTK_BOX(rows), find_row);
    gtk_box_append(GTK_BOX(rows), replace_row_);
    // The replace row shows only after open(true), and the whole bar stays hidden until open.
    gtk_widget_set_visible(replace_row_, FALSE);
    gtk_widget_set_visible(root_, FALSE);

    // "changed", not the delayed "search-changed": one PCRE2 pass per key is cheap, and the count follows at once.
    connect<void(GtkEditable*)>(entry_, "changed", [weak](GtkEditable*) {
      // refresh(true) reselects from anchor_. Extending "fo" to "foo" keeps the selection in place
      // when the longer query still matches there.
      if (auto self = weak.lock()) self->refresh(true);
    });
    // Return steps forward and Shift+Return back; the search entry's own Escape handling is left to the window.
    // Typing first thing after the bar opens replaces the query it was given, as a selected query would be
    // replaced: the entry can't keep its selection, since selecting the match in the editor takes it away.
    GtkEventController* keys = gtk_event_controller_key_new();
    // The capture phase sees these keys before the search entry does, so Return is handled here
    // rather than by the entry.
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
    connect<gboolean(GtkEventControllerKey*, guint, guint, GdkModifierType)>(
        keys, "key-pressed", [weak](GtkEventControllerKey*, guint keyval, guint, GdkModifierType state) -> gboolean {
          auto self = weak.lock();
          if (!self) return FALSE;
          // fresh_ is set by open. A lone modifier such as Shift doesn't clear it, so Shift+A
          // still replaces the query with "A".
          if (self->fresh_ && !keys::describe::is_modifier_key(keyval)) {
            self->fresh_ = false;
            const gunichar ch = gdk_keyval_to_unicode(keyval);
            const bool plain = (state & (GDK_CONTROL_MASK | GDK_ALT_MASK | GDK_SUPER_MASK)) == 0;
            // Only printable characters qualify (not controls below 0x20 or DEL). The entry is
            // emptied and the key passes on: with the query "foo", typing "b" leaves "b".
            if (plain && ch >= 0x20 && ch != 0x7f) {
              gtk_editable_set_text(GTK_EDITABLE(self->entry_), "");
              return FALSE;  // the key goes on into the emptied entry
            }
            // On a fresh query, BackSpace or Delete clears the whole query and consumes the key,
            // instead of deleting one character.
            if (plain && (keyval == GDK_KEY_BackSpace || keyval == GDK_KEY_Delete)) {
              gtk_editable_set_text(GTK_EDITABLE(self->entry_), "");
              return TRUE;
            }
          }
          // Every other key, Escape included, goes on to the entry and the window.
          if (keyval != GDK_KEY_Return && keyval != GDK_KEY_KP_Enter) return FALSE;
          // Alt is checked before Shift, so Alt+Shift+Return also runs the project search, and
          // only when one has been set.
          if (state & GDK_ALT_MASK) {
            if (self->project_search_) self->project_search_();
          } else if (state & GDK_SHIFT_MASK) self->previous();
          else self->next();
          return TRUE;
        });
    gtk_widget_add_controller(entry_, keys);
    // A click in the query means editing it where clicked.
    GtkGesture* click = gtk_gesture_click_new();
    // In the capture phase the click clears fresh_ before the entry places its caret, so later
    // keys edit the query where clicked.
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(click), GTK_PHASE_CAPTURE);
    connect<void(GtkGestureClick*, int, double, double)>(click, "pressed", [weak](GtkGestureClick*, int, double, double) {
      if (auto self = weak.lock()) self->fresh_ = false;
    });
    gtk_widget_add_controller(entry_, GTK_EVENT_CONTROLLER(click));
    // Return in the replacement entry does what the Replace button does.
    connect<void(GtkEntry*)>(replace_entry_, "activate", [weak](GtkEntry*) {
      if (auto self = weak.lock()) self->replace();
    });
    for (GtkWidget* t : {case_, word_, regex_}) {
      // A changed option makes the compiled query's options differ, so refresh recompiles and
      // reselects from anchor_.
      connect<void(GtkToggleButton*)>(t, "toggled", [weak](GtkToggleButton*) {
        if (auto self = weak.lock()) self->refresh(true);
      });
    }
    on_click(prev, [](FindBarImpl& b) { b.previous(); });
    on_click(next, [](FindBarImpl& b) { b.next(); });
    on_click(close, [](FindBarImpl& b) { b.close(); });
    on_click(project_, [](FindBarImpl& b) {
      if (b.project_search_) b.project_search_();
    });
    on_click(replace, [](FindBarImpl& b) { b.replace(); });
    on_click(replace_all, [](FindBarImpl& b) { b.replace_all(); });

    GtkTextBuffer* buf = editor_->buffer();
    // The tag has no name and belongs to the editor's buffer. Its translucent background lets the
    // selection and syntax colours show through.
    tag_ = gtk_text_buffer_create_tag(buf, nullptr, nullptr);
    GdkRGBA colour{1.0f, 0.78f, 0.0f, 0.35f};
    g_object_set(tag_, "background-rgba", &colour, nullptr);
    // Any buffer change only marks the result stale and schedules a delayed re-search.
    connect<void(GtkTextBuffer*)>(buf, "changed", [weak](GtkTextBuffer*) {
      if (auto self = weak.lock()) self->text_changed();
    });
  }

  GtkWidget* widget() override { return root_; }

  void open(bool with_replace) override {
    const text::Snapshot snap = snapshot(editor_->buffer());
    // The anchor defaults to the selection start, so a selected occurrence is itself the first
    // match selected.
    anchor_ = snap.sel_start;
    std::u32string seed;
    if (snap.sel_end > snap.sel_start) {
      seed = snap.text.substr(static_cast<size_t>(snap.sel_start), static_cast<size_t>(snap.sel_end - snap.sel_start));
      // A multi-line selection leaves the seed empty, and the entry then keeps its previous query.
      if (seed.find(U'\n') != std::u32string::npos) seed.clear();  // a multi-line selection is not a query
    } else if (auto hit = text::symbol_at_pos(snap.text, snap.caret)) {
      seed = hit->symbol;
      // With no selection, the anchor moves to the start of the symbol at the caret, so that
      // occurrence is selected rather than the next one.
      anchor_ = hit->start;
    }
    gtk_widget_set_visible(root_, TRUE);
    gtk_widget_set_visible(replace_row_, with_replace);
    open_ = true;
    // Focus and select the query before searching: selecting in the entry claims the primary selection, which
    // makes the editor's buffer drop its own, so the match is selected last.
    gtk_widget_grab_focus(entry_);
    if (!seed.empty()) gtk_editable_set_text(GTK_EDITABLE(entry_), kelp::to_utf8(seed).c_str());
    gtk_editable_select_region(GTK_EDITABLE(entry_), 0, -1);
    fresh_ = true;
    refresh(true);
  }

  // The tag lives in the buffer and would stay painted after the bar hides, so close clears it.
  void close() override {
    open_ = false;
    clear_highlights();
    gtk_widget_set_visible(root_, FALSE);
    editor_->focus();
  }

  bool is_open() override { return open_; }

  // Checks the window's focus widget, so focus in either entry or any toggle inside the bar
  // counts.
  bool has_focus() override {
    if (!open_) return false;
    GtkRoot* root = gtk_widget_get_root(root_);
    GtkWidget* focus = root ? gtk_root_get_focus(root) : nullptr;
    return focus && (focus == root_ || gtk_widget_is_ancestor(focus, root_));
  }

  void next() override { step(true); }
  void previous() override { step(false); }

  void replace() override {
    // Edits within the refresh pause leave result_ stale, so it is re-searched before replacing.
    ensure_fresh();
    if (problem()) return;
    const text::Snapshot snap = snapshot(editor_->buffer());
    const text::Span sel{std::min(snap.sel_start, snap.sel_end), std::max(snap.sel_start, snap.sel_end)};
    // Asks for replacements for just the normalized selection; front() takes the single result for
    // the single span given.
    const std::u32string with = query_->replacements(snap.text, {sel}, kelp::to_u32(replacement_text())).front();
    // Gives no op when the selection isn't exactly a match; the replace then only steps to the
    // next match.
    auto op = text::replace_current(snap, result_.matches, with);
    if (!op) {
      next();
      return;
    }
    // apply_op_plain reports false on a read-only tab, and nothing changes.
    if (!editor_->apply_op_plain(op)) {
      status_("Couldn't replace here: the tab is read-only.");
      return;
    }
    // Re-searches the edited text without reselecting from anchor_, leaving the selection where
    // the op put it.
    refresh(false);
  }

  void replace_all() override {
    ensure_fresh();
    if (problem()) return;
    // Replacements for every match are computed in one pass over the current text and applied as a
    // single op.
    auto all = text::replace_all(
        result_.matches, query_->replacements(text_u32(editor_->buffer()), result_.matches,
                                              kelp::to_u32(replacement_text())));
    // No op comes back when there is nothing to replace.
    if (!all) {
      status_("No matches to replace.");
      return;
    }
    // Read before refresh, because refresh overwrites result_ with a search of the replaced text.
    const bool capped = result_.capped;
    if (!editor_->apply_op_plain(all->op)) {
      status_("Couldn't replace here: the tab is read-only.");
      return;
    }
    refresh(false);
    // Three replacements read "Replaced 3 matches."; when the search was capped, only the found
    // matches were replaced, hence the extra sentence.
    std::string said = "Replaced " + count_phrase(static_cast<size_t>(all->count), false) + ".";
    if (capped) said += " There were more; Replace All again for the rest.";
    status_(said);
  }

  text::FindOptions find_options() override { return options(); }
  void set_project_search(std::function<void()> search) override {
    project_search_ = std::move(search);
    // An empty function hides the button, and Alt+Return then does nothing.
    gtk_widget_set_visible(project_, static_cast<bool>(project_search_));
  }

  void set_query(const std::string& query) override {
    // Clearing fresh_ makes the next key edit this query rather than replace it.
    fresh_ = false;
    gtk_editable_set_text(GTK_EDITABLE(entry_), query.c_str());
  }
  void set_replacement(const std::string& r) override {
    gtk_editable_set_text(GTK_EDITABLE(replace_entry_), r.c_str());
  }
  void set_options(const text::FindOptions& o) override {
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(case_), o.match_case);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(word_), o.whole_word);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(regex_), o.regex);
  }
  std::string query() override { return entry_text(); }
  std::string count_text() override { return gtk_label_get_text(GTK_LABEL(count_)); }
  bool replace_shown() override { return open_ && gtk_widget_get_visible(replace_row_); }

  std::vector<text::Span> highlights() override {
    std::vector<text::Span> out;
    GtkTextBuffer* buf = editor_->buffer();
    GtkTextIter it;
    gtk_text_buffer_get_start_iter(buf, &it);
    // Moves to the first point where the tag turns on, staying put if it starts at the buffer
    // start; no tag at all gives an empty list.
    if (!gtk_text_iter_starts_tag(&it, tag_) && !gtk_text_iter_forward_to_tag_toggle(&it, tag_)) return out;
    // Each loop reads one on/off toggle pair: tags on [2,5) and [9,12) give {2,5} then {9,12}.
    while (true) {
      const text::Offset start = offset_of(it);
      gtk_text_iter_forward_to_tag_toggle(&it, tag_);
      out.push_back({start, offset_of(it)});
      if (!gtk_text_iter_forward_to_tag_toggle(&it, tag_)) break;
    }
    return out;
  }

 private:
  GtkWidget* toggle(const char* label, const char* tip) {
    GtkWidget* t = gtk_toggle_button_new_with_label(label);
    gtk_widget_set_tooltip_text(t, tip);
    gtk_accessible_update_property(GTK_ACCESSIBLE(t), GTK_ACCESSIBLE_PROPERTY_LABEL, tip, -1);
    return t;
  }

  GtkWidget* icon_button(const char* icon, const char* tip) {
    GtkWidget* b = gtk_button_new_from_icon_name(icon);
    gtk_widget_set_tooltip_text(b, tip);
    gtk_accessible_update_property(GTK_ACCESSIBLE(b), GTK_ACCESSIBLE_PROPERTY_LABEL, tip, -1);
    return b;
  }

  // Takes a plain function pointer, so the lambdas passed in can't capture; each receives the
  // locked bar instead.
  void on_click(GtkWidget* button, void (*f)(FindBarImpl&)) {
    connect<void(GtkButton*)>(button, "clicked", [weak = weak_from_this(), f](GtkButton*) {
      if (auto self = weak.lock()) f(*self);
    });
  }

  std::string entry_text() { return gtk_editable_get_text(GTK_EDITABLE(entry_)); }
  std::string replacement_text() { return gtk_editable_get_text(GTK_EDITABLE(replace_entry_)); }

  text::FindOptions options() {
    return {.match_case = static_cast<bool>(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(case_))),
            .whole_word = static_cast<bool>(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(word_))),
            .regex = static_cast<bool>(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(regex_)))};
  }

  // Puts the query's problem, such as a bad pattern, on the status line and tells the caller to
  // stop.
  bool problem() {
    if (!result_.problem) return false;
    status_(*result_.problem);
    return true;
  }

  // Searches the buffer anew and repaints the highlights; with select_first, selects the first match at or after
  // where the search started, so typing a longer query keeps its place.
  void refresh(bool select_first) {
    // A closed bar never searches, so edits while it is hidden cost nothing.
    if (!open_) return;
    const std::string q = entry_text();
    const text::FindOptions o = options();
    // Recompiles only when the entry text or the options differ from what was compiled.
    if (!query_ || query_->query() != q || query_->options() != o) query_.emplace(q, o);
    GtkTextBuffer* buf = editor_->buffer();
    result_ = query_->find(text_u32(buf));
    stale_ = false;
    // Old highlights go first, since spans from the last search may no longer be matches.
    clear_highlights();
    for (const text::Span& m : result_.matches) {
      GtkTextIter a = iter_at(buf, m.start), b = iter_at(buf, m.end);
      gtk_text_buffer_apply_tag(buf, tag_, &a, &b);
    }
    if (select_first) {
      // With no match at or after anchor_, nothing is selected; the count still updates.
      if (auto m = text::next_match(result_.matches, anchor_)) show(*m);
    }
    update_count();
  }

  // Stale after an edit within the refresh pause, or never searched since the query was compiled.
  void ensure_fresh() {
    if (stale_ || !query_) refresh(false);
  }

  // Keeps at most one timer pending. Edits during the pause only mark stale_, and after 120 ms one
  // refresh runs if nothing else has refreshed meanwhile. The callback returns false, so it fires
  // once.
  void text_changed() {
    if (!open_) return;
    stale_ = true;
    if (refresh_pending_) return;
    refresh_pending_ = true;
    timeout_add(
        REFRESH_AFTER_EDIT_MS,
        [weak = weak_from_this()] {
          auto self = weak.lock();
          if (!self) return false;
          self->refresh_pending_ = false;
          if (self->stale_) self->refresh(false);
          return false;
        },
        false);
  }

  // Searching forward from sel_end and backward from sel_start skips the match already selected.
  void step(bool forward) {
    if (!open_) return;
    ensure_fresh();
    if (problem()) return;
    const text::Snapshot snap = snapshot(editor_->buffer());
    auto m = forward ? text::next_match(result_.matches, snap.sel_end)
                     : text::prev_match(result_.matches, snap.sel_start);
    if (m) show(*m);
    update_count();
  }

  void show(const text::Span& m) {
    GtkTextBuffer* buf = editor_->buffer();
    select(buf, m.end, m.start);
    // Later query edits select from here, so typing after stepping keeps the stepped-to place.
    anchor_ = m.start;
    // Scrolls the caret into view with a 10% margin from the edge.
    gtk_text_view_scroll_to_mark(editor_->view(), gtk_text_buffer_get_insert(buf), 0.1, FALSE, 0, 0);
  }

  void update_count() {
    std::string s;
    if (result_.problem) {
      s = *result_.problem;
    } else if (entry_text().empty()) {
      s = "";
    } else if (result_.matches.empty()) {
      s = "No matches";
    } else {
      const text::Span sel = selection_marks(editor_->buffer());
      const text::Span now{std::min(sel.start, sel.end), std::max(sel.start, sel.end)};
      // The binary search by start requires matches sorted by start. With matches [0,3), [10,13),
      // [20,23) and the selection [10,13), the count reads "2 of 3".
      auto it = std::lower_bound(result_.matches.begin(), result_.matches.end(), now,
                                 [](const text::Span& a, const text::Span& b) { return a.start < b.start; });
      // Only an exact match of the selection gets a position; any other selection shows the total,
      // with "+" when capped.
      if (it != result_.matches.end() && *it == now) {
        s = std::to_string(it - result_.matches.begin() + 1) + " of " + std::to_string(result_.matches.size()) +
            (result_.capped ? "+" : "");
      } else {
        s = count_phrase(result_.matches.size(), result_.capped);
      }
    }
    gtk_label_set_text(GTK_LABEL(count_), s.c_str());
    // The tooltip carries the full text when the fixed-width label cuts it off, such as a long
    // pattern error.
    gtk_widget_set_tooltip_text(count_, s.c_str());
    gtk_label_set_ellipsize(GTK_LABEL(count_), PANGO_ELLIPSIZE_END);
  }

  void clear_highlights() {
    GtkTextBuffer* buf = editor_->buffer();
    GtkTextIter a, b;
    gtk_text_buffer_get_bounds(buf, &a, &b);
    gtk_text_buffer_remove_tag(buf, tag_, &a, &b);
  }

  std::shared_ptr<Editor> editor_;
  std::function<void(const std::string&)> status_;
  GtkWidget* root_ = nullptr;
  GtkWidget* entry_ = nullptr;
  GtkWidget* case_ = nullptr;
  GtkWidget* word_ = nullptr;
  GtkWidget* regex_ = nullptr;
  GtkWidget* count_ = nullptr;
  GtkWidget* replace_row_ = nullptr;
  GtkWidget* replace_entry_ = nullptr;
  GtkTextTag* tag_ = nullptr;
  bool open_ = false;
  // Set on each edit and cleared by each search; steps and replaces re-search first while it is
  // set.
  bool stale_ = false;
  // True while a delayed refresh timer is pending, so further edits add no timer.
  bool refresh_pending_ = false;
  // The offset from which refresh(true) picks the first match to select.
  text::Offset anchor_ = 0;
  std::optional<text::FindQuery> query_;
  GtkWidget* project_ = nullptr;
  std::function<void()> project_search_;
  bool fresh_ = false;  // opened with a query that the first key typed replaces
  // The last search's matches, in buffer order, with the capped flag and any problem; both the
  // highlights and the count come from it.
  text::FindResult result_;
};

}  // namespace

std::shared_ptr<FindBar> FindBar::make(const std::shared_ptr<Editor>& editor,
                                       std::function<void(const std::string&)> status) {
  auto bar = std::make_shared<FindBarImpl>(editor, std::move(status));
  // build needs the shared_ptr to exist already, so it runs here rather than in the constructor.
  bar->build();
  return bar;
}

}  // namespace orrery::gtk
