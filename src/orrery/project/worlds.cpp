/*
 * Keeps the window's side of a project's saved worlds. free_entry_path reserves a uniquely named
 * <ms>.world file, write_record writes the <ms>.edn record beside it once the save lands, and
 * entries reads the records back newest first. to_prune and prune trim the folder to KEEP saves of
 * each kind and delete world files that never got a record. ago_text, entry_label, save_report and
 * restore_report turn entries and runtime answers into palette, console and status text. Records
 * are EDN maps whose fields are each optional, so a field that is absent or of the wrong type
 * falls back to a default.
 */
#include "orrery/project/worlds.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/read/edn.hpp"
#include "orrery/app/fd.hpp"
#include "orrery/app/text_file.hpp"

namespace orrery::project::worlds {

namespace fs = std::filesystem;
using kelp::Value;

namespace {

Value kw(std::string_view k) { return kelp::keyword(k); }
// Answers null both for a value that is not a map and for a missing key, so callers need only one
// null check.
const Value* field(const Value& m, std::string_view k) { return kelp::is_map(m) ? kelp::get(m, kw(k)) : nullptr; }
std::string reason_of(int err) { return std::error_code(err, std::generic_category()).message(); }

// Accepts only a non-empty run of ASCII digits. from_chars still fails on values too large for
// int64_t, so a 20-digit stem gives nothing.
std::optional<int64_t> digits_of(const std::string& stem) {
  if (stem.empty() || stem.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), n);
  if (ec != std::errc()) return std::nullopt;
  return n;
}

std::string plural(int64_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Gives one console line per element, as ";   name (kind)", with ": description" appended when
// asked for and non-empty. An element that is not a map, or has a non-string field, contributes
// empty text in that place.
std::vector<std::string> var_lines(const Value* vars, bool with_description) {
  std::vector<std::string> out;
  if (vars && vars->obj()) vars->obj()->each([&](const Value& v) {
      auto text = [&](std::string_view k) {
        const Value* x = field(v, k);
        return x && x->is(kelp::Kind::String) ? std::string(kelp::str_view(*x)) : std::string();
      };
      std::string line = ";   " + text("var") + " (" + text("kind") + ")";
      if (with_description && !text("description").empty()) line += ": " + text("description");
      out.push_back(line);
      return true;
    });
  return out;
}

// Zero for a missing field or one that is not an object, such as a number or nil; otherwise
// kelp::count of it.
int64_t count_of(const Value* coll) { return coll && coll->obj() ? kelp::count(*coll) : 0; }

}  // namespace

// Each candidate name is created with O_EXCL, so an existing file fails with EEXIST and the next
// millisecond is tried. The empty file, closed by Fd as it leaves scope, stays behind as the
// reservation. Example: ms 42 first tries "0000000000042.world", then "0000000000043.world" if
// that one exists.
Taken free_entry_path(const fs::path& dir, int64_t ms) {
  Taken t;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    t.error = "the world folder couldn't be made: " + ec.message();
    return t;
  }
  ::chmod(dir.c_str(), 0700);
  // Up to 100000 consecutive milliseconds are tried before reporting that no name was free.
  for (int64_t at = ms; at < ms + 100000; ++at) {
    char name[32];
    // Padded to 13 digits so that equal-width names compare as strings in the same order as their
    // numbers, which the filename sort in entries relies on.
    std::snprintf(name, sizeof name, "%013lld.world", static_cast<long long>(at));
    const fs::path p = dir / name;
    app::Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() >= 0) {
      t.path = p;
      return t;
    }
    // Any failure other than an existing name stops the search at once, with errno's reason.
    if (errno != EEXIST) {
      t.error = "the world file couldn't be made: " + reason_of(errno);
      return t;
    }
  }
  t.error = "no world file name was free";
  return t;
}

// "0000000000042.world" becomes "0000000000042.edn".
fs::path record_path(const fs::path& world) {
  fs::path p = world;
  return p.replace_extension(".edn");
}

std::optional<std::string> write_record(const fs::path& world, const Value& record) {
  kelp::PrintOptions plain;
  const fs::path path = record_path(world);
  // A new record is made 0600 first, so the atomic save below keeps those bits.
  { app::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)); }
  // save's sentence is passed through unchanged; nothing comes back on success.
  if (auto why = app::text_file::save(path, kelp::pr_str(record, plain) + "\n")) return why;
  return std::nullopt;
}

