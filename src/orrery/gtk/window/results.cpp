// The console's result verbs: each acts on the result line at the console's caret, when that line's kind offers it.
#include "orrery/gtk/window/shell.hpp"

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "orrery/gtk/buffer.hpp"
#include "orrery/gtk/console_view.hpp"
#include "orrery/text/help.hpp"
#include "orrery/text/syntax_defs.hpp"

namespace orrery::gtk {

// Reads the result's kind from the :kind keyword of the kept result map and falls back to "value"
// when the result isn't a map or its kind isn't a keyword. It checks that kind against the verb
// before dispatching, and each refusal ends in a status message rather than an error.
void WindowImpl::result_verb(eval::results::Verb verb) {
  namespace rs = eval::results;
  const text::Offset at = gtk::caret(console_->buffer());
  const std::optional<std::string> line = console_->result_text_at(at);
  if (!line) {
    set_status("Put the console's caret on a result line (\"=> ...\") first.");
    return;
  }
  const kelp::Value ref = console_->result_at(at);
  // ref need not be a map (a result that wasn't kept), so is_map guards every lookup in it.
  const kelp::Value* kind_v = kelp::is_map(ref) ? kelp::get(ref, kelp::keyword("kind")) : nullptr;
  const std::string kind =
      kind_v && kelp::is_keyword(*kind_v) ? std::string(kind_v->as<kelp::Keyword>().name()) : std::string("value");
  if (!rs::is_offered(kind, verb)) {
    set_status(std::string(rs::label(verb)) + " isn't offered for this result.");
    return;
  }
  switch (verb) {
    case rs::Verb::Copy: {
      const std::string text = rs::copy_text(*line);
      gdk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(console_->view())), text.c_str());
      set_status("Copied the result.");
      return;
    }
    case rs::Verb::Define: {
      // define_input yields nothing for a result without a kept value, and the verb then only
      // explains itself.
      const std::optional<rs::EditInput> input = rs::define_input(ref);
      if (!input) {
        set_status("This result wasn't kept, so it can't be defined: evaluate it again.");
        return;
      }
      console_->set_input(input->text, input->caret);
      return;
    }
    case rs::Verb::Jump:
    case rs::Verb::Doc: {
      const std::optional<std::string> name = rs::var_name(*line);
      // Jump and Doc both need a var name from the line and a runtime to look it up in.
      if (!name || !rt_.ev) {
        set_status("This result names no var.");
        return;
      }
      const std::optional<text::DocMap> doc = text::doc_map_of(rt_.ev->lookup(*name, 0));
      // Doc always prints, even when no doc map was found: doc_text gets the empty optional.
      if (verb == rs::Verb::Doc) {
        console_->append(eval::console::Kind::System, rs::doc_console_text(text::help::doc_text(doc)));
        return;
      }
      // A file of "unknown" counts as no location, just like a missing file or line.
      if (!doc || !doc->file || *doc->file == "unknown" || !doc->line) {
        set_status("Where " + *name + " is defined isn't known.");
        return;
      }
      if (!open_at(*doc->file, *doc->line)) set_status("Couldn't open " + *doc->file + ".");
      return;
    }
    case rs::Verb::OpenLocation:
      if (!console_->open_ref_at(at)) set_status("This result names no file and line.");
      return;
    case rs::Verb::Inspect: {
      // Inspect needs the kept result's :id and :epoch, and the console line's text becomes the
      // inspector root's label.
      const kelp::Value* id = kelp::is_map(ref) ? kelp::get(ref, kelp::keyword("id")) : nullptr;
      const kelp::Value* epoch = kelp::is_map(ref) ? kelp::get(ref, kelp::keyword("epoch")) : nullptr;
      if (!id || !epoch) {
        set_status("This result wasn't kept, so it can't be inspected: evaluate it again.");
        return;
      }
      inspect_start("start-result", kelp::make_map({kelp::keyword("id"), *id, kelp::keyword("epoch"), *epoch,
                                                    kelp::keyword("label"),
                                                    kelp::make_string(inspect::root_label(rs::copy_text(*line)))}));
      return;
    }
  }
}

}  // namespace orrery::gtk
