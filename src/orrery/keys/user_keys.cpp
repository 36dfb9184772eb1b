/*
 * Turns keys.edn text into the user's bindings and removals, checking each entry against the
 * registered command and condition ids and collecting a sentence fragment for each one it skips.
 * load_keys reads the file and hands the text to read_keys, which calls binding_problem or
 * remove_problem for each entry; report_lines then turns the result into console lines. layer puts
 * the user's bindings ahead of a base list after dropping the base bindings whose identity (key
 * names, modifiers, command, :then chords) equals that of a usable :remove entry. The live keys
 * and the window's functions are process-wide shared pointers behind one mutex, replaced whole.
 */
#include "orrery/keys/user_keys.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "kelp/data/map.hpp"
#include "kelp/data/set.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/read/edn.hpp"
#include "orrery/app/text_file.hpp"
#include "orrery/keys/command_registry.hpp"

namespace orrery::keys::user_keys {

using kelp::Value;

namespace {

// Guards both live_keys and live_window_fns; readers get a copy of the pointer, so a later swap
// leaves the value they hold unchanged.
std::mutex live_mutex;
std::shared_ptr<const UserKeys> live_keys;
std::shared_ptr<const WindowFns> live_window_fns;

// Copies the elements of any kelp object in its own order; a value with no object gives an empty
// vector.
std::vector<Value> items(const Value& coll) {
  std::vector<Value> out;
  if (const kelp::Object* o = coll.obj()) o->each([&](const Value& x) { out.push_back(x); return true; });
  return out;
}

bool is_coll(const Value& v) {
  return v.is(kelp::Kind::Vector) || v.is(kelp::Kind::List) || kelp::is_set(v) || v.is(kelp::Kind::Seq);
}

// :run/run gives "run/run" and :run gives "run"; anything that isn't a keyword gives "".
std::string keyword_text(const Value& v) {
  if (!kelp::is_keyword(v)) return {};
  const auto& k = v.as<kelp::Keyword>();
  return k.has_ns() ? std::string(k.ns()) + "/" + std::string(k.name()) : std::string(k.name());
}

const Value K_WINDOW = kelp::keyword("window"), K_EDITOR = kelp::keyword("editor"),
            K_REMOVE = kelp::keyword("remove"), K_KEY = kelp::keyword("key"), K_KEYS = kelp::keyword("keys"),
            K_MODS = kelp::keyword("mods"), K_NOT = kelp::keyword("not"), K_EXACT = kelp::keyword("exact"),
            K_PHYSICAL = kelp::keyword("physical?"), K_COMMAND = kelp::keyword("command"),
            K_THEN = kelp::keyword("then");

// A modifier set as names: keywords by their text, anything else printed, so that no two differ by accident.
std::set<std::string> mod_names(const Value* set) {
  std::set<std::string> out;
  if (!set) return out;
  // A lone value that isn't a collection becomes a set holding its printed form.
  if (!is_coll(*set)) return {kelp::pr_str(*set)};
  for (const Value& x : items(*set)) out.insert(kelp::is_keyword(x) ? keyword_text(x) : kelp::pr_str(x));
  return out;
}

// Names each modifier bit that is set, so that a Binding's modifiers can be compared with the
// names taken from a map.
std::set<std::string> mod_names(keys::keymap::Mods mods) {
  std::set<std::string> out;
  for (keys::keymap::Mods m : {keys::keymap::SHIFT, keys::keymap::CTRL, keys::keymap::ALT, keys::keymap::SUPER,
                               keys::keymap::META, keys::keymap::CMD})
    if (mods & m) out.insert(std::string(keys::keymap::mod_name(m)));
  return out;
}

// :key and :keys are merged, then sorted and deduplicated, so {:keys ["b" "a" "a"]} and {:keys
// ["a" "b"]} give equal ids. :exact is set only when the map has it, which keeps an absent :exact
// different from an empty one, and :physical? counts only when it is the boolean true.
ChordId chord_id(const Value& m) {
  ChordId c;
  if (const Value* key = kelp::get(m, K_KEY))
    c.keys.push_back(key->is(kelp::Kind::String) ? std::string(kelp::str_view(*key)) : kelp::pr_str(*key));
  if (const Value* keys = kelp::get(m, K_KEYS); keys && is_coll(*keys))
    for (const Value& k : items(*keys))
      c.keys.push_back(k.is(kelp::Kind::String) ? std::string(kelp::str_view(k)) : kelp::pr_str(k));
  std::sort(c.keys.begin(), c.keys.end());
  c.keys.erase(std::unique(c.keys.begin(), c.keys.end()), c.keys.end());
  c.mods = mod_names(kelp::get(m, K_MODS));
  c.not_ = mod_names(kelp::get(m, K_NOT));
  if (const Value* exact = kelp::get(m, K_EXACT)) c.exact = mod_names(exact);
  const Value* physical = kelp::get(m, K_PHYSICAL);
  c.physical = physical && physical->is_bool() && physical->as_bool();
  return c;
}

ChordId chord_id(const keys::keymap::Chord& ch) {
  ChordId c;
  c.keys = ch.names();
  std::sort(c.keys.begin(), c.keys.end());
  c.mods = mod_names(ch.mods);
  c.not_ = mod_names(ch.not_);
  if (ch.exact) c.exact = mod_names(*ch.exact);
  c.physical = ch.physical;
  return c;
}

// Whether the binding fires on some state holding no modifier but Shift.
bool fires_without_modifiers(const keys::keymap::Chord& c) {
  return keys::keymap::modifiers_match(c, 0) || keys::keymap::modifiers_match(c, keys::keymap::MASK_SHIFT);
}

}  // namespace

const std::vector<Binding>& UserKeys::scope(std::string_view name) const {
  // A static empty vector, so the reference returned for an unknown scope stays valid.
  static const std::vector<Binding> none;
  return name == "window" ? window : name == "editor" ? editor : none;
}

const UserKeys& no_keys() {
  static const UserKeys none;
  return none;
}

// Makes the empty UserKeys on first use, so callers never get a null pointer.
std::shared_ptr<const UserKeys> live() {
  std::lock_guard lock(live_mutex);
  if (!live_keys) live_keys = std::make_shared<const UserKeys>();
  return live_keys;
}

void set_live(std::shared_ptr<const UserKeys> keys) {
  // A null argument is turned into empty keys before the lock is taken, so live() keeps its
  // non-null rule.
  if (!keys) keys = std::make_shared<const UserKeys>();
  std::lock_guard lock(live_mutex);
  live_keys = std::move(keys);
}

// Null until set_window_fns has been called with functions.
std::shared_ptr<const WindowFns> window_fns() {
  std::lock_guard lock(live_mutex);
  return live_window_fns;
}

void set_window_fns(std::shared_ptr<const WindowFns> fns) {
  std::lock_guard lock(live_mutex);
  live_window_fns = std::move(fns);
}

// For example, /x/settings.edn gives /x/keys.edn.
std::filesystem::path keys_path(const std::filesystem::path& settings_path) {
  return settings_path.parent_path() / "keys.edn";
}

std::string_view template_text() {
  // Built once; the view returned below refers to this string for the rest of the program.
  static const std::string text =
      ";; Your own key bindings for Orrery. Saving this file in Orrery reloads it,\n"
      ";; and so does \"Reload your key bindings\" in the command palette.\n"
      ";;\n"
      ";; :window keys work anywhere in the window, :editor keys while the editor\n"
      ";; has the focus. Yours are tried first, so they win over Orrery's own.\n"
      ";; :remove drops one of Orrery's or a plugin's bindings: name its key,\n"
      ";; its modifiers and its command.\n"
      ";; \"List every key binding\" in the palette prints each command's id and\n"
      ";; keys. Modifiers are :cmd (Cmd on a Mac, Ctrl elsewhere), :shift, :alt,\n"
      ";; :ctrl, :meta and :super.\n"
      ";; {:window [{:key \"e\" :mods #{:cmd :shift} :command :run/run}]\n"
      ";;  :editor []\n"
      ";;  :remove [{:key \"r\" :mods #{:cmd} :command :run/run}]}\n"
      "{:window []\n"
      " :editor []\n"
      " :remove []}\n";
  return text;
}

Registered registered(const std::set<std::string>& plugin_window_commands,
                      const std::set<std::string>& plugin_editor_commands) {
  namespace cr = keys::command_registry;
  Registered reg;
  reg.window_commands = cr::window_commands().ids();
  reg.editor_commands = cr::editor_commands().ids();
  reg.window_commands.insert(plugin_window_commands.begin(), plugin_window_commands.end());
  reg.editor_commands.insert(plugin_editor_commands.begin(), plugin_editor_commands.end());
  reg.window_conditions = cr::condition_ids(cr::window_conditions());
  reg.editor_conditions = cr::condition_ids(cr::editor_conditions());
  return reg;
}

std::optional<std::string> binding_problem(const Value& m, std::string_view scope, const Registered& reg) {
  if (!kelp::is_map(m)) return "isn't a map";
  const bool window = scope == "window";
  // Every command either scope has counts as registered here, so that one of the other scope gets the sentence
  // that says which scope it belongs to.
  std::set<std::string> commands = reg.window_commands;
  commands.insert(reg.editor_commands.begin(), reg.editor_commands.end());
  const auto& conditions = window ? reg.window_conditions : reg.editor_conditions;
  // The map is checked as a one-element vector, so each message begins with "binding 0 "; that
  // prefix is cut off so the message reads as a fragment about the user's own entry.
  auto found = keys::keymap::problems(kelp::make_vector({m}), commands, conditions);
  if (!found.empty()) {
    std::string out;
    for (auto& p : found) {
      constexpr std::string_view prefix = "binding 0 ";
      if (p.starts_with(prefix)) p.erase(0, prefix.size());
      out += (out.empty() ? "" : ", ") + p;
    }
    return out;
  }
  auto b = keys::keymap::to_binding(m);
  if (!b) return "isn't a binding";
  // The window sees a key before the editor does, so either scope's binding would run each time the key types.
  const auto names = b->names();
  if (std::any_of(names.begin(), names.end(), [](const std::string& n) { return keys::keymap::is_typing_key(n); }) &&
      fires_without_modifiers(*b))
    return "binds a key that types with no modifier but Shift, which would replace typing";
  // For example, an :editor entry whose command only the window has gets "names :x, which is a
  // window command".
  if (!b->command.empty()) {
    const auto& own = window ? reg.window_commands : reg.editor_commands;
    const auto& other = window ? reg.editor_commands : reg.window_commands;
    if (!own.count(b->command) && other.count(b->command))
      return "names :" + b->command + ", which is " + (window ? "an editor" : "a window") + " command";
  }
  return std::nullopt;
}

// Only checks that the keys are present; their values are not checked here.
std::optional<std::string> remove_problem(const Value& entry) {
  if (!kelp::is_map(entry)) return "isn't a map";
  if (!kelp::get(entry, K_KEY) && !kelp::get(entry, K_KEYS)) return "has neither :key nor :keys";
  if (!kelp::get(entry, K_COMMAND)) return "has no :command";
  return std::nullopt;
}

Read read_keys(std::string_view text, const Registered& reg) {
  Read out;
  auto read = kelp::read_edn(text);
  if (!read) {
    // Text with no form at all (blank, or only comments) binds nothing and says nothing; text whose forms read
    // but do not start with a map is named as such; anything else doesn't read.
    auto forms = kelp::read_edn("[" + std::string(text) + "\n]");
    if (forms && items(*forms).empty()) return out;
    if (forms && !kelp::is_map(items(*forms).front()))
      out.problems.push_back("the file must hold a map, {:window [...] :editor [...] :remove [...]}");
    else
      out.problems.push_back("couldn't be read (" + read.failure().message + "), so none of it is loaded");
    return out;
  }
  const Value& m = *read;
  if (!kelp::is_map(m)) {
    out.problems.push_back("the file must hold a map, {:window [...] :editor [...] :remove [...]}");
    return out;
  }
  // Unknown top-level keys are reported, and the known sections still load.
  std::vector<Value> unknown;
  m.obj()->each_entry([&](const Value& k, const Value&) {
    if (!(k == K_WINDOW || k == K_EDITOR || k == K_REMOVE)) unknown.push_back(k);
    return true;
  });
  if (!unknown.empty()) {
    std::string list;
    for (const auto& k : unknown) list += (list.empty() ? "" : " ") + kelp::pr_str(k);
    out.problems.push_back("has unknown keys (" + list + "), only :window :editor :remove");
  }
  // Sections are read in the order window, editor, remove; comparing addresses below works because
  // the loop walks the addresses of these three constants.
  for (const Value* section : {&K_WINDOW, &K_EDITOR, &K_REMOVE}) {
    const Value* entries = kelp::get(m, *section);
    if (!entries) continue;
    const std::string name = kelp::pr_str(*section);
    if (!entries->is(kelp::Kind::Vector)) {
      out.problems.push_back(name + " isn't a vector; skipped");
      continue;
    }
    size_t place = 0;
    for (const Value& e : items(*entries)) {
      ++place;
      const bool removal = section == &K_REMOVE;
      auto problem = removal ? remove_problem(e) : binding_problem(e, keyword_text(*section), reg);
      if (problem) {
        // place counts from 1, giving for example ":editor entry 2: isn't a map; skipped".
        out.problems.push_back(name + " entry " + std::to_string(place) + ": " + *problem + "; skipped");
      } else if (removal) {
        out.keys.remove.push_back(e);
      } else {
        (section == &K_WINDOW ? out.keys.window : out.keys.editor).push_back(*keys::keymap::to_binding(e));
      }
    }
  }
  return out;
}

// A :then step that isn't a map becomes a step whose only key is its printed form.
std::optional<Identity> chord(const Value& m) {
  if (!kelp::is_map(m)) return std::nullopt;
  Identity id;
  id.first = chord_id(m);
  if (const Value* command = kelp::get(m, K_COMMAND))
    id.command = kelp::is_keyword(*command) ? keyword_text(*command) : kelp::pr_str(*command);
  if (const Value* then = kelp::get(m, K_THEN); then && is_coll(*then))
    for (const Value& c : items(*then)) {
      ChordId step;
      if (kelp::is_map(c)) step = chord_id(c);
      else step.keys.push_back(kelp::pr_str(c));
      id.then.push_back(std::move(step));
    }
  return id;
}

Identity chord(const Binding& b) {
  Identity id;
  // Only the Chord part of the binding forms the first chord; its :then chords are added one by
  // one below.
  id.first = chord_id(static_cast<const keys::keymap::Chord&>(b));
  id.command = b.command;
  for (const auto& c : b.then) id.then.push_back(chord_id(c));
  return id;
}

bool removes(const Value& entry, const Binding& b) {
  // An entry that remove_problem rejects removes nothing, whatever chord it names.
  if (remove_problem(entry)) return false;
  return chord(entry) == chord(b);
}

std::vector<Binding> without_removed(const std::vector<Binding>& bindings, const std::vector<Value>& remove) {
  // The identities of the usable entries are built once and not rebuilt for each binding.
  std::vector<std::optional<Identity>> ids;
  for (const auto& e : remove)
    if (!remove_problem(e)) ids.push_back(chord(e));
  std::vector<Binding> out;
  for (const auto& b : bindings) {
    const Identity id = chord(b);
    if (std::none_of(ids.begin(), ids.end(), [&](const auto& r) { return r == id; })) out.push_back(b);
  }
  return out;
}

// The user's own bindings are never filtered by their :remove entries; only the base is.
std::vector<Binding> layer(const UserKeys& keys, std::string_view scope, const std::vector<Binding>& base) {
  std::vector<Binding> out = keys.scope(scope);
  auto rest = without_removed(base, keys.remove);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

Loaded load_keys(const std::filesystem::path& path, const Registered& reg) {
  Loaded out;
  app::text_file::Bytes bytes = app::text_file::read_regular(path);
  // A missing file or a missing folder leaves the status absent, with no keys and no problems.
  if (!bytes.text && (bytes.error == ENOENT || bytes.error == ENOTDIR)) return out;
  out.status = Status::loaded;
  // Any other read failure counts as loaded, with one problem and no bindings.
  if (!bytes.text) {
    out.problems.push_back("couldn't be opened (" + std::string(std::strerror(bytes.error)) + ")");
    return out;
  }
  const std::string& text = *bytes.text;
  Read read = read_keys(text, reg);
  out.keys = std::move(read.keys);
  out.problems = std::move(read.problems);
  return out;
}

// For example, 3 bindings and 1 :remove entry give "; <path>: 3 key bindings of yours loaded, 1
// removed."; the number counts :remove entries, not bindings actually dropped.
std::vector<std::string> report_lines(const std::filesystem::path& path, const Loaded& loaded) {
  if (loaded.status == Status::absent) return {};
  std::vector<std::string> out;
  const size_t n = loaded.keys.binding_count();
  std::string line = "; " + path.string() + ": ";
  line += n == 0 ? "no key bindings" : n == 1 ? "1 key binding" : std::to_string(n) + " key bindings";
  line += " of yours loaded";
  if (!loaded.keys.remove.empty()) line += ", " + std::to_string(loaded.keys.remove.size()) + " removed";
  out.push_back(line + ".");
  for (const auto& p : loaded.problems) out.push_back("; " + path.string() + ": " + p);
  return out;
}

// Used when a forced reload finds no file, since report_lines says nothing in that case.
std::string missing_line(const std::filesystem::path& path) {
  return "; " + path.string() + " doesn't exist yet. \"Open your key bindings file\" makes one.";
}

}  // namespace orrery::keys::user_keys