// Only names of the form <digits>.world count. A world whose record is missing, unreadable, not
// EDN or not a map is left out. When no record file exists at all, prune's orphan pass handles it.
std::vector<Entry> entries(const fs::path& dir) {
  std::vector<Entry> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".world" || !digits_of(p.stem().string())) continue;
    app::text_file::Bytes b = app::text_file::read_regular(record_path(p), 65536);
    if (!b.text) continue;
    auto r = kelp::read_edn(*b.text, {16, 65536});
    if (!r || !kelp::is_map(r.value())) continue;
    Entry e;
    e.path = p;
    const Value* at = field(r.value(), "at");
    // :at falls back to the number in the file name; digits_of already matched this stem in the
    // filter above.
    e.at = at && at->is_int() ? at->as_int() : *digits_of(p.stem().string());
    const Value* kind = field(r.value(), "kind");
    // Only the keyword :before-restore marks a before-restore save; any other :kind, or none,
    // counts as the user's own save.
    e.before_restore = kind && *kind == kw("before-restore");
    if (const Value* saved = field(r.value(), "saved"); saved && saved->is_int()) e.saved = saved->as_int();
    e.placeholders = count_of(field(r.value(), "placeholders"));
    out.push_back(std::move(e));
  }
  // Sorted by file name, descending. With equal-width names that puts the newest reserved time
  // first, whatever :at says.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.path.filename() > b.path.filename(); });
  return out;
}

// Expects entries' newest-first order. Each kind keeps its own counter, so the eleventh and later
// of each kind are taken. Example with KEEP 10: 12 user saves and 3 before-restore saves give the
// 2 oldest user saves.
std::vector<Entry> to_prune(const std::vector<Entry>& all) {
  std::vector<Entry> out;
  size_t mine = 0, before = 0;
  for (const Entry& e : all)
    if ((e.before_restore ? ++before : ++mine) > KEEP) out.push_back(e);
  return out;
}

// The first pass deletes what to_prune picks, skipping protected worlds. The second pass deletes
// record-less world files older than ORPHAN_MS, one hour, by the time in their name. Filesystem
// errors land in ec and are not reported.
void prune(const fs::path& dir, const std::set<fs::path>& protect, int64_t now_ms) {
  std::error_code ec;
  for (const Entry& e : to_prune(entries(dir))) {
    if (protect.contains(e.path)) continue;
    fs::remove(e.path, ec);
    fs::remove(record_path(e.path), ec);
  }
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    auto ms = digits_of(p.stem().string());
    // The mere presence of a record file keeps a world from this pass, even a record that entries
    // could not read.
    if (p.extension() != ".world" || !ms || protect.contains(p) || fs::exists(record_path(p))) continue;
    // Age comes from the name, not the file's times. A world named for ms 0, seen at now 3600001,
    // is past 3600000 and is removed.
    if (now_ms - *ms > ORPHAN_MS) fs::remove(p, ec);
  }
}

// Expects entries' newest-first order, so the first user save found is the newest one.
std::optional<Entry> newest_save(const std::vector<Entry>& all) {
  for (const Entry& e : all)
    if (!e.before_restore) return e;
  return std::nullopt;
}

// Whole minutes are truncated, then converted to hours and days. 90 minutes gives "1 hour ago" and
// 1500 gives "1 day ago". A future at_ms gives a negative count, which reads as "just now".
std::string ago_text(int64_t now_ms, int64_t at_ms) {
  const int64_t minutes = (now_ms - at_ms) / 60000;
  if (minutes < 1) return "just now";
  if (minutes < 60) return plural(minutes, "minute", "minutes") + " ago";
  if (minutes < 60 * 24) return plural(minutes / 60, "hour", "hours") + " ago";
  return plural(minutes / (60 * 24), "day", "days") + " ago";
}

std::string vars_word(int64_t n) { return n == 1 ? "var" : "vars"; }

