/*
 * Keeps each plugin's version history on disk: version texts as numbered .clj files beside an
 * append-only history.edn. Every write goes through change, which takes the file lock, rereads the
 * history, lets a callback choose the entries to append and saves the whole vector again; an
 * unreadable history stops the write. Numbers come from next_n and are claimed by take_number's
 * link inside that lock. Queries such as status_of scan entries in order, so a version's later
 * entries override its earlier ones.
 */
#include "orrery/plugins/history.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <functional>
#include <variant>
#include <system_error>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/read/edn.hpp"
#include "orrery/app/fd.hpp"
#include "orrery/app/file_lock.hpp"
#include "orrery/app/text_file.hpp"
#include "orrery/plugins/validate.hpp"

namespace orrery::plugins::history {

namespace fs = std::filesystem;
using kelp::Value;

namespace {

// 16 MiB (16 << 20 bytes), the cap on reading history.edn or a version's text, also passed to the
// EDN reader.
constexpr size_t MAX_HISTORY_BYTES = size_t(16) << 20;

Value kw(std::string_view name) { return kelp::keyword(name); }
std::string reason_of(int err) { return std::error_code(err, std::generic_category()).message(); }

const Value* field(const Value& m, std::string_view k) { return kelp::is_map(m) ? kelp::get(m, kw(k)) : nullptr; }

int64_t n_of(const Value& entry) {
  const Value* n = field(entry, "n");
  return n && n->is_int() ? n->as_int() : 0;
}

std::string now_iso() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// One entry per line, later ones indented a space to sit under the first after the bracket:
// entries A and B print as "[A", a newline, " B]" and a final newline.
std::string printed(const std::vector<Value>& entries) {
  kelp::PrintOptions plain;
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? "\n " : "") + kelp::pr_str(entries[i], plain);
  return out + "]\n";
}

// Writes text as <n>.clj for the first free n from `from`: the text goes to a hidden file first and is linked into
// place, which fails instead of replacing a file that is there. Answers n, or a sentence.
std::variant<int64_t, std::string> take_number(const fs::path& dir, int64_t from, std::string_view text) {
  const app::text_file::Written written = app::text_file::write_temp(dir, "version", text);
  if (!written.path) return "its version couldn't be written: " + written.error;
  const fs::path& temp = *written.path;
  // Up to 10000 numbers are tried from `from`; link fails with EEXIST when <n>.clj exists, so a
  // number another window took, or a crash left behind, is skipped, e.g. from 5 with 5.clj present
  // gives 6.
  for (int64_t n = from; n < from + 10000; ++n) {
    const fs::path target = dir / (std::to_string(n) + ".clj");
    if (::link(temp.c_str(), target.c_str()) == 0) {
      ::unlink(temp.c_str());
      return n;
    }
    // Any other link error ends the search; errno becomes a sentence before unlink can change it.
    if (errno != EEXIST) {
      std::string why = reason_of(errno);
      ::unlink(temp.c_str());
      return "its version couldn't be written: " + why;
    }
  }
  ::unlink(temp.c_str());
  return std::string("its version couldn't be written: no free version number");
}

// One change of a history under its lock: f gets the entries and the folder and answers the entries to append
// (none: nothing to write) or a sentence.
using Change = std::function<std::variant<std::vector<Value>, std::string>(const std::vector<Value>&)>;
// The lock object lives until change returns, so the reread, f and the save all happen under it,
// and f sees whatever another window appended first.
std::optional<std::string> change(const fs::path& dir, const Change& f) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return "its history folder couldn't be made: " + ec.message();
  app::file_lock::Lock lock;
  auto target = app::file_lock::lock_for_update(dir / FILE_NAME, lock);
  if (auto* why = std::get_if<std::string>(&target)) return *why;
  Entries read = read_entries(dir);
  // A history that can't be read or isn't a vector of entries is never saved over: the change
  // fails with its sentence.
  if (read.error) return read.error;
  auto more = f(read.entries);
  if (auto* why = std::get_if<std::string>(&more)) return *why;
  auto& added = std::get<std::vector<Value>>(more);
  if (added.empty()) return std::nullopt;
  read.entries.insert(read.entries.end(), added.begin(), added.end());
  if (auto why = app::text_file::save(dir / FILE_NAME, printed(read.entries))) return *why;
  return std::nullopt;
}

