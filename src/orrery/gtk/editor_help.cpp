/*
 * Adds four kinds of help on top of an editor or the console's input line: a completion popup, a
 * quick-docs popover, jump to definition and a rename popover. Host hides which of the two is
 * underneath, and the console's host has no editor, so jump and rename do nothing there.
 * EditorHelpImpl builds the popovers once on the host's widget, reads snapshots from the host and
 * sends edits back through the host's apply_op. Runtime questions run on the options' worker;
 * answers that arrive later come back to the GTK thread through on_gui and are dropped when the
 * generation counter has moved on. A destroy handler on the parent widget, or the destructor,
 * unparents the popovers through dispose.
 */
#include "orrery/gtk/editor_help.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "orrery/gtk/buffer.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/console_view.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/gtk/object.hpp"
#include "orrery/text/help.hpp"
#include "orrery/text/syntax_defs.hpp"

namespace orrery::gtk {
namespace {

namespace fs = std::filesystem;

// Rows built at once: a one-letter prefix can match a thousand names, and the list shows a window of them that
// follows the selection.
constexpr std::size_t SHOWN_ROWS = 50;
// The doc label wraps at 72 characters, and its scroller grows to 320 pixels before it scrolls.
constexpr int DOC_WIDTH_CHARS = 72;
constexpr int DOC_MAX_HEIGHT = 320;

// Pressing a modifier on its own must not close the doc popover or disturb the popup, so
// handle_key lets these keyvals through at once.
bool is_bare_modifier(guint keyval) { return keyval >= 0xffe1 && keyval <= 0xffee; }

// The runtime's names, {:candidate "map" :type :builtin} maps in order; anything else is skipped.
std::vector<text::Candidate> candidates_of(const kelp::Value& v) {
  // Walks the answer's items in order; each callback returns true to go on. Category starts as
  // User, and only a :type of :special or :builtin changes it. Example: {:candidate "map" :type
  // :builtin} gives {U"map", Builtin}, {:candidate "x" :type :macro} gives {U"x", User}, and
  // {:candidate 3} is skipped.
  std::vector<text::Candidate> out;
  // A non-object value, or a single map rather than a sequence of maps, yields no candidates.
  if (!v.is_obj() || kelp::is_map(v)) return out;
  v.obj()->each([&](const kelp::Value& m) {
    if (!kelp::is_map(m)) return true;
    const kelp::Value* name = kelp::get(m, kelp::keyword("candidate"));
    if (!name || !name->is(kelp::Kind::String)) return true;
    // Names are held as UTF-32 so the text operations can count characters; utf8 turns them back
    // for display.
    text::Candidate c{kelp::to_u32(kelp::str_view(*name)), text::Category::User};
    if (const kelp::Value* type = kelp::get(m, kelp::keyword("type")); type && kelp::is_keyword(*type)) {
      std::string_view t = type->as<kelp::Keyword>().name();
      if (t == "special") c.category = text::Category::Special;
      if (t == "builtin") c.category = text::Category::Builtin;
    }
    out.push_back(std::move(c));
    return true;
  });
  return out;
}

std::string utf8(std::u32string_view s) { return kelp::to_utf8(s); }

// Blank is judged one code point at a time with text::is_blank. Example: U"  foo\n" becomes
// U"foo". Used so the rename status shows the new name without the entry's stray spaces.
std::u32string trimmed(std::u32string_view s) {
  auto blank = [](char32_t c) { return text::is_blank(std::u32string_view(&c, 1)); };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::u32string(s);
}

// The entry quick docs show for name: the runtime's var, else the buffer's own definition of it, else the runtime's
// sentence for why there is no doc, else not found.
text::DocMap docs_for(const std::optional<text::DocMap>& runtime, std::u32string_view text, std::u32string_view name) {
  // A Found runtime answer always wins, even over a definition in the buffer. A Message answer
  // loses to a buffer definition. With neither, the result carries only the symbol and DocMap's
  // default status.
  if (runtime && runtime->status == text::DocStatus::Found) return *runtime;
  text::DocMap d;
  d.symbol = utf8(name);
  if (std::optional<text::DefinitionHit> hit = text::find_definition(text, name)) {
    d.status = text::DocStatus::BufferDef;
    d.line = hit->line;
    d.kind = hit->kind;
    // The doc string and arglists are copied only when the definition's metadata has them.
    if (std::optional<text::BufferDefMeta> meta = text::extract_buffer_def_meta(text, *hit)) {
      if (meta->doc) d.doc = utf8(*meta->doc);
      if (meta->arglists) d.arglists = utf8(*meta->arglists);
    }
    return d;
  }
  // Without a definition here, the runtime's sentence for why it has no doc.
  if (runtime && runtime->status == text::DocStatus::Message) return *runtime;
  return d;
}

// Where a runtime var is defined, as its file and line; nothing when the runtime does not know.
std::optional<std::string> location_of(const text::DocMap& d) {
  if (d.status != text::DocStatus::Found || !d.file || d.file->empty() || *d.file == "unknown") return std::nullopt;
  return d.line ? *d.file + ":" + std::to_string(*d.line) : *d.file;
}

// What the help features read and edit: an editor's whole text, or the console's input line (whose snapshot
// offsets count from the input's start).
class Host {
 public:
  virtual ~Host() = default;
  virtual GtkWidget* widget() = 0;  // the popovers' parent
  virtual GtkTextView* view() = 0;
  virtual GtkTextBuffer* buffer() = 0;
  virtual std::optional<text::Snapshot> snapshot() = 0;
  virtual bool apply_op(const std::optional<text::EditOp>& op) = 0;
  virtual text::Offset buffer_offset(text::Offset at) = 0;  // where a snapshot offset stands in the view's buffer
  virtual void on_caret_moved(std::function<void()> f) = 0;
  virtual void on_focus_lost(std::function<void()> f) = 0;
  virtual std::shared_ptr<Editor> editor() = 0;  // for what only an editor has (jumps, rename); none in the console
};

class EditorHost final : public Host {
 public:
  // The editor is held weakly, so help does not keep it alive. Calls that need it lock it and
  // answer null, nullopt or false once it is gone.
  explicit EditorHost(const std::shared_ptr<Editor>& ed) : ed_(ed) {}
  GtkWidget* widget() override { return ed_.lock() ? ed_.lock()->widget() : nullptr; }
  GtkTextView* view() override { return ed_.lock() ? ed_.lock()->view() : nullptr; }
  GtkTextBuffer* buffer() override { return ed_.lock() ? ed_.lock()->buffer() : nullptr; }
  std::optional<text::Snapshot> snapshot() override {
    if (auto ed = ed_.lock()) return ed->snapshot();
    return std::nullopt;
  }
  bool apply_op(const std::optional<text::EditOp>& op) override {
    auto ed = ed_.lock();
    return ed && ed->apply_op(op);
  }
  // An editor's snapshot covers the whole buffer, so its offsets already are buffer offsets.
  text::Offset buffer_offset(text::Offset at) override { return at; }
  void on_caret_moved(std::function<void()> f) override {
    // The line and column are dropped; help only needs to know that the caret moved.
    if (auto ed = ed_.lock()) ed->on_cursor_moved([f = std::move(f)](int, int) { f(); });
  }
  void on_focus_lost(std::function<void()> f) override {
    if (auto ed = ed_.lock()) ed->on_focus_lost(std::move(f));
  }
  std::shared_ptr<Editor> editor() override { return ed_.lock(); }

