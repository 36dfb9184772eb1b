/*
 * Turns three sources into the text answers of the agent's plugin tools and the rows of the
 * Plugins panel: the plugin files in the plugins folder, the live registry, and each plugin's
 * history folder. rows collects ids from all three into a sorted set and writes one line per id.
 * version_line describes one recorded version, and versions, read and status build their answers
 * from those lines. read and status first run id_problem and version_arg, whose refusal sentences
 * become error answers. For a proposal, the caller checks propose_refusal, runs the checks and
 * records the result, then passes both outcomes to propose_answer.
 */
#include "orrery/plugins/agent_tools.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/print/printer.hpp"
#include "orrery/app/text_file.hpp"
#include "orrery/plugins/history.hpp"
#include "orrery/plugins/validate.hpp"
#include "orrery/plugins/visible.hpp"
#include "orrery/plugins/data.hpp"

namespace orrery::plugins::agent_tools {

namespace fs = std::filesystem;
using kelp::Value;

using data::field;
using data::items;
using data::text_of;

namespace {

// Puts sep only between items, so an empty vector gives "" and {"a", "b"} with "; " gives "a; b".
std::string joined(const std::vector<std::string>& xs, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < xs.size(); ++i) out += (i ? std::string(sep) : "") + xs[i];
  return out;
}

// Keeps the last version in history::versions' order that matches. An empty status matches any
// status, and agent_only skips versions whose first entry's :source isn't "agent". For versions 1,
// 2 and 3 with statuses pending, rejected and pending, "pending" gives 3. The answer is nullopt
// when nothing matches.
std::optional<int64_t> latest_with(const std::vector<Value>& entries, std::string_view status, bool agent_only) {
  std::optional<int64_t> out;
  for (int64_t n : history::versions(entries)) {
    const Value first = history::first_entry(entries, n);
    if (agent_only && text_of(field(first, "source")) != "agent") continue;
    if (status.empty() || history::status_of(entries, n) == status) out = n;
  }
  return out;
}

// Any other source, including a missing one, reads as a hand edit.
std::string source_word(const Value& first) {
  const std::string s = text_of(field(first, "source"));
  if (s == "agent") return "proposed by an agent";
  if (s == "revert") return "a revert";
  return "edited by hand";
}

// Only rejected-by-checks is reworded; every other status passes through unchanged.
std::string status_word(const std::string& status) {
  if (status == "rejected-by-checks") return "rejected by its checks";
  return status;
}

// Builds, for example, "v3, pending, proposed by an agent, <at>, <reason>", then appends a note,
// problems and a check log when the history holds them. Reason and note pass through
// visible::shown before they are added.
std::string version_line(const std::vector<Value>& entries, int64_t n) {
  const Value first = history::first_entry(entries, n);
  std::string line = "v" + std::to_string(n) + ", " + status_word(history::status_of(entries, n)) + ", " +
                     source_word(first) + ", " + text_of(field(first, "at")) + ", " +
                     visible::shown(text_of(field(first, "reason")));
  // Scans every entry carrying this :n, not only the first one, so a later entry's note replaces
  // an earlier one.
  std::string note;
  for (const Value& e : entries) {
    const Value* en = field(e, "n");
    if (en && en->is_int() && en->as_int() == n && field(e, "note")) note = text_of(field(e, "note"));
  }
  if (!note.empty()) line += "; note: " + visible::shown(note);
  // Problems are added only when the field holds a collection object; each item is shown as text.
  if (const Value* problems = field(first, "problems"); problems && problems->obj()) {
    std::vector<std::string> ps;
    problems->obj()->each([&](const Value& p) {
      ps.push_back(visible::shown(text_of(&p)));
      return true;
    });
    line += "; problems: " + joined(ps, "; ");
  }
  // The check log path is mentioned only while that file still exists; an error from exists counts
  // as absent.
  if (const Value* log = field(first, "check-log"); log && log->is(kelp::Kind::String)) {
    std::error_code ec;
    if (fs::exists(std::string(kelp::str_view(*log)), ec)) line += "; check log: " + text_of(log);
  }
  return line;
}

// A plugin is known when it is live in the registry, has a .clj file or has a history folder.
// Filesystem errors count as not found.
bool knows(const State& s, const std::string& id) {
  std::error_code ec;
  return (s.registry && s.registry->plugins.contains(id)) || fs::exists(s.plugins_dir / (id + ".clj"), ec) ||
         fs::exists(history::dir_of(s.plugins_dir, id), ec);
}

Answer error(std::string text) { return {std::move(text), true}; }

}  // namespace