Value source_keyword(Source s) {
  switch (s) {
    case Source::agent: return kw("agent");
    case Source::hand: return kw("hand");
    case Source::revert: return kw("revert");
  }
  return kw("hand");
}

std::vector<Value> strings(const std::vector<std::string>& xs) {
  std::vector<Value> out;
  for (const auto& x : xs) out.push_back(kelp::make_string(x));
  return out;
}

}  // namespace

fs::path dir_of(const fs::path& plugins_dir, std::string_view id) { return plugins_dir / ".history" / std::string(id); }

// A missing file reads as an empty history with no error; any other read failure, an EDN error or
// a wrong shape gives an error and no entries.
Entries read_entries(const fs::path& dir) {
  Entries out;
  const fs::path path = dir / FILE_NAME;
  app::text_file::Bytes b = app::text_file::read_regular(path, MAX_HISTORY_BYTES);
  if (!b.text) {
    if (b.error == ENOENT) return out;
    out.error = path.string() + " can't be read, so it was left as it is: " + reason_of(b.error);
    return out;
  }
  auto v = kelp::read_edn(*b.text, {64, MAX_HISTORY_BYTES});
  if (!v) {
    out.error = path.string() + " can't be read, so it was left as it is: " + v.failure().message;
    return out;
  }
  // Each entry must be a map with a positive integer :n; the first bad one stops the walk and the
  // entries already kept are dropped, so callers get all or none. An empty vector is a valid empty
  // history.
  bool ok = v.value().is(kelp::Kind::Vector);
  if (ok) v.value().obj()->each([&](const Value& e) {
      ok = kelp::is_map(e) && field(e, "n") && field(e, "n")->is_int() && field(e, "n")->as_int() > 0;
      if (ok) out.entries.push_back(e);
      return ok;
    });
  if (!ok) {
    out.entries.clear();
    out.error = path.string() + " isn't a vector of entries, so it was left as it is";
  }
  return out;
}

// Taking the maximum over entries and files keeps a number from being reused when a <n>.clj has no
// entry, e.g. entries up to 2 and files 1.clj to 4.clj answer 5.
int64_t next_n(const fs::path& dir, const std::vector<Value>& entries) {
  int64_t top = 0;
  for (const Value& e : entries) top = std::max(top, n_of(e));
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".clj")) continue;
    int64_t n = 0;
    // Only names all digits before .clj count: "12.clj" gives 12, while "notes.clj" or ".clj" fail
    // to parse fully and are skipped. A missing folder ends the loop at once through ec.
    auto [p, err] = std::from_chars(name.data(), name.data() + name.size() - 4, n);
    if (err == std::errc() && p == name.data() + name.size() - 4) top = std::max(top, n);
  }
  return top + 1;
}

std::optional<std::string> version_source(const fs::path& dir, int64_t n) {
  app::text_file::Bytes b = app::text_file::read_regular(dir / (std::to_string(n) + ".clj"), MAX_HISTORY_BYTES);
  return b.text;
}

// Later entries overwrite out, so the last entry for n with a keyword :status wins, e.g. :pending
// then :accepted answers "accepted"; entries without a keyword :status are passed over.
std::string status_of(const std::vector<Value>& entries, int64_t n) {
  std::string out;
  for (const Value& e : entries)
    if (n_of(e) == n)
      if (const Value* s = field(e, "status"); s && kelp::is_keyword(*s)) out = kelp::pr_str(*s).substr(1);
  return out;
}

Value first_entry(const std::vector<Value>& entries, int64_t n) {
  for (const Value& e : entries)
    if (n_of(e) == n) return e;
  return Value();
}

std::optional<int64_t> latest_accepted(const std::vector<Value>& entries) {
  std::optional<int64_t> out;
  for (int64_t n : versions(entries))
    if (status_of(entries, n) == "accepted") out = n;
  return out;
}

// Duplicates are skipped by a linear search before the sort, e.g. entries for 3, 1, 3 answer [1
// 3].
std::vector<int64_t> versions(const std::vector<Value>& entries) {
  std::vector<int64_t> out;
  for (const Value& e : entries)
    if (std::find(out.begin(), out.end(), n_of(e)) == out.end()) out.push_back(n_of(e));
  std::sort(out.begin(), out.end());
  return out;
}

