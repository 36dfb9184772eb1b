/*
 * Implements a REPL console as one GtkTextBuffer split by marks into read-only history, a prompt,
 * and the editable input after it. Any thread queues output, entry marks and run start/end notes
 * as Items under a mutex, and the first enqueue posts one drain to the GTK thread through on_gui.
 * The drain coalesces the batch, cuts it to the history limit, inserts it before out_end_ and
 * trims old history. Key, click, motion and buffer-signal handlers reach the object only through
 * weak_ptrs, while a shared_ptr stored on the scrolled window keeps it alive as long as the
 * widgets. Changes the view makes itself run inside an Internal guard, so they are neither
 * undoable nor reported as input changes.
 */
#include "orrery/gtk/console_view.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kelp/data/string.hpp"
#include "orrery/gtk/buffer.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/object.hpp"
#include "orrery/keys/palette.hpp"
#include "orrery/text/edit.hpp"

namespace orrery::gtk {

namespace {

// Sizes kind_tags_, which is indexed by the Kind value, so every Kind that styles() yields must
// convert to an index below this.
constexpr size_t KIND_COUNT = 6;

// UTF-8 continuation bytes have the form 10xxxxxx; every other byte starts a code point.
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Counts the non-continuation bytes, so "é=>" (four bytes) gives 3.
text::Offset code_points(std::string_view s) {
  text::Offset n = 0;
  for (unsigned char b : s) n += is_continuation(b) ? 0 : 1;
  return n;
}

// The byte where code point `index` begins (the size for an index at or past the end).
size_t byte_of(std::string_view s, text::Offset index) {
  // Starts at -1 so the first lead byte makes it 0. For "aéb" (bytes 61 C3 A9 62) and index 2, the
  // count reaches 2 at byte 3, which is returned.
  text::Offset seen = -1;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(s[i])) && ++seen == index) return i;
  }
  return s.size();
}

// Program output may be any bytes; the buffer takes only valid UTF-8 without NULs, so anything else becomes U+FFFD.
void make_insertable(std::string& s) {
  const char* end = nullptr;
  // Fast path: when the whole string is valid UTF-8 and holds no NUL, it is left untouched.
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), &end) && end == s.data() + s.size()) return;
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const char* start = s.data() + i;
    // Each round copies the longest valid prefix from i; end stops at the first bad byte or NUL.
    g_utf8_validate(start, static_cast<gssize>(s.size() - i), &end);
    out.append(start, end);
    i = static_cast<size_t>(end - s.data());
    if (i >= s.size()) break;
    // A bad byte or a NUL: one replacement character each.
    out += "\xEF\xBF\xBD";
    // Skips the bad byte and any continuation bytes after it, so a cut three-byte sequence such as
    // E2 82 followed by ASCII becomes a single U+FFFD.
    ++i;
    while (i < s.size() && is_continuation(static_cast<unsigned char>(s[i]))) ++i;
  }
  s = std::move(out);
}

bool ends_with_newline(std::string_view s) { return !s.empty() && s.back() == '\n'; }

}  // namespace

class ConsoleViewImpl final : public ConsoleView {
 public:
  explicit ConsoleViewImpl(ConsoleOptions options) : opts_(std::move(options)) {}

  // Drops the weak ref first, so that view_finalized can never run on this object after it is
  // destroyed.
  ~ConsoleViewImpl() override {
    if (view_) g_object_weak_unref(G_OBJECT(view_), &ConsoleViewImpl::view_finalized, this);
    disconnect_buffer();
    // The last holder may be a worker that queued output; the buffer is released on the GTK thread all the same.
    if (std::this_thread::get_id() != gtk_thread_ && buf_) on_gui([b = std::move(buf_)] {});
  }

  // Runs once from make on the GTK thread: it records that thread for on_gtk_thread and the
  // destructor, and it needs the object already owned by a shared_ptr for shared_from_this.
  void build() {
    gtk_thread_ = std::this_thread::get_id();
    buf_ = Ref<GtkTextBuffer>::adopt(gtk_text_buffer_new(nullptr));
    GtkTextBuffer* b = buf_.get();
    // tag_range puts this tag on every history and prompt character, so only text from
    // input_start_ onward can be edited.
    read_only_ = gtk_text_buffer_create_tag(b, nullptr, "editable", FALSE, nullptr);
    link_ = gtk_text_buffer_create_tag(b, nullptr, "underline", PANGO_UNDERLINE_SINGLE, nullptr);
    const auto ct = ui::theme::console_theme(ui::theme::theme(ui::theme::DEFAULT_THEME));
    for (const auto& f : eval::console::styles()) {
      GtkTextTag* tag = gtk_text_buffer_create_tag(b, nullptr, nullptr);
      if (f.bold) g_object_set(tag, "weight", 700, nullptr);
      if (f.italic) g_object_set(tag, "style", PANGO_STYLE_ITALIC, nullptr);
      g_object_set(tag, "foreground", eval::console::style(ct, f.kind).fg.c_str(), nullptr);
      // Indexed by Kind, so tag_range and apply_theme find a kind's tag directly.
      kind_tags_[static_cast<size_t>(f.kind)] = tag;
    }
    {
      std::lock_guard lock(mutex_);
      prompt_ = DEFAULT_PROMPT;
    }
    insert_utf8(b, 0, DEFAULT_PROMPT);
    const text::Offset plen = code_points(DEFAULT_PROMPT);
    tag_range(0, plen, eval::console::Kind::Prompt);
    GtkTextIter start = iter_at(b, 0);
    GtkTextIter end = iter_at(b, plen);
    // out_end_ has right gravity, so output inserted at it lands before it and pushes it, the
    // prompt and input_start_ forward. input_start_ has left gravity, so text typed at its
    // position stays after it. The entry marks have left gravity, so output inserted where they
    // sit stays after them.
    out_end_ = gtk_text_buffer_create_mark(b, nullptr, &start, FALSE);
    input_start_ = gtk_text_buffer_create_mark(b, nullptr, &end, TRUE);
    end_mark_ = gtk_text_buffer_create_mark(b, nullptr, &end, FALSE);
    last_entry_ = gtk_text_buffer_create_mark(b, nullptr, &start, TRUE);
    prev_entry_ = gtk_text_buffer_create_mark(b, nullptr, &start, TRUE);
    place_caret(b, plen);

    view_ = GTK_TEXT_VIEW(gtk_text_view_new_with_buffer(b));
    gtk_text_view_set_monospace(view_, TRUE);
    gtk_text_view_set_editable(view_, TRUE);
    gtk_text_view_set_wrap_mode(view_, GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_left_margin(view_, 8);
    gtk_text_view_set_top_margin(view_, 4);
    gtk_widget_add_css_class(GTK_WIDGET(view_), "orrery-code");
    scroll_ = gtk_scrolled_window_new();
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll_), GTK_WIDGET(view_));
    gtk_widget_set_vexpand(scroll_, TRUE);
    gtk_widget_set_hexpand(scroll_, TRUE);

