/*
 * Decides which plugin files go live, and keeps the live registry, the plugin files and their
 * history in step. reload_with does the work: it reads the plugins folder and runs each new or
 * changed text through the protocol. It also removes disabled or vanished plugins, re-validates
 * later plugins against the result and records what went live. load_all, reload and set_enabled
 * call it directly, while revert and accept reach it through check_in_place with the candidate
 * text, and write the file only after that text passed. propose_check runs the isolated check,
 * propose_record stores the outcome as a version, and accept and reject settle a pending one. Each
 * public call returns a Step: a registry pointer and the lines to show.
 */
#include "orrery/plugins/loader.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/throwable.hpp"
#include "orrery/app/text_file.hpp"
#include "orrery/plugins/history.hpp"
#include "orrery/plugins/review.hpp"
#include "orrery/plugins/validate.hpp"
#include "orrery/ui/settings.hpp"

namespace orrery::plugins::loader {

namespace fs = std::filesystem;
using kelp::Value;

namespace {

// The size limit passed to read_regular for every plugin file: 4 MiB.
constexpr size_t MAX_PLUGIN_BYTES = size_t(4) << 20;

Value kw(std::string_view name) { return kelp::keyword(name); }

std::string joined(const std::vector<std::string>& xs, std::string_view sep) {
  std::string out;
  // The separator goes before every element except the first: {"a","b"} with "; " gives "a; b".
  for (size_t i = 0; i < xs.size(); ++i) out += (i ? std::string(sep) : "") + xs[i];
  return out;
}

// Uses the singular only for exactly one command: 1 gives "(1 command)", while 0 or 3 give
// "commands". check_in_place erases this exact line, so both uses must build it the same way.
std::string loaded_line(const std::string& id, const Value& definition) {
  const size_t n = registry::command_count(definition);
  return "plugin " + id + " loaded (" + std::to_string(n) + (n == 1 ? " command)" : " commands)");
}

// Returns the text or nullopt; the error code is turned into a message only when why is given.
std::optional<std::string> read_text(const fs::path& path, std::string* why) {
  app::text_file::Bytes b = app::text_file::read_regular(path, MAX_PLUGIN_BYTES);
  if (!b.text && why) *why = std::error_code(b.error, std::generic_category()).message();
  return b.text;
}

// Builds the validation request from registry::earlier for id and opts.os; the protocol, the
// isolated check and the re-check all start from this request.
Value request_for(const registry::Registry& reg, const Options& opts, const std::string& id) {
  return validate::request_for(registry::earlier(reg, id), opts.os);
}

protocol::Outcome check(const registry::Registry& reg, const Options& opts, const std::string& id,
                        const std::string& text, const fs::path& path) {
  return protocol::run_protocol(text, id, request_for(reg, opts, id), opts.soak_ms, opts.load_ms, path.string());
}

// Loads the live version's text again so that its namespace is what it was before a candidate replaced it.
void put_back(const registry::Registry& reg, const Options& opts, const std::string& id,
              std::vector<std::string>& lines, std::string_view prefix) {
  // With nothing live for id there is nothing to restore. Problems from loading it again are
  // reported, but the registry is left as it is either way.
  auto it = reg.plugins.find(id);
  if (it == reg.plugins.end()) return;
  protocol::Loaded again = protocol::load_candidate(it->second.source, id, opts.load_ms, it->second.file.string());
  if (!again.problems.empty())
    lines.push_back("plugin " + id + std::string(prefix) + ": putting the previous version back: " + again.problems[0]);
}

// Records a text a reload made live as a hand edit, unless it is the latest accepted version already.
std::optional<int64_t> record_hand(const Options& opts, const std::string& id, const std::string& text,
                                   std::vector<std::string>& lines) {
  // On success the returned version number becomes the entry's version. On failure a line is added
  // and the entry is left without a version.
  history::Recorded r = history::record(history::dir_of(opts.plugins_dir, id), text, history::Source::hand,
                                        history::HAND_REASON);
  if (r.error) {
    lines.push_back("plugin " + id + ": its history wasn't recorded: " + *r.error);
    return std::nullopt;
  }
  return r.n;
}

// full also removes live plugins whose file is gone. startup reports skipped names and disabled
// plugins and leaves out the re-check. only limits the work to one id, and text, when present, is
// used instead of that id's file.
struct ReloadOptions {
  bool full = true;
  bool startup = false;
  bool record = true;  // record what goes live as a hand edit
  std::optional<std::string> only;
  std::optional<std::string> text;
};

// The rules, for each file (all, or only the one named):
// 1. Disabled: removed if live.
// 2. Text equal to the live entry's source: left alone.
// 3. New or changed: the protocol. A pass installs it. A fail keeps the live version (or nothing) and loads the live
//    version's text again, so its namespace is what it was.
// 4. With a full reload, a live plugin whose file is gone is removed.
// 5. After a change, every live plugin sorting after the first change is validated again against the final state
//    (no load, no soak), in id order, so a removal cascades; one that now fails is removed.
// 6. A change may revive the plugins after it that an earlier re-check removed: those are tried again.
// 7. What went live from a file whose text isn't its latest version is recorded as a hand edit.
Step reload_with(const registry::Ptr& live, const Options& opts, const ReloadOptions& ro) {
  // Starts from the live registry, or an empty one; each change below assigns a new pointer to
  // out.registry.
  Step out{live ? live : registry::empty_registry(), {}};
  const Files files = plugin_files(opts.plugins_dir);
  // A name-to-path map for lookups; files.files comes sorted by id, so ids are handled in id
  // order.
  std::map<std::string, fs::path> paths(files.files.begin(), files.files.end());
  if (ro.startup)
    for (const auto& name : files.skipped)
      out.lines.push_back("plugin file " + name +
                          " was skipped: its name isn't a plugin id (lower-case letters, digits and -, starting with "
                          "a letter)");
  std::vector<std::string> ids;
  // With only set, that id is handled even when no file for it exists; the missing-file and text
  // steps below deal with that case.
  if (ro.only) ids.push_back(*ro.only);
  else
    for (const auto& [id, path] : files.files) ids.push_back(id);
  std::optional<std::string> first_change;
  // Keeps the smallest id that changed, because re-checking starts after it: changes to b and then
  // d leave first_change at b.
  auto changed = [&](const std::string& id) {
    if (!first_change || id < *first_change) first_change = id;
  };
  std::set<std::string> made_live;

  for (const std::string& id : ids) {
    const registry::Registry& reg = *out.registry;
    const bool is_live = reg.plugins.contains(id);
    if (opts.disabled.contains(id)) {
      // At startup a disabled plugin is reported even when it wasn't live, so the user sees why it
      // didn't load.
      if (is_live || ro.startup) out.lines.push_back("plugin " + id + " is disabled (settings.edn :plugins :disabled)");
      if (is_live) {
        out.registry = registry::remove_plugin(out.registry, id);
        changed(id);
      }
      continue;
    }
    auto path = paths.find(id);
    // Supplied text stands in for the file, so a missing file matters only when no text was given.
    if (!ro.text && path == paths.end()) {
      if (is_live) {
        out.registry = registry::remove_plugin(out.registry, id);
        out.lines.push_back("plugin " + id + " removed: its file is gone");
        changed(id);
      }
      continue;
    }
    // Without a listed file, which happens only when text was supplied, the path is <id>.clj in
    // the plugins folder.
    const fs::path file = path != paths.end() ? path->second : opts.plugins_dir / (id + ".clj");
    std::string why;
    std::optional<std::string> text = ro.text ? ro.text : read_text(file, &why);
    if (!text) {
      out.lines.push_back("plugin " + id + " skipped: its file couldn't be read: " + why);
      continue;
    }
    // Text identical to the live source is skipped, so repeated reloads don't run the protocol
    // again.
    if (is_live && reg.plugins.at(id).source == *text) continue;
    protocol::Outcome o = check(reg, opts, id, *text, file);
    if (o.ok) {
      // The new entry has no version yet; the recording pass at the end fills it in.
      out.registry = registry::install(out.registry, id, {o.definition, *text, file, std::nullopt});
      out.lines.push_back(loaded_line(id, o.definition));
      for (const auto& w : o.warnings) out.lines.push_back("plugin " + id + ": " + w);
      made_live.insert(id);
      changed(id);
    } else {
      out.lines.push_back("plugin " + id + " skipped: " + joined(o.problems, "; ") +
                          (is_live ? ": the previous version stays live" : ""));
      // A failed candidate may have replaced the namespace, so the live version's text is loaded
      // again; with nothing live, put_back does nothing.
      put_back(reg, opts, id, out.lines, "");
    }
  }

  // Only a full reload compares against the plugins live on entry; one whose file is missing and
  // that is still in the registry is removed.
  if (ro.full && !ro.only)
    for (const auto& [id, entry] : live ? live->plugins : std::map<std::string, registry::Entry>{})
      if (!paths.contains(id) && out.registry->plugins.contains(id)) {
        out.registry = registry::remove_plugin(out.registry, id);
        out.lines.push_back("plugin " + id + " removed: its file is gone");
        changed(id);
      }

  if (first_change && !ro.startup) {
    // Re-check what sorts after the first change, against the final state.
    std::vector<std::string> later;
    // Ids in made_live are left out because the full protocol just checked them in this call.
    for (const auto& [id, entry] : out.registry->plugins)
      if (id > *first_change && !made_live.contains(id)) later.push_back(id);
    // The list is fixed before the loop, but each validation uses the current out.registry, so a
    // removal here is seen by every later re-check; that is how a removal cascades.
    for (const std::string& id : later) {
      const registry::Entry entry = out.registry->plugins.at(id);
      Value req = request_for(*out.registry, opts, id);
      // The re-check validates the definition already loaded, without loading the source again,
      // which is why definitions and file-id are added to the request.
      req = kelp::assoc(req, kw("definitions"), kelp::make_vector({entry.definition}));
      req = kelp::assoc(req, kw("file-id"), kelp::make_string(id));
      validate::Answer v = validate::validate(req);
      if (!v.ok) {
        // A copy of the registry after removal, so the id can be marked in removed_by_recheck for
        // the revive pass below and for later reloads.
        auto next = std::make_shared<registry::Registry>(*registry::remove_plugin(out.registry, id));
        next->removed_by_recheck.insert(id);
        out.registry = next;
        out.lines.push_back("plugin " + id + " removed: " + joined(v.problems, "; "));
      } else {
        for (const auto& w : v.warnings) out.lines.push_back("plugin " + id + ": " + w);
      }
    }
    // Revive what an earlier re-check removed.
    for (const std::string& id : std::set<std::string>(out.registry->removed_by_recheck)) {
      if (id <= *first_change || out.registry->plugins.contains(id) || opts.disabled.contains(id)) continue;
      auto path = paths.find(id);
      if (path == paths.end()) continue;
      std::optional<std::string> text = read_text(path->second, nullptr);
      if (!text) continue;
      protocol::Outcome o = check(*out.registry, opts, id, *text, path->second);
      if (o.ok) {
        out.registry = registry::install(out.registry, id, {o.definition, *text, path->second, std::nullopt});
        out.lines.push_back(loaded_line(id, o.definition));
        made_live.insert(id);
      }
    }
  }

  // Runs after every change, so only what is still live is recorded; an id made live and then
  // removed by a re-check is skipped.
  if (ro.record)
    for (const std::string& id : made_live) {
      auto it = out.registry->plugins.find(id);
      if (it == out.registry->plugins.end()) continue;
      registry::Entry e = it->second;
      e.version = record_hand(opts, id, e.source, out.lines);
      // Copies the registry to set the version, leaving registries already handed out unchanged.
      auto next = std::make_shared<registry::Registry>(*out.registry);
      next->plugins[id] = std::move(e);
      out.registry = next;
    }
  return out;
}

// Used when plugins are off: the registry comes back unchanged with one line starting with
// OFF_PREFIX.
Step off(const registry::Ptr& live, std::string_view rest) {
  return {live, {std::string(OFF_PREFIX) + std::string(rest)}};
}

// Whether the plugin's file holds its live text (or, with nothing live, doesn't exist).
bool file_matches_live(const registry::Registry& reg, const Options& opts, const std::string& id) {
  // Reads <id>.clj in the plugins folder; an unreadable file counts as absent.
  std::optional<std::string> on_disk = read_text(opts.plugins_dir / (id + ".clj"), nullptr);
  auto it = reg.plugins.find(id);
  if (it == reg.plugins.end()) return !on_disk;
  return on_disk && *on_disk == it->second.source;
}

// revert and accept use this to refuse when the file isn't the live text, so their write can't
// overwrite an edit not yet reloaded.
std::string differs_sentence(const std::string& id) {
  return id + ".clj differs from the live version (an edit not yet reloaded, or one that failed its checks); reload "
              "or fix it first";
}

Step with_line(Step s, std::string line) {
  s.lines.push_back(std::move(line));
  return s;
}

// Writes the accepted or reverted text to the plugin's file; on a failure the live namespace is put back.
std::optional<std::string> write_file(const registry::Registry& before, const Options& opts, const std::string& id,
                                      const std::string& text, std::vector<std::string>& lines) {
  // check_in_place has already loaded the new text, so when the save fails the previous version's
  // text is loaded again; the caller then returns the old live registry.
  auto why = app::text_file::save(opts.plugins_dir / (id + ".clj"), text);
  if (why) put_back(before, opts, id, lines, "");
  return why;
}

// Puts text through the checks in place of id's file (same re-check of later plugins), recording nothing: the
// step, and the entry it made live when it passed (its "loaded" line dropped: the caller says what happened).
std::pair<Step, const registry::Entry*> check_in_place(const registry::Ptr& live, const Options& opts,
                                                       const std::string& id, const std::string& text) {
  // A single-id, non-full reload of the supplied text with recording off, because the caller sets
  // the version itself: revert records a new revert entry, and accept uses the proposal's number.
  ReloadOptions ro;
  ro.only = id;
  ro.text = text;
  ro.full = false;
  ro.record = false;
  Step s = reload_with(live, opts, ro);
  auto now = s.registry->plugins.find(id);
  // A pass shows as the entry now holding exactly this text; a failure or skip returns nullptr,
  // with the reload's lines explaining why.
  if (now == s.registry->plugins.end() || now->second.source != text) return {std::move(s), nullptr};
  std::erase(s.lines, loaded_line(id, now->second.definition));
  return {std::move(s), &now->second};
}

// The check outcome stored with a proposal in history. accept later compares the plugin summary
// kept here with what actually loads; problems are stored separately.
Value check_value(const isolated::Result& r) {
  return kelp::make_map({kw("ok?"), Value::boolean(r.ok), kw("unchecked?"), Value::boolean(r.unchecked),
                         kw("warnings"), kelp::make_vector([&] {
                           std::vector<Value> ws;
                           for (const auto& w : r.warnings) ws.push_back(kelp::make_string(w));
                           return ws;
                         }()),
                         kw("timings"), r.timings, kw("plugin"), r.plugin});
}

}  // namespace

// The plugins folder sits beside the settings file.
fs::path plugins_dir(const fs::path& settings_path) { return settings_path.parent_path() / "plugins"; }

// Collects regular <id>.clj files, following symlinks; names that aren't valid ids go to skipped.
// Both lists are sorted, and a folder that can't be listed gives empty lists.
Files plugin_files(const fs::path& dir) {
  Files out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".clj") continue;
    std::error_code sec;
    if (!fs::is_regular_file(p, sec)) continue;  // follows a symlink
    const std::string id = p.stem().string();
    if (validate::is_plugin_id(id)) out.files.emplace_back(id, p);
    else out.skipped.push_back(p.filename().string());
  }
  std::sort(out.files.begin(), out.files.end());
  std::sort(out.skipped.begin(), out.skipped.end());
  return out;
}