Recorded record(const fs::path& dir, std::string_view text, Source source, std::string_view reason) {
  Recorded out;
  auto why = change(dir, [&](const std::vector<Value>& entries) -> std::variant<std::vector<Value>, std::string> {
    // A revert always gets a new number even when its text equals the live version's; any other
    // source with that text sets same and appends nothing. A live version whose file can't be read
    // answers nullopt, which never equals text.
    if (source != Source::revert)
      if (auto live = latest_accepted(entries); live && version_source(dir, *live) == std::string(text)) {
        out.same = true;
        out.n = *live;
        return std::vector<Value>{};
      }
    auto n = take_number(dir, next_n(dir, entries), text);
    if (auto* w = std::get_if<std::string>(&n)) return *w;
    out.n = std::get<int64_t>(n);
    return std::vector<Value>{kelp::make_map({kw("n"), Value::integer(out.n), kw("at"), kelp::make_string(now_iso()),
                                              kw("source"), source_keyword(source), kw("reason"),
                                              kelp::make_string(reason), kw("status"), kw("accepted")})};
  });
  if (why) out.error = why;
  return out;
}

Recorded record_proposal(const fs::path& dir, const Proposal& p) {
  Recorded out;
  auto why = change(dir, [&](const std::vector<Value>& entries) -> std::variant<std::vector<Value>, std::string> {
    auto n = take_number(dir, next_n(dir, entries), p.text);
    if (auto* w = std::get_if<std::string>(&n)) return *w;
    out.n = std::get<int64_t>(n);
    // :based-on is nil when the proposal has none; a passed one gets :pending and its :check, a
    // failed one :rejected-by-checks with :problems and, when kept, :check-log.
    std::vector<Value> kv = {kw("n"), Value::integer(out.n), kw("at"), kelp::make_string(now_iso()),
                             kw("source"), kw("agent"), kw("reason"), kelp::make_string(p.reason),
                             kw("status"), kw(p.passed ? "pending" : "rejected-by-checks"),
                             kw("based-on"), p.based_on ? Value::integer(*p.based_on) : Value()};
    if (p.passed) {
      kv.insert(kv.end(), {kw("check"), p.check});
    } else {
      kv.insert(kv.end(), {kw("problems"), kelp::make_vector(strings(p.problems))});
      if (p.check_log) kv.insert(kv.end(), {kw("check-log"), kelp::make_string(*p.check_log)});
    }
    std::vector<Value> added;
    // Only a passed proposal supersedes: every version pending before this change gets a
    // :superseded entry, and superseded ends as the highest of them since versions ascends. The
    // new number isn't in entries yet, so it can't supersede itself.
    if (p.passed)
      for (int64_t old : versions(entries))
        if (status_of(entries, old) == "pending") {
          out.superseded = old;
          added.push_back(kelp::make_map({kw("n"), Value::integer(old), kw("at"), kelp::make_string(now_iso()),
                                          kw("status"), kw("superseded")}));
        }
    added.insert(added.begin(), kelp::make_map(kv));
    return added;
  });
  if (why) out.error = why;
  return out;
}

std::optional<std::string> record_status(const fs::path& dir, int64_t n, std::string_view status,
                                         const std::optional<std::string>& note) {
  // The entries read are ignored: the status entry is appended whatever n's current status, or
  // whether n has entries at all.
  return change(dir, [&](const std::vector<Value>&) -> std::variant<std::vector<Value>, std::string> {
    std::vector<Value> kv = {kw("n"), Value::integer(n), kw("at"), kelp::make_string(now_iso()), kw("status"),
                             kw(status)};
    if (note) kv.insert(kv.end(), {kw("note"), kelp::make_string(*note)});
    return std::vector<Value>{kelp::make_map(kv)};
  });
}

std::vector<Value> all_pending(const fs::path& plugins_dir) {
  std::vector<std::pair<std::string, Value>> found;
  std::error_code ec;
  for (fs::directory_iterator it(plugins_dir / ".history", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string id = it->path().filename().string();
    if (!validate::is_plugin_id(id)) continue;
    Entries e = read_entries(it->path());
    if (e.error) continue;
    for (int64_t n : versions(e.entries))
      if (status_of(e.entries, n) == "pending")
        found.emplace_back(id, kelp::assoc(first_entry(e.entries, n), kw("id"), kelp::make_string(id)));
  }
  // Directory order is unspecified, so found is sorted by id; the stable sort keeps each plugin's
  // proposals in ascending version order.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Value> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

}  // namespace orrery::plugins::history
