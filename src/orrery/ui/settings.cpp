/*
 * Reads, checks and writes the settings EDN file. load_settings reads the file and runs a Loader
 * over it, which copies each known key that passes its check onto the defaults (only :theme) and
 * collects one warning, prefixed with the path, for each key it refuses; a file that can't be read
 * or parsed gives the defaults with a single warning. Every save goes through update_settings:
 * update takes the file lock, reads the current map, asks a Change for the keys to write or a
 * refusal, then writes the edited text. save_settings and save_plugin_disabled are Changes built
 * on that path, and bookmarks_for_write reads the bookmarks strictly for a later write.
 */
#include "orrery/ui/settings.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "kelp/data/heap_budget.hpp"
#include "kelp/data/map.hpp"
#include "kelp/data/set.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/read/edn.hpp"
#include "orrery/app/file_lock.hpp"
#include "orrery/app/text_file.hpp"
#include "orrery/eval/dialect.hpp"
#include "orrery/keys/key_sets.hpp"
#include "orrery/text/edn_edit.hpp"
#include "orrery/ui/layouts.hpp"
#include "orrery/ui/theme.hpp"

namespace orrery::ui::settings {

namespace fs = std::filesystem;
using kelp::Value;

namespace {

Value kw(std::string_view name) { return kelp::keyword(name); }

// Turns an errno into the sentence std::generic_category gives for it.
std::string reason_of(int err) { return std::error_code(err, std::generic_category()).message(); }

// A keyword without a namespace whose name is one of names.
bool plain_keyword_in(const Value& v, const auto& names) {
  // A namespaced keyword such as :a/dark is refused even when its name matches.
  if (!kelp::is_keyword(v) || v.as<kelp::Keyword>().has_ns()) return false;
  std::string_view name = v.as<kelp::Keyword>().name();
  for (const auto& n : names)
    if (name == n) return true;
  return false;
}

// Copies a collection's elements in its own order; the callback returns true so the walk never
// stops early, and a value with no object (nil, a number) gives an empty vector.
std::vector<Value> items(const Value& coll) {
  std::vector<Value> out;
  if (const kelp::Object* o = coll.obj()) o->each([&](const Value& x) {
      out.push_back(x);
      return true;
    });
  return out;
}

// Both vectors and lists count as a list here; a set does not.
bool is_list(const Value& v) { return v.is(kelp::Kind::Vector) || v.is(kelp::Kind::List); }

// An empty vector passes.
bool is_keyword_vector(const Value& v) {
  if (!v.is(kelp::Kind::Vector)) return false;
  for (const Value& x : items(v))
    if (!kelp::is_keyword(x)) return false;
  return true;
}

// An empty set passes, as does any set whose members are all keywords, namespaced or not.
bool is_id_set(const Value& v) {
  if (!kelp::is_set(v)) return false;
  for (const Value& x : items(v))
    if (!kelp::is_keyword(x)) return false;
  return true;
}

bool is_blank_string(std::string_view s) {
  // The empty string counts as blank, as does one of only whitespace.
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// A map whose keys are all among allowed and whose values all pass ok.
bool map_of(const Value& v, std::initializer_list<std::string_view> allowed, bool (*ok)(const Value&)) {
  if (!kelp::is_map(v)) return false;
  bool good = true;
  // Returning good ends each_entry at the first bad entry, so good stays false; an empty map
  // passes.
  v.obj()->each_entry([&](const Value& k, const Value& x) {
    good = plain_keyword_in(k, allowed) && ok(x);
    return good;
  });
  return good;
}

struct FileText {
  std::optional<std::string> text;  // absent when the file is missing or could not be read
  int error = 0;                    // errno of a failed read; ENOENT for a missing file

  // Only a read with no text and ENOENT counts as missing; any other failure is an unreadable
  // file.
  bool missing() const { return !text && error == ENOENT; }
  // Why the file could not be read, in words.
  std::string reason() const { return error == EINVAL ? "it isn't a regular file" : reason_of(error); }
};

FileText read_file(const fs::path& path) {
  app::text_file::Bytes read = app::text_file::read_regular(path);
  return {std::move(read.text), read.error};
}

// The settings as a new file writes them: one entry a line.
std::string print_settings(const Value& m) {
  // For {:theme :dark :heap-mb 512} this prints "{:theme :dark\n :heap-mb 512}\n", each later
  // entry indented one space; an empty map prints "{}\n". m must be a map, since m.obj() is used
  // as is.
  std::string out = "{";
  bool first = true;
  m.obj()->each_entry([&](const Value& k, const Value& v) {
    out += (first ? "" : "\n ") + kelp::print_edn(k) + " " + kelp::print_edn(v);
    first = false;
    return true;
  });
  return out + "}\n";
}

// ---- loading ----

struct Loader {
  // Begins every warning, so each warning text starts with a space or "'s", e.g. "<path> has no
  // known :theme".
  std::string path;
  // A reference to the parsed value, which must outlive the Loader; in load_settings both live in
  // the same scope.
  const Value& file;  // the map the file holds
  // Starts as the defaults, so each keep overrides a default and a refused key leaves it in place.
  Value out;
  std::vector<std::string> warnings;

  // A key set to nil counts as absent and is skipped without a warning.
  const Value* field(std::string_view key) const {
    const Value* v = kelp::get(file, kw(key));
    return v && !v->is_nil() ? v : nullptr;
  }
  void keep(std::string_view key, const Value& v) { out = kelp::assoc(out, kw(key), v); }
  void warn(std::string text) { warnings.push_back(path + std::move(text)); }

  void theme() {
    const Value* v = field("theme");
    if (!v) return;
    // A refused theme warns but leaves the default :theme that out already holds.
    if (kelp::is_keyword(*v) && !v->as<kelp::Keyword>().has_ns() && ui::theme::is_choice(v->as<kelp::Keyword>().name()))
      keep("theme", *v);
    else
      warn(" has no known :theme, using :" + std::string(ui::theme::DEFAULT_THEME));
  }

  void dialect() {
    const Value* v = field("dialect");
    if (!v) return;
    std::vector<std::string_view> ids;
    // The accepted ids are gathered from the dialect profiles on each call.
    for (const auto& p : eval::dialect::profiles()) ids.push_back(p.id);
    if (plain_keyword_in(*v, ids)) keep("dialect", *v);
    else warn(" names :dialect " + kelp::pr_str(*v) + ", which isn't a known dialect");
  }

  void file_tree() {
    const Value* v = field("file-tree");
    if (!v) return;
    bool good = kelp::is_map(*v);
    if (good) {
      const Value* visible = kelp::get(*v, kw("visible?"));
      const Value* width = kelp::get(*v, kw("width"));
      // Both keys are optional; width must be a positive integer and visible? a boolean, so
      // {:width 0} is refused whole. Other keys are kept as written.
      good = (!visible || visible->is_bool()) && (!width || (width->is_int() && width->as_int() > 0));
    }
    if (good) keep("file-tree", *v);
    else warn(" has an unusable :file-tree, ignoring it");
  }

  // The window's size and the editor's share of it, as the window last closed: {:width :height :split}, each a
  // positive whole number of pixels when present.
  void window() {
    const Value* v = field("window");
    if (!v) return;
    bool good = kelp::is_map(*v);
    // Each of the three keys is optional, but one present must lie in 1..99999, so {:width 1200
    // :split 0} refuses the whole map; once good is false no further key is looked up.
    for (const char* k : {"width", "height", "split"}) {
      const Value* n = good ? kelp::get(*v, kw(k)) : nullptr;
      if (n && !(n->is_int() && n->as_int() > 0 && n->as_int() < 100000)) good = false;
    }
    if (good) keep("window", *v);
    else warn(" has an unusable :window, ignoring it");
  }

  void heap_mb() {
    const Value* v = field("heap-mb");
    if (!v) return;
    // Values under MIN_HEAP_MB are refused; the warning names the value heap_mb() will fall back
    // to.
    if (v->is_int() && v->as_int() >= static_cast<int64_t>(MIN_HEAP_MB)) keep("heap-mb", *v);
    else
      warn(" has an unusable :heap-mb " + kelp::pr_str(*v) + " (it takes a whole number of MB, at least " +
           std::to_string(MIN_HEAP_MB) + "), using " + std::to_string(default_heap_mb()));
  }

  // Used for the four boolean keys load_settings lists; a non-boolean is dropped with a warning.
  void flag(std::string_view key) {
    const Value* v = field(key);
    if (!v) return;
    if (v->is_bool()) keep(key, *v);
    else warn(" has an unusable :" + std::string(key) + ", ignoring it");
  }

  void plugins() {
    const Value* v = field("plugins");
    if (!v) return;
    static const char* bad = "'s :plugins :disabled isn't a set of plugin ids, ignoring it";
    // A :plugins that isn't a map is dropped whole, with the same sentence as a bad :disabled.
    if (!kelp::is_map(*v)) return warn(bad);
    const Value* disabled = kelp::get(*v, kw("disabled"));
    // A bad :disabled is removed but the rest of the :plugins map is kept; a nil :disabled passes
    // as it stands.
    if (disabled && !disabled->is_nil() && !is_id_set(*disabled)) {
      warn(bad);
      return keep("plugins", kelp::dissoc(*v, kw("disabled")));
    }
    keep("plugins", *v);
  }

  void parinfer() {
    const Value* v = field("parinfer");
    if (!v) return;
    if (plain_keyword_in(*v, eval::dialect::parinfer_modes())) keep("parinfer", *v);
    else warn(" has an unknown :parinfer " + kelp::pr_str(*v) + ", using :off");
  }

  void key_set() {
    const Value* v = field("key-set");
    if (!v) return;
    if (plain_keyword_in(*v, keys::key_sets::ids())) keep("key-set", *v);
    else warn(" has an unknown :key-set " + kelp::pr_str(*v) + ", using the default keys");
  }

  void terminal() {
    const Value* v = field("terminal");
    if (!v) return;
    // Only a string with something other than whitespace passes.
    if (v->is(kelp::Kind::String) && !is_blank_string(kelp::str_view(*v))) keep("terminal", *v);
    else warn(" has an unusable :terminal " + kelp::pr_str(*v) + ", using the system's");
  }

  void layouts() {
    const Value* v = field("layouts");
    if (!v) return;
    if (!kelp::is_map(*v)) return warn("'s :layouts isn't a map, ignoring it");
    Value good = kelp::empty_map();
    bool dropped = false;
    // Keeps each entry with a string name and a valid layout and drops the others, with one
    // warning for all; the kept value is always a map, empty when every entry was dropped.
    v->obj()->each_entry([&](const Value& name, const Value& layout) {
      if (name.is(kelp::Kind::String) && ui::layouts::is_valid(layout)) good = kelp::assoc(good, name, layout);
      else dropped = true;
      return true;
    });
    if (dropped) warn("'s :layouts has entries that aren't a name and a layout, ignoring them");
    keep("layouts", good);
  }

  void doc_bookmarks() {
    const Value* v = field("doc-bookmarks");
    if (!v) return;
    if (!is_list(*v)) return warn("'s :doc-bookmarks isn't a list, ignoring it");
    std::vector<Value> pages;
    bool dropped = false;
    // Invalid pages are dropped with a warning, while repeats (by equiv) are dropped silently,
    // keeping the first occurrence; the result is always a vector, even when the file held a list.
    for (const Value& page : items(*v)) {
      if (!is_doc_page(page)) {
        dropped = true;
        continue;
      }
      bool seen = false;
      for (const Value& p : pages) seen = seen || kelp::equiv(p, page);
      if (!seen) pages.push_back(page);
    }
    if (dropped) warn("'s :doc-bookmarks has entries that aren't a doc page, ignoring them");
    keep("doc-bookmarks", kelp::make_vector(pages));
  }

  void header() {
    const Value* v = field("header");
    if (!v) return;
    // Only :start and :end may appear, each a vector of keywords; an empty map passes.
    if (map_of(*v, {"start", "end"}, is_keyword_vector)) keep("header", *v);
    else warn("'s :header isn't {:start [command ...] :end [command ...]}, using the usual buttons");
  }

  void layout() {
    const Value* v = field("layout");
    if (!v) return;
    // Only :left, :right and :bottom may appear, each a vector of keywords; an empty map passes.
    if (map_of(*v, {"left", "right", "bottom"}, is_keyword_vector)) keep("layout", *v);
    else warn("'s :layout isn't {:left [part ...] :right [part ...] :bottom [part ...]}, using the usual places");
  }
};

// Only :theme has a default here; every other key absent means its reader uses its own default.
Value default_settings() { return kelp::make_map({kw("theme"), kw(ui::theme::DEFAULT_THEME)}); }

Loaded loaded(Value settings, const std::vector<std::string>& warnings) {
  Loaded l{std::move(settings), std::nullopt};
  // Warnings are joined with "; ", so "a" and "b" give "a; b"; no warnings leaves warning empty.
  for (const std::string& w : warnings) l.warning = l.warning ? *l.warning + "; " + w : w;
  return l;
}

// ---- saving ----

std::string nothing_saved(const std::string& shown, const std::string& reason) {
  // E.g. "couldn't save /h/settings.edn: Permission denied; nothing saved".
  return "couldn't save " + shown + ": " + reason + "; nothing saved";
}

// app::text_file::save words its failure "Couldn't save <path>: <reason>."; the settings say it their own way.
std::string write_failure(const std::string& shown, const std::string& message) {
  const std::string prefix = "Couldn't save " + shown + ": ";
  std::string reason = message;
  // "Couldn't save /x: Permission denied." becomes "Permission denied" and then "couldn't save /x:
  // Permission denied; nothing saved"; a message without the prefix is used whole, less a final
  // period.
  if (reason.rfind(prefix, 0) == 0) reason = reason.substr(prefix.size());
  if (!reason.empty() && reason.back() == '.') reason.pop_back();
  return nothing_saved(shown, reason);
}

std::optional<std::string> update(const fs::path& path, const Change& change) {
  const std::string shown = path.string();
  // Saves from several windows take turns, so none loses another's change.
  app::file_lock::Lock lock;
  auto locked = app::file_lock::lock_for_update(path, lock);
  if (auto* failed = std::get_if<std::string>(&locked)) return nothing_saved(shown, *failed);
  // The file is read from the path the lock answered, while the save below writes through path.
  const fs::path real = std::get<fs::path>(locked);

  const FileText file = read_file(real);
  // A file that exists but can't be read is never overwritten, since its other settings would be
  // lost.
  if (!file.text && !file.missing())
    return "couldn't save " + shown + ": " + file.reason() + " to keep its other settings; nothing saved";
  // A blank file's text is kept and the new entries appended after it.
  const bool blank = file.text && text::edn_edit::is_blank(*file.text);
  Value current = kelp::empty_map();
  if (file.text && !blank) {
    kelp::Result<Value> read = kelp::read_edn(*file.text);
    if (!read) return shown + " isn't valid EDN, so it wasn't overwritten; fix or delete it";
    // Valid EDN that is not a map holds something the person wrote; replacing it would lose it.
    if (!kelp::is_map(*read)) return shown + " isn't a map, so it wasn't overwritten; fix or delete it";
    current = *read;
  }

  // The change sees the current map (empty for a missing or blank file); its refusal sentence is
  // returned unchanged.
  std::variant<Value, std::string> asked = change(current);
  if (auto* refusal = std::get_if<std::string>(&asked)) return *refusal;
  const Value& keys = std::get<Value>(asked);
  if (!kelp::is_map(keys)) return nothing_saved(shown, "the settings to save aren't a map");

  std::string text;
  // A missing file is written fresh with just the asked keys.
  if (!file.text) {
    text = print_settings(keys);
  } else if (blank) {
    text = *file.text;
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += print_settings(keys);
  } else {
    // merged, the file's map with the asked keys replacing its values, is printed only when
    // merge_keys answers nothing.
    Value merged = current;
    keys.obj()->each_entry([&](const Value& k, const Value& v) {
      merged = kelp::assoc(merged, k, v);
      return true;
    });
    std::optional<std::string> edited = text::edn_edit::merge_keys(*file.text, keys);
    text = edited ? *edited : print_settings(merged);
    // When the edit leaves the text unchanged nothing is written, and the save counts as done.
    if (text == *file.text) return std::nullopt;
  }
  if (auto failed = app::text_file::save(path, text)) return write_failure(shown, *failed);
  return std::nullopt;
}

}  // namespace

fs::path settings_path(const Env& env, const fs::path& home) {
  const std::optional<std::string> xdg = env ? env("XDG_CONFIG_HOME") : std::nullopt;
  // XDG_CONFIG_HOME is used only when set, not blank and absolute: "/x" gives
  // /x/orrery/settings.edn, while "cfg" or a null env falls back to home/.config.
  if (xdg && !is_blank_string(*xdg) && xdg->front() == '/') return fs::path(*xdg) / "orrery" / "settings.edn";
  return home / ".config" / "orrery" / "settings.edn";
}

bool is_doc_page(const Value& v) {
  if (!kelp::is_map(v)) return false;
  const Value* url = kelp::get(v, kw("url"));
  const Value* title = kelp::get(v, kw("title"));
  // url must be a non-blank string; title is optional but must be a string; other keys are
  // allowed.
  return url && url->is(kelp::Kind::String) && !is_blank_string(kelp::str_view(*url)) &&
         (!title || title->is(kelp::Kind::String));
}

std::filesystem::path default_settings_path() {
  const Env env = [](std::string_view name) -> std::optional<std::string> {
    if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
    return std::nullopt;
  };
  std::string home;
  // An unset or empty HOME falls back to the passwd entry; with neither, home stays empty and the
  // path is relative.
  if (const char* h = std::getenv("HOME"); h && *h) home = h;
  else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  return settings_path(env, home);
}

Loaded load_settings(const fs::path& path) {
  const std::string shown = path.string();
  // Every failure, thrown or not, ends in the defaults, so load_settings never throws out of an
  // std::exception.
  try {
    const FileText file = read_file(path);
    const std::string unreadable = "couldn't read " + shown + ", using :" + std::string(ui::theme::DEFAULT_THEME);
    if (!file.text)
      return loaded(default_settings(), file.missing() ? std::vector<std::string>{} : std::vector{unreadable});
    if (text::edn_edit::is_blank(*file.text)) return loaded(default_settings(), {});
    kelp::Result<Value> read = kelp::read_edn(*file.text);
    if (!read) return loaded(default_settings(), {unreadable});
    // Valid EDN that isn't a map is reported as having no known :theme.
    if (!kelp::is_map(*read))
      return loaded(default_settings(),
                    {shown + " has no known :theme, using :" + std::string(ui::theme::DEFAULT_THEME)});

    Loader l{shown, *read, default_settings(), {}};
    // The order of these calls is the order of the warnings in the joined sentence.
    l.theme();
    l.dialect();
    l.file_tree();
    l.window();
    l.heap_mb();
    l.flag("reopen-tabs?");
    l.flag("remember-session?");
    l.flag("mcp-listen?");
    l.flag("line-numbers?");
    l.plugins();
    l.parinfer();
    l.key_set();
    l.terminal();
    l.layouts();
    l.doc_bookmarks();
    l.header();
    l.layout();
    return loaded(l.out, l.warnings);
  } catch (const std::exception&) {
    return loaded(default_settings(), {"couldn't read " + shown + ", using :" + std::string(ui::theme::DEFAULT_THEME)});
  }
}

std::optional<std::string> update_settings(const fs::path& path, const Change& change) {
  try {
    // Any std::exception thrown while saving becomes a "nothing saved" sentence.
    return update(path, change);
  } catch (const std::exception& e) {
    return nothing_saved(path.string(), e.what());
  }
}

std::optional<std::string> save_settings(const fs::path& path, const Value& m) {
  // Ignores the current map and answers m, so only m's keys are replaced and every other key in
  // the file is left.
  return update_settings(path, [&](const Value&) -> std::variant<Value, std::string> { return m; });
}

std::optional<std::string> save_plugin_disabled(const fs::path& path, const Value& plugin_id, bool disabled) {
  const std::string shown = path.string();
  return update_settings(path, [&](const Value& current) -> std::variant<Value, std::string> {
    const Value* plugins = kelp::get(current, kw("plugins"));
    Value p = plugins && !plugins->is_nil() ? *plugins : kelp::empty_map();
    // Refuses rather than repairs a :plugins or :disabled that isn't the expected shape.
    if (!kelp::is_map(p)) return shown + "'s :plugins isn't a map, so it wasn't changed; fix it by hand";
    const Value* ids = kelp::get(p, kw("disabled"));
    Value set = ids && !ids->is_nil() ? *ids : kelp::empty_set();
    if (!is_id_set(set))
      return shown + "'s :plugins :disabled isn't a set of plugin ids, so it wasn't changed; fix it by hand";
    set = disabled ? kelp::set_conj(set, plugin_id) : kelp::set_disj(set, plugin_id);
    // Answers only :plugins, keeping its other keys, so the rest of the file is untouched; adding
    // an id already present gives the same text, which skips the write.
    return kelp::make_map({kw("plugins"), kelp::assoc(p, kw("disabled"), set)});
  });
}

BookmarksForWrite bookmarks_for_write(const fs::path& path) {
  const std::string shown = path.string();
  try {
    const FileText file = read_file(path);
    if (!file.text) {
      // A missing file, a blank one, a non-map, or no or nil :doc-bookmarks all answer the default
      // value with no error.
      if (file.missing()) return {};
      return {std::nullopt, "couldn't read " + shown + ": " + file.reason()};
    }
    if (text::edn_edit::is_blank(*file.text)) return {};
    kelp::Result<Value> read = kelp::read_edn(*file.text);
    if (!read) return {std::nullopt, shown + " isn't valid EDN, so it wasn't overwritten; fix or delete it"};
    const Value* v = kelp::is_map(*read) ? kelp::get(*read, kw("doc-bookmarks")) : nullptr;
    if (!v || v->is_nil()) return {};
    if (!is_list(*v)) return {std::nullopt, shown + "'s :doc-bookmarks isn't a list"};
    std::vector<Value> pages = items(*v);
    // Stricter than the loader: one invalid page or one repeat by equiv refuses the whole list
    // instead of dropping it.
    for (size_t i = 0; i < pages.size(); ++i) {
      bool repeat = false;
      for (size_t j = 0; j < i; ++j) repeat = repeat || kelp::equiv(pages[i], pages[j]);
      if (repeat || !is_doc_page(pages[i]))
        return {std::nullopt, shown + "'s :doc-bookmarks has entries that aren't a doc page, or repeats"};
    }
    return {std::move(pages), std::nullopt};
  } catch (const std::exception& e) {
    return {std::nullopt, "couldn't read " + shown + ": " + e.what()};
  }
}

int64_t default_heap_mb() { return static_cast<int64_t>(kelp::heap::default_limit_mb()); }

int64_t heap_mb(const Value& settings) {
  const Value* v = kelp::is_map(settings) ? kelp::get(settings, kw("heap-mb")) : nullptr;
  // Accepts any value: a non-map, an absent key or a value under MIN_HEAP_MB all give the default.
  return v && v->is_int() && v->as_int() >= static_cast<int64_t>(MIN_HEAP_MB) ? v->as_int() : default_heap_mb();
}

// Reads the settings file again on each call, through load_settings, so it never throws out of an
// std::exception.
int64_t configured_heap_mb() { return heap_mb(load_settings(default_settings_path()).settings); }

}  // namespace orrery::ui::settings