    // The scrolled window keeps the view alive; the view's end is where this object stops touching widgets.
    auto* self = new std::shared_ptr<ConsoleViewImpl>(std::static_pointer_cast<ConsoleViewImpl>(shared_from_this()));
    // The heap shared_ptr is deleted with the scrolled window's data, so this object lives at
    // least as long as the widgets; the handlers below hold only weak_ptrs, so they add no cycle.
    g_object_set_data_full(G_OBJECT(scroll_), "orrery-console-view", self,
                           [](gpointer p) { delete static_cast<std::shared_ptr<ConsoleViewImpl>*>(p); });
    // Lets view_finalized null the widget pointers when the view dies, while other holders may
    // keep this object alive.
    g_object_weak_ref(G_OBJECT(view_), &ConsoleViewImpl::view_finalized, this);

    std::weak_ptr<ConsoleViewImpl> weak = std::static_pointer_cast<ConsoleViewImpl>(shared_from_this());
    GtkEventController* keys = gtk_event_controller_key_new();
    // Capture phase lets these keys reach dispatch_key before the text view acts on them; a
    // nonzero answer stops them there.
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
    connect<gboolean(GtkEventControllerKey*, guint, guint, GdkModifierType)>(
        keys, "key-pressed", [weak](GtkEventControllerKey*, guint keyval, guint, GdkModifierType state) -> gboolean {
          auto s = weak.lock();
          // Once the object is gone, FALSE leaves the key to the view.
          return s ? s->dispatch_key(keyval, state) : FALSE;
        });
    gtk_widget_add_controller(GTK_WIDGET(view_), keys);

    GtkEventController* focus = gtk_event_controller_focus_new();
    connect<void(GtkEventControllerFocus*)>(focus, "leave", [weak](GtkEventControllerFocus*) {
      if (auto s = weak.lock()) s->run_all(s->focus_lost_);
    });
    gtk_widget_add_controller(GTK_WIDGET(view_), focus);