 private:
  std::weak_ptr<Editor> ed_;
};

class ConsoleHost final : public Host {
 public:
  // The console is held weakly; snapshots and edits cover only its input line.
  explicit ConsoleHost(const std::shared_ptr<ConsoleView>& console) : console_(console) {}
  GtkWidget* widget() override { return console_.lock() ? console_.lock()->widget() : nullptr; }
  GtkTextView* view() override { return console_.lock() ? console_.lock()->view() : nullptr; }
  GtkTextBuffer* buffer() override { return console_.lock() ? console_.lock()->buffer() : nullptr; }
  std::optional<text::Snapshot> snapshot() override {
    if (auto c = console_.lock()) return c->input_snapshot();
    return std::nullopt;
  }
  bool apply_op(const std::optional<text::EditOp>& op) override {
    auto c = console_.lock();
    // A missing op is refused before the console sees it.
    return c && op && c->apply_input_op(*op);
  }
  // The input runs to the buffer's end.
  text::Offset buffer_offset(text::Offset at) override {
    auto c = console_.lock();
    if (!c) return at;
    const auto input = static_cast<text::Offset>(kelp::to_u32(c->input_text()).size());
    return static_cast<text::Offset>(gtk_text_buffer_get_char_count(c->buffer())) - input + at;
  }
  void on_caret_moved(std::function<void()> f) override {
    // In the console, refining follows changes to the input rather than every caret move.
    if (auto c = console_.lock()) c->on_input_changed(std::move(f));
  }
  void on_focus_lost(std::function<void()> f) override {
    if (auto c = console_.lock()) c->on_focus_lost(std::move(f));
  }
  std::shared_ptr<Editor> editor() override { return nullptr; }

 private:
  std::weak_ptr<ConsoleView> console_;
};

// Must be owned by a shared_ptr before build runs, because build and every runtime request take
// weak_from_this so that late answers can tell whether it still exists.
class EditorHelpImpl final : public EditorHelp, public std::enable_shared_from_this<EditorHelpImpl> {
 public:
  EditorHelpImpl(std::shared_ptr<Host> host, EditorHelpOptions options)
      : host_(std::move(host)), opts_(std::move(options)) {}

