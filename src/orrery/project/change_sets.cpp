/*
 * Keeps change sets: named EDN files of entries, each naming a form by absolute path, signature
 * and index among that file's forms of the same signature, with its new text and, if it existed,
 * its earlier text. `from_changed` and `proposal_entries` build entries, and `make_set` wraps
 * them. `write_set`, `read_set`, `list_sets` and `delete_set` keep them in one directory.
 * `set_text` and `revert_edits` show and put back the earlier text. Every producer and
 * `revert_edits` find forms through `placed_forms`, so a stored (sig, index) pair always means the
 * same form as long as the file's forms of that signature keep their order.
 */
#include "orrery/project/change_sets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <system_error>
#include <variant>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/read/edn.hpp"
#include "orrery/app/fd.hpp"
#include "orrery/app/text_file.hpp"
#include "orrery/text/changed.hpp"
#include "orrery/text/commands.hpp"
#include "orrery/text/line_diff.hpp"

namespace orrery::project::change_sets {

namespace fs = std::filesystem;
using kelp::Value;

namespace {

Value kw(std::string_view k) { return kelp::keyword(k); }
// Null for a non-map as well as for a missing key, so callers can probe any value without checking
// its kind first.
const Value* field(const Value& m, std::string_view k) { return kelp::is_map(m) ? kelp::get(m, kw(k)) : nullptr; }
std::string reason_of(int err) { return std::error_code(err, std::generic_category()).message(); }

bool is_string(const Value* v) { return v && v->is(kelp::Kind::String); }

// A valid entry has a string sig and text, an absolute string path and a non-negative integer
// index. Its :before may be absent, nil or a string, where absent or nil marks a form that is new.
bool valid_entry(const Value& e) {
  if (!kelp::is_map(e)) return false;
  const Value* path = field(e, "path");
  const Value* index = field(e, "index");
  const Value* before = field(e, "before");
  return is_string(path) && fs::path(std::string(kelp::str_view(*path))).is_absolute() && is_string(field(e, "sig")) &&
         index && index->is_int() && index->as_int() >= 0 && is_string(field(e, "text")) &&
         (!before || before->is_nil() || before->is(kelp::Kind::String));
}

std::string name_of(const Value& set) {
  const Value* n = field(set, "name");
  return is_string(n) ? std::string(kelp::str_view(*n)) : "";
}

std::string in_quotes(std::string_view s) { return "\u201c" + std::string(s) + "\u201d"; }

void sync_dir(const fs::path& dir) {
  app::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

// Each run of characters other than ASCII letters, digits, '.', '_' and '-' becomes one dash.
// Leading dots and dashes and trailing dashes are dropped. For example, "..My set!" becomes
// "..My-set-", then "My-set-", then "My-set". A name with nothing kept gives nullopt.
std::optional<std::string> safe_name(std::string_view name) {
  std::string out;
  bool dash = false;
  for (char32_t c : kelp::to_u32(name)) {
    const bool keep = (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'.' ||
                      c == U'_' || c == U'-';
    if (keep) {
      out.push_back(static_cast<char>(c));
      dash = false;
    } else if (!dash) {
      out.push_back('-');
      dash = true;
    }
  }
  // A leading dot would make the file one that `list_sets` skips.
  size_t start = out.find_first_not_of(".-");
  out = start == std::string::npos ? "" : out.substr(start);
  while (!out.empty() && out.back() == '-') out.pop_back();
  // The output is ASCII, so the byte size is the character count. The cut can land just after a
  // dash, hence the second trim.
  if (out.size() > MAX_NAME_CHARS) out.resize(MAX_NAME_CHARS);
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.empty()) return std::nullopt;
  return out;
}

// Drops C0 controls, DEL and C1 controls, trims blanks at both ends, then cuts to MAX_NAME_CHARS
// code points.
std::string clean_client_name(std::string_view name) {
  std::u32string out;
  for (char32_t c : kelp::to_u32(name))
    if (c >= 0x20 && c != 0x7f && !(c >= 0x80 && c <= 0x9f)) out.push_back(c);
  size_t a = out.find_first_not_of(U" \t");
  size_t b = out.find_last_not_of(U" \t");
  // `a` is npos only when nothing but blanks is left, and the name is then empty.
  out = a == std::u32string::npos ? U"" : out.substr(a, b - a + 1);
  if (out.size() > MAX_NAME_CHARS) out.resize(MAX_NAME_CHARS);
  return kelp::to_utf8(out);
}

// A set needs a string :name, an integer :at, a :by that is absent, nil or a string, and a
// non-empty :entries vector whose entries each pass `valid_entry`.
bool valid_set(const Value& set) {
  if (!kelp::is_map(set)) return false;
  const Value* at = field(set, "at");
  const Value* by = field(set, "by");
  const Value* entries = field(set, "entries");
  if (!is_string(field(set, "name")) || !at || !at->is_int() || (by && !by->is_nil() && !is_string(by)) || !entries ||
      !entries->is(kelp::Kind::Vector) || kelp::count(*entries) == 0)
    return false;
  bool ok = true;
  // Returning `ok` stops the walk at the first bad entry, so `ok` ends false if any entry fails.
  entries->obj()->each([&](const Value& e) {
    ok = valid_entry(e);
    return ok;
  });
  return ok;
}

// Nothing is checked here; `write_set` refuses a set that `valid_set` would not read back.
Value make_set(std::string_view name, std::vector<Value> entries, int64_t at_ms, const std::optional<std::string>& by) {
  return kelp::make_map({kw("name"), kelp::make_string(name), kw("at"), Value::integer(at_ms), kw("by"),
                         by ? kelp::make_string(*by) : Value(), kw("entries"), kelp::make_vector(entries)});
}

// Exactly one of `broken` and `set` is filled. `broken` holds a sentence for the user, for a file
// that is too big, unreadable, not EDN, or not shaped like a set.
Read read_set(const fs::path& path) {
  Read r;
  app::text_file::Bytes b = app::text_file::read_regular(path, MAX_SET_BYTES);
  if (!b.text) {
    r.broken = b.error == EFBIG ? "It is over 1 MB, so it is not read."
                                : "It can't be read: " + reason_of(b.error) + ".";
    return r;
  }
  auto v = kelp::read_edn(*b.text, {64, MAX_SET_BYTES});
  if (!v) {
    r.broken = "It is not EDN: " + v.failure().message;
    return r;
  }
  if (!valid_set(v.value())) {
    r.broken = "It is not a valid change set.";
    return r;
  }
  r.set = v.value();
  return r;
}

// Any directory error, including a missing directory, ends the walk quietly with what was listed
// so far. Each file is listed under its stem, not the :name inside it, and is sorted by that stem.
std::vector<Listed> list_sets(const fs::path& dir) {
  std::vector<Listed> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".edn" || p.filename().string().starts_with(".")) continue;
    out.push_back({p.stem().string(), p, read_set(p)});
  }
  std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return out;
}

// Returns nullopt on success, or a sentence saying why nothing was saved. The name, the shape and
// the size are all checked before the disk is touched. The file takes the safe form of the name,
// so "Plan A" and "Plan-A" share "Plan-A.edn".
std::optional<std::string> write_set(const fs::path& dir, const Value& set, bool create_new) {
  const std::string name = name_of(set);
  const std::optional<std::string> file = safe_name(name);
  if (!file) return std::string("The change set needs a name with some letters or digits in it.");
  // What is written must list again as a set, never as a broken file.
  if (!valid_set(set)) return std::string("The change set has no forms to keep, so it wasn't saved.");
  kelp::PrintOptions plain;
  const std::string text = kelp::pr_str(set, plain) + "\n";
  if (text.size() > MAX_SET_BYTES) return std::string("The change set is over 1 MB, so it wasn't saved.");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return "The change set couldn't be saved: " + ec.message();
  ::chmod(dir.c_str(), 0700);
  // Writing to a temporary file first means the final name only ever appears with the whole text
  // behind it.
  const app::text_file::Written temp = app::text_file::write_temp(dir, "set", text);
  if (!temp.path) return "The change set couldn't be saved: " + temp.error;
  const fs::path& from = *temp.path;
  const fs::path to = dir / (*file + ".edn");
  // A new set takes its name by linking, which fails rather than replace a file another writer made meanwhile.
  const int rc = create_new ? ::link(from.c_str(), to.c_str()) : ::rename(from.c_str(), to.c_str());
  // errno is kept before `unlink`, which could change it.
  const int err = errno;
  // After a link the set lives on under `to`, so the temporary name goes whether or not the link
  // worked.
  if (create_new) ::unlink(from.c_str());
  if (rc != 0) {
    // A failed rename leaves the temporary file behind, so it is removed here.
    if (!create_new) ::unlink(from.c_str());
    if (create_new && err == EEXIST) return "a change set called " + name + " exists already; pick another name";
    return "The change set couldn't be saved: " + reason_of(err);
  }
  // Syncing the directory makes the new name itself durable, not just the file's bytes.
  sync_dir(dir);
  return std::nullopt;
}

std::optional<std::string> delete_set(const fs::path& dir, const std::string& name) {
  // Only a name that is already its own safe form is accepted. "../x" becomes "x" and so is
  // refused, which keeps the path inside `dir`.
  if (safe_name(name) != name) return std::string("That isn't the name of a kept change set.");
  const fs::path path = dir / (name + ".edn");
  std::error_code ec;
  // `symlink_status` makes a symlink count as present and be removed itself rather than followed.
  if (!fs::exists(fs::symlink_status(path, ec))) return "There is no change set called " + name;
  if (!fs::remove(path, ec) && ec) return "The change set couldn't be deleted: " + ec.message();
  // The second look catches a `remove` that reported no error but left the file in place.
  if (fs::exists(fs::symlink_status(path, ec))) return "The change set " + name + " couldn't be deleted.";
  return std::nullopt;
}

// Counts entries and distinct paths. For example, three entries over two paths give "Change set
// “x”: 3 forms in 2 files".
std::string summary_text(const Value& set, bool draft) {
  size_t forms = 0;
  std::set<std::string> files;
  if (const Value* entries = field(set, "entries"); entries && entries->obj())
    entries->obj()->each([&](const Value& e) {
      ++forms;
      if (const Value* p = field(e, "path"); is_string(p)) files.insert(std::string(kelp::str_view(*p)));
      return true;
    });
  const std::string name = name_of(set);
  std::string out = (name.empty() ? std::string("New change set") : "Change set " + in_quotes(name)) +
                    (draft ? " (not kept yet)" : "") + ": " +
                    std::to_string(forms) + (forms == 1 ? " form" : " forms") + " in " + std::to_string(files.size()) +
                    (files.size() == 1 ? " file" : " files");
  if (const Value* by = field(set, "by"); is_string(by))
    out += ", proposed by a client calling itself " + in_quotes(kelp::str_view(*by));
  return out;
}

// --- Entries and their forms -----------------------------------------------------------------------------------

std::string signature(std::u32string_view form_key) {
  // When `text::ident` recognises the key, its head and name joined by a space; otherwise the
  // whole key as text.
  if (auto id = text::ident(form_key)) return kelp::to_utf8(id->head + U" " + id->name);
  return kelp::to_utf8(form_key);
}

namespace {

struct Placed {
  text::FormEntry form;
  std::string sig;
  // Counted from 0 in text order, so a text's second form with a given signature has index 1.
  int64_t index = 0;  // among the text's forms of the same signature
};

std::vector<Placed> placed_forms(std::u32string_view text) {
  std::vector<Placed> out;
  std::map<std::string, int64_t> seen;
  for (const text::FormEntry& f : text::forms(text)) {
    std::string sig = signature(f.key);
    out.push_back({f, sig, seen[sig]++});
  }
  return out;
}

// `start` and `end` are code-point offsets into `text`.
std::u32string form_text(std::u32string_view text, const text::FormEntry& f) {
  return std::u32string(text.substr(static_cast<size_t>(f.start), static_cast<size_t>(f.end - f.start)));
}

std::string text_field(const Value& m, std::string_view k) {
  const Value* v = field(m, k);
  return is_string(v) ? std::string(kelp::str_view(*v)) : "";
}

}  // namespace

// The run keys come from `ran` when given, else from the forms of `last_run`; with neither there
// is nothing to compare, so no entries. Each tab form whose key is not among them becomes an
// entry. Its :before is the text of the `last_run` form with the same sig and index, or nil when
// there is none.
std::vector<Value> from_changed(const fs::path& path, std::u32string_view tab_text,
                                const std::optional<std::u32string>& last_run,
                                const std::optional<std::set<std::u32string>>& ran) {
  text::RanSet keys = ran;
  if (!keys && last_run) {
    std::set<std::u32string> k;
    for (const text::FormEntry& f : text::forms(*last_run)) k.insert(f.key);
    keys = std::move(k);
  }
  if (!keys) return {};
  std::vector<Placed> before = last_run ? placed_forms(*last_run) : std::vector<Placed>{};
  std::vector<Value> out;
  for (const Placed& p : placed_forms(tab_text)) {
    if (keys->contains(p.form.key)) continue;
    Value earlier;
    for (const Placed& b : before)
      if (b.sig == p.sig && b.index == p.index) earlier = kelp::make_string(kelp::to_utf8(form_text(*last_run, b.form)));
    out.push_back(kelp::make_map({kw("path"), kelp::make_string(path.string()), kw("sig"), kelp::make_string(p.sig),
                                  kw("index"), Value::integer(p.index), kw("text"),
                                  kelp::make_string(kelp::to_utf8(form_text(tab_text, p.form))), kw("before"), earlier}));
  }
  return out;
}

// A missing :before diffs as the empty string.
std::string entry_diff(const Value& entry) {
  return text::line_diff::diff_text(text::line_diff::diff(text_field(entry, "before"), text_field(entry, "text")),
                                    "No change.");
}

std::string set_text(const Value& set) {
  std::string out;
  if (const Value* entries = field(set, "entries"); entries && entries->obj())
    entries->obj()->each([&](const Value& e) {
      const Value* before = field(e, "before");
      if (!out.empty()) out += "\n";
      // Only the file name is shown, and an entry without earlier text is marked "(new)".
      out += fs::path(text_field(e, "path")).filename().string() + ": " + text_field(e, "sig") +
             (before && !before->is_nil() ? "" : " (new)") + "\n" + entry_diff(e);
      if (!out.ends_with("\n")) out += "\n";
      return true;
    });
  return out;
}

// An entry is put back only when its form is still at the same (sig, index) and still reads
// exactly as the entry's :text. A form edited since the set was made is skipped with a reason
// rather than overwritten. Edits come out as (start, end, earlier) in code-point offsets, sorted
// by start.
RevertEdits revert_edits(const std::vector<Value>& entries, std::u32string_view text) {
  RevertEdits out;
  const std::vector<Placed> now = placed_forms(text);
  std::set<std::pair<std::string, int64_t>> done;
  for (const Value& e : entries) {
    const std::string sig = text_field(e, "sig");
    const Value* idx = field(e, "index");
    // A missing or non-integer index counts as 0.
    const int64_t index = idx && idx->is_int() ? idx->as_int() : 0;
    const Value* before = field(e, "before");
    // The pair is recorded before any other check, so a second listing is skipped even when the
    // first was skipped for another reason.
    if (!done.insert({sig, index}).second) {
      out.skipped.push_back({sig, "it is listed twice"});
      continue;
    }
    const Placed* match = nullptr;
    for (const Placed& p : now)
      if (p.sig == sig && p.index == index) match = &p;
    if (!match) {
      out.skipped.push_back({sig, "This tab has no " + sig + " any more."});
      continue;
    }
    if (!before || before->is_nil()) {
      out.skipped.push_back({sig, "it is new since the last Run, so there is no earlier text to put back"});
      continue;
    }
    const std::u32string current = form_text(text, match->form);
    const std::u32string earlier = kelp::to_u32(kelp::str_view(*before));
    if (current == earlier) {
      out.skipped.push_back({sig, "it already reads as it did at the last Run"});
      continue;
    }
    if (current != kelp::to_u32(text_field(e, "text"))) {
      out.skipped.push_back({sig, "it changed since the set was made"});
      continue;
    }
    out.edits.emplace_back(match->form.start, match->form.end, earlier);
  }
  std::sort(out.edits.begin(), out.edits.end(),
            [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  return out;
}

// --- Proposals ---------------------------------------------------------------------------------------------------

namespace {

// Proposals arrive with string keys, unlike the keyword keys of stored sets.
const Value* json_field(const Value& m, std::string_view k) {
  return kelp::is_map(m) ? kelp::get(m, kelp::make_string(k)) : nullptr;
}

// Compares whole path components, so "/proj-x/a" does not lie under "/proj", though it starts with
// the same characters.
bool lies_under(const fs::path& p, const fs::path& root) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *q != *r) return false;
  return true;
}

// The file a proposed path names, made canonical, or the sentence refusing it.
std::variant<fs::path, std::string> usable_file(const fs::path& root, const std::string& shown) {
  if (shown.empty() || shown.find('\0') != std::string::npos) return shown + " isn't a usable path";
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return shown + " isn't a usable path";
  fs::path p(shown);
  if (p.is_relative()) p = real_root / p;
  const fs::path real = fs::weakly_canonical(p, ec);
  if (ec) return shown + " isn't a usable path";
  if (!lies_under(real, real_root)) return shown + " is outside the project";
  if (!fs::is_regular_file(real, ec)) return shown + " isn't a file in the project";
  static const std::set<std::string> kinds = {".clj", ".cljc", ".cljs", ".cljd", ".bb"};
  if (!kinds.contains(real.extension().string()))
    return shown + " isn't a Clojure file (clj, cljc, cljs, cljd or bb)";
  if (::access(real.c_str(), R_OK) != 0) return shown + " can't be read";
  if (fs::file_size(real, ec) > MAX_SET_BYTES || ec) return shown + " is too big to propose a form for";
  return real;
}

}  // namespace

// Gives either every entry or just an error. `fail` clears anything built so far.
Proposal proposal_entries(const fs::path& root, const Value& forms) {
  Proposal out;
  auto fail = [&](std::string why) {
    out.entries.clear();
    out.error = std::move(why);
    return out;
  };
  const std::string shape = "forms must be a list of {path, text}";
  if (!forms.is(kelp::Kind::Vector)) return fail(shape);
  std::vector<Value> rows;
  size_t chars = 0;
  bool ok = true;
  // Returning `ok` stops the walk at the first row that isn't a map with a string "text".
  forms.obj()->each([&](const Value& f) {
    const Value* text = json_field(f, "text");
    ok = kelp::is_map(f) && text && text->is(kelp::Kind::String);
    // The limit counts code points, not bytes.
    if (ok) chars += kelp::to_u32(kelp::str_view(*text)).size();
    rows.push_back(f);
    return ok;
  });
  if (!ok) return fail(shape);
  if (rows.empty()) return fail("a change set needs at least one form");
  if (rows.size() > MAX_PROPOSED_FORMS)
    return fail("a change set holds at most " + std::to_string(MAX_PROPOSED_FORMS) + " forms");
  if (chars > MAX_PROPOSED_CHARS)
    return fail("the forms are over " + std::to_string(MAX_PROPOSED_CHARS) + " characters in all");

  std::vector<std::pair<fs::path, std::u32string>> placed;
  for (const Value& f : rows) {
    const Value* path = json_field(f, "path");
    if (!path || !path->is(kelp::Kind::String)) return fail("each form needs a path");
    const std::string shown(kelp::str_view(*path));
    auto file = usable_file(root, shown);
    if (auto* why = std::get_if<std::string>(&file)) return fail(*why);
    const std::u32string text = kelp::to_u32(kelp::str_view(*json_field(f, "text")));
    if (auto problem = text::pre_run_problem(text)) return fail(*problem);
    if (text.find(U'\0') != std::u32string::npos) return fail("the form for " + shown + " holds a NUL byte");
    // Each proposal must parse to exactly one top-level form, which is what lets `front()` below
    // name its signature.
    const size_t n = text::forms(text).size();
    if (n != 1)
      return fail("each entry is one top-level form, and the one for " + shown + " has " + std::to_string(n) +
                  (n == 1 ? " form" : " forms"));
    placed.emplace_back(std::get<fs::path>(file), text);
  }
  // The n-th proposed form of a signature in a file stands for the file's n-th form of it.
  std::map<std::pair<fs::path, std::string>, int64_t> seen;
  // Each file is read and split into forms once, however many proposals name it.
  std::map<fs::path, std::pair<std::u32string, std::vector<Placed>>> files;
  for (const auto& [path, text] : placed) {
    auto it = files.find(path);
    if (it == files.end()) {
      app::text_file::Bytes b = app::text_file::read_regular(path, MAX_SET_BYTES);
      if (!b.text) return fail(path.string() + " can't be read");
      std::u32string file_text = kelp::to_u32(*b.text);
      std::vector<Placed> in_file = placed_forms(file_text);
      it = files.emplace(path, std::make_pair(std::move(file_text), std::move(in_file))).first;
    }
    const std::string sig = signature(text::forms(text).front().key);
    const int64_t index = seen[{path, sig}]++;
    Value before;
    for (const Placed& p : it->second.second)
      if (p.sig == sig && p.index == index) before = kelp::make_string(kelp::to_utf8(form_text(it->second.first, p.form)));
    out.entries.push_back(kelp::make_map({kw("path"), kelp::make_string(path.string()), kw("sig"), kelp::make_string(sig),
                                          kw("index"), Value::integer(index), kw("text"),
                                          kelp::make_string(kelp::to_utf8(text)), kw("before"), before}));
  }
  return out;
}

}  // namespace orrery::project::change_sets