    // A click on a place the history names opens it (a drag that selects text does not).
    GtkGesture* click = gtk_gesture_click_new();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), GDK_BUTTON_PRIMARY);
    connect<void(GtkGestureClick*, int, double, double)>(
        click, "released", [weak](GtkGestureClick*, int presses, double x, double y) {
          auto s = weak.lock();
          // Double and triple clicks, and clicks after the view is gone, open nothing.
          if (!s || presses != 1 || !s->view_) return;
          GtkTextBuffer* b = s->buf_.get();
          const text::Span sel = selection_marks(b);
          // A non-empty selection means the release ended a drag, not a click.
          if (sel.start != sel.end) return;
          int bx = 0, by = 0;
          gtk_text_view_window_to_buffer_coords(s->view_, GTK_TEXT_WINDOW_WIDGET, static_cast<int>(x),
                                                static_cast<int>(y), &bx, &by);
          GtkTextIter at;
          // A point past the text gives no iter, and nothing opens.
          if (!gtk_text_view_get_iter_at_location(s->view_, &at, bx, by)) return;
          // Opened once the click is over: moving the focus inside the view's own press and release would leave
          // the view's gestures mid-sequence, and the next click in the console would not focus it.
          const text::Offset offset = gtk_text_iter_get_offset(&at);
          // Answers false on every path, so the idle runs only once.
          idle_add([weak, offset] {
            auto self = weak.lock();
            if (!self) return false;
            try {
              self->open_ref_at(offset);
            } catch (...) {
              self->report("; click: " + current_exception_text());
            }
            return false;
          });
        });
    gtk_widget_add_controller(GTK_WIDGET(view_), GTK_EVENT_CONTROLLER(click));
    // Over a place, the pointer says it can be clicked.
    GtkEventController* motion = gtk_event_controller_motion_new();
    connect<void(GtkEventControllerMotion*, double, double)>(
        motion, "motion", [weak](GtkEventControllerMotion*, double x, double y) {
          auto s = weak.lock();
          if (!s || !s->view_) return;
          int bx = 0, by = 0;
          gtk_text_view_window_to_buffer_coords(s->view_, GTK_TEXT_WINDOW_WIDGET, static_cast<int>(x),
                                                static_cast<int>(y), &bx, &by);
          GtkTextIter at;
          // True only when the character under the pointer carries the link tag.
          const bool over = gtk_text_view_get_iter_at_location(s->view_, &at, bx, by) &&
                            gtk_text_iter_has_tag(&at, s->link_);
          // The cursor is set only when the pointer crosses a link's edge, not on every motion
          // event.
          if (over != s->over_link_) {
            s->over_link_ = over;
            gtk_widget_set_cursor_from_name(GTK_WIDGET(s->view_), over ? "pointer" : "text");
          }
        });
    gtk_widget_add_controller(GTK_WIDGET(view_), motion);

    connect<void(GtkTextView*, char*)>(view_, "preedit-changed", [weak](GtkTextView*, char* preedit) {
      // True while an input method is composing text. Return, history keys and completion then
      // leave the key to the input method.
      if (auto s = weak.lock()) s->preedit_ = preedit && *preedit;
    });

    // Kept in handlers_ so disconnect_buffer can detach them, because buf_ holds the buffer and it
    // may outlive the view.
    handlers_.push_back(connect<void(GtkTextBuffer*, const GtkTextIter*, GtkTextMark*)>(
        b, "mark-set", [weak](GtkTextBuffer* buf, const GtkTextIter*, GtkTextMark* mark) {
          auto s = weak.lock();
          // Caret moves count as input changes, so listeners can follow the cursor as well as the
          // text.
          if (s && mark == gtk_text_buffer_get_insert(buf)) s->run_all(s->input_changed_);
        }));
    // Pasting or dropping text copied from the history carries its tags along; in the input they would make the
    // pasted characters read-only. The view applies its tags itself, so any other application is refused.
    handlers_.push_back(connect<void(GtkTextBuffer*, GtkTextTag*, const GtkTextIter*, const GtkTextIter*)>(
        b, "apply-tag", [weak](GtkTextBuffer* buf, GtkTextTag* tag, const GtkTextIter*, const GtkTextIter*) {
          auto s = weak.lock();
          // Foreign tags pass through; only the console's own tags are refused, and only outside
          // an Internal stretch.
          if (s && s->internal_ == 0 && s->is_console_tag(tag)) g_signal_stop_emission_by_name(buf, "apply-tag");
        }));
    handlers_.push_back(connect<void(GtkTextBuffer*)>(b, "changed", [weak](GtkTextBuffer*) {
      auto s = weak.lock();
      // Changes the view makes itself (output, prompts, commits) run with internal_ above zero and
      // are not reported.
      if (s && s->internal_ == 0) s->run_all(s->input_changed_);
    }));
  }

  // Answers null once the view has been finalized, so callers never get a widget that is gone.
  GtkWidget* widget() override { return view_ ? scroll_ : nullptr; }
  GtkTextView* view() override { return view_; }
  GtkTextBuffer* buffer() override { return buf_.get(); }

  // --- Any thread ------------------------------------------------------------------------------------------------

  void append(eval::console::Kind kind, std::string text) override {
    // Empty text is dropped before it is queued, so no empty Text item reaches the drain.
    if (text.empty()) return;
    // The lambda captures by reference; this is sound because enqueue runs it under the lock
    // before this call returns.
    enqueue([&](std::vector<Item>& q) { q.push_back(Item{Item::Text, kind, std::move(text), {}, false, {}}); });
  }

  void append_result(eval::console::Kind kind, std::string text, kelp::Value ref) override {
    if (text.empty()) return;
    enqueue([&](std::vector<Item>& q) {
      // A nil ref gives a plain text item that may coalesce with its neighbours.
      const bool has_ref = !ref.is_nil();
      q.push_back(Item{Item::Text, kind, std::move(text), std::move(ref), has_ref, {}});
    });
  }

  void mark_entry_start() override {
    enqueue([](std::vector<Item>& q) {
      q.push_back(Item{Item::Mark, eval::console::Kind::System, {}, {}, false, {}});
    });
  }

  void echo_entry(std::string text, bool mark) override {
    enqueue([&](std::vector<Item>& q) {
      if (mark) q.push_back(Item{Item::Mark, eval::console::Kind::System, {}, {}, false, {}});
      // Reads prompt_ without taking mutex_ here, because enqueue already holds mutex_ while push
      // runs and set_prompt writes prompt_ under the same lock.
      std::string line = prompt_ + text;
      if (!ends_with_newline(line)) line += '\n';
      q.push_back(Item{Item::Text, eval::console::Kind::Prompt, std::move(line), {}, false, {}});
    });
  }

  void reset_busy_hint() override { busy_hint_shown_ = false; }

  void note_run_start() override {
    // A new run may show the busy hint again.
    busy_hint_shown_ = false;
    // On the GTK thread the input is read now, before anything typed during the run can count as the user's code.
    std::optional<std::string> input;
    // Off the GTK thread input stays empty, and drain reads the input when it reaches the RunStart
    // item.
    if (on_gtk_thread() && view_) input = input_text();
    enqueue([&](std::vector<Item>& q) {
      q.push_back(Item{Item::RunStart, eval::console::Kind::System, {}, {}, false, std::move(input)});
    });
  }

  void note_run_end() override {
    enqueue([](std::vector<Item>& q) {
      q.push_back(Item{Item::RunEnd, eval::console::Kind::System, {}, {}, false, {}});
    });
  }

  // --- GTK thread ------------------------------------------------------------------------------------------------

  void drain() override {
    std::vector<Item> batch;
    {
      std::lock_guard lock(mutex_);
      // Cleared in the same locked step as the swap, so an enqueue made while this batch is
      // handled posts another drain.
      drain_scheduled_ = false;
      batch.swap(queue_);
    }
    // Once the view has been finalized, queued items are simply dropped.
    if (!view_ || batch.empty()) return;
    batch = coalesce(std::move(batch));
    const bool dropped = budget(batch);

    Internal guard(this);
    // The batch alone fills the history: everything older goes, as trimming after inserting it all would do, and
    // with it the start of any entry begun before the cut.
    if (dropped) {
      erase(buf_.get(), 0, mark_offset(buf_.get(), out_end_));
      spans_.clear();
      entry_active_ = false;
      prev_active_ = false;
    }
    for (auto& item : batch) {
      switch (item.type) {
        case Item::Swallowed: break;
        case Item::Mark:
          // last_entry_ goes to out_end_, and its left gravity keeps it before the output that
          // follows, marking where the entry starts for clear_last_output.
          move_mark(last_entry_, mark_offset(buf_.get(), out_end_));
          entry_active_ = true;
          break;
        // A missing input means the run began off the GTK thread, so the input is read at this
        // point instead.
        case Item::RunStart: run_start_text_ = item.input ? *item.input : input_text(); break;
        case Item::RunEnd: {
          const std::string now = input_text();
          // Input typed during the run that is not blank and differs from the input at run start
          // is kept as leftover for handle_return.
          if (!text::is_blank(kelp::to_u32(now)) && now != run_start_text_) {
            leftover_ = kelp::to_u32(now);
          } else {
            leftover_.reset();
          }
          break;
        }
        case Item::Text: insert_output(item); break;
      }
    }
    // Trims once after the whole batch, so the history limit is checked once per drain.
    trim();
    scroll_to_end();
  }

  void commit_input() override { commit(true); }

  int handle_return(bool shift) override {
    // While an input method is composing, Return belongs to it, and 0 lets the view handle the
    // key.
    if (preedit_) return 0;
    const std::u32string input = kelp::to_u32(input_text());
    eval::console::InputState st;
    st.input = input;
    st.is_waiting = waiting();
    st.is_evaluating = evaluating();
    st.is_shift = shift;
    st.leftover = leftover_;
    // A `!` line runs a command, so it goes even while a program runs; a program reading input gets it as typed.
    if (!st.is_waiting && !shift && keys::palette::is_bang(kelp::to_utf8(input))) {
      std::string text = kelp::to_utf8(input);
      // commit(true) turns the line into history and starts an entry before on_submit sees the
      // command.
      commit(true);
      submit({ConsoleSubmit::Action::Bang, std::move(text)});
      return 1;
    }
    switch (eval::console::input_action(st)) {
      // 0 lets the text view insert the newline itself.
      case eval::console::InputAction::Newline: return 0;
      case eval::console::InputAction::SendStdin: {
        std::string text = kelp::to_utf8(input);
        // Stdin lines are committed without starting an entry, so last_entry_ still marks the
        // start of the running evaluation.
        commit(false);
        submit({ConsoleSubmit::Action::SendStdin, std::move(text)});
        return 1;
      }
      case eval::console::InputAction::Busy:
        // exchange shows the hint only once; note_run_start and reset_busy_hint arm it again.
        if (!busy_hint_shown_.exchange(true)) append(eval::console::Kind::System, std::string(BUSY_HINT) + "\n");
        return 1;
      case eval::console::InputAction::Leftover:
        // The leftover is cleared once the hint has been shown, so the next Return is decided
        // without it.
        leftover_.reset();
        append(eval::console::Kind::System, std::string(LEFTOVER_HINT) + "\n");
        return 1;
      case eval::console::InputAction::Noop: return 1;
      case eval::console::InputAction::Eval: {
        std::string text = kelp::to_utf8(input);
        commit(true);
        submit({ConsoleSubmit::Action::Eval, std::move(text)});
        return 1;
      }
    }
    return 1;
  }

  bool handle_history(bool up) override {
    GtkTextBuffer* b = buf_.get();
    const text::Offset at = caret(b);
    const text::Offset start = input_start();
    // History recall works only with the caret in the input, and not while a program waits for
    // stdin or an input method is composing.
    if (at < start || waiting() || preedit_) return false;
    const std::u32string beside = up ? text_u32(b, start, at) : text_u32(b, at, char_count(b));
    // Up recalls only when no newline lies between the input start and the caret, and Down only
    // when none lies after the caret, so the arrows still move between lines of a multi-line
    // input. For input "a\nb" with the caret after b, Up sees "a\nb" and answers false.
    if (beside.find(U'\n') != std::u32string::npos) return false;
    std::optional<std::string> next;
    if (up) {
      if (opts_.history_prev) next = opts_.history_prev(input_text());
    } else if (opts_.history_next) {
      next = opts_.history_next();
    }
    if (!next) return false;
    // The recalled text goes in with the caret at its end.
    replace_input(*next, code_points(*next));
    return true;
  }

  // Keys that type or edit, pressed with the caret in the history (after a click there), act on the input: the
  // caret goes to the input's end first, as in any REPL console, so nothing typed is refused and lost.
  static bool edits_text(guint keyval, GdkModifierType state) {
    const bool control = state & GDK_CONTROL_MASK;
    const bool alt = state & (GDK_ALT_MASK | GDK_META_MASK | GDK_SUPER_MASK);
    // Ctrl+V and Shift+Insert both paste, so both count as edits.
    if (control && !alt && (keyval == GDK_KEY_v || keyval == GDK_KEY_V)) return true;  // paste
    if ((state & GDK_SHIFT_MASK) && keyval == GDK_KEY_Insert) return true;
    if (control || alt) return false;
    if (keyval == GDK_KEY_BackSpace || keyval == GDK_KEY_Delete || keyval == GDK_KEY_Tab) return true;
    // Any key that yields a character, such as letters or space, counts; arrows and function keys
    // give 0 and do not.
    return gdk_keyval_to_unicode(keyval) != 0;
  }

  void caret_to_input() {
    GtkTextBuffer* b = buf_.get();
    const text::Span sel = selection_marks(b);
    // Leaves the caret alone when the caret and both selection ends are already in the input.
    if (caret(b) >= input_start() && std::min(sel.start, sel.end) >= input_start()) return;
    place_caret(b, char_count(b));
    scroll_to_end();
  }

  bool open_ref_at(text::Offset offset) override {
    // Only places in the history count; the prompt and input, from out_end_ on, never open.
    if (!opts_.open_ref || offset >= mark_offset(buf_.get(), out_end_)) return false;
    ConsoleLine line = line_at(offset);
    std::optional<eval::console::FileRef> ref =
        eval::console::file_ref_at(kelp::to_u32(line.text), offset - line.start);
    if (!ref) return false;
    opts_.open_ref(*ref);
    return true;
  }

  int handle_key(guint keyval, GdkModifierType state) override {
    // A completion handler sees every key first, and a true answer ends the key here.
    if (completion_.handle_key && !preedit_ && completion_.handle_key(keyval, state)) return 1;
    const bool control = state & GDK_CONTROL_MASK;
    const bool meta = state & GDK_META_MASK;
    const bool in_history = caret(buf_.get()) < input_start();
    // Return on a history line that names a place opens that place instead of moving to the input.
    if (in_history && !preedit_ && (keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter) && !control &&
        !(state & GDK_SHIFT_MASK) && open_ref_at(caret(buf_.get())))
      return 1;
    if (in_history && !preedit_ &&
        (keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter || edits_text(keyval, state)))
      caret_to_input();
    switch (keyval) {
      case GDK_KEY_Return:
      case GDK_KEY_KP_Enter: return handle_return(state & GDK_SHIFT_MASK);
      case GDK_KEY_Up: return handle_history(true) ? 1 : 0;
      case GDK_KEY_Down: return handle_history(false) ? 1 : 0;
      case GDK_KEY_d:
        // Ctrl+D or Meta+D sends end of input only while a program waits; otherwise 0 leaves the
        // key to the view.
        if ((control || meta) && waiting()) {
          std::string text = input_text();
          commit(false);
          submit({ConsoleSubmit::Action::Eof, std::move(text)});
          return 1;
        }
        return 0;
      case GDK_KEY_space:
        // Ctrl+Space completes only with the caret in the input and no input method composing.
        if (control && !meta && !preedit_ && completion_.complete && caret(buf_.get()) >= input_start()) {
          completion_.complete();
          return 1;
        }
        return 0;
      default: return 0;
    }
  }

  int dispatch_key(guint keyval, GdkModifierType state) override {
    try {
      return handle_key(keyval, state);
    } catch (...) {
      // A key whose handling failed is reported and still answered as handled, so the view does
      // not act on it as well.
      report("; key: " + current_exception_text());
      return 1;
    }
  }

  void clear_input() override {
    GtkTextBuffer* b = buf_.get();
    // Wrapped as one user action, so undo brings back the cleared input in one step.
    gtk_text_buffer_begin_user_action(b);
    erase(b, input_start(), char_count(b));
    gtk_text_buffer_end_user_action(b);
  }

  void set_input(const std::string& text, text::Offset at) override {
    replace_input(text, at);
    focus();
  }

  void clear_output() override {
    Internal guard(this);
    GtkTextBuffer* b = buf_.get();
    // Erases only the history before out_end_, leaving the prompt and input. Spans and entry state
    // go with it, because their offsets no longer hold.
    erase(b, 0, mark_offset(b, out_end_));
    spans_.clear();
    entry_active_ = false;
    prev_active_ = false;
  }

  void clear_last_output() override {
    GtkTextBuffer* b = buf_.get();
    std::optional<text::Offset> start;
    if (entry_active_) start = mark_offset(b, last_entry_);
    // Without an active entry, start is empty and clear_last_range decides the range alone.
    if (auto range = eval::console::clear_last_range(start, mark_offset(b, out_end_))) {
      Internal guard(this);
      erase(b, range->start, range->end);
      // Drops spans that reach past the cleared start; earlier spans keep their offsets because
      // nothing before them moved.
      std::erase_if(spans_, [&](const ResultSpan& s) { return s.end > range->start; });
    }
    // The entry ends whether or not anything was erased.
    entry_active_ = false;
  }

  void set_prompt(const std::string& ns_name) override {
    std::string fresh = ns_name + "=> ";
    // The namespace name may hold any bytes, and make_insertable brings it within what the buffer
    // accepts.
    make_insertable(fresh);
    {
      std::lock_guard lock(mutex_);
      prompt_ = fresh;
    }
    GtkTextBuffer* b = buf_.get();
    const text::Offset from = mark_offset(b, out_end_);
    const text::Offset to = input_start();
    // When the prompt already shown matches, nothing changes, so the selection and the undo
    // history stay as they are.
    if (text_utf8(b, from, to) == fresh) return;
    const text::Span sel = selection_marks(b);
    // For example, replacing "user=> " (7 characters) with "my.app=> " (9) gives a delta of 2, so
    // a caret at 10 in the input moves to 12.
    const text::Offset delta = code_points(fresh) - (to - from);
    Internal guard(this);
    erase(b, from, to);
    insert_utf8(b, from, fresh);
    const text::Offset end = from + code_points(fresh);
    // out_end_ has right gravity, so the insert at from pushed it past the new prompt; it is put
    // back at the prompt's start.
    move_mark(out_end_, from);
    move_mark(input_start_, end);
    tag_range(from, end, eval::console::Kind::Prompt);
    // Ends in the input keep their characters; ends in the history or the old prompt stay where GTK left them.
    const text::Span now = selection_marks(b);
    const text::Offset ins = sel.start >= to ? sel.start + delta : now.start;
    const text::Offset bound = sel.end >= to ? sel.end + delta : now.end;
    if (ins != now.start || bound != now.end) select(b, ins, bound);
  }

  void focus() override {
    if (!view_) return;
    // Focus also brings the caret back into the input when it was in the history.
    caret_to_input();
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }

  void apply_theme(const ui::theme::Theme& t) override {
    const auto ct = ui::theme::console_theme(t);
    for (const auto& f : eval::console::styles()) {
      // Only the foregrounds change; the bold and italic set in build stay.
      g_object_set(kind_tags_[static_cast<size_t>(f.kind)], "foreground", eval::console::style(ct, f.kind).fg.c_str(),
                   nullptr);
    }
  }

  bool apply_input_op(const text::EditOp& op) override {
    GtkTextBuffer* b = buf_.get();
    const text::Offset start = input_start();
    const text::Offset len = char_count(b) - start;
    // An op that edits_problem objects to changes nothing and answers false.
    if (text::edits_problem(len, op.edits)) return false;
    text::Offset new_len = len;
    // new_len is the input's length after all edits. With len 5 and one edit replacing [1, 3) by 4
    // characters, it is 5 + 4 - 2 = 7, and it bounds the caret below.
    for (const auto& e : op.edits) new_len += static_cast<text::Offset>(e.text.size()) - (e.end - e.start);
    gtk_text_buffer_begin_user_action(b);
    // Applied last to first, so that when edits come in ascending order, earlier offsets, which
    // count from the original input, are not shifted by later ones.
    for (auto it = op.edits.rbegin(); it != op.edits.rend(); ++it) {
      erase(b, start + it->start, start + it->end);
      insert(b, start + it->start, it->text);
      // Inserted text can take on tags it lands between (see tag_range), and tagged input would be
      // read-only.
      strip_tags(start + it->start, start + it->start + static_cast<text::Offset>(it->text.size()));
    }
    // Clamps an input-relative offset to the new input and makes it a buffer offset.
    auto clamp = [&](text::Offset o) { return start + std::clamp<text::Offset>(o, 0, new_len); };
    if (op.sel) {
      // The selection's far end is whichever end the caret is not at.
      const text::Offset other = op.caret == op.sel->start ? op.sel->end : op.sel->start;
      select(b, clamp(op.caret), clamp(other));
    } else {
      place_caret(b, clamp(op.caret));
    }
    gtk_text_buffer_end_user_action(b);
    return true;
  }

  void restore_entry_start() override {
    // Reverses the entry bookkeeping of commit(true), putting back the entry start it saved in
    // prev_entry_.
    move_mark(last_entry_, mark_offset(buf_.get(), prev_entry_));
    entry_active_ = prev_active_;
  }

  // --- Readers ---------------------------------------------------------------------------------------------------

  std::string input_text() override { return text_utf8(buf_.get(), input_start(), char_count(buf_.get())); }

  std::optional<text::Snapshot> input_snapshot() override {
    GtkTextBuffer* b = buf_.get();
    const text::Offset start = input_start();
    const text::Span m = selection_marks(b);
    // A caret in the history or the prompt gives no snapshot.
    if (m.start < start) return std::nullopt;
    // lo is clamped to the input. With the input starting at 10, caret 14 and bound 6, lo is 0 and
    // hi is 4.
    const text::Offset lo = std::max(std::min(m.start, m.end), start) - start;
    const text::Offset hi = std::max(m.start, m.end) - start;
    return text::Snapshot{text_u32(b, start, char_count(b)), m.start - start, lo, hi};
  }

  bool in_input(text::Offset offset) override { return offset >= input_start(); }

  ConsoleLine line_at(text::Offset offset) override {
    GtkTextBuffer* b = buf_.get();
    // Reads only LINE_WINDOW characters on each side of offset, so a longer line is cut at the
    // window's edges and its start is the window's start.
    offset = std::clamp<text::Offset>(offset, 0, char_count(b));
    const text::Offset from = std::max<text::Offset>(0, offset - LINE_WINDOW);
    const std::u32string w = text_u32(b, from, offset + LINE_WINDOW);
    const auto at = static_cast<size_t>(offset - from);
    // The search for the newline before offset begins at at - 1; at 0 there is none, and the line
    // starts at the window's start.
    size_t begin = at == 0 ? std::u32string::npos : w.rfind(U'\n', at - 1);
    begin = begin == std::u32string::npos ? 0 : begin + 1;
    size_t end = w.find(U'\n', at);
    if (end == std::u32string::npos) end = w.size();
    return {kelp::to_utf8(std::u32string_view(w).substr(begin, end - begin)), from + static_cast<text::Offset>(begin)};
  }

  kelp::Value result_at(text::Offset offset) override {
    const ResultSpan* s = span_at(offset);
    return s ? s->ref : kelp::Value();
  }

  std::optional<std::string> result_text_at(text::Offset offset) override {
    const ResultSpan* s = span_at(offset);
    if (!s) return std::nullopt;
    return text_utf8(buf_.get(), s->start, s->end);
  }

  std::string output_text() override { return text_utf8(buf_.get(), 0, mark_offset(buf_.get(), out_end_)); }

  std::string prompt_text() override {
    // The prompt is whatever lies between out_end_ and input_start_.
    return text_utf8(buf_.get(), mark_offset(buf_.get(), out_end_), input_start());
  }

  // --- Registrations ---------------------------------------------------------------------------------------------

  void set_completion_fns(CompletionFns fns) override { completion_ = std::move(fns); }
  void on_input_changed(std::function<void()> f) override { input_changed_.push_back(std::move(f)); }
  void on_focus_lost(std::function<void()> f) override { focus_lost_.push_back(std::move(f)); }
  void set_error_fn(std::function<void(const std::string&)> f) override { error_fn_ = std::move(f); }

 private:
  struct Item {
    // Swallowed marks items that budget cut off; drain skips them.
    enum Type { Text, Mark, RunStart, RunEnd, Swallowed } type;
    eval::console::Kind kind;
    std::string text;
    kelp::Value ref;
    bool has_ref;
    std::optional<std::string> input;  // RunStart: the input as it was when the run began, when known
  };

  // spans_ holds these in buffer order without overlap, which is what span_at's binary search
  // needs. Trim shifts them when old history is deleted.
  struct ResultSpan {
    text::Offset start;
    text::Offset end;
    kelp::Value ref;
  };

  // A stretch of buffer changes of the view's own: not reported as the user's input changing, and not undoable
  // (undo would take back output or a prompt, and the user's own steps would no longer match the text).
  struct Internal {
    // Counted rather than flagged, so guards may nest and internal_ returns to zero only when the
    // outermost one ends.
    explicit Internal(ConsoleViewImpl* v) : v(v) {
      ++v->internal_;
      gtk_text_buffer_begin_irreversible_action(v->buf_.get());
    }
    ~Internal() {
      gtk_text_buffer_end_irreversible_action(v->buf_.get());
      --v->internal_;
    }
    ConsoleViewImpl* v;
  };

  static void view_finalized(gpointer data, GObject*) {
    auto* self = static_cast<ConsoleViewImpl*>(data);
    // The view is gone, so the widget pointers are nulled for later calls to see, and queued
    // output is dropped because nothing can show it.
    self->view_ = nullptr;
    self->scroll_ = nullptr;
    self->disconnect_buffer();
    std::lock_guard lock(self->mutex_);
    self->queue_.clear();
  }

  void disconnect_buffer() {
    if (!buf_) return;
    for (gulong id : handlers_) g_signal_handler_disconnect(buf_.get(), id);
    handlers_.clear();
  }

  bool is_console_tag(GtkTextTag* tag) const {
    // The read-only, link and kind tags are the console's own; any other tag is foreign.
    return tag == read_only_ || tag == link_ ||
           std::find(kind_tags_.begin(), kind_tags_.end(), tag) != kind_tags_.end();
  }

  bool on_gtk_thread() const { return std::this_thread::get_id() == gtk_thread_; }

  template <class F>
  void enqueue(F&& push) {
    bool schedule = false;
    {
      std::lock_guard lock(mutex_);
      push(queue_);
      // Only the enqueue that flips drain_scheduled_ posts a drain; the items that follow it are
      // taken by the same drain.
      if (!drain_scheduled_) drain_scheduled_ = schedule = true;
    }
    if (schedule) {
      // The posted drain holds only a weak_ptr, so it neither keeps the console alive nor runs
      // after the console is gone.
      on_gui([weak = std::weak_ptr<ConsoleViewImpl>(std::static_pointer_cast<ConsoleViewImpl>(shared_from_this()))] {
        if (auto s = weak.lock()) s->drain();
      });
    }
  }

  // Neighbouring text of one kind becomes one insert; a result with a ref stays alone so its span is its line.
  static std::vector<Item> coalesce(std::vector<Item> batch) {
    std::vector<Item> out;
    out.reserve(batch.size());
    for (auto& item : batch) {
      if (!out.empty()) {
        Item& last = out.back();
        // Repeated Marks collapse into one, because with no text between them they mark the same
        // offset.
        if (item.type == Item::Mark && last.type == Item::Mark) continue;
        // For example, Out "a" followed by Out "b\n" becomes one "ab\n" insert, while an Err item
        // between them keeps all three apart.
        if (item.type == Item::Text && last.type == Item::Text && !item.has_ref && !last.has_ref &&
            item.kind == last.kind) {
          last.text += item.text;
          continue;
        }
      }
      out.push_back(std::move(item));
    }
    return out;
  }

  // Keeps only the batch's last MAX_OUTPUT_CHARS characters of text, cut just after a newline as trimming would
  // cut it, so that no drain inserts more than the history may hold. Marks and results in the cut-off part are
  // swallowed with it. Answers whether anything was cut.
  static bool budget(std::vector<Item>& batch) {
    text::Offset total = 0;
    std::vector<text::Offset> lens(batch.size(), 0);
    for (size_t i = 0; i < batch.size(); ++i) {
      // Only Text items count toward the total; every other item's length stays 0.
      if (batch[i].type == Item::Text) total += lens[i] = code_points(batch[i].text);
    }
    if (total <= MAX_OUTPUT_CHARS) return false;
    // Worked example with a limit of 10: "ab\ncdef\nghijklm" has 15 characters, so must is 5. The
    // search starts at character 4 ('d'), finds the newline at 7 and keeps "ghijklm".
    const text::Offset must = total - MAX_OUTPUT_CHARS;
    // Find the item holding the batch's character must - 1 and look for a newline from there to its end.
    text::Offset before = 0;
    size_t c = 0;
    while (c < batch.size() && (batch[c].type != Item::Text || before + lens[c] < must)) before += lens[c++];
    Item& cut = batch[c];
    const text::Offset from = must - 1 - before;
    const size_t from_byte = byte_of(cut.text, from);
    const size_t nl = cut.text.find('\n', from_byte);
    // Starting at character must - 1 lets a newline in exactly that place cut at must. Without any
    // newline the cut is exact, and everything through character must - 1 goes.
    const size_t keep = nl != std::string::npos ? nl + 1 : byte_of(cut.text, from + 1);
    cut.text.erase(0, keep);
    if (cut.text.empty()) cut.type = Item::Swallowed;
    // Items before the cut item are swallowed, while RunStart and RunEnd items survive because
    // they carry no text.
    for (size_t i = 0; i < c; ++i) {
      if (batch[i].type == Item::Text || batch[i].type == Item::Mark) batch[i].type = Item::Swallowed;
    }
    return true;
  }

  void insert_output(Item& item) {
    make_insertable(item.text);
    GtkTextBuffer* b = buf_.get();
    const text::Offset start = mark_offset(b, out_end_);
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_mark(b, &at, out_end_);
    // Inserting at out_end_ moves it past the new text because of its right gravity, so its offset
    // afterwards is the text's end.
    gtk_text_buffer_insert(b, &at, item.text.data(), static_cast<gint>(item.text.size()));
    const text::Offset end = mark_offset(b, out_end_);
    tag_range(start, end, item.kind);
    // Spans are appended at out_end_, which only grows between trims, so spans_ stays in buffer
    // order.
    if (item.has_ref) spans_.push_back({start, end, std::move(item.ref)});
    if (item.kind == eval::console::Kind::Err || item.kind == eval::console::Kind::Error) underline_places(start, item.text);
  }

  // The places an error names (a frame's "(path:line)", "Location: path:line") are underlined: a click opens them.
  // Only error text is read, and only a bounded amount of it, so a flood costs nothing here.
  void underline_places(text::Offset start, const std::string& inserted) {
    constexpr size_t MAX_SCANNED = 20000;
    if (inserted.size() > MAX_SCANNED) return;
    const std::u32string text = kelp::to_u32(inserted);
    size_t line_start = 0;
    while (line_start < text.size()) {
      size_t line_end = text.find(U'\n', line_start);
      if (line_end == std::u32string::npos) line_end = text.size();
      const std::u32string_view line(text.data() + line_start, line_end - line_start);
      // Lines of LINE_WINDOW characters or more are not scanned.
      if (line.size() < static_cast<size_t>(LINE_WINDOW)) {
        for (const eval::console::FileRef& ref : eval::console::file_refs(line)) {
          // file_refs reports code-point offsets within the line, which are added to the line's
          // start in the buffer.
          GtkTextIter a = iter_at(buf_.get(), start + static_cast<text::Offset>(line_start) + ref.start);
          GtkTextIter z = iter_at(buf_.get(), start + static_cast<text::Offset>(line_start) + ref.end);
          gtk_text_buffer_apply_tag(buf_.get(), link_, &a, &z);
        }
      }
      // Steps past the newline; after the last line, line_start passes the size and the loop ends.
      line_start = line_end + 1;
    }
  }

  // Deletes old output from the front until at most MAX_OUTPUT_CHARS remain, cutting just after a newline near the
  // cut point when there is one, and reading only the text there.
  void trim() {
    GtkTextBuffer* b = buf_.get();
    const text::Offset len = mark_offset(b, out_end_);
    if (len <= MAX_OUTPUT_CHARS) return;
    const text::Offset must = len - MAX_OUTPUT_CHARS;
    // Only a window starting at character must - 1 is read, and cut is must - 1 plus what
    // trim_length answers for that window.
    const std::u32string near = text_u32(b, must - 1, std::min(len, must - 1 + LINE_WINDOW));
    const text::Offset cut = must - 1 + eval::console::trim_length(near, static_cast<int64_t>(near.size()) - 1);
    // A mark inside the deleted text would land at 0 and pass for the start of a real entry.
    if (entry_active_ && mark_offset(b, last_entry_) < cut) entry_active_ = false;
    if (prev_active_ && mark_offset(b, prev_entry_) < cut) prev_active_ = false;
    erase(b, 0, cut);
    // Spans that start before the cut are dropped, and the rest shift down by cut, as the text
    // before them did.
    std::erase_if(spans_, [&](const ResultSpan& s) { return s.start < cut; });
    for (auto& s : spans_) {
      s.start -= cut;
      s.end -= cut;
    }
  }

  // Turns the input into history. It adds a newline when one is missing, tags prompt and input
  // read-only as Prompt, writes a fresh prompt after them, and moves out_end_ and input_start_ to
  // frame that prompt.
  void commit(bool mark_entry) {
    GtkTextBuffer* b = buf_.get();
    Internal guard(this);
    const text::Offset from = mark_offset(b, out_end_);
    leftover_.reset();
    if (mark_entry) {
      // The old entry start is saved first, so restore_entry_start can undo this.
      move_mark(prev_entry_, mark_offset(b, last_entry_));
      prev_active_ = entry_active_;
      move_mark(last_entry_, from);
      entry_active_ = true;
    }
    // Only the buffer's last character is read, and input that already ends in a newline gets no
    // second one.
    if (!ends_with_newline(text_utf8(b, char_count(b) - 1, char_count(b)))) insert_utf8(b, char_count(b), "\n");
    const text::Offset committed = char_count(b);
    tag_range(from, committed, eval::console::Kind::Prompt);
    std::string prompt;
    {
      std::lock_guard lock(mutex_);
      prompt = prompt_;
    }
    insert_utf8(b, committed, prompt);
    const text::Offset end = char_count(b);
    tag_range(committed, end, eval::console::Kind::Prompt);
    // out_end_ now sits after the committed line, so later output is inserted before the new
    // prompt.
    move_mark(out_end_, committed);
    move_mark(input_start_, end);
    place_caret(b, end);
    scroll_to_end();
  }

  void replace_input(const std::string& text, text::Offset at) {
    GtkTextBuffer* b = buf_.get();
    std::string clean = text;
    make_insertable(clean);
    const text::Offset start = input_start();
    gtk_text_buffer_begin_user_action(b);
    erase(b, start, char_count(b));
    insert_utf8(b, start, clean);
    strip_tags(start, char_count(b));
    gtk_text_buffer_end_user_action(b);
    // at counts code points into the cleaned text and is clamped to it; at 99 with "abc" puts the
    // caret 3 past the input start.
    place_caret(b, start + std::clamp<text::Offset>(at, 0, code_points(clean)));
  }

  void submit(const ConsoleSubmit& s) {
    if (opts_.on_submit) opts_.on_submit(s);
  }

  // An option that is not set counts as false.
  bool waiting() { return opts_.is_waiting && opts_.is_waiting(); }
  bool evaluating() { return opts_.is_evaluating && opts_.is_evaluating(); }

  text::Offset input_start() { return mark_offset(buf_.get(), input_start_); }

  void move_mark(GtkTextMark* mark, text::Offset at) {
    GtkTextIter it = iter_at(buf_.get(), at);
    gtk_text_buffer_move_mark(buf_.get(), mark, &it);
  }

  void strip_tags(text::Offset from, text::Offset to) {
    GtkTextIter a = iter_at(buf_.get(), from);
    GtkTextIter z = iter_at(buf_.get(), to);
    gtk_text_buffer_remove_all_tags(buf_.get(), &a, &z);
  }

  // Text inserted where two spans of one tag meet takes that tag on, so every tag goes before the range's own.
  void tag_range(text::Offset from, text::Offset to, eval::console::Kind kind) {
    // Stripping first leaves only read_only_ and this kind's tag, removing any link tag or earlier
    // kind tag.
    strip_tags(from, to);
    GtkTextIter a = iter_at(buf_.get(), from);
    GtkTextIter z = iter_at(buf_.get(), to);
    gtk_text_buffer_apply_tag(buf_.get(), read_only_, &a, &z);
    gtk_text_buffer_apply_tag(buf_.get(), kind_tags_[static_cast<size_t>(kind)], &a, &z);
  }

  void scroll_to_end() {
    // end_mark_ has right gravity and stays at the buffer's end, so this scroll always reaches the
    // last line.
    if (view_) gtk_text_view_scroll_to_mark(view_, end_mark_, 0.0, FALSE, 0.0, 0.0);
  }

  const ResultSpan* span_at(text::Offset offset) {
    // Finds the last span that starts at or before offset, which matches only if offset lies
    // before its end. With spans [0, 5) and [8, 12), offset 6 finds [0, 5) and the answer is null.
    auto it = std::upper_bound(spans_.begin(), spans_.end(), offset,
                               [](text::Offset o, const ResultSpan& s) { return o < s.start; });
    if (it == spans_.begin()) return nullptr;
    --it;
    return offset < it->end ? &*it : nullptr;
  }

  void report(const std::string& message) {
    // Falls back to standard error when no error function is set or when that function throws.
    if (error_fn_) {
      try {
        error_fn_(message);
        return;
      } catch (...) {
      }
    }
    report_callback_exception("console_view", message);
  }

  void run_all(const std::vector<std::function<void()>>& fns) {
    // A throwing listener is reported, and the rest still run.
    for (const auto& f : fns) {
      try {
        f();
      } catch (...) {
        report("; " + current_exception_text());
      }
    }
  }

  ConsoleOptions opts_;
  std::thread::id gtk_thread_;
  Ref<GtkTextBuffer> buf_;
  GtkWidget* scroll_ = nullptr;
  GtkTextView* view_ = nullptr;
  GtkTextTag* read_only_ = nullptr;
  GtkTextTag* link_ = nullptr;  // a place a click opens
  bool over_link_ = false;
  std::array<GtkTextTag*, KIND_COUNT> kind_tags_{};
  // The buffer is laid out as history [0, out_end_), prompt [out_end_, input_start_), and input
  // from input_start_ to the end.
  GtkTextMark* out_end_ = nullptr;
  GtkTextMark* input_start_ = nullptr;
  GtkTextMark* end_mark_ = nullptr;
  GtkTextMark* last_entry_ = nullptr;
  GtkTextMark* prev_entry_ = nullptr;
  std::vector<gulong> handlers_;

  // Shared with other threads.
  std::mutex mutex_;
  std::vector<Item> queue_;
  bool drain_scheduled_ = false;
  std::string prompt_;
  // Atomic because note_run_start and reset_busy_hint may reset it from any thread while
  // handle_return tests it.
  std::atomic<bool> busy_hint_shown_{false};

  // GTK thread only.
  bool entry_active_ = false;
  bool prev_active_ = false;
  bool preedit_ = false;
  // Above zero while an Internal guard is open; the apply-tag and changed handlers test it.
  int internal_ = 0;
  std::string run_start_text_;
  // Input left over from a run, which handle_return passes to input_action; commit and drain clear
  // it.
  std::optional<std::u32string> leftover_;
  std::vector<ResultSpan> spans_;
  CompletionFns completion_;
  std::vector<std::function<void()>> input_changed_;
  std::vector<std::function<void()>> focus_lost_;
  std::function<void(const std::string&)> error_fn_;
};

std::shared_ptr<ConsoleView> ConsoleView::make(ConsoleOptions options) {
  auto v = std::make_shared<ConsoleViewImpl>(std::move(options));
  // build runs after make_shared because shared_from_this needs the object already owned by a
  // shared_ptr, which the constructor cannot provide.
  v->build();
  return v;
}

}  // namespace orrery::gtk