// The echoed part is cut at ECHOED_ID_CHARS code points, not bytes, by going through UTF-32 so no
// multibyte character is split.
std::optional<std::string> id_problem(const std::string& id) {
  if (validate::is_plugin_id(id)) return std::nullopt;
  std::string shown = kelp::to_utf8(kelp::to_u32(id).substr(0, ECHOED_ID_CHARS));
  return visible::shown(shown) + " isn't a plugin id: lowercase letters, digits and dashes, starting with a letter";
}

// Takes an integer above zero, or a string of digits with at most one leading "v". So "v3" and "3"
// give 3, while "0", "-2", "3a", "" and "v" get the refusal sentence.
std::variant<int64_t, std::string> version_arg(const Value& v) {
  const std::string refusal = "version must be a positive whole number, such as 3";
  if (v.is_int()) return v.as_int() > 0 ? std::variant<int64_t, std::string>(v.as_int()) : refusal;
  if (!v.is(kelp::Kind::String)) return refusal;
  std::string_view s = kelp::str_view(v);
  if (s.starts_with("v")) s.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The s.empty test catches a bare "v". The p test rejects trailing characters, and the ec test
  // rejects a digit string too large for int64_t.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || n <= 0) return refusal;
  return n;
}

// Gathers ids from plugin files, registry entries and .history subfolders. The std::set removes
// duplicates and gives the id order the header promises.
std::vector<Row> rows(const State& s) {
  std::set<std::string> ids;
  for (const auto& [id, path] : loader::plugin_files(s.plugins_dir).files) ids.insert(id);
  if (s.registry)
    for (const auto& [id, e] : s.registry->plugins) ids.insert(id);
  std::error_code ec;
  // Iteration stops at its first error. A missing .history folder sets ec at once and adds
  // nothing.
  for (fs::directory_iterator it(s.plugins_dir / ".history", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string id = it->path().filename().string();
    if (validate::is_plugin_id(id)) ids.insert(id);
  }
  std::vector<Row> out;
  for (const std::string& id : ids) {
    Row r;
    r.id = id;
    r.disabled = s.disabled.contains(id);
    const fs::path file = s.plugins_dir / (id + ".clj");
    std::error_code fec;
    if (fs::exists(file, fec)) r.file = file;
    // Each id's history is read on its own, so one unreadable history only changes that row.
    const history::Entries h = history::read_entries(history::dir_of(s.plugins_dir, id));
    const registry::Entry* live = nullptr;
    if (s.registry)
      if (auto it = s.registry->plugins.find(id); it != s.registry->plugins.end()) live = &it->second;
    // The order of the tests matters: an unreadable history overrides the live state, and a live
    // entry without a version shows plain "live".
    std::string live_part = h.error          ? "history unreadable"
                            : live && live->version ? "live v" + std::to_string(*live->version)
                            : live           ? "live"
                                             : "no live version";
    // With an unreadable history, pending_n stays empty and the row says "no pending proposal".
    if (!h.error) r.pending_n = latest_with(h.entries, "pending", false);
    std::string pending_part = r.pending_n ? "pending v" + std::to_string(*r.pending_n) : "no pending proposal";
    std::string effects_part = "not loaded";
    // Effects appear only for a live plugin, as a keyword set: console and buffer give "effects
    // #{:console :buffer}".
    if (live) {
      auto effects = registry::effects_of(live->definition);
      std::vector<std::string> names(effects.begin(), effects.end());
      for (auto& n : names) n = ":" + n;
      effects_part = names.empty() ? "no effects" : "effects #{" + joined(names, " ") + "}";
    }
    // For example "demo: live v2, no pending proposal, effects #{:console}", with ", file deleted"
    // and ", disabled" appended when they apply.
    r.line = id + ": " + live_part + ", " + pending_part + ", " + effects_part;
    if (live && !r.file) r.line += ", file deleted";
    if (r.disabled) r.line += ", disabled";
    out.push_back(std::move(r));
  }
  return out;
}

// An unreadable history returns only the error, with no rows and no live_n. Otherwise the rows
// reverse history::versions' order, and live_n is the registry's version, which may be empty.
Versions versions(const State& s, const std::string& id) {
  Versions out;
  const history::Entries h = history::read_entries(history::dir_of(s.plugins_dir, id));
  if (h.error) {
    out.error = h.error;
    return out;
  }
  if (s.registry)
    if (auto it = s.registry->plugins.find(id); it != s.registry->plugins.end()) out.live_n = it->second.version;
  auto ns = history::versions(h.entries);
  for (auto it = ns.rbegin(); it != ns.rend(); ++it) out.rows.push_back({*it, version_line(h.entries, *it)});
  return out;
}

Answer list(const State& s) {
  std::vector<Row> all = rows(s);
  // Having no plugins is not an error; the answer points the agent at the propose tool instead.
  if (all.empty()) return {"No plugins. Call orrery_plugin_propose to propose one.", false};
  std::string text;
  for (const Row& r : all) text += r.line + "\n";
  return {text, false};
}

Answer read(const State& s, const std::string& id, const Value& version) {
  if (auto why = id_problem(id)) return error(*why);
  // This first version_arg call refuses a malformed version before the existence check, so it is
  // reported even for an unknown id.
  if (!version.is_nil())
    if (auto n = version_arg(version); std::holds_alternative<std::string>(n)) return error(std::get<std::string>(n));
  if (!knows(s, id)) return error("There's no plugin " + id + ". Call orrery_plugins_list to see them.");
  const fs::path dir = history::dir_of(s.plugins_dir, id);
  const history::Entries h = history::read_entries(dir);
  if (!version.is_nil()) {
    auto n = version_arg(version);
    if (auto* why = std::get_if<std::string>(&n)) return error(*why);
    const int64_t v = std::get<int64_t>(n);
    auto all = history::versions(h.entries);
    // An unreadable history is reported the same way as a version that isn't there.
    if (h.error || std::find(all.begin(), all.end(), v) == all.end())
      return error(id + " has no v" + std::to_string(v) + ". Call orrery_plugin_read with just the id to see its history.");
    auto source = history::version_source(dir, v);
    return {version_line(h.entries, v) + "\n\n" + (source ? *source : "(its source is missing from its history)"),
            false};
  }
  std::string text;
  // The live source from the registry comes first. Failing that, the file is read, capped at 4 MiB
  // (4194304 bytes) and marked "(not live)".
  if (s.registry)
    if (auto it = s.registry->plugins.find(id); it != s.registry->plugins.end()) text = it->second.source;
  if (text.empty()) {
    app::text_file::Bytes b = app::text_file::read_regular(s.plugins_dir / (id + ".clj"), size_t(4) << 20);
    text = b.text ? *b.text + (b.text->ends_with("\n") ? "" : "\n") + "(not live)\n" : "(no live version)\n";
  }
  // Makes sure the History heading starts on its own line, whichever source filled text.
  if (!text.ends_with("\n")) text += "\n";
  text += "\nHistory:\n";
  if (h.error) text += *h.error + "\n";
  else {
    // versions reads the history again; its rows come newest first.
    Versions v = versions(s, id);
    if (v.rows.empty()) text += "(none)\n";
    for (const auto& r : v.rows) text += r.line + "\n";
  }
  return {text, false};
}

// There is no knows check here; any error from reading the history becomes the answer.
Answer status(const State& s, const std::string& id, const Value& version) {
  if (auto why = id_problem(id)) return error(*why);
  const history::Entries h = history::read_entries(history::dir_of(s.plugins_dir, id));
  if (h.error) return error("reading " + id + "'s history failed: " + *h.error);
  std::optional<int64_t> n;
  if (!version.is_nil()) {
    auto v = version_arg(version);
    if (auto* why = std::get_if<std::string>(&v)) return error(*why);
    n = std::get<int64_t>(v);
    auto all = history::versions(h.entries);
    if (std::find(all.begin(), all.end(), *n) == all.end())
      return error(id + " has no v" + std::to_string(*n) + ". Call orrery_plugin_read with just the id to see its history.");
  } else {
    // With no version given, it picks the latest agent-sourced version of any status, so hand
    // edits and reverts are never chosen.
    n = latest_with(h.entries, "", true);
    if (!n) return {id + " has no proposals. Call orrery_plugin_propose to make one.", false};
  }
  const std::string st = history::status_of(h.entries, *n);
  std::string text = id + " v" + std::to_string(*n) + " is " + status_word(st) + ".";
  const Value first = history::first_entry(h.entries, *n);
  // Each status adds its own advice. Any other status, such as accepted, gets only the first
  // sentence.
  if (st == "pending") text += " The user decides in the window. Call orrery_plugin_status again later.";
  else if (st == "rejected") {
    std::string note;
    for (const Value& e : h.entries) {
      const Value* en = field(e, "n");
      if (en && en->is_int() && en->as_int() == *n && field(e, "note")) note = text_of(field(e, "note"));
    }
    text += note.empty() ? " The user left no note." : " The user's note: " + visible::shown(note);
    text += " Call orrery_plugin_propose with a new version to try again.";
  } else if (st == "rejected-by-checks") {
    std::vector<std::string> ps;
    if (const Value* problems = field(first, "problems"); problems && problems->obj())
      problems->obj()->each([&](const Value& p) {
        ps.push_back(visible::shown(text_of(&p)));
        return true;
      });
    text += " Problems: " + joined(ps, "; ") + ".";
    // Unlike version_line, this mentions the log whenever the field is present, without checking
    // that the file exists.
    if (const Value* log = field(first, "check-log")) text += " The check's log: " + text_of(log) + ".";
    text += " Fix them and call orrery_plugin_propose again.";
  } else if (st == "superseded") {
    text += " A newer proposal replaced it.";
  }
  return {text, false};
}

// Runs the tests in a fixed order and returns the first failing one: plugins off, bad id, non-text
// source, blank reason, NUL bytes, then lengths.
std::optional<std::string> propose_refusal(const State& s, const Value& id, const Value& source, const Value& reason) {
  if (!s.plugins) return std::string(loader::OFF_PREFIX) + "it takes no proposals";
  // A non-string id is printed with text_of so id_problem can still echo it.
  const std::string id_text = id.is(kelp::Kind::String) ? std::string(kelp::str_view(id)) : text_of(&id);
  if (auto why = id_problem(id_text)) return why;
  if (!source.is(kelp::Kind::String)) return std::string("a proposal needs its source as text");
  if (!reason.is(kelp::Kind::String) ||
      kelp::str_view(reason).find_first_not_of(" \t\r\n") == std::string_view::npos)
    return std::string("a proposal needs a reason");
  // Gives the 1-based line of the first NUL by counting newlines before it, so "a\nb\0" gives 2.
  auto nul_line = [](std::string_view text) -> std::optional<size_t> {
    size_t at = text.find('\0');
    if (at == std::string_view::npos) return std::nullopt;
    return 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(at), '\n'));
  };
  if (auto line = nul_line(kelp::str_view(source)))
    return "the source holds a NUL byte on line " + std::to_string(*line) + ", which the review pane can't show";
  if (auto line = nul_line(kelp::str_view(reason)))
    return "the reason holds a NUL byte on line " + std::to_string(*line) + ", which the review pane can't show";
  // Lengths are counted in code points, not bytes, against 262144 for the source and 4000 for the
  // reason.
  const size_t source_chars = kelp::to_u32(kelp::str_view(source)).size();
  if (source_chars > MAX_SOURCE_CHARS)
    return "the source is " + std::to_string(source_chars) + " characters, more than the " +
           std::to_string(MAX_SOURCE_CHARS) + " a proposal may have";
  const size_t reason_chars = kelp::to_u32(kelp::str_view(reason)).size();
  if (reason_chars > MAX_REASON_CHARS)
    return "the reason is " + std::to_string(reason_chars) + " characters, more than the " +
           std::to_string(MAX_REASON_CHARS) + " a proposal may have";
  return std::nullopt;
}