// The startup load begins from an empty registry; with plugins off it returns an empty registry
// and no lines.
Step load_all(const Options& opts) {
  if (!opts.plugins) return {registry::empty_registry(), {}};
  try {
    ReloadOptions ro;
    ro.startup = true;
    return reload_with(registry::empty_registry(), opts, ro);
  } catch (...) {
    return {registry::empty_registry(), {"loading plugins failed: " + kelp::rt::current_exception_message()}};
  }
}

Step reload(const registry::Ptr& live, const Options& opts, const std::optional<std::string>& only,
            const std::optional<std::string>& text) {
  if (!opts.plugins) return off(live, "nothing was reloaded");
  try {
    ReloadOptions ro;
    ro.only = only;
    ro.text = text;
    ro.full = !only;
    Step s = reload_with(live, opts, ro);
    // A full reload that changed nothing and reported nothing still says so; a single-id reload
    // stays silent.
    if (s.lines.empty() && s.registry == live && !only) s.lines.push_back("nothing was reloaded");
    return s;
  } catch (...) {
    // Any exception keeps the previous live registry.
    return {live, {"loading plugins failed: " + kelp::rt::current_exception_message()}};
  }
}

Step set_enabled(const registry::Ptr& live, Options opts, const std::string& id, bool enabled) {
  if (!opts.plugins) return off(live, "nothing was enabled or disabled");
  // Already in the wanted state, so nothing is saved or reloaded.
  if (opts.disabled.contains(id) != enabled)
    return {live, {"plugin " + id + " is already " + (enabled ? "enabled" : "disabled")}};
  // Settings are saved first, so a failed save changes nothing; opts is a copy, updated to match
  // what was saved before the full reload.
  if (auto why = ui::settings::save_plugin_disabled(opts.settings_path, kw(id), !enabled)) return {live, {*why}};
  if (enabled) opts.disabled.erase(id);
  else opts.disabled.insert(id);
  return reload(live, opts);
}

