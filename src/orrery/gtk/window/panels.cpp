// The right-hand panel area: one panel at a time beside the editor and console, brought up by its "Switch to panel"
// entry or its Focus command, and put away with its close button or Escape. A panel whose feature this window does
// not have yet says so inside itself.
#include "orrery/gtk/window/shell.hpp"

#include <algorithm>

#include "kelp/data/map.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "orrery/gtk/buffer.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/console_view.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/gtk/parts/frames.hpp"
#include "orrery/gtk/parts/messages.hpp"
#include "orrery/gtk/parts/inspector.hpp"
#include "orrery/gtk/parts/locations.hpp"
#include "orrery/gtk/parts/change_sets.hpp"
#include "orrery/gtk/parts/plugins.hpp"
#include "orrery/gtk/parts/processes.hpp"
#include "orrery/gtk/parts/reader.hpp"
#include "orrery/gtk/parts/trace.hpp"
#include "orrery/keys/palette.hpp"

namespace orrery::gtk {

namespace {

// Looks up a panel id's title, first among the shipped labels that Switch to panel offers and then
// among the window's own two panels. A nullopt makes show_panel throw, so an id outside both sets
// never reaches panel_page. For example, "review" matches no shipped label, falls through to the
// first check below and gets "Plugin Review".
std::optional<std::string> panel_label(const std::string& id) {
  for (const auto& [key, label] : keys::palette::shipped_panel_labels())
    if (key == id) return label;
  // The window's own, never offered by Switch to panel.
  if (id == "review") return "Plugin Review";
  if (id == "history") return "Plugin History";
  return std::nullopt;
}

}  // namespace

// Wraps the editor-and-console area in a horizontal paned whose end child is the panel box, hidden
// at first, and returns that paned for the caller to use in place of work. Every callback holds
// only a weak pointer to the window and locks it before acting, so a panel outliving the window
// does nothing.
GtkWidget* WindowImpl::build_panels(GtkWidget* work) {
  auto weak = weak_from_this();
  panels_.outer = gtk_paned_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_paned_set_start_child(GTK_PANED(panels_.outer), work);
  // With the start child resizable and the end child neither resizable nor shrinkable, the editor
  // side takes any change in the window's width while the panel keeps at least its PANEL_WIDTH
  // request.
  gtk_paned_set_resize_start_child(GTK_PANED(panels_.outer), TRUE);
  gtk_paned_set_resize_end_child(GTK_PANED(panels_.outer), FALSE);
  gtk_paned_set_shrink_end_child(GTK_PANED(panels_.outer), FALSE);

  panels_.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_size_request(panels_.box, PANEL_WIDTH, -1);
  GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  gtk_widget_set_margin_start(header, 8);
  gtk_widget_set_margin_end(header, 4);
  gtk_widget_set_margin_top(header, 4);
  panels_.title = gtk_label_new("");
  gtk_widget_add_css_class(panels_.title, "heading");
  gtk_label_set_xalign(GTK_LABEL(panels_.title), 0);
  gtk_widget_set_hexpand(panels_.title, TRUE);
  GtkWidget* close = gtk_button_new_from_icon_name("window-close-symbolic");
  gtk_button_set_has_frame(GTK_BUTTON(close), FALSE);
  gtk_widget_set_tooltip_text(close, "Close the panel (Escape)");
  gtk_box_append(GTK_BOX(header), panels_.title);
  gtk_box_append(GTK_BOX(header), close);
  panels_.stack = gtk_stack_new();
  gtk_widget_set_vexpand(panels_.stack, TRUE);
  gtk_box_append(GTK_BOX(panels_.box), header);
  gtk_box_append(GTK_BOX(panels_.box), panels_.stack);
  gtk_paned_set_end_child(GTK_PANED(panels_.outer), panels_.box);
  // The box stays hidden until show_panel shows it; hide_panel hides it again, and the pages
  // already made stay in the stack.
  gtk_widget_set_visible(panels_.box, FALSE);

  connect<void(GtkButton*)>(close, "clicked", [weak](GtkButton*) {
    if (auto self = weak.lock()) self->hide_panel();
  });
  GtkEventController* keys = gtk_event_controller_key_new();
  connect<gboolean(GtkEventControllerKey*, guint, guint, GdkModifierType)>(
      keys, "key-pressed", [weak](GtkEventControllerKey*, guint keyval, guint, GdkModifierType state) -> gboolean {
        auto self = weak.lock();
        // Escape closes the panel only when no default modifier is held; any other key, or
        // Shift+Escape, returns FALSE so the focused panel widget or the window can still handle
        // it.
        if (!self || keyval != GDK_KEY_Escape || (state & gtk_accelerator_get_default_mod_mask())) return FALSE;
        self->hide_panel();
        return TRUE;
      });
  gtk_widget_add_controller(panels_.box, keys);

  // The frames panel gets three callbacks: opening a file at a line, evaluating code in a frame,
  // and inspecting one local of a frame.
  panels_.frames = FramesPanel::make(
      [weak](const std::string& file, int line) {
        if (auto self = weak.lock()) self->open_at(file, line);
      },
      [weak](int64_t frame, const std::string& code, const std::string& error_id,
             std::function<void(std::string)> done) {
        auto self = weak.lock();
        // Turns the evaluator's answer map into one text: the :error string when the map has an
        // :error key, otherwise :out followed by "=> " and :text. For example, {:out "hi\n" :text
        // "3"} becomes "hi\n=> 3". The result is handed to done through on_gui.
        auto shown = [done](const kelp::Value& answer) {
          auto text_at = [&](const char* k) {
            const kelp::Value* v = kelp::get(answer, kelp::keyword(k));
            return v && v->is(kelp::Kind::String) ? std::string(kelp::str_view(*v)) : std::string();
          };
          // Having an :error key is enough to take the error branch; a non-string :error then
          // yields an empty text through text_at.
          std::string text = kelp::get(answer, kelp::keyword("error")) ? text_at("error")
                                                                       : text_at("out") + "=> " + text_at("text");
          on_gui([done, text] { done(text); });
        };
        // A pause that still holds answers on its own thread, with the locals as they are now.
        if (auto* brk = self ? eval::evaluator::capability<eval::evaluator::Break>(self->rt_.ev) : nullptr;
            brk && self->panels_.frames->is_paused())
          return brk->break_eval(frame, code, shown);
        // When the Break path isn't taken, the frame evaluation goes through the Frames
        // capability, which takes a request map instead of separate arguments.
        auto* frames = self ? eval::evaluator::capability<eval::evaluator::Frames>(self->rt_.ev) : nullptr;
        // With the window gone or no Frames capability, done is called at once with the message,
        // without posting to the GTK thread.
        if (!frames) return done("Evaluating in a frame isn't available for this runtime.");
        std::vector<kelp::Value> kvs{kelp::keyword("frame"), kelp::Value::integer(frame), kelp::keyword("code"),
                                     kelp::make_string(code)};
        // :error-id is put in the request only when the frame came with a non-empty error id.
        if (!error_id.empty()) kvs.insert(kvs.end(), {kelp::keyword("error-id"), kelp::make_string(error_id)});
        const kelp::Value req = kelp::make_map(kvs);
        frames->eval_in_frame(req, shown);
      },
      [weak](int64_t frame, const std::string& name, const std::string& error_id) {
        // A local is inspected through the same inspect_start path as other inspections, keyed by
        // frame, local name and error id, with the local's name as the label.
        if (auto self = weak.lock())
          self->inspect_start("start-local",
                              kelp::make_map({kelp::keyword("frame"), kelp::Value::integer(frame), kelp::keyword("local"),
                                              kelp::make_string(name), kelp::keyword("error-id"),
                                              kelp::make_string(error_id), kelp::keyword("label"),
                                              kelp::make_string(name)}));
      });
  panels_.trace = TracePanel::make([weak](int64_t id, const std::string& part) {
    if (auto self = weak.lock())
      self->inspect_start("start-trace", kelp::make_map({kelp::keyword("id"), kelp::Value::integer(id),
                                                         kelp::keyword("part"), kelp::make_string(part)}));
  });
  panels_.inspector = InspectorPanel::make([weak](const inspect::Request& req,
                                                  std::function<void(const kelp::Value&)> reply) {
    auto self = weak.lock();
    auto* ins = self ? eval::evaluator::capability<eval::evaluator::Inspector>(self->rt_.ev) : nullptr;
    // The reply keeps the shape of an inspector answer, a map with :error, so the panel shows it
    // as it would any inspector failure.
    if (!ins) return reply(kelp::make_map({kelp::keyword("error"), kelp::make_string(inspect::UNAVAILABLE_MESSAGE)}));
    const std::string op(req.op.as<kelp::Keyword>().name());
    // The view may arrive on the evaluator's thread, so it is posted through on_gui before the
    // panel sees it.
    ins->inspect(op, req.args, [reply](const kelp::Value& view) { on_gui([reply, view] { reply(view); }); });
  });
  panels_.locations = LocationsPanel::make([weak](const Place& place) {
    auto self = weak.lock();
    if (!self) return;
    // If the file can't be opened, the status says so and the caret is left where it was.
    if (!self->open_at(place.path, place.line)) return self->set_status("Couldn't open " + place.path.string() + ".");
    if (TabRec* t = self->active(); t && place.column > 0) {
      GtkTextBuffer* buf = t->editor->buffer();
      GtkTextIter it;
      gtk_text_buffer_get_iter_at_line(buf, &it, static_cast<int>(place.line - 1));
      gtk_text_iter_forward_chars(&it, static_cast<int>(place.column));
      gtk::place_caret(buf, gtk_text_iter_get_offset(&it));
    }
  });
  panels_.processes = ProcessesPanel::make([weak](const std::string& op, int64_t id) {
    if (auto self = weak.lock()) self->fiber_op(op, id);
  });
  panels_.messages = MessagesPanel::make([weak](const std::string& path) {
    if (auto self = weak.lock()) self->open_file(path);
  });
  panels_.plugin_list = PluginListPanel::make([weak](const std::string& act, const std::string& id) {
    auto self = weak.lock();
    if (!self) return;
    try {
      // A plugin's file is its id with ".clj" in the plugins directory beside the settings file.
      if (act == "open") self->open_file(plugins::loader::plugins_dir(*self->options_.settings_path) / (id + ".clj"));
      else if (act == "history") self->show_plugin_history(id);
      else if (act == "reload") self->reload_plugins();
      else if (act == "toggle") {
        // The toggle flips the plugin's state as the settings file has it now, since
        // plugin_options re-reads the disabled ids; the change itself runs as a plugin step on the
        // worker.
        const bool enable = self->plugin_options().disabled.contains(id);
        self->plugin_step([id, enable](const plugins::registry::Ptr& live, const plugins::loader::Options& o) {
          return plugins::loader::set_enabled(live, o, id, enable);
        });
      }
    } catch (const std::exception& e) {
      // A failure of any of these actions is only shown in the status line.
      self->set_status(e.what());
    }
  });
  panels_.plugin_review = PluginReviewPanel::make([weak](const std::string& act) {
    if (auto self = weak.lock()) self->review_act(act);
  });
  panels_.plugin_history = PluginHistoryPanel::make([weak](const std::string& act, int64_t n) {
    // Only "revert" does something here; any other act from the history panel is ignored.
    if (auto self = weak.lock(); self && act == "revert") self->history_revert(n);
  });
  return panels_.outer;
}

// The panel's page, made the first time it shows.
GtkWidget* WindowImpl::panel_page(const std::string& id, const std::string& label) {
  // Pages are made once per id and kept both in this map and in the stack, so later calls return
  // the same widget; the label is used only for the fallback page.
  if (auto it = panels_.pages.find(id); it != panels_.pages.end()) return it->second;
  GtkWidget* page = nullptr;
  if (id == "messages") {
    page = panels_.messages->root();
  } else if (id == "debugger") {
    page = panels_.frames->root();
  } else if (id == "trace") {
    page = panels_.trace->root();
  } else if (id == "inspector") {
    page = panels_.inspector->root();
  } else if (id == "processes") {
    page = panels_.processes->root();
  } else if (id == "locations") {
    page = panels_.locations->root();
  } else if (id == "reader") {
    page = reader().root();
  } else if (id == "change-sets") {
    page = change_sets_panel().root();
  } else if (id == "plugins") {
    page = panels_.plugin_list->root();
  } else if (id == "review") {
    page = panels_.plugin_review->root();
  } else if (id == "history") {
    page = panels_.plugin_history->root();
  } else {
    // An id with a label but no panel object in this window gets this note as its page.
    page = gtk_label_new(("The " + label + " panel isn't available in this window yet.").c_str());
    gtk_label_set_wrap(GTK_LABEL(page), TRUE);
    gtk_label_set_xalign(GTK_LABEL(page), 0);
    gtk_label_set_yalign(GTK_LABEL(page), 0);
    // Made focusable so that show_panel's grab_focus has a target inside the box, which lets the
    // box's Escape controller see the key.
    gtk_widget_set_focusable(page, TRUE);
    gtk_widget_set_margin_start(page, 8);
    gtk_widget_set_margin_end(page, 8);
    gtk_widget_set_margin_top(page, 8);
  }
  // The page is named by its id within the stack.
  gtk_stack_add_named(GTK_STACK(panels_.stack), page, id.c_str());
  panels_.pages.emplace(id, page);
  return page;
}

// Shows a panel: the page is made if needed and brought to the front of the stack, the title is
// set, the box is shown, the panel is moved to the front of the recent list and then focused. An
// unknown id throws before anything changes.
void WindowImpl::show_panel(const std::string& id) {
  std::optional<std::string> label = panel_label(id);
  if (!label) throw std::runtime_error("This window has no panel called " + id + ".");
  GtkWidget* page = panel_page(id, *label);
  gtk_stack_set_visible_child(GTK_STACK(panels_.stack), page);
  gtk_label_set_text(GTK_LABEL(panels_.title), label->c_str());
  // The divider is placed only when the box goes from hidden to shown, so a width the user dragged
  // to survives switching between panels. For example, with an outer width of 1000 and PANEL_WIDTH
  // 300 the divider goes to 700; at 600 or less it is left where it was.
  if (!gtk_widget_get_visible(panels_.box)) {
    gtk_widget_set_visible(panels_.box, TRUE);
    const int width = gtk_widget_get_width(panels_.outer);
    if (width > 2 * PANEL_WIDTH) gtk_paned_set_position(GTK_PANED(panels_.outer), width - PANEL_WIDTH);
  }
  panels_.shown = id;
  // Switch to panel offers the panels shown lately, the latest first.
  auto& recent = cmds_.recent_panels;
  // Removing the id before inserting it keeps each id once. For example, ["trace", "messages"]
  // becomes ["messages", "trace"] when messages shows.
  recent.erase(std::remove(recent.begin(), recent.end(), id), recent.end());
  recent.insert(recent.begin(), id);
  // The plugin list refreshes before it takes focus, while processes and trace refresh after
  // taking it; a fallback page just takes focus itself.
  if (id == "messages") panels_.messages->focus();
  else if (id == "debugger") panels_.frames->focus();
  else if (id == "inspector") panels_.inspector->focus();
  else if (id == "locations") panels_.locations->focus();
  else if (id == "reader") reader().focus();
  else if (id == "change-sets") change_sets_panel().focus();
  else if (id == "plugins") {
    refresh_plugin_panels();
    panels_.plugin_list->focus();
  } else if (id == "review") panels_.plugin_review->focus();
  else if (id == "history") panels_.plugin_history->focus();
  else if (id == "processes") {
    panels_.processes->focus();
    refresh_processes();
  }
  else if (id == "trace") {
    panels_.trace->focus();
    refresh_trace();
  } else gtk_widget_grab_focus(page);
}

// Does nothing when no panel shows; otherwise it hides the box, forgets which panel showed and
// gives focus back to the active editor.
void WindowImpl::hide_panel() {
  if (panels_.shown.empty()) return;
  gtk_widget_set_visible(panels_.box, FALSE);
  panels_.shown.clear();
  if (auto ed = active_editor()) ed->focus();
}

std::vector<std::string> WindowImpl::messages() { return panels_.messages->summaries(); }

std::vector<std::string> WindowImpl::frames_lines() { return panels_.frames->lines(); }

// Returns whatever answer the frames panel holds once evaluate has returned.
std::string WindowImpl::eval_in_frame(const std::string& code) {
  panels_.frames->evaluate(code);
  return panels_.frames->answer();
}

std::string WindowImpl::frame_answer() { return panels_.frames->answer(); }

// Asks the runtime for the frames of its last error. The answer is posted to the GTK thread,
// dropped if the window is gone or closed, and otherwise fills the frames panel and brings the
// debugger panel up.
void WindowImpl::show_frames() {
  auto* frames = eval::evaluator::capability<eval::evaluator::Frames>(rt_.ev);
  if (!frames) throw std::runtime_error("Frames aren't available for this runtime.");
  frames->error_frames([weak = weak_from_this()](const kelp::Value& data) {
    on_gui([weak, data] {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      self->panels_.frames->show(data);
      self->show_panel("debugger");
    });
  });
}

// Toggles the runtime's debug mode; the console line is printed only when the answer's :on? is a
// boolean.
void WindowImpl::toggle_debug_mode() {
  auto* frames = eval::evaluator::capability<eval::evaluator::Frames>(rt_.ev);
  if (!frames) throw std::runtime_error("Debug mode isn't available for this runtime.");
  frames->toggle_debug_mode(on_answer([](WindowImpl& w, const kelp::Value& answer) {
    if (const kelp::Value* on = kelp::get(answer, kelp::keyword("on?")); on && on->is_bool())
      w.say(eval::console::Kind::System,
            on->as_bool() ? "; Debug mode is on: code you run from now on keeps its locals for the Frames panel."
                          : "; Debug mode is off: code you run from now on runs at full speed without locals.");
  }));
}

// Gives an empty string when m isn't a map, has no such key or holds a non-string there.
std::string text_of(const kelp::Value& m, const char* key) {
  const kelp::Value* v = kelp::is_map(m) ? kelp::get(m, kelp::keyword(key)) : nullptr;
  return v && v->is(kelp::Kind::String) ? std::string(kelp::str_view(*v)) : std::string();
}

// Wraps f as an evaluator callback: the answer is posted to the GTK thread and dropped when the
// window is gone or closed, and a non-empty :error string goes to the console as an error instead
// of reaching f.
std::function<void(const kelp::Value&)> WindowImpl::on_answer(
    std::function<void(WindowImpl&, const kelp::Value&)> f) {
  return [weak = weak_from_this(), f = std::move(f)](const kelp::Value& answer) {
    on_gui([weak, f, answer] {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      if (const std::string error = text_of(answer, "error"); !error.empty())
        return self->say(eval::console::Kind::Error, "; " + error);
      f(*self, answer);
    });
  };
}

void WindowImpl::log_message(const std::string& what, const std::string& detail, const std::string& target) {
  panels_.messages->add({what, detail, target});
}

}  // namespace orrery::gtk