  // Runs once, from make or make_for_console. It creates the three popovers on the host's widget
  // and wires the destroy signal, caret moves, focus loss and the rename entry.
  void build() {
    // On the scrolled window around the view: a text view counts every child as one of its own text children
    // and warns endlessly about a popover.
    parent_ = host_->widget();

    // Neither popover takes the focus: typing goes on in the editor, whose key handler steers the popup.
    completion_ = Ref<GtkWidget>::share(gtk_popover_new());
    GtkPopover* cp = GTK_POPOVER(completion_.get());
    // With autohide off, the popover neither grabs input nor closes on its own; close_completion
    // and the focus-lost hook close it instead.
    gtk_popover_set_autohide(cp, FALSE);
    gtk_popover_set_has_arrow(cp, FALSE);
    gtk_popover_set_position(cp, GTK_POS_BOTTOM);
    gtk_widget_set_can_focus(completion_.get(), FALSE);
    gtk_widget_add_css_class(completion_.get(), "orrery-completion");
    list_ = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list_), GTK_SELECTION_SINGLE);
    gtk_widget_set_can_focus(list_, FALSE);
    GtkWidget* scroller = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
    // The list scrolls past 260 pixels; even so, only SHOWN_ROWS rows exist at a time.
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), 260);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), list_);
    gtk_popover_set_child(cp, scroller);
    gtk_widget_set_parent(completion_.get(), parent_);

    // Unlike the completion popup, the doc popover keeps its arrow, which points at the symbol.
    doc_ = Ref<GtkWidget>::share(gtk_popover_new());
    GtkPopover* dp = GTK_POPOVER(doc_.get());
    gtk_popover_set_autohide(dp, FALSE);
    gtk_popover_set_position(dp, GTK_POS_BOTTOM);
    gtk_widget_set_can_focus(doc_.get(), FALSE);
    doc_label_ = gtk_label_new("");
    gtk_label_set_wrap(GTK_LABEL(doc_label_), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(doc_label_), DOC_WIDTH_CHARS);
    gtk_label_set_xalign(GTK_LABEL(doc_label_), 0);
    gtk_widget_add_css_class(doc_label_, "orrery-doc");
    GtkWidget* doc_scroller = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(doc_scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(doc_scroller), TRUE);
    gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(doc_scroller), TRUE);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(doc_scroller), DOC_MAX_HEIGHT);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(doc_scroller), doc_label_);
    gtk_popover_set_child(dp, doc_scroller);
    gtk_widget_set_parent(doc_.get(), parent_);

    // The rename popover takes the focus for its entry and closes on a click elsewhere or Escape.
    rename_ = Ref<GtkWidget>::share(gtk_popover_new());
    gtk_popover_set_position(GTK_POPOVER(rename_.get()), GTK_POS_BOTTOM);
    GtkWidget* rename_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    rename_entry_ = gtk_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(rename_entry_), "New name");
    gtk_editable_set_width_chars(GTK_EDITABLE(rename_entry_), 28);
    rename_problem_ = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(rename_problem_), 0);
    gtk_label_set_wrap(GTK_LABEL(rename_problem_), TRUE);
    gtk_widget_add_css_class(rename_problem_, "dim-label");
    gtk_widget_set_visible(rename_problem_, FALSE);
    gtk_box_append(GTK_BOX(rename_box), rename_entry_);
    gtk_box_append(GTK_BOX(rename_box), rename_problem_);
    gtk_popover_set_child(GTK_POPOVER(rename_.get()), rename_box);
    gtk_widget_set_parent(rename_.get(), parent_);

    // The parent must let go of its popovers before it is finalized, or GTK warns of children left behind.
    destroy_handler_ = g_signal_connect_swapped(parent_, "destroy", G_CALLBACK(+[](gpointer data) {
                                                  static_cast<EditorHelpImpl*>(data)->dispose();
                                                }),
                                                this);

    std::weak_ptr<EditorHelpImpl> weak = weak_from_this();
    // Caret moves matter only while the popup is open. refine_queued_ folds several moves from one
    // edit into a single refine.
    host_->on_caret_moved([weak] {
      auto self = weak.lock();
      if (!self || !self->state_ || self->refine_queued_) return;
      // After the edit that moved the caret has finished: the buffer is read whole then.
      self->refine_queued_ = true;
      on_gui([weak] {
        if (auto s = weak.lock()) {
          s->refine_queued_ = false;
          s->refine();
        }
      });
    });
    // The rename popover is left alone here: its entry takes the focus away from the editor when
    // it opens.
    host_->on_focus_lost([weak] {
      if (auto self = weak.lock()) {
        self->close_completion();
        self->close_doc();
      }
    });
    // rename sets the entry's text before the popover is up, so that first change skips the check.
    // Later typing re-checks the name at each change.
    connect<void(GtkEditable*)>(rename_entry_, "changed", [weak](GtkEditable*) {
      if (auto self = weak.lock(); self && self->rename_open()) self->show_rename_problem();
    });
    // Enter in the entry applies the rename.
    connect<void(GtkEntry*)>(rename_entry_, "activate", [weak](GtkEntry*) {
      if (auto self = weak.lock()) self->rename_apply();
    });
  }

  ~EditorHelpImpl() override { dispose(); }

  // Returns false when there is no snapshot, no symbol prefix at the caret, or no match. A single
  // match is inserted at once without a popup; the answer is then whether the edit landed.
  // Otherwise the popup opens with the runtime's names, or in a waiting state filled later by
  // names_arrived.
  bool complete() override {
    std::optional<text::Snapshot> got = host_->snapshot();
    if (!got) return false;
    text::Snapshot snap = std::move(*got);
    std::optional<text::SymbolPrefix> prefix = text::help::prefix_at(snap);
    if (!prefix) return false;
    close_doc();
    if (std::optional<std::vector<text::Candidate>> names = ask_names(snap, *prefix)) {
      std::optional<text::help::PopupState> state = text::help::open_state(*prefix, std::move(*names));
      if (!state) {
        close_completion();
        say("No completions for " + utf8(prefix->prefix) + ".");
        return false;
      }
      if (state->single) {
        close_completion();
        return host_->apply_op(text::help::commit_op(*state, snap));
      }
      show(std::move(*state), snap);
    } else {
      // No names within the grace: the popup shows its "Looking up names" row until the late
      // answer comes.
      show(*text::help::waiting_state(prefix), snap);
    }
    return true;
  }

  // Returns true when the key was used up. Any key but a bare modifier closes the doc popover
  // first. Escape with both popovers open closes only the doc; a second Escape closes the popup.
  // Arrows, Return and Tab with Ctrl, Alt, Meta or Super held fall through to the editor.
  bool handle_key(guint kv, GdkModifierType state) override {
    if (is_bare_modifier(kv)) return false;
    // Quick docs pressed again over the same symbol ask for the full docs; the press closes the popover first.
    shown_before_key_ = doc_open() ? doc_target_ : std::nullopt;
    if (doc_open()) {
      close_doc();
      if (kv == GDK_KEY_Escape) return true;
    }
    if (!state_) return false;
    // Shift does not count, so Shift+Tab (ISO_Left_Tab) still commits.
    const bool plain = !(state & (GDK_CONTROL_MASK | GDK_ALT_MASK | GDK_META_MASK | GDK_SUPER_MASK));
    switch (kv) {
      case GDK_KEY_Escape:
        close_completion();
        return true;
      case GDK_KEY_Up:
      case GDK_KEY_KP_Up:
        if (!plain) break;
        move(-1);
        return true;
      case GDK_KEY_Down:
      case GDK_KEY_KP_Down:
        if (!plain) break;
        move(1);
        return true;
      case GDK_KEY_Return:
      case GDK_KEY_KP_Enter:
      case GDK_KEY_Tab:
      case GDK_KEY_ISO_Left_Tab:
        if (!plain) break;
        return commit();
      default: break;
    }
    return false;
  }

  // A first press shows quick docs and records the target. The next press on the same target, seen
  // through shown_before_key_, asks for the full docs. show_doc then clears the record, so a third
  // press shows quick docs again. Returns false only when the caret is on no symbol.
  bool quick_doc() override {
    std::optional<text::Snapshot> got = host_->snapshot();
    if (!got) return false;
    text::Snapshot snap = std::move(*got);
    std::optional<text::help::Target> target = text::help::target(snap);
    if (!target) {
      say("No symbol at the caret.");
      return false;
    }
    close_completion();
    const bool again = shown_before_key_ == target;
    shown_before_key_.reset();
    if (again) {
      full_doc(*target, snap);
      return true;
    }
    // The text is shared with the answer callback, which may run after this call returns.
    auto text = std::make_shared<const std::u32string>(snap.text);
    ask_doc(*target, *text, [text, target = *target](EditorHelpImpl& self, const std::optional<text::DocMap>& runtime) {
      text::DocMap d = docs_for(runtime, *text, target.symbol);
      self.show_doc(text::help::doc_text(d, text::help::location_line(location_of(d))), target.start);
      // Set after show_doc, which clears it.
      self.doc_target_ = target;
    });
    return true;
  }

  // Editor only. A definition in the buffer wins and is jumped to at once. Otherwise the runtime
  // is asked. Its answer may point back into the buffer, open the file at its line, or, when the
  // file can't be opened, show the docs at the symbol.
  bool jump() override {
    auto ed = host_->editor();
    if (!ed) return false;
    text::Snapshot snap = ed->snapshot();
    std::optional<text::help::Target> target = text::help::target(snap);
    if (!target) {
      say("No symbol at the caret.");
      return false;
    }
    close();
    if (std::optional<text::help::JumpTarget> here = text::help::jump_target(snap, std::nullopt)) {
      go_to(*ed, here->offset);
      return true;
    }
    // Only the runtime can say where a name the buffer does not define lives.
    auto kept = std::make_shared<const text::Snapshot>(std::move(snap));
    ask_doc(*target, kept->text, [kept, target = *target](EditorHelpImpl& self, const std::optional<text::DocMap>& runtime) {
      std::optional<text::help::JumpTarget> there = text::help::jump_target(*kept, runtime);
      if (!there) {
        self.say("Found no definition of " + utf8(target.symbol) + ".");
        return;
      }
      auto e = self.host_->editor();
      if (!e) return;
      if (there->kind == text::help::JumpTarget::Kind::Buffer) {
        self.go_to(*e, there->offset);
        return;
      }
      const text::DocMap& d = *there->doc;
      // The error_code overload makes a failing filesystem check read as false instead of
      // throwing.
      std::error_code ec;
      if (std::optional<std::string> file = location_of(d);
          file && self.opts_.open_at && fs::is_regular_file(fs::path(*d.file), ec)) {
        const text::Offset from = caret(e->buffer());
        if (self.opts_.open_at(fs::path(*d.file), d.line.value_or(1))) {
          if (self.opts_.jumped_from) self.opts_.jumped_from(from);
          return;
        }
      }
      // The file could not be opened: the docs, with their location line, stand in for the jump.
      self.show_doc(text::help::doc_text(d, text::help::location_line(location_of(d))), target.start);
    });
    return true;
  }

  // Opens the rename popover at the symbol's start, with the entry holding the current name fully
  // selected so typing replaces it. Returns false without an editor, once disposed, or with no
  // symbol at the caret.
  bool rename() override {
    auto ed = host_->editor();
    if (!ed || !parent_) return false;
    text::Snapshot snap = ed->snapshot();
    std::optional<text::help::Target> target = text::help::target(snap);
    if (!target) {
      say("No symbol at the caret.");
      return false;
    }
    close_completion();
    close_doc();
    const std::string name = utf8(target->symbol);
    gtk_editable_set_text(GTK_EDITABLE(rename_entry_), name.c_str());
    gtk_widget_set_visible(rename_problem_, FALSE);
    GdkRectangle r = caret_rect(target->start);
    gtk_popover_set_pointing_to(GTK_POPOVER(rename_.get()), &r);
    gtk_popover_popup(GTK_POPOVER(rename_.get()));
    gtk_widget_grab_focus(rename_entry_);
    gtk_editable_select_region(GTK_EDITABLE(rename_entry_), 0, -1);
    return true;
  }

  // Does nothing while the name has a problem, which stays shown in the label. Otherwise it closes
  // the popover, gives the editor back its focus and applies the rename as one edit, then reports
  // the old name, the trimmed new name and the count of edits.
  void rename_apply() override {
    auto ed = host_->editor();
    if (!ed || !rename_open()) return;
    // The caret is still on the symbol: the entry has had the focus since the popover opened.
    text::Snapshot snap = ed->snapshot();
    const std::u32string entry = kelp::to_u32(gtk_editable_get_text(GTK_EDITABLE(rename_entry_)));
    if (show_rename_problem()) return;
    std::optional<text::help::Target> target = text::help::target(snap);
    std::optional<text::EditOp> op = text::help::rename_op(snap, entry);
    if (!target || !op) return;
    gtk_popover_popdown(GTK_POPOVER(rename_.get()));
    ed->focus();
    if (!ed->apply_op(op)) {
      say("This buffer can't be changed.");
      return;
    }
    say(text::help::renamed_status(target->symbol, trimmed(entry), text::help::renamed_count(*op)));
  }

  // Answers whether any of the three popovers was open before the call.
  bool close() override {
    const bool was = completion_open() || doc_open() || rename_open();
    close_completion();
    close_doc();
    if (rename_open()) gtk_popover_popdown(GTK_POPOVER(rename_.get()));
    return was;
  }

  // Can run twice, from the destroy signal and from the destructor. Once parent_ is null, a second
  // call only bumps the generation and clears the popup state.
  void dispose() override {
    // Pending name answers are dropped from here on.
    ++ask_gen_;
    state_.reset();
    if (!parent_) return;
    if (destroy_handler_) g_signal_handler_disconnect(parent_, destroy_handler_);
    destroy_handler_ = 0;
    for (GtkWidget* p : {completion_.get(), doc_.get(), rename_.get()}) {
      // A popover is unparented only if this parent still holds it.
      if (p && gtk_widget_get_parent(p) == parent_) {
        gtk_popover_popdown(GTK_POPOVER(p));
        gtk_widget_unparent(p);
      }
    }
    parent_ = nullptr;
  }

  // Every query below reads false or empty after dispose, because parent_ is null then.
  bool completion_open() override { return state_.has_value() && parent_; }
  bool completion_waiting() override { return state_ && state_->waiting; }
  std::vector<std::string> completion_rows() override {
    std::vector<std::string> rows;
    if (!state_) return rows;
    // Rows read as the name, two spaces, then its label, e.g. "map  builtin".
    for (const text::Candidate& c : state_->candidates) rows.push_back(utf8(c.symbol) + "  " + label(c));
    return rows;
  }
  std::size_t completion_index() override { return state_ ? state_->index : 0; }
  bool doc_open() override { return parent_ && gtk_widget_get_visible(doc_.get()); }
  bool rename_open() override { return parent_ && gtk_widget_get_visible(rename_.get()); }
  GtkEditable* rename_entry() override { return GTK_EDITABLE(rename_entry_); }
  std::string rename_problem_shown() override {
    return gtk_widget_get_visible(rename_problem_) ? gtk_label_get_text(GTK_LABEL(rename_problem_)) : "";
  }
  std::string doc_shown() override { return doc_open() ? doc_text_ : ""; }

 private:
  using DocThen = std::function<void(EditorHelpImpl&, const std::optional<text::DocMap>&)>;

  // Shows why the entry's name can't be applied, or hides the line; answers whether there is a problem.
  bool show_rename_problem() {
    auto ed = host_->editor();
    if (!ed) return true;
    const std::u32string entry = kelp::to_u32(gtk_editable_get_text(GTK_EDITABLE(rename_entry_)));
    std::optional<std::string> problem = text::help::rename_problem(ed->snapshot(), entry);
    gtk_label_set_text(GTK_LABEL(rename_problem_), problem.value_or("").c_str());
    gtk_widget_set_visible(rename_problem_, problem.has_value());
    return problem.has_value();
  }

  void say(const std::string& s) {
    if (opts_.status) opts_.status(s);
  }

  // No evaluator gives null; then names come from offline_candidates and lookups answer an empty
  // Value.
  eval::evaluator::EvaluatorPtr ev() { return opts_.evaluator ? opts_.evaluator() : nullptr; }

  // The names for prefix: now when the runtime answers within the grace, else nothing and they arrive later.
  std::optional<std::vector<text::Candidate>> ask_names(const text::Snapshot& snap, const text::SymbolPrefix& prefix) {
    // Each request takes a fresh generation, so an earlier request still running can no longer
    // land.
    const uint64_t gen = ++ask_gen_;
    eval::evaluator::CompleteRequest req{utf8(prefix.prefix), utf8(snap.text), snap.caret, kelp::Value()};
    auto names = [runtime = ev(), req] {
      return runtime ? runtime->complete(req)
                     : eval::evaluator::offline_candidates(req, eval::evaluator::NO_IN_PROCESS_NS);
    };
    std::weak_ptr<EditorHelpImpl> weak = weak_from_this();
    eval::evaluator::HelpAnswer a = eval::evaluator::ask_help(*opts_.worker, names, [weak, gen](const kelp::Value& r) {
      // Made plain data here, on the worker, so only strings cross to the GTK thread.
      auto later = std::make_shared<std::vector<text::Candidate>>(candidates_of(r));
      on_gui([weak, gen, later] {
        if (auto self = weak.lock()) self->names_arrived(gen, std::move(*later));
      });
    });
    if (!a.now) return std::nullopt;
    return candidates_of(a.r);
  }

  void names_arrived(uint64_t gen, std::vector<text::Candidate> names) {
    // Late names are dropped when a newer request was made or the popup has closed since.
    if (gen != ask_gen_ || !state_) return;
    std::optional<text::Snapshot> got = host_->snapshot();
    if (!got) return;
    text::Snapshot snap = std::move(*got);
    // The answer was for the prefix when asked; what was typed since narrows it.
    std::optional<text::help::PopupState> next =
        text::help::refine_waiting(text::help::arrive(*state_, std::move(names)), snap);
    if (!next || next->candidates.empty()) {
      close_completion();
      return;
    }
    show(std::move(*next), snap);
  }

  // The popup follows the word being typed: asked again on the new prefix, or closed when the caret left it.
  void refine() {
    std::optional<text::Snapshot> got = host_->snapshot();
    if (!state_ || !got) return;
    text::Snapshot snap = std::move(*got);
    if (!text::help::is_still_valid(*state_, snap)) {
      close_completion();
      return;
    }
    text::SymbolPrefix now = text::get_symbol_prefix_at_pos(snap.text, snap.caret);
    if (now == state_->prefix_info) return;
    if (std::optional<std::vector<text::Candidate>> names = ask_names(snap, now)) {
      std::optional<text::help::PopupState> next = text::help::refine(*state_, snap, std::move(*names));
      if (!next) {
        close_completion();
        return;
      }
      show(std::move(*next), snap);
    } else if (std::optional<text::help::PopupState> next = text::help::refine_waiting(*state_, snap)) {
      next->waiting = true;
      show(std::move(*next), snap);
    } else {
      close_completion();
    }
  }

  // text: the buffer, whose ns form's aliases are spelled out for the runtime.
  void ask_doc(const text::help::Target& target, std::u32string_view text, DocThen then) {
    const uint64_t gen = ++doc_gen_;
    std::string sym = text::help::lookup_name(text, utf8(target.symbol));
    auto lookup = [runtime = ev(), sym, pos = target.start]() -> kelp::Value {
      return runtime ? runtime->lookup(sym, pos) : kelp::Value();
    };
    std::weak_ptr<EditorHelpImpl> weak = weak_from_this();
    eval::evaluator::HelpAnswer a =
        eval::evaluator::ask_help(*opts_.worker, lookup, [weak, gen, then](const kelp::Value& r) {
          auto doc = std::make_shared<std::optional<text::DocMap>>(text::doc_map_of(r));
          on_gui([weak, gen, then, doc] {
            auto self = weak.lock();
            if (self && gen == self->doc_gen_) then(*self, *doc);
          });
        });
    if (a.now) then(*this, text::doc_map_of(a.r));
  }

  // The runtime's full documentation in the popover, or the status line's sentence for why there is none.
  void full_doc(const text::help::Target& target, const text::Snapshot& snap) {
    const std::string sym = utf8(target.symbol);
    // Full docs need an evaluator that is a FullDoc. dynamic_cast of a null pointer is null too,
    // so no evaluator ends up here as well.
    auto* full = dynamic_cast<eval::evaluator::FullDoc*>(ev().get());
    if (!full) {
      say(*text::help::full_doc_status({text::help::FullDocStatus::NoOp, sym, ""}));
      return;
    }
    const uint64_t gen = ++doc_gen_;
    std::weak_ptr<EditorHelpImpl> weak = weak_from_this();
    full->full_doc(sym, utf8(snap.text), [weak, gen, sym, at = target.start](const kelp::Value& r) {
      // Read into plain strings on the answering thread.
      text::help::FullDocResult result{text::help::FullDocStatus::NotFound, sym, ""};
      std::string text;
      auto field = [&](const char* key) -> std::string {
        const kelp::Value* v = kelp::is_map(r) ? kelp::get(r, kelp::keyword(key)) : nullptr;
        if (v && v->is(kelp::Kind::String)) return std::string(kelp::str_view(*v));
        if (v && kelp::is_keyword(*v)) return std::string(v->as<kelp::Keyword>().name());
        return "";
      };
      const std::string status = field("status");
      if (status == "ok") result.status = text::help::FullDocStatus::Ok;
      if (status == "no-op") result.status = text::help::FullDocStatus::NoOp;
      if (status == "timeout") result.status = text::help::FullDocStatus::Timeout;
      if (status == "not-attached") result.status = text::help::FullDocStatus::NotAttached;
      if (status == "not-loaded") result.status = text::help::FullDocStatus::NotLoaded;
      result.ns = field("ns");
      text = field("text");
      // The runtime's own sentence for why there is no doc.
      const bool sentence = status == "sentence";
      on_gui([weak, gen, result, text, at, sentence] {
        auto self = weak.lock();
        if (!self || gen != self->doc_gen_) return;
        if (sentence) {
          self->say(text);
        } else if (std::optional<std::string> why = text::help::full_doc_status(result)) {
          self->say(*why);
        } else {
          self->show_doc(text, at);
        }
      });
    });
  }

  // The popup closes even when the op is missing or refused; the answer is whether an edit landed.
  bool commit() {
    std::optional<text::Snapshot> snap = host_->snapshot();
    if (!snap || !state_) return false;
    std::optional<text::EditOp> op = text::help::commit_op(*state_, *snap);
    close_completion();
    return op && host_->apply_op(op);
  }

  // Called only while the popup is open. The rows are rebuilt only when the index leaves the built
  // window. Example: with rows 0–49 built, moving to 50 rebuilds from row 1, and 50 becomes the
  // last row.
  void move(int64_t delta) {
    state_ = text::help::move(*state_, delta);
    if (state_->index < first_row_ || state_->index >= first_row_ + SHOWN_ROWS) {
      rebuild_rows();
    } else {
      select_row();
    }
  }

  std::string label(const text::Candidate& c) const { return text::help::candidate_label(c, buffer_defs_); }

  // The popover is re-pointed only when it opens or the prefix's start moves, so it stays put
  // while a word is typed. -1 marks "not open before". Buffer definitions are found again each
  // time, for the rows' labels.
  void show(text::help::PopupState state, const text::Snapshot& snap) {
    if (!parent_) return;
    const bool was_open = state_.has_value();
    const text::Offset old_start = was_open ? state_->prefix_info.start : -1;
    state_ = std::move(state);
    buffer_defs_ = text::find_buffer_definitions(snap.text);
    rebuild_rows();
    GtkPopover* p = GTK_POPOVER(completion_.get());
    if (!was_open || old_start != state_->prefix_info.start) {
      GdkRectangle at = caret_rect(state_->prefix_info.start);
      gtk_popover_set_pointing_to(p, &at);
    }
    if (!gtk_widget_get_visible(completion_.get())) gtk_popover_popup(p);
  }

  // Removes every row and builds at most SHOWN_ROWS of them. The window starts at 0 until the
  // index passes the first window; after that, the index is the last built row.
  void rebuild_rows() {
    while (GtkWidget* row = gtk_widget_get_first_child(list_)) gtk_list_box_remove(GTK_LIST_BOX(list_), row);
    const auto& cs = state_->candidates;
    // Example: index 120 gives first_row_ 71, so rows 71 to 120 are built.
    first_row_ = state_->index < SHOWN_ROWS ? 0 : state_->index - SHOWN_ROWS + 1;
    // Empty candidates mean the answer is still pending: a single dim row is shown and nothing is
    // selected.
    if (cs.empty()) {
      GtkWidget* waiting = gtk_label_new("Looking up names\u2026");
      gtk_widget_add_css_class(waiting, "dim-label");
      gtk_list_box_append(GTK_LIST_BOX(list_), waiting);
      return;
    }
    const std::size_t end = std::min(cs.size(), first_row_ + SHOWN_ROWS);
    for (std::size_t i = first_row_; i < end; ++i) {
      GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
      gtk_widget_set_margin_start(row, 4);
      gtk_widget_set_margin_end(row, 4);
      GtkWidget* name = gtk_label_new(utf8(cs[i].symbol).c_str());
      gtk_label_set_xalign(GTK_LABEL(name), 0);
      gtk_widget_set_hexpand(name, TRUE);
      gtk_widget_add_css_class(name, "monospace");
      GtkWidget* kind = gtk_label_new(label(cs[i]).c_str());
      gtk_widget_add_css_class(kind, "dim-label");
      gtk_box_append(GTK_BOX(row), name);
      gtk_box_append(GTK_BOX(row), kind);
      gtk_list_box_append(GTK_LIST_BOX(list_), row);
    }
    select_row();
  }

  void select_row() {
    // The list holds only the window, so the row index is relative to first_row_.
    GtkListBoxRow* row =
        gtk_list_box_get_row_at_index(GTK_LIST_BOX(list_), static_cast<int>(state_->index - first_row_));
    if (row) gtk_list_box_select_row(GTK_LIST_BOX(list_), row);
  }

  void close_completion() {
    // Answers to names asked before the close are dropped.
    ++ask_gen_;
    state_.reset();
    if (parent_ && gtk_widget_get_visible(completion_.get())) gtk_popover_popdown(GTK_POPOVER(completion_.get()));
  }

  void close_doc() {
    // Doc answers still in flight are dropped; doc_target_ is kept but read only while the popover
    // is open.
    ++doc_gen_;
    if (parent_ && gtk_widget_get_visible(doc_.get())) gtk_popover_popdown(GTK_POPOVER(doc_.get()));
  }

  void show_doc(const std::string& text, text::Offset at) {
    if (!parent_) return;
    // Cleared so that only quick_doc, which sets it again right after, makes a next press ask for
    // full docs.
    doc_target_.reset();
    doc_text_ = text;
    gtk_label_set_text(GTK_LABEL(doc_label_), text.c_str());
    GdkRectangle r = caret_rect(at);
    gtk_popover_set_pointing_to(GTK_POPOVER(doc_.get()), &r);
    gtk_popover_popup(GTK_POPOVER(doc_.get()));
  }

  // The caret is recorded through jumped_from before it moves. The view then scrolls the caret
  // into sight, keeping a 10% margin.
  void go_to(Editor& ed, text::Offset offset) {
    GtkTextBuffer* buf = ed.buffer();
    if (opts_.jumped_from) opts_.jumped_from(caret(buf));
    place_caret(buf, offset);
    if (GtkTextView* view = ed.view()) {
      gtk_text_view_scroll_to_mark(view, gtk_text_buffer_get_insert(buf), 0.1, FALSE, 0, 0);
    }
  }

  // Where offset's character stands, in the popovers' parent's coordinates.
  GdkRectangle caret_rect(text::Offset offset) {
    GdkRectangle r{0, 0, 1, 1};
    GtkTextView* view = host_->view();
    if (!view || !parent_) return r;
    GtkTextIter it = iter_at(host_->buffer(), host_->buffer_offset(offset));
    gtk_text_view_get_iter_location(view, &it, &r);
    int x = 0, y = 0;
    gtk_text_view_buffer_to_window_coords(view, GTK_TEXT_WINDOW_WIDGET, r.x, r.y, &x, &y);
    double px = x, py = y;
    gtk_widget_translate_coordinates(GTK_WIDGET(view), parent_, x, y, &px, &py);
    return {static_cast<int>(px), static_cast<int>(py), std::max(r.width, 1), std::max(r.height, 1)};
  }

  std::shared_ptr<Host> host_;
  EditorHelpOptions opts_;
  // The host's widget at build, null after dispose; every popover call checks it first.
  GtkWidget* parent_ = nullptr;
  gulong destroy_handler_ = 0;
  Ref<GtkWidget> completion_;
  GtkWidget* list_ = nullptr;
  Ref<GtkWidget> doc_;
  GtkWidget* doc_label_ = nullptr;
  std::string doc_text_;
  Ref<GtkWidget> rename_;
  GtkWidget* rename_entry_ = nullptr;
  GtkWidget* rename_problem_ = nullptr;
  // Only quick_doc sets this, and any show_doc clears it, so a full docs or jump fallback never
  // counts as "shown before".
  std::optional<text::help::Target> doc_target_;        // the symbol the doc popover shows
  std::optional<text::help::Target> shown_before_key_;  // what it showed when the key being handled came

  std::optional<text::help::PopupState> state_;
  std::set<std::u32string> buffer_defs_;
  // Index into the candidates of the first built list row.
  std::size_t first_row_ = 0;
  uint64_t ask_gen_ = 0;  // an answer for an earlier request, or a closed popup, is dropped
  uint64_t doc_gen_ = 0;
  bool refine_queued_ = false;
};

}  // namespace

// build comes after make_shared, because it needs weak_from_this.
std::shared_ptr<EditorHelp> EditorHelp::make(const std::shared_ptr<Editor>& editor, EditorHelpOptions options) {
  auto help = std::make_shared<EditorHelpImpl>(std::make_shared<EditorHost>(editor), std::move(options));
  help->build();
  return help;
}

// Same as make, over the console's input line. jump and rename answer false here, because its host
// has no editor.
std::shared_ptr<EditorHelp> EditorHelp::make_for_console(const std::shared_ptr<ConsoleView>& console,
                                                         EditorHelpOptions options) {
  auto help = std::make_shared<EditorHelpImpl>(std::make_shared<ConsoleHost>(console), std::move(options));
  help->build();
  return help;
}

}  // namespace orrery::gtk