// The var count and placeholder count appear only when the record held an integer :saved.
std::string entry_label(const Entry& e, int64_t now_ms) {
  std::string out = ago_text(now_ms, e.at);
  if (e.before_restore) out += ", saved before a restore";
  if (e.saved) {
    out += ": " + std::to_string(*e.saved) + " " + vars_word(*e.saved);
    if (e.placeholders > 0) out += ", " + plural(e.placeholders, "placeholder", "placeholders");
  }
  return out;
}

// An integer :saved means the save happened. Console lines carry the "; " prefix, and the status
// is the same sentence with it cut off by substr(2). Example: {:saved 3} gives the status "Saved 3
// vars to this project's world history."
Report save_report(const Value& answer) {
  Report r;
  if (const Value* saved = field(answer, "saved"); saved && saved->is_int()) {
    const int64_t n = saved->as_int();
    const Value* ph = field(answer, "placeholders");
    const int64_t k = count_of(ph);
    std::string head = "; Saved " + std::to_string(n) + " " + vars_word(n) + " to this project's world history";
    if (k == 0) {
      r.status = head.substr(2) + ".";
      r.lines.push_back(head + ".");
      return r;
    }
    r.status = head.substr(2) + ", " + std::to_string(k) + (k == 1 ? " as a placeholder" : " as placeholders") +
               " (see the console).";
    r.lines.push_back("; " + r.status);
    r.lines.push_back("; Save World: saved as placeholders, since they can't be written as they are:");
    for (auto& l : var_lines(ph, false)) r.lines.push_back(l);
    return r;
  }
  // Without :saved, the console shows :error's string or "it failed", then the unwritable vars
  // without descriptions.
  r.status = "; Save World: nothing was saved (see the console).";
  const Value* error = field(answer, "error");
  r.lines.push_back("; Save World: " +
                    (error && error->is(kelp::Kind::String) ? std::string(kelp::str_view(*error)) : "it failed"));
  for (auto& l : var_lines(field(answer, "unwritable"), false)) r.lines.push_back(l);
  return r;
}

// Three outcomes are checked in order: a truthy :missing, no integer :restored, then success.
// first_saved and first_placeholders only add a note to the status, never a console line.
Report restore_report(const Value& answer, bool first_saved, int64_t first_placeholders) {
  Report r;
  if (const Value* missing = field(answer, "missing"); missing && missing->truthy()) {
    r.lines.push_back("; That saved world is gone: Restore an Earlier World lists what's left.");
    r.status = r.lines.back().substr(2);
    return r;
  }
  const Value* restored = field(answer, "restored");
  if (!restored || !restored->is_int()) {
    // A damaged or foreign file, or a runtime that stopped answering: nothing was rebound.
    const Value* error = field(answer, "error");
    r.lines.push_back("; Restore World: " +
                      (error && error->is(kelp::Kind::String) ? std::string(kelp::str_view(*error)) : "it failed"));
    r.status = "; Restore World: nothing was restored (see the console).";
    return r;
  }
  const int64_t n = restored && restored->is_int() ? restored->as_int() : 0;
  const Value* ph = field(answer, "placeholders");
  const int64_t k = count_of(ph);
  std::string head = "Restored " + std::to_string(n) + " " + vars_word(n) + " from this project's world";
  if (k == 0) {
    r.lines.push_back("; " + head + ".");
    r.status = head + ".";
  } else {
    r.lines.push_back("; " + head + ", " + std::to_string(k) + (k == 1 ? " a placeholder:" : " placeholders:"));
    r.lines.push_back("; Restore World: placeholders for what the world couldn't carry:");
    // Unlike save_report, the placeholder lines include each var's description.
    for (auto& l : var_lines(ph, true)) r.lines.push_back(l);
    r.status = head + ", " + std::to_string(k) + (k == 1 ? " a placeholder." : " placeholders.");
  }
  // Example: first_saved with 2 placeholders appends " What you had first is saved, except 2
  // placeholders: Restore an Earlier World brings it back." to the status.
  if (first_saved)
    r.status += " What you had first is saved" +
                (first_placeholders > 0 ? ", except " + plural(first_placeholders, "placeholder", "placeholders") : "") +
                ": Restore an Earlier World brings it back.";
  return r;
}

}  // namespace orrery::project::worlds
