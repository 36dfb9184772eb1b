// Change sets in the window: Make a Change Set from the tab's forms changed since its last Run, saving the draft under
// a name, Browse to the kept ones, and a set's Apply to REPL (form by form, stopping at the first that doesn't end
// well), Revert in Tabs (the forms' earlier text back as one undo step per tab) and Delete.

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/read/edn.hpp"
#include "kelp/rt/namespace.hpp"
#include "orrery/app/clock.hpp"
#include "orrery/eval/console.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/console_view.hpp"
#include "orrery/gtk/dialogs.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/gtk/palette_view.hpp"
#include "orrery/gtk/parts/change_sets.hpp"
#include "orrery/gtk/window/shell.hpp"
#include "orrery/plugins/visible.hpp"
#include "orrery/project/change_sets.hpp"
#include "orrery/project/project_folder.hpp"
#include "orrery/text/edit.hpp"

namespace fs = std::filesystem;

namespace orrery::gtk {

using kelp::Value;
namespace cs = project::change_sets;

namespace {

Value kw(std::string_view k) { return kelp::keyword(k); }
// Answers "" when m isn't a map, lacks the key, or holds something other than a string there.
std::string text_at(const Value& m, std::string_view k) {
  const Value* v = kelp::is_map(m) ? kelp::get(m, kw(k)) : nullptr;
  return v && v->is(kelp::Kind::String) ? std::string(kelp::str_view(*v)) : "";
}
std::string in_quotes(const std::string& s) { return "\u201c" + s + "\u201d"; }

// Answers an empty list when the set has no :entries.
std::vector<Value> entries_of(const Value& set) {
  std::vector<Value> out;
  const Value* entries = kelp::get(set, kw("entries"));
  if (entries && entries->obj()) entries->obj()->each([&](const Value& e) {
      out.push_back(e);
      return true;
    });
  return out;
}

}  // namespace

// Throws without a settings file; otherwise claims the change-set folder for the window's root
// under the settings path.
fs::path WindowImpl::change_set_dir() {
  if (!options_.settings_path) throw std::runtime_error("This window was opened without a settings file, so it keeps no change sets.");
  return project::project_folder::claim(*options_.settings_path, cs::FOLDER_KIND, root());
}

// Made once, on first use. The panel's button callback holds a weak pointer and shows any
// exception from an act in the footer, so it never leaves the GTK callback.
ChangeSetsPanel& WindowImpl::change_sets_panel() {
  if (!change_sets_.panel) {
    std::weak_ptr<WindowImpl> weak = weak_from_this();
    change_sets_.panel = ChangeSetsPanel::make([weak](const std::string& act, const std::string& name) {
      auto self = weak.lock();
      if (!self) return;
      try {
        self->change_set_act(act, name);
      } catch (const std::exception& e) {
        self->change_sets_.panel->footer(e.what());
      }
    });
  }
  return *change_sets_.panel;
}

// Records the set, its mode and its kept name; the panel's later acts (save, delete, revert,
// apply) read them from change_sets_.
void WindowImpl::show_change_set(const Value& set, int mode_number, const std::string& kept) {
  const auto mode = static_cast<ChangeSetsPanel::Mode>(mode_number);
  change_sets_.set = set;
  change_sets_.mode = mode_number;
  change_sets_.kept = kept;
  // An agent's forms never were in a tab: whatever hides or reorders text in them is shown for what it is.
  const std::string text = cs::set_text(set);
  change_sets_panel().show(cs::summary_text(set, mode == ChangeSetsPanel::Mode::draft),
                           mode == ChangeSetsPanel::Mode::agent ? plugins::visible::shown(text) : text, mode);
  show_panel("change-sets");
}

// Needs a saved file and at least one earlier run. The path is made canonical where possible, else
// used as given. The draft has no name and is stamped with the current time; it is kept only when
// saved.
void WindowImpl::change_set_make() {
  TabRec* t = active();
  if (!t) return;
  if (!t->path) return say(eval::console::Kind::System, "; Save this tab first: a change set names its file.");
  if (!t->ran && !t->last_run) return say(eval::console::Kind::System, "; Run the tab once first.");
  std::error_code ec;
  const fs::path path = fs::weakly_canonical(*t->path, ec);
  auto entries = cs::from_changed(ec ? *t->path : path, kelp::to_u32(t->editor->text()), t->last_run, t->ran);
  if (entries.empty()) return say(eval::console::Kind::System, "; Nothing has changed since the last run.");
  show_change_set(cs::make_set("", std::move(entries), app::epoch_ms()), int(ChangeSetsPanel::Mode::draft), "");
}

// Broken sets are still listed, with their reason, so they can be opened and deleted.
void WindowImpl::change_set_browse() {
  const fs::path dir = change_set_dir();
  auto sets = cs::list_sets(dir);
  if (sets.empty())
    return say(eval::console::Kind::System, "; No change sets yet: Make a Change Set gathers the forms you edited.");
  std::vector<keys::palette::Entry> choices;
  for (const auto& s : sets)
    choices.push_back(keys::palette::make_entry(kelp::make_string(s.name),
                                                s.read.broken ? s.name + " (broken: " + *s.read.broken + ")"
                                                              : cs::summary_text(s.read.set, false),
                                                {}, "change set"));
  open_chooser(std::move(choices), [](WindowImpl& w, const keys::palette::Entry& e) {
    if (e.id.is(kelp::Kind::String)) w.change_set_open(std::string(kelp::str_view(e.id)));
  });
}

// Finds the set by name. A broken one shows as an empty set in broken mode, with its reason
// written over. A set with a non-nil :by shows in agent mode. An unknown name throws.
void WindowImpl::change_set_open(const std::string& name) {
  for (const auto& s : cs::list_sets(change_set_dir())) {
    if (s.name != name) continue;
    if (s.read.broken) {
      show_change_set(cs::make_set(name, {}, 0), int(ChangeSetsPanel::Mode::broken), name);
      change_sets_panel().show("Change set " + in_quotes(name) + " is broken: " + *s.read.broken,
                               "It can only be deleted.", ChangeSetsPanel::Mode::broken);
      return;
    }
    const Value* by = kelp::get(s.read.set, kw("by"));
    show_change_set(s.read.set, int(by && !by->is_nil() ? ChangeSetsPanel::Mode::agent : ChangeSetsPanel::Mode::kept), name);
    return;
  }
  throw std::runtime_error("There is no change set called " + name);
}

// Acts other than these five and "close" are ignored.
void WindowImpl::change_set_act(const std::string& act, const std::string& name) {
  using Mode = ChangeSetsPanel::Mode;
  if (act == "close") return hide_panel();
  if (act == "save") {
    // Only a draft can be saved; the name from the panel is put into the set before it is checked.
    if (change_sets_.mode != int(Mode::draft)) return;
    const Value set = kelp::assoc(change_sets_.set, kw("name"), kelp::make_string(name));
    if (!cs::valid_set(set)) return change_sets_panel().footer("There is no draft to save: Make a Change Set first.");
    const fs::path dir = change_set_dir();
    // When safe_name answers nothing there is no existing-file check, and write_set alone decides.
    const auto file = cs::safe_name(name);
    // write_set answers a sentence on failure, shown in the footer. On success the set is shown
    // again as kept under its safe name, so Delete then finds it.
    auto save = [this, set, dir, name](bool replace) {
      if (auto why = cs::write_set(dir, set, !replace)) return change_sets_panel().footer(*why);
      say(eval::console::Kind::System, "; Saved the change set " + in_quotes(name));
      show_change_set(set, int(Mode::kept), *cs::safe_name(name));
      change_sets_panel().footer("Saved as " + *cs::safe_name(name) + ".edn");
    };
    std::error_code ec;
    // An existing file asks first; only the first button, Replace, saves, and only while the
    // window stays open.
    if (file && fs::exists(dir / (*file + ".edn"), ec)) {
      std::weak_ptr<WindowImpl> weak = weak_from_this();
      ui::tabs::Alert alert{"Replace the change set " + in_quotes(*file) + "?",
                            "A change set is kept under that name already; saving replaces it.", {"Replace", "Cancel"}, 1, 1};
      return show_alert(window_, alert, [weak, save](int choice) {
        auto self = weak.lock();
        if (self && !self->closed_ && choice == 0) save(true);
      });
    }
    return save(false);
  }
  if (act == "delete") {
    if (change_sets_.kept.empty()) return say(eval::console::Kind::System, "; Only a kept set can be deleted.");
    if (auto why = cs::delete_set(change_set_dir(), change_sets_.kept)) return change_sets_panel().footer(*why);
    say(eval::console::Kind::System, "; Deleted the change set " + in_quotes(change_sets_.kept));
    change_sets_.kept.clear();
    return hide_panel();
  }
  // An agent's set is refused here, since its forms have no earlier text in a tab.
  if (act == "revert") {
    if (change_sets_.mode == int(Mode::agent))
      return say(eval::console::Kind::System,
                 "; An agent's set can be applied or deleted, not reverted: its forms were never in your tabs.");
    return change_set_revert();
  }
  // Refused while anything evaluates, since the forms go one after another and each waits on the
  // last.
  if (act == "apply") {
    if (rt_.ev && rt_.ev->is_evaluating())
      return say(eval::console::Kind::System, "; Something is already running: Stop it first.");
    return change_set_apply_checked(change_sets_.set);
  }
}

// Before the first form goes: every file of the project the runtime runs, and its namespace one the runtime can evaluate in. The
// in-process session and the kelp child evaluate each form quietly in its file's namespace (the child would fall back
// to its session's for one it doesn't have, so it is asked first); the attached and launched runtimes switch
// namespace themselves; any other runtime is told none, so a file with an ns form stops the apply.
void WindowImpl::change_set_apply_checked(Value set) {
  if (!rt_.ev) return change_sets_panel().footer("Nothing was sent: the window has no runtime.");
  // The project the runtime runs, and each file's own: a form of another project would land in the wrong program.
  std::error_code ec;
  // Every entry's project folder, as find_project answers it, must equal the runtime's canonical
  // project folder. Both may be none, and then they match.
  const std::optional<fs::path> running =
      rt_.sel.project_dir ? std::optional<fs::path>(fs::weakly_canonical(*rt_.sel.project_dir, ec)) : std::nullopt;
  std::vector<std::string> names;
  for (const Value& e : entries_of(set)) {
    const std::string path = text_at(e, "path");
    const std::optional<eval::dialect::Project> own = eval::dialect::find_project(eval::dialect::profiles(), path);
    if ((own ? std::optional<fs::path>(own->dir) : std::nullopt) != running)
      return change_sets_panel().footer("Nothing was sent: " + fs::path(path).filename().string() +
                                        " belongs to another project.");
    std::string file_text;
    // An open tab's text is preferred to the file on disk, so an unsaved ns form counts.
    if (auto idx = ui::tabs::find_open(tab_views(), path)) file_text = tabs_.all[*idx].editor->text();
    else if (auto b = app::text_file::read_regular(path, cs::MAX_SET_BYTES); b.text) file_text = *b.text;
    std::optional<std::string> ns = eval::evaluator::ns_form_name(file_text);
    if (!ns) continue;
    using eval::dialect::Runtime;
    const Runtime r = rt_.sel.runtime;
    const bool kelp_child = r == Runtime::Nrepl && rt_.sel.profile && rt_.sel.profile->id == "kelp";
    if (r == Runtime::InProcess && !kelp::rt::find_ns(*ns))
      return change_sets_panel().footer("Nothing was sent: the namespace " + *ns + " isn't loaded: Run " +
                                        fs::path(path).filename().string() + " first.");
    if (r != Runtime::InProcess && !kelp_child && r != Runtime::Attach && r != Runtime::Launch)
      return change_sets_panel().footer("Nothing was sent: this runtime can't be told a namespace, and " +
                                        fs::path(path).filename().string() + " names one.");
    // Only the kelp child is asked, each namespace once.
    if (kelp_child && std::find(names.begin(), names.end(), *ns) == names.end()) names.push_back(*ns);
  }
  if (names.empty()) return change_set_apply(0, set);
  // One quiet question for the child: which of the files' namespaces it has. Names travel as printed symbols.
  std::string code = "(mapv (comp some? find-ns) '[";
  for (const std::string& n : names) code += kelp::pr_str(kelp::symbol(n)) + " ";
  code += "])";
  eval::evaluator::EvalOptions o;
  o.quiet = true;
  std::weak_ptr<WindowImpl> weak = weak_from_this();
  o.on_complete = [weak, names, set](const eval::Result& r) {
    on_gui([weak, names, set, r] {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      if (r.status != eval::Status::Ok)
        return self->change_sets_panel().footer("Nothing was sent: the runtime couldn't say which namespaces it has.");
      auto read = kelp::read_edn(r.printed);
      // An answer that doesn't read as a vector fails the check at the first name.
      const Value found = read ? read.value() : Value();
      for (size_t i = 0; i < names.size(); ++i) {
        const Value* yes = found.is(kelp::Kind::Vector) ? kelp::vector_get(found, static_cast<int64_t>(i)) : nullptr;
        if (!yes || !yes->truthy())
          return self->change_sets_panel().footer("Nothing was sent: the namespace " + names[i] +
                                                  " isn't loaded in the runtime: Run its file first.");
      }
      self->change_set_apply(0, set);
    });
  };
  // A non-empty answer from eval means it didn't start.
  if (rt_.ev->eval(code, std::move(o))) change_sets_panel().footer("Nothing was sent: the runtime is busy.");
}

// Each file's tab (opened when it isn't) gets the forms' earlier text back as one undo step.
void WindowImpl::change_set_revert() {
  // Entries are grouped by file; order keeps the files in the order they first appear.
  std::map<std::string, std::vector<Value>> by_file;
  std::vector<std::string> order;
  for (const Value& e : entries_of(change_sets_.set)) {
    const std::string path = text_at(e, "path");
    if (!by_file.contains(path)) order.push_back(path);
    by_file[path].push_back(e);
  }
  std::vector<std::string> skipped;
  size_t reverted = 0;
  for (const std::string& path : order) {
    // A file that can't be opened is skipped with its reason. open_file selects its tab, so
    // active() is that file's tab afterwards.
    if (auto why = open_file(path)) {
      skipped.push_back(fs::path(path).filename().string() + " (" + *why + ")");
      continue;
    }
    TabRec* t = active();
    if (!t) continue;
    cs::RevertEdits r = cs::revert_edits(by_file[path], kelp::to_u32(t->editor->text()));
    for (const auto& s : r.skipped) skipped.push_back(s.name + " (" + s.reason + ")");
    if (r.edits.empty()) continue;
    text::EditOp op;
    for (auto& [start, end, replacement] : r.edits) op.edits.push_back({start, end, replacement});
    // The caret moves with the edits. For example, a caret after a form that grows by 5 characters
    // ends 5 further on.
    op.caret = text::shift_offset(op.edits, t->editor->snapshot().caret);
    // Only edits that apply_op accepts are counted as reverted.
    if (t->editor->apply_op(op)) reverted += r.edits.size();
  }
  std::string note = "Reverted " + std::to_string(reverted) + (reverted == 1 ? " form." : " forms.");
  if (!skipped.empty()) {
    std::string all;
    for (const auto& s : skipped) all += (all.empty() ? "" : "; ") + s;
    say(eval::console::Kind::System, "; Revert skipped " + all);
  }
  change_sets_panel().footer(note);
}

// Form i of the set, in its file's namespace; the next goes only when this one ended well.
void WindowImpl::change_set_apply(size_t i, Value set) {
  // Called again from each form's completion with i + 1, so the forms go one at a time. i past the
  // end means every form ended well.
  const std::vector<Value> entries = entries_of(set);
  if (i >= entries.size()) return change_sets_panel().footer("Applied all " + std::to_string(entries.size()) + " forms.");
  if (!rt_.ev) return change_sets_panel().footer("Nothing was sent: the window has no runtime.");
  const Value& e = entries[i];
  const std::string path = text_at(e, "path");
  std::string file_text;
  if (auto idx = ui::tabs::find_open(tab_views(), path)) file_text = tabs_.all[*idx].editor->text();
  else if (auto b = app::text_file::read_regular(path, cs::MAX_SET_BYTES); b.text) file_text = *b.text;
  // The window's own completion from eval_options is kept and called first, then the next step is
  // chosen.
  eval::evaluator::EvalOptions o = eval_options(false);
  o.quiet = true;
  o.ns_source = file_text;
  o.path = path;
  console_->echo_entry(text_at(e, "text"), true);
  auto inner = o.on_complete;
  std::weak_ptr<WindowImpl> weak = weak_from_this();
  o.on_complete = [inner, weak, i, set](const eval::Result& r) {
    if (inner) inner(r);
    const bool ok = r.status == eval::Status::Ok;
    // An error or a stop ends the chain with its own sentence; any other status that isn't Ok uses
    // the result's text.
    const std::string why = r.status == eval::Status::Error ? "form " + std::to_string(i + 1) + " threw, so the rest wasn't sent"
                            : r.status == eval::Status::Interrupted ? "it was stopped"
                                                                    : r.text;
    on_gui([weak, i, set, ok, why] {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      if (ok) return self->change_set_apply(i + 1, set);
      self->change_sets_panel().footer("Stopped: " + why + ".");
    });
  };
  // A busy runtime at the first form means nothing went; at a later one, the earlier forms already
  // ran.
  if (auto busy = rt_.ev->eval(text_at(e, "text"), std::move(o)))
    change_sets_panel().footer(std::string(i == 0 ? "Nothing was sent: " : "Stopped: ") + "the runtime is busy.");
}

// Answers "" before the panel has been made.
std::string WindowImpl::change_set_text() { return change_sets_.panel ? change_sets_.panel->text() : ""; }

}  // namespace orrery::gtk