// Refuses unless version n exists, was once accepted, isn't the live version, the plugin is
// enabled, and the file matches the live text. The old text then goes through check_in_place, is
// written to the file, and is recorded as a new revert entry, so history gives a new number rather
// than reusing n.
Step revert(const registry::Ptr& live, const Options& opts, const std::string& id, int64_t n,
            const std::string& reason) {
  if (!opts.plugins) return off(live, "nothing was reverted");
  try {
    const fs::path dir = history::dir_of(opts.plugins_dir, id);
    history::Entries h = history::read_entries(dir);
    if (h.error) return {live, {"plugin " + id + " wasn't reverted: " + *h.error}};
    const auto versions = history::versions(h.entries);
    if (std::find(versions.begin(), versions.end(), n) == versions.end())
      return {live, {"plugin " + id + " has no v" + std::to_string(n) + " to revert to"}};
    if (opts.disabled.contains(id)) return {live, {"plugin " + id + " is disabled, so it wasn't reverted"}};
    bool ever_accepted = false;
    // A version counts as once live only if some history entry for n has status accepted.
    for (const Value& e : h.entries) {
      const Value* en = kelp::get(e, kw("n"));
      const Value* st = kelp::get(e, kw("status"));
      if (en && en->is_int() && en->as_int() == n && st && *st == kw("accepted")) ever_accepted = true;
    }
    if (!ever_accepted)
      return {live, {"plugin " + id + ": v" + std::to_string(n) + " was never live, so it wasn't reverted"}};
    auto it = live->plugins.find(id);
    if (it != live->plugins.end() && it->second.version == n)
      return {live, {"plugin " + id + " v" + std::to_string(n) + " is already live, so it wasn't reverted"}};
    if (!file_matches_live(*live, opts, id)) return {live, {"plugin " + id + ": " + differs_sentence(id)}};
    std::optional<std::string> text = history::version_source(dir, n);
    if (!text) return {live, {"plugin " + id + " wasn't reverted: v" + std::to_string(n) + "'s source is missing from its history"}};

    auto [s, now] = check_in_place(live, opts, id, *text);
    // On a failed check the lines explain why, and the live registry is returned.
    if (!now) return {live, s.lines};
    registry::Entry e = *now;
    // If the file can't be written, the lines so far plus the reason are returned with the old
    // registry.
    if (auto why = write_file(*live, opts, id, *text, s.lines)) return with_line({live, s.lines}, *why);
    std::string why_text = "revert to v" + std::to_string(n) + (reason.empty() ? "" : ": " + reason);
    history::Recorded r = history::record(dir, *text, history::Source::revert, why_text);
    if (r.error) s.lines.push_back("plugin " + id + ": its history wasn't recorded: " + *r.error);
    else e.version = r.n;
    s.registry = registry::install(s.registry, id, e);
    s.lines.push_back("plugin " + id + " reverted to v" + std::to_string(n) +
                      (r.error ? "" : " (now v" + std::to_string(r.n) + ")"));
    return s;
  } catch (...) {
    return {live, {"loading plugins failed: " + kelp::rt::current_exception_message()}};
  }
}

