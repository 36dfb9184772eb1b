// The Reader panel's commands: the documentation of the var at the caret as a page, the guide's pages, and pages
// bookmarked in the settings. A var is asked of the runtime on the help worker, as quick docs ask; its source is read
// there too, from the file the runtime names (or kelp's own sources), and from the open tab when it shows that file.
#include "orrery/gtk/window/shell.hpp"


#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/lib/embedded.hpp"
#include "orrery/app/text_file.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/console_view.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/gtk/palette_view.hpp"
#include "orrery/gtk/parts/reader.hpp"
#include "orrery/text/help.hpp"
#include "orrery/text/syntax_defs.hpp"
#include "orrery/ui/settings.hpp"

namespace fs = std::filesystem;

namespace orrery::gtk {

namespace {

namespace dp = ui::doc_pages;
using kelp::Value;

// A source file larger than this is not read for one definition.
constexpr size_t MAX_SOURCE_BYTES = 8 << 20;

// Kelp's embedded sources are looked up by name first. Any other name is read only when it is an
// absolute path, and only up to MAX_SOURCE_BYTES, which is 8 << 20 = 8,388,608 bytes.
std::optional<std::string> read_source(const std::string& file) {
  if (auto embedded = kelp::lib::embedded_source(file)) return std::string(*embedded);
  if (!fs::path(file).is_absolute()) return std::nullopt;
  return app::text_file::read_regular(file, MAX_SOURCE_BYTES).text;
}

// This yields a value only when m is a map and the value under the keyword is a String. A key that
// is missing or holds another kind gives nothing.
std::optional<std::string> string_at(const Value& m, const char* key) {
  const Value* v = kelp::is_map(m) ? kelp::get(m, kelp::keyword(key)) : nullptr;
  if (v && v->is(kelp::Kind::String)) return std::string(kelp::str_view(*v));
  return std::nullopt;
}

bool is_real_file(const std::optional<std::string>& file) {
  // The placeholder names a runtime may give for a var without a file count as no file at all.
  return file && !file->empty() && *file != "unknown" && *file != "NO_SOURCE_PATH" && *file != "NO_SOURCE_FILE";
}

}  // namespace

// The panel is made on first use and kept. Its callbacks hold a weak pointer to the window.
ReaderPanel& WindowImpl::reader() {
  if (!reader_) {
    auto weak = weak_from_this();
    reader_ = ReaderPanel::make({[weak](const std::string& url) {
                                   auto self = weak.lock();
                                   if (!self) return;
                                   // A link that can't open says why where a command would.
                                   try {
                                     self->reader_open(url);
                                   } catch (const std::exception& e) {
                                     // A link that can't open puts the exception's text in the
                                     // status bar, so it doesn't escape into the panel.
                                     self->set_status(e.what());
                                   }
                                 },
                                 [weak] {
                                   // The second callback hands focus back to the active tab's
                                   // editor, if there is one.
                                   if (auto self = weak.lock())
                                     if (auto ed = self->active_editor()) ed->focus();
                                 }});
  }
  return *reader_;
}

void WindowImpl::docs_show() {
  std::optional<text::Snapshot> snap;
  // The symbol at the caret is taken from the console's input when the console has focus, and from
  // the active editor otherwise.
  if (gtk_widget_has_focus(GTK_WIDGET(console_->view()))) snap = console_->input_snapshot();
  else if (auto ed = active_editor()) snap = ed->snapshot();
  std::optional<text::help::Target> target = snap ? text::help::target(*snap) : std::nullopt;
  if (!target) {
    // Nothing at the caret: the page shown last, or the guide's index.
    if (reader().current()) return show_panel("reader");
    return reader_open(dp::guide_url(dp::GUIDE_INDEX));
  }
  // lookup_name works out the name to ask for from the symbol and the snapshot's text.
  reader_lookup(text::help::lookup_name(snap->text, kelp::to_utf8(target->symbol)));
}

void WindowImpl::reader_open(const std::string& url) {
  std::optional<dp::Address> address = dp::parse_url(url);
  if (!address) throw std::runtime_error("The Reader can't open " + url + ".");
  // A var address is looked up as "ns/name". Only guide pages go on from here.
  if (address->kind == dp::Address::Kind::Var) return reader_lookup(address->ns + "/" + address->name);
  ++reader_generation_;  // an answer still on its way no longer shows
  std::optional<dp::Page> page = dp::guide_page(address->name);
  // A URL that parses but names no guide page throws, and the message shows where commands show
  // errors.
  if (!page) throw std::runtime_error("The guide has no page " + address->name + ".");
  reader().show(std::move(*page));
  show_panel("reader");
}

void WindowImpl::reader_lookup(const std::string& sym) {
  // A note shows at once so the panel isn't empty while the worker runs.
  reader().show_note(sym, "Looking up " + sym + "\u2026");
  show_panel("reader");
  // This request's generation is the value after the increment. reader_answer drops any answer
  // whose generation is no longer the latest.
  const unsigned gen = ++reader_generation_;
  eval::evaluator::EvaluatorPtr ev = rt_.ev;
  // The namespace is captured now, so a missing-page answer names the namespace in use when the
  // lookup was asked.
  const std::string ns = ev ? ev->prompt_ns() : std::string(text::DEFAULT_NS);
  // On the help worker: the runtime's answer, with the definition's text from its file when that can be read.
  auto lookup = [ev, sym]() -> Value {
    // On the worker, :source is added only when the answer names a real file and an integer :line,
    // and the file reads and has a form at that line. Otherwise the runtime's answer passes
    // through unchanged.
    Value doc = ev ? ev->lookup(sym, 0) : Value();
    std::optional<std::string> file = string_at(doc, "file");
    const Value* line = kelp::is_map(doc) ? kelp::get(doc, kelp::keyword("line")) : nullptr;
    if (is_real_file(file) && line && line->is_int())
      if (std::optional<std::string> text = read_source(*file))
        if (std::optional<std::string> form = dp::form_at_line(*text, line->as_int()))
          doc = kelp::assoc(doc, kelp::keyword("source"), kelp::make_string(*form));
    return doc;
  };
  auto weak = weak_from_this();
  eval::evaluator::HelpAnswer a = eval::evaluator::ask_help(*rt_.help_worker, lookup, [weak, gen, sym, ns](const Value& r) {
    on_gui([weak, gen, sym, ns, r] {
      if (auto self = weak.lock(); self && !self->closed_) self->reader_answer(gen, sym, ns, r);
    });
  });
  // When ask_help answers at once, the answer is handled here directly; otherwise it arrives later
  // through on_gui.
  if (a.now) reader_answer(gen, sym, ns, a.r);
}

void WindowImpl::reader_answer(unsigned gen, const std::string& sym, const std::string& ns, const Value& r) {
  // A later lookup or guide page has bumped the generation, so this answer no longer shows.
  if (gen != reader_generation_) return;
  if (std::optional<std::string> problem = eval::evaluator::help_error(r)) return reader().show_note(sym, *problem);
  std::optional<text::DocMap> doc = text::doc_map_of(r);
  // Anything but a Found answer shows the missing page, using the namespace captured when the
  // lookup was asked.
  if (!doc || doc->status != text::DocStatus::Found) return reader().show(dp::missing_page(sym, ns));
  dp::VarDoc var;
  var.ns = doc->ns.value_or("");
  var.name = doc->name.value_or(sym);
  var.arglists = doc->arglists;
  var.doc = doc->doc;
  var.macro = doc->is_macro;
  var.special_form = doc->special_form;
  if (is_real_file(doc->file)) {
    // With a line the location reads "file:line", for example "/src/a.kelp:12"; without one it is
    // just the file.
    var.location = text::help::location_line(doc->line ? *doc->file + ":" + std::to_string(*doc->line) : *doc->file);
    // A file open in a tab reads as the tab shows it.
    for (const TabRec& t : tabs_.all) {
      // Only a tab whose path string equals the runtime's file exactly is used. If several match,
      // the last one's form wins.
      if (!doc->line || !t.path || !t.editor || t.path->string() != *doc->file) continue;
      const std::string text = kelp::to_utf8(t.editor->snapshot().text);
      if (std::optional<std::string> form = dp::form_at_line(text, *doc->line)) var.source = form;
    }
  }
  // The form read from the file on the worker is used only when no open tab gave one.
  if (!var.source) var.source = string_at(r, "source");
  reader().show(dp::var_page(var));
}

void WindowImpl::docs_bookmark() {
  const dp::Page* page = reader_ ? reader_->current() : nullptr;
  if (!page) throw std::runtime_error("The Reader shows no page to bookmark.");
  const fs::path& file = settings_file();
  // The bookmarks are read from the file again, not from the held map, so bookmarks saved
  // elsewhere are kept.
  ui::settings::BookmarksForWrite got = ui::settings::bookmarks_for_write(file);
  if (got.error) throw std::runtime_error(*got.error);
  std::vector<Value> list = got.bookmarks.value_or(std::vector<Value>{});
  for (const Value& b : list) {
    // A page whose URL is already bookmarked changes nothing, and the status bar says so.
    if (string_at(b, "url") == page->url) return set_status(page->title + " is bookmarked already");
  }
  list.push_back(kelp::make_map({kelp::keyword("url"), kelp::make_string(page->url), kelp::keyword("title"),
                                 kelp::make_string(page->title)}));
  // The whole vector is written under :doc-bookmarks. The held map is then updated the same way
  // save_setting updates it.
  const Value change = kelp::make_map({kelp::keyword("doc-bookmarks"), kelp::make_vector(list)});
  if (std::optional<std::string> problem = ui::settings::save_settings(file, change))
    throw std::runtime_error(*problem);
  prefs_.settings = kelp::is_map(prefs_.settings)
                        ? kelp::assoc(prefs_.settings, kelp::keyword("doc-bookmarks"), kelp::make_vector(list))
                        : change;
  set_status("Bookmarked " + page->title);
}

void WindowImpl::docs_bookmarks() {
  // Read afresh: another window may have bookmarked a page since. A page the file holds badly is left out.
  const Value settings = ui::settings::load_settings(settings_file()).settings;
  const Value* list = kelp::is_map(settings) ? kelp::get(settings, kelp::keyword("doc-bookmarks")) : nullptr;
  std::vector<Value> pages;
  // The bookmarks must be a collection that isn't a map. Each entry is kept only if is_doc_page
  // accepts it.
  if (list && list->is_obj() && !kelp::is_map(*list)) list->obj()->each([&](const Value& b) {
    if (ui::settings::is_doc_page(b)) pages.push_back(b);
    return true;
  });
  std::vector<keys::palette::Entry> choices;
  for (const Value& b : pages) {
    // A bookmark without a title is listed under its URL.
    const std::string url = string_at(b, "url").value_or("");
    choices.push_back(keys::palette::make_entry(kelp::make_string(url), string_at(b, "title").value_or(url), {},
                                                "bookmark"));
  }
  // An empty list throws instead of opening an empty chooser.
  if (choices.empty()) throw std::runtime_error("No bookmarked pages yet: Bookmark This Page keeps the page the Reader shows.");
  open_reader_chooser(std::move(choices));
}

void WindowImpl::docs_guide() {
  std::vector<keys::palette::Entry> choices;
  for (const dp::GuideEntry& g : dp::guide_entries())
    choices.push_back(keys::palette::make_entry(kelp::make_string(dp::guide_url(g.id)), g.title, {}, "guide"));
  open_reader_chooser(std::move(choices));
}

void WindowImpl::open_reader_chooser(std::vector<keys::palette::Entry> choices) {
  open_chooser(std::move(choices), [](WindowImpl& w, const keys::palette::Entry& e) {
    // Only an entry whose id is a string is opened, as a URL.
    if (e.id.is(kelp::Kind::String)) w.reader_open(std::string(kelp::str_view(e.id)));
  });
}

// The palette-like chooser the Reader's bookmarks and guide pages and the kept change sets open in.
void WindowImpl::open_chooser(std::vector<keys::palette::Entry> choices, ChooserRun run) {
  // The choices and the action live on the window and are read through the weak pointer each time.
  // One palette is therefore reused, with whatever was set last.
  reader_choices_ = std::move(choices);
  chooser_run_ = std::move(run);
  if (!reader_chooser_) {
    auto weak = weak_from_this();
    PaletteOptions o;
    o.entries = [weak] {
      auto self = weak.lock();
      return self ? self->reader_choices_ : std::vector<keys::palette::Entry>{};
    };
    o.run = [weak](const keys::palette::Entry& e) {
      auto self = weak.lock();
      if (self && self->chooser_run_) self->chooser_run_(*self, e);
    };
    o.report = [weak](const std::string& message) {
      if (auto self = weak.lock()) self->set_status(message);
    };
    reader_chooser_ = PaletteView::make(std::move(o));
  }
  GtkWidget* column = gtk_window_get_child(window_);
  const int width = gtk_widget_get_width(column);
  // The chooser is anchored to a 1×1 point at the horizontal middle of the window's child, 48 px
  // from the top.
  reader_chooser_->open(column, GdkRectangle{width / 2, 48, 1, 1});
}

std::vector<std::string> WindowImpl::reader_lines() { return reader().lines(); }

bool WindowImpl::reader_follow(const std::string& link_text) { return reader().open_link(link_text); }

// Any negative delta steps back once and any other steps forward once, whatever its size.
bool WindowImpl::reader_step(int delta) { return delta < 0 ? reader().back() : reader().forward(); }

}  // namespace orrery::gtk