Answer propose_answer(const std::string& id, const loader::Proposed& p, const loader::Recorded& r) {
  // An n of 0 means nothing was recorded; the step's lines explain why when there are any.
  if (r.n == 0) return error(r.step.lines.empty() ? "the proposal wasn't recorded" : joined(r.step.lines, "\n"));
  std::string text = id + " v" + std::to_string(r.n) + " is " + (r.pending ? "pending" : "rejected by its checks") + ".";
  // Can be added to either outcome, pending or rejected.
  if (p.check.unchecked) text += " It wasn't checked: there's no kelp to check it in; its checks run when the user accepts it.";
  // A proposal rejected by its checks is answered as an error that lists its problems, so the
  // agent can fix them and propose again.
  if (!r.pending) {
    std::vector<std::string> ps;
    for (const auto& problem : p.check.problems) ps.push_back(problem);
    text += " Problems: " + joined(ps, "; ") + ".";
    if (p.check.log) text += " The check's log: " + p.check.log->string() + ".";
    text += " Fix the problems and call orrery_plugin_propose again with id " + id + ".";
    return error(text);
  }
  if (!p.check.warnings.empty()) text += " Warnings: " + joined(p.check.warnings, "; ") + ".";
  text += " The user reviews it in the window. Call orrery_plugin_status with id " + id + " to follow it.";
  return {text, false};
}

}  // namespace orrery::plugins::agent_tools
