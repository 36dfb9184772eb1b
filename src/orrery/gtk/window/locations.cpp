// The Locations panel in the window: the uses of the var at the caret (in the tab, or in every Clojure file of the
// project, open tabs read as they stand), and the differences of the tab's text from git HEAD, the file on disk or
// its last Run. Work that reads files or runs git goes off the GTK thread; the list comes back to it.
#include "orrery/gtk/window/shell.hpp"

#include <algorithm>
#include <map>
#include <thread>

#include "kelp/data/string.hpp"
#include "orrery/app/text_file.hpp"
#include "orrery/gtk/buffer.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/gtk/parts/locations.hpp"
#include "orrery/project/git.hpp"
#include "orrery/text/commands.hpp"
#include "orrery/text/line_diff.hpp"
#include "orrery/text/syntax_defs.hpp"
#include "orrery/text/usages.hpp"

namespace orrery::gtk {

namespace {

namespace fs = std::filesystem;

constexpr size_t MAX_FILE_BYTES = 4u << 20;  // a file larger than this is no source a person edits
constexpr size_t MAX_FILES = 20000;

bool is_clojure_file(const fs::path& p) {
  const std::string ext = p.extension().string();
  return ext == ".clj" || ext == ".cljc" || ext == ".cljs" || ext == ".cljd" || ext == ".bb" || ext == ".jank";
}

bool skipped_folder(const std::string& name) {
  return name.starts_with('.') || name == "target" || name == "node_modules" || name == "out";
}

std::optional<std::string> read_text(const fs::path& p) { return app::text_file::read_regular(p, MAX_FILE_BYTES).text; }

// The project's Clojure files, hidden and build folders left out, never following a link out of the tree.
std::vector<fs::path> project_files(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end && out.size() < MAX_FILES; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    if (e.is_directory(ec) && !e.is_symlink(ec)) {
      if (skipped_folder(e.path().filename().string())) it.disable_recursion_pending();
      continue;
    }
    if (e.is_regular_file(ec) && is_clojure_file(e.path())) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string line_text(std::u32string_view text, int64_t line) {
  size_t at = 0;
  for (int64_t l = 1; l < line && at < text.size(); ++l) {
    const size_t nl = text.find(U'\n', at);
    if (nl == std::u32string_view::npos) return "";
    at = nl + 1;
  }
  const size_t nl = text.find(U'\n', at);
  return kelp::to_utf8(text.substr(at, nl == std::u32string_view::npos ? std::u32string_view::npos : nl - at));
}

std::vector<Place> uses_in(const fs::path& path, std::u32string_view text, const text::usages::VarName& var) {
  std::vector<Place> out;
  for (const text::usages::Usage& u : text::usages::find_usages(text, var)) {
    const size_t nl = text.rfind(U'\n', static_cast<size_t>(std::max<text::Offset>(u.span.start - 1, 0)));
    const int64_t line_start = u.span.start == 0 || nl == std::u32string_view::npos ? 0 : static_cast<int64_t>(nl) + 1;
    out.push_back({path, u.line, u.span.start - line_start, line_text(text, u.line)});
  }
  return out;
}

// The top-level form at the caret, as 1-based first and last lines.
std::optional<std::pair<int64_t, int64_t>> form_lines_at(const std::u32string& text, text::Offset caret) {
  for (const text::FormNode& f : text::top_level_forms(text)) {
    if (caret < f.start || caret > f.end) continue;
    const auto line_of = [&](text::Offset o) {
      return 1 + static_cast<int64_t>(std::count(text.begin(), text.begin() + o, U'\n'));
    };
    return std::pair{line_of(f.start), line_of(std::max(f.start, f.end - 1))};
  }
  return std::nullopt;
}

}  // namespace

std::string plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The places of the var at the caret that find gives per file: in the tab only, or across the project's files.
void WindowImpl::list_places(bool whole_project, bool definitions) {
  TabRec* t = active();
  if (!t) return;
  const std::u32string text = kelp::to_u32(t->editor->text());
  const std::optional<text::usages::VarName> var =
      text::usages::resolve_at(text, gtk::caret(t->editor->buffer()));
  if (!var) {
    set_status(definitions ? "Put the caret on a var's name to list its definitions."
                           : "Put the caret on a var's name: a local has no uses beyond its form.");
    return;
  }
  const std::string name = kelp::to_utf8(var->ns) + "/" + kelp::to_utf8(var->name);
  const std::string what = (definitions ? "Definitions of " : "Uses of ") + name;
  auto find = [var = *var, definitions](const fs::path& path, std::u32string_view text) {
    if (!definitions) return uses_in(path, text, var);
    std::vector<Place> out;
    const text::usages::NsDecl decl = text::usages::read_ns(text);
    if ((decl.name.empty() ? std::u32string(U"user") : decl.name) != var.ns) return out;
    for (const text::DefinitionHit& d : text::find_definitions(text, var.name))
      out.push_back({path, d.line, 0, line_text(text, d.line)});
    return out;
  };
  const fs::path tab_path = t->path ? *t->path : fs::path(ui::tabs::labels(tab_views())[active_index()]);
  if (!whole_project || !root()) {
    std::vector<Place> places = find(tab_path, text);
    const std::string where = t->path ? t->path->filename().string() : "this tab";
    panels_.locations->show(what + " in " + where + ": " + plural(places.size(), "place", "places") + ".",
                            std::move(places), root(), "Nothing found: " + what + " in " + where + ".");
    show_panel("locations");
    return;
  }
  // Open tabs are read as they stand, saved or not; every other file from disk.
  std::map<fs::path, std::u32string> open_texts;
  for (TabRec& tab : tabs_.all)
    if (tab.path) {
      std::error_code ec;
      open_texts[fs::weakly_canonical(*tab.path, ec)] = kelp::to_u32(tab.editor->text());
    }
  set_status("Finding the " + std::string(definitions ? "definitions" : "uses") + " of " + name + "\u2026");
  const fs::path project = *root();
  const std::string needle = kelp::to_utf8(var->name);
  std::weak_ptr<WindowImpl> weak = weak_from_this();
  std::thread([weak, project, open_texts = std::move(open_texts), find, needle, what, name] {
    std::vector<Place> places;
    size_t files = 0;
    for (const fs::path& file : project_files(project)) {
      ++files;
      std::error_code ec;
      std::vector<Place> found;
      if (auto open = open_texts.find(fs::weakly_canonical(file, ec)); open != open_texts.end()) {
        found = find(file, open->second);
      } else {
        const std::optional<std::string> disk = read_text(file);
        if (!disk || disk->find(needle) == std::string::npos) continue;
        found = find(file, kelp::to_u32(*disk));
      }
      places.insert(places.end(), found.begin(), found.end());
    }
    on_gui([weak, places = std::move(places), files, what, name]() mutable {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      const size_t n = places.size();
      self->panels_.locations->show(what + " in the project: " + plural(n, "place", "places") + " in " +
                                        plural(files, "file", "files") + " searched.",
                                    std::move(places), self->root(),
                                    "Nothing found: " + what + " in the project's " + plural(files, "file", "files") +
                                        ".");
      self->show_panel("locations");
      self->set_status(n ? "Found " + plural(n, "place", "places") + " for " + name + "." : "Nothing found for " + name + ".");
    });
  }).detach();
}

// The differences of the tab's text from another version of it: git HEAD (asked of git off the GTK thread), the
// file on disk or its last Run. With form_only, only those inside the top-level form at the caret. The other version
// is kept, so Take can put its lines back.
void WindowImpl::compare_with(const std::string& other, bool form_only) {
  TabRec* t = active();
  if (!t) return;
  const std::optional<fs::path> path = t->path;
  const int tab_id = t->id;
  auto show = [weak = weak_from_this(), tab_id, form_only](const std::string& against, std::optional<std::string> text,
                                                            const std::string& error) {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    if (text) self->compared_ = Compared{tab_id, against, *text};
    self->list_differences(tab_id, against, text, error, form_only);
  };
  if (other == "head") {
    set_status("Asking git for " + (path ? path->filename().string() : std::string("this tab")) + " at HEAD\u2026");
    std::thread([path, show] {
      project::git::Text head = path ? project::git::head_text(*path) : project::git::Text{std::nullopt, project::git::UNSAVED};
      on_gui([head, show] { show("git HEAD", head.text, head.error); });
    }).detach();
    return;
  }
  if (other == "disk") {
    if (!path) return show("the file on disk", std::nullopt, "This tab has never been saved, so there is no file to compare with.");
    const std::optional<std::string> disk = read_text(*path);
    return show("the file on disk", disk, disk ? "" : "The file on disk couldn't be read.");
  }
  if (!t->last_run) return show("its last Run", std::nullopt, "This tab hasn't had a whole Run that ended well yet.");
  show("its last Run", kelp::to_utf8(*t->last_run), "");
}

void WindowImpl::list_differences(int tab_id, const std::string& against, const std::optional<std::string>& other,
                                  const std::string& error, bool form_only) {
  auto i = index_of(tab_id);
  if (!i) return;
  TabRec& t = tabs_.all[*i];
  const std::string text = t.editor->text();
  const fs::path shown = t.path ? *t.path : fs::path(ui::tabs::labels(tab_views())[*i]);
  const std::string file = shown.filename().string();
  std::vector<text::line_diff::Place> changes;
  std::string note = error;
  std::string subject = file;
  if (other) {
    changes = text::line_diff::changed_places(text::line_diff::diff(*other, text));
    note = file + " is the same as " + against + ".";
    if (form_only) {
      const std::u32string u = kelp::to_u32(text);
      const auto lines = form_lines_at(u, gtk::caret(t.editor->buffer()));
      if (!lines) {
        changes.clear();
        note = "Put the caret in a top-level form to compare only that form.";
      } else {
        std::erase_if(changes, [&](const text::line_diff::Place& p) {
          return p.line < lines->first || p.line > lines->second;
        });
        subject = "The form at line " + std::to_string(lines->first) + " of " + file;
        note = subject + " is the same as in " + against + ".";
      }
    }
  }
  std::vector<Place> places;
  for (const text::line_diff::Place& p : changes) places.push_back({shown, p.line, 0, p.text});
  const size_t n = places.size();
  panels_.locations->show(subject + " against " + against + ": " + plural(n, "difference", "differences") + ".",
                          std::move(places), root(), note);
  show_panel("locations");
}

// Take: the compared version's lines in place of the change at the caret, as one undo step.
void WindowImpl::compare_take() {
  TabRec* t = active();
  if (!t || !compared_ || compared_->tab_id != t->id)
    return set_status("Compare this tab first (with the disk, git HEAD or the last Run), then take a difference.");
  const std::string text = t->editor->text();
  GtkTextBuffer* buf = t->editor->buffer();
  GtkTextIter at;
  gtk_text_buffer_get_iter_at_offset(buf, &at, static_cast<int>(gtk::caret(buf)));
  const int64_t line = gtk_text_iter_get_line(&at) + 1;
  const auto hunk = text::line_diff::hunk_at(text::line_diff::diff(compared_->other, text), line);
  if (!hunk) return set_status("The caret's line is the same in " + compared_->against + ": nothing to take.");
  // The change's lines as offsets: from the start of its first line to the start of the line after its last.
  const std::u32string u = kelp::to_u32(text);
  auto line_start = [&](int64_t l) -> text::Offset {
    size_t pos = 0;
    for (int64_t k = 1; k < l; ++k) {
      const size_t nl = u.find(U'\n', pos);
      if (nl == std::u32string::npos) return static_cast<text::Offset>(u.size());
      pos = nl + 1;
    }
    return static_cast<text::Offset>(pos);
  };
  const text::Offset from = line_start(hunk->first);
  text::Offset to = line_start(hunk->first + hunk->count);
  std::u32string with;
  for (const std::string& l : hunk->old_lines) with += kelp::to_u32(l) + U"\n";
  // The text's last line may have no line feed; what replaces it keeps that so.
  if (hunk->count > 0 && to == static_cast<text::Offset>(u.size()) && (u.empty() || u.back() != U'\n') &&
      !with.empty())
    with.pop_back();
  text::EditOp op;
  op.edits.push_back({from, to, with});
  op.caret = from;
  if (!t->editor->apply_op_plain(op)) return set_status("Couldn't take the change here: the tab is read-only.");
  set_status("Took " + plural(hunk->old_lines.size(), "line", "lines") + " from " + compared_->against + ".");
  list_differences(t->id, compared_->against, compared_->other, "", false);
}

void WindowImpl::locations_step(int delta) {
  if (!panels_.locations->step(delta))
    set_status("No places listed: List Usages, a Compare command or a test run fills the Locations panel.");
}

std::vector<std::string> WindowImpl::locations_lines() { return panels_.locations->lines(); }

}  // namespace orrery::gtk