// Runs the isolated check against the same request the in-window check would build; it can block
// for the whole deadline and records nothing.
Proposed propose_check(const registry::Ptr& live, const Options& opts, std::string id, std::string source,
                       std::string reason) {
  Proposed p{std::move(id), std::move(source), std::move(reason), {}};
  p.check = isolated::check(p.source, p.id, request_for(*live, opts, p.id), opts.isolated);
  return p;
}

Recorded propose_record(const registry::Ptr& live, const Options& opts, const Proposed& p) {
  Recorded out{{live, {}}, 0, false};
  if (!opts.plugins) {
    out.step = off(live, "it takes no proposals");
    return out;
  }
  if (!validate::is_plugin_id(p.id)) {
    // The id is cut to 40 characters in the message.
    out.step.lines.push_back(p.id.substr(0, 40) + " isn't a plugin id: lowercase letters, digits and dashes, starting with a letter");
    return out;
  }
  // An empty reason, or one made only of whitespace, is refused.
  bool blank = std::all_of(p.reason.begin(), p.reason.end(), [](unsigned char c) { return std::isspace(c); });
  if (blank) {
    out.step.lines.push_back("a proposal needs a reason");
    return out;
  }
  history::Proposal hp;
  hp.text = p.source;
  hp.reason = p.reason;
  // An unchecked proposal still counts as passed, so a missing check program doesn't block
  // proposals; accept runs the in-window check anyway.
  hp.passed = p.check.ok || p.check.unchecked;
  hp.check = check_value(p.check);
  // Records the live version, if any, as the one this proposal was made against.
  if (auto it = live->plugins.find(p.id); it != live->plugins.end()) hp.based_on = it->second.version;
  hp.problems = p.check.problems;
  if (p.check.log) hp.check_log = p.check.log->string();
  history::Recorded r = history::record_proposal(history::dir_of(opts.plugins_dir, p.id), hp);
  if (r.error) {
    out.step.lines.push_back("plugin " + p.id + ": the proposal wasn't recorded: " + *r.error);
    return out;
  }
  out.n = r.n;
  // Only a passed proposal is pending review; a failed one is recorded without the palette line.
  out.pending = hp.passed;
  if (r.superseded)
    out.step.lines.push_back("plugin " + p.id + " v" + std::to_string(*r.superseded) + " is superseded by v" +
                             std::to_string(r.n));
  if (hp.passed)
    out.step.lines.push_back("plugin " + p.id + ": an agent proposed v" + std::to_string(r.n) +
                             " (Review Plugin Proposals in the palette)");
  return out;
}

