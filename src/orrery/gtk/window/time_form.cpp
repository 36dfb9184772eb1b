// Time Form: the top-level form at the caret, run for about a second in the tab's runtime, and its mean and fastest
// time on the console.
#include "orrery/gtk/window/shell.hpp"

#include "kelp/data/string.hpp"
#include "orrery/eval/time_form.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/text/commands.hpp"
#include "orrery/ui/tabs.hpp"

namespace orrery::gtk {

void WindowImpl::time_form() {
  TabRec* t = active();
  if (!t) return;
  const text::Snapshot snap = t->editor->snapshot();
  std::optional<text::RunTarget> target = text::run_form(snap.text, snap.caret);
  if (!target) {
    set_status("Nothing to time: put the caret in a form.");
    return;
  }
  if (!ui::tabs::is_runnable_here(rt_.sel, t->selection)) {
    say(eval::console::Kind::Error, ui::tabs::refusal_message(tab_name(*t), *t->selection, rt_.sel, home_dir()));
    return;
  }
  const std::u32string form = target->text;
  const std::string label = eval::time_form::label(form);
  eval_for_value(t->id, eval::time_form::code(form), target->start, "Timing " + label + "\u2026",
                 [form](WindowImpl& w, const std::string& printed) {
                   if (std::optional<eval::time_form::Timing> timing = eval::time_form::read_timing(printed))
                     w.say(eval::console::Kind::System, eval::time_form::line(form, *timing));
                   else
                     w.say(eval::console::Kind::Error, "; Time Form got an answer it can't read: " + printed);
                 });
}

}  // namespace orrery::gtk