// std::hash values aren't guaranteed the same across program builds, so this hash is only compared
// with one taken by the same program.
size_t source_hash(const std::string& text) { return std::hash<std::string>{}(text); }

// Accepts only a pending version of an enabled plugin, and only if its stored source still matches
// the shown hash when one is given and its file still holds the live text. The text then goes
// through check_in_place, and the loaded summary is compared with what the isolated check
// reported. Only after that is the file written, the entry installed as version n, and n marked
// accepted.
Step accept(const registry::Ptr& live, const Options& opts, const std::string& id, int64_t n,
            const std::optional<size_t>& shown_hash) {
  if (!opts.plugins) return off(live, "nothing was accepted");
  const std::string refused = "plugin " + id + " v" + std::to_string(n) + " wasn't accepted";
  try {
    const fs::path dir = history::dir_of(opts.plugins_dir, id);
    history::Entries h = history::read_entries(dir);
    if (h.error) return {live, {refused + ": " + *h.error}};
    if (history::status_of(h.entries, n) != "pending")
      return {live, {"plugin " + id + " has no pending v" + std::to_string(n)}};
    if (opts.disabled.contains(id)) return {live, {"plugin " + id + " is disabled, so it wasn't accepted"}};
    std::optional<std::string> text = history::version_source(dir, n);
    if (!text) return {live, {refused + ": its source is missing from its history"}};
    if (shown_hash && source_hash(*text) != *shown_hash)
      return {live, {refused + ": its source changed since the review was shown; review it again"}};
    if (!file_matches_live(*live, opts, id)) return {live, {refused + ": " + differs_sentence(id)}};

    auto [s, now] = check_in_place(live, opts, id, *text);
    if (!now) return with_line({live, s.lines}, refused + " and stays pending");
    registry::Entry e = *now;
    const Value entry = history::first_entry(h.entries, n);
    const Value* check = kelp::get(entry, kw("check"));
    const Value* reported = check ? kelp::get(*check, kw("plugin")) : nullptr;
    // A missing or nil reported summary skips the comparison.
    if (reported && !reported->is_nil()) {
      const Value loaded = protocol::summary(e.definition);
      std::vector<std::string> differ;
      // Compares seven keys, one more than is_result requires; a key missing on one side compares
      // as a default Value, so two missing keys agree.
      for (std::string_view k : {"id", "doc", "effects", "commands", "bindings", "hooks", "mcp-tools"}) {
        const Value* a = kelp::get(loaded, kw(k));
        const Value* b = kelp::get(*reported, kw(k));
        if ((a ? *a : Value()) != (b ? *b : Value())) differ.push_back(std::string(k));
      }
      if (!differ.empty()) {
        std::vector<std::string> lines = s.lines;
        // The candidate text is loaded at this point, so the live text is loaded again before
        // refusing, and its lines go into a copy that is returned.
        put_back(*live, opts, id, lines, "");
        lines.push_back(refused + ": what loaded here isn't what its check reported (" + joined(differ, ", ") +
                        "), so it stays pending");
        return {live, lines};
      }
    }
    if (auto why = write_file(*live, opts, id, *text, s.lines)) return with_line({live, s.lines}, refused + ": " + *why);
    // The version is the proposal's own number, not a new one.
    e.version = n;
    s.registry = registry::install(s.registry, id, e);
    // If the status can't be written, the plugin stays live and a line reports it; history may
    // then still show n as pending.
    if (auto why = history::record_status(dir, n, "accepted"))
      s.lines.push_back("plugin " + id + ": its history wasn't recorded: " + *why);
    s.lines.push_back("plugin " + id + " v" + std::to_string(n) + " accepted: it is live");
    return s;
  } catch (...) {
    return {live, {refused + ": " + kelp::rt::current_exception_message()}};
  }
}

// Works even with plugins off and changes only history: the live registry is returned as it is.
Step reject(const registry::Ptr& live, const Options& opts, const std::string& id, int64_t n,
            const std::optional<std::string>& note) {
  const fs::path dir = history::dir_of(opts.plugins_dir, id);
  history::Entries h = history::read_entries(dir);
  if (h.error) return {live, {"plugin " + id + " v" + std::to_string(n) + " wasn't rejected: " + *h.error}};
  if (history::status_of(h.entries, n) != "pending")
    return {live, {"plugin " + id + " has no pending v" + std::to_string(n)}};
  if (auto why = history::record_status(dir, n, "rejected", note))
    return {live, {"plugin " + id + " v" + std::to_string(n) + " wasn't rejected: " + *why}};
  return {live, {"plugin " + id + " v" + std::to_string(n) + " rejected"}};
}

}  // namespace orrery::plugins::loader
