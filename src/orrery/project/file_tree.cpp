/*
 * Decides how the project tree shows each entry and orders a folder's entries. Gitignore text is
 * parsed into rules whose globs match_at checks by backtracking. IgnoreRules judges paths against
 * one file's rules, and IgnoreTree layers several files by folder depth so the deeper ones speak
 * last. visibility combines fixed left-out names, dotfiles and either rule set, while the
 * remaining helpers work on names and paths alone.
 */
#include "orrery/project/file_tree.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace orrery::project::file_tree {

namespace fs = std::filesystem;

namespace {

// A .gitignore larger than this is no hand-written list; read its start only.
constexpr std::size_t MAX_IGNORE_BYTES = 1u << 20;

std::string_view trim_end(std::string_view s) {
  // Trailing spaces are dropped unless escaped; a tab or carriage return never belongs to a name here.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    if (s.back() == ' ' && s.size() >= 2 && s[s.size() - 2] == '\\') break;
    s.remove_suffix(1);
  }
  return s;
}

// [...] at pattern[p] against ch; sets end to just after the class. A class that never closes is a plain '['.
bool class_match(std::string_view pattern, std::size_t p, char ch, std::size_t& end, bool& valid) {
  // Example: "[a-c]" at p against 'b' reads lo 'a', then sees '-' and 'c', so hi is 'c' and i
  // lands on ']' at p+4; end becomes p+5 and 'b' matches.
  std::size_t i = p + 1;
  bool negate = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negate = true;
    ++i;
  }
  bool matched = false;
  bool first = true;
  // The first member is taken even when it is ']', so "[]x]" holds ']' and 'x'; a '-' right before
  // ']' is a plain member.
  for (; i < pattern.size() && (first || pattern[i] != ']'); ++i, first = false) {
    char lo = pattern[i];
    if (lo == '\\' && i + 1 < pattern.size()) lo = pattern[++i];
    char hi = lo;
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      hi = pattern[i + 2];
      if (hi == '\\' && i + 3 < pattern.size()) hi = pattern[++i + 2];
      i += 2;
    }
    if (lo <= ch && ch <= hi) matched = true;
  }
  // Running off the pattern's end means no closing ']' was found, and match_at then reads the '['
  // as a literal.
  valid = i < pattern.size();
  end = i + 1;
  return valid && matched != negate && ch != '/';
}

// Matches pat from p against text from t by recursion, trying every split a star allows; success
// needs both to be used up together.
bool match_at(std::string_view pat, std::size_t p, std::string_view text, std::size_t t) {
  while (p < pat.size()) {
    const char c = pat[p];
    if (c == '*') {
      if (p + 1 < pat.size() && pat[p + 1] == '*') {
        // "**/" matches no folders or any number; "**" elsewhere matches anything at all.
        std::size_t after = p + 2;
        if (after < pat.size() && pat[after] == '/') {
          for (std::size_t k = t; k <= text.size(); ++k)
            if ((k == t || text[k - 1] == '/') && match_at(pat, after + 1, text, k)) return true;
          return false;
        }
        for (std::size_t k = t; k <= text.size(); ++k)
          if (match_at(pat, after, text, k)) return true;
        return false;
      }
      // A single star tries ever longer spans and stops once the next character is '/', so it may
      // end just before a slash but never takes it.
      for (std::size_t k = t; k <= text.size(); ++k) {
        if (match_at(pat, p + 1, text, k)) return true;
        if (k < text.size() && text[k] == '/') break;
      }
      return false;
    }
    if (t >= text.size()) return false;
    if (c == '?') {
      if (text[t] == '/') return false;
      ++p;
      ++t;
      continue;
    }
    if (c == '[') {
      std::size_t end = 0;
      bool valid = false;
      const bool ok = class_match(pat, p, text[t], end, valid);
      if (valid) {
        if (!ok) return false;
        p = end;
        ++t;
        continue;
      }
    }
    // A backslash makes the next pattern character literal; a backslash at the pattern's very end
    // matches a backslash itself.
    char want = c;
    if (c == '\\' && p + 1 < pat.size()) want = pat[++p];
    if (text[t] != want) return false;
    ++p;
    ++t;
  }
  return t == text.size();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) { return match_at(pattern, 0, text, 0); }

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules out;
  std::size_t start = 0;
  // Using <= lets a last line with no newline be read; after a final newline, the extra empty line
  // is skipped.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = trim_end(text.substr(start, nl - start));
    start = nl + 1;
    if (line.empty() || line.front() == '#') continue;
    Rule r;
    if (line.front() == '!') {
      r.negated = true;
      line.remove_prefix(1);
    } else if (line.front() == '\\' && line.size() > 1 && (line[1] == '#' || line[1] == '!')) {
      line.remove_prefix(1);
    }
    // The trailing slash comes off before inner slashes are looked for, so "build/" stays
    // unanchored and matches a build folder at any depth, while "src/gen/" is anchored.
    if (!line.empty() && line.back() == '/') {
      r.dir_only = true;
      line.remove_suffix(1);
    }
    if (!line.empty() && line.front() == '/') {
      r.anchored = true;
      line.remove_prefix(1);
    }
    if (line.find('/') != std::string_view::npos) r.anchored = true;
    if (line.empty()) continue;
    r.pattern = std::string(line);
    out.rules_.push_back(std::move(r));
  }
  return out;
}

IgnoreRules IgnoreRules::read(const fs::path& root) {
  std::ifstream in(root / ".gitignore", std::ios::binary);
  if (!in) return {};
  std::string text(MAX_IGNORE_BYTES, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return parse(text);
}

std::optional<bool> IgnoreRules::verdict(std::string_view path, bool dir) const {
  const std::size_t slash = path.rfind('/');
  // Unanchored rules see only the last name: "*.o" judges "src/x.o" by "x.o".
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::optional<bool> out;
  // The last rule that matches decides, so read from the end.
  for (auto r = rules_.rbegin(); r != rules_.rend(); ++r) {
    if (r->dir_only && !dir) continue;
    if (glob_match(r->pattern, r->anchored ? path : name)) return !r->negated;
  }
  return out;
}

bool IgnoreRules::ignored(std::string_view rel, bool is_dir) const {
  if (rules_.empty() || rel.empty()) return false;
  // A folder that is ignored takes everything inside it along; git can't bring a file back out of it.
  for (std::size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1))
    if (verdict(rel.substr(0, slash), true).value_or(false)) return true;
  // Example: with "build/" then "!build/keep.txt", "build/keep.txt" is still ignored, because the
  // prefix "build" is judged as a folder first and returns early.
  return verdict(rel, is_dir).value_or(false);
}

void IgnoreTree::add(std::string folder, IgnoreRules rules) {
  if (has(folder)) return;
  files_.emplace_back(std::move(folder), std::move(rules));
  // Shallower folders first, so a deeper file's verdict comes last and wins.
  std::stable_sort(files_.begin(), files_.end(), [](const auto& a, const auto& b) {
    // Depth is the slash count plus one for a nonempty folder: "" is 0, "a" is 1 and "a/b" is 2.
    // The stable sort keeps same-depth files in the order they were added.
    return std::count(a.first.begin(), a.first.end(), '/') + !a.first.empty() <
           std::count(b.first.begin(), b.first.end(), '/') + !b.first.empty();
  });
}

bool IgnoreTree::has(std::string_view folder) const {
  return std::any_of(files_.begin(), files_.end(), [&](const auto& f) { return f.first == folder; });
}

bool IgnoreTree::decide(std::string_view rel, bool is_dir) const {
  bool out = false;
  for (const auto& [folder, rules] : files_) {
    std::string_view inside = rel;
    if (!folder.empty()) {
      // Only entries strictly inside folder count, matched by whole names: with folder "a", "a/x"
      // qualifies but "ab/x" and "a" itself do not.
      if (!(rel.size() > folder.size() && rel.starts_with(folder) && rel[folder.size()] == '/')) continue;
      inside = rel.substr(folder.size() + 1);
    }
    // Each later, deeper file that has a say overwrites out: root "*.log" followed by "!keep.log"
    // in folder "a" leaves "a/keep.log" not ignored.
    if (auto v = rules.verdict(inside, is_dir)) out = *v;
  }
  return out;
}

bool IgnoreTree::ignored(std::string_view rel, bool is_dir) const {
  if (files_.empty() || rel.empty()) return false;
  for (std::size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1))
    if (decide(rel.substr(0, slash), true)) return true;
  return decide(rel, is_dir);
}

namespace {

template <class Rules>
Visibility visibility_of(std::string_view rel, bool is_dir, const Rules& rules) {
  const std::size_t slash = rel.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  // These names are left out at any depth and only for folders; ".DS_Store" is left out whether it
  // is a file or a folder.
  static constexpr std::string_view LEFT_OUT_DIRS[] = {".git", ".hg", ".svn", "node_modules", ".cpcache", "target"};
  if (is_dir && std::find(std::begin(LEFT_OUT_DIRS), std::end(LEFT_OUT_DIRS), name) != std::end(LEFT_OUT_DIRS))
    return Visibility::LeftOut;
  if (name == ".DS_Store") return Visibility::LeftOut;
  // This is checked after the left-out names, so ".git" is left out rather than dimmed for its
  // leading dot.
  if (name.starts_with('.') || rules.ignored(rel, is_dir)) return Visibility::Dimmed;
  return Visibility::Shown;
}

}  // namespace

Visibility visibility(std::string_view rel, bool is_dir, const IgnoreRules& rules) {
  return visibility_of(rel, is_dir, rules);
}

Visibility visibility(std::string_view rel, bool is_dir, const IgnoreTree& rules) {
  return visibility_of(rel, is_dir, rules);
}

// Example: "a" gives "1a\x01a" and "a!" gives "1a!\x01a!"; since \x01 sorts before '!', "a" comes
// first. Names equal but for case tie on the folded part and are then ordered by their bytes, so
// "README" lists before "Readme".
std::string sort_key(std::string_view name, bool is_dir) {
  // Case-folded name first, the name as written breaking ties; \x01 sorts a name before any longer one it starts.
  return (is_dir ? "0" : "1") + lower(name) + '\x01' + std::string(name);
}

bool lists_before(std::string_view a_name, bool a_dir, std::string_view b_name, bool b_dir) {
  return sort_key(a_name, a_dir) < sort_key(b_name, b_dir);
}

std::optional<std::string> name_problem(const fs::path& folder, std::string_view name) {
  if (name.empty() || std::all_of(name.begin(), name.end(), [](char c) { return c == ' '; }))
    return "Give the new name.";
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return "A name can't hold a slash.";
  if (name == "." || name == "..") return "The name \"" + std::string(name) + "\" isn't allowed.";
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link under that name still counts as
  // taken.
  if (fs::exists(fs::symlink_status(folder / std::string(name), ec)))
    return std::string(name) + " already exists in " + folder.filename().string() + ".";
  return std::nullopt;
}

bool lies_in(const fs::path& path, const fs::path& from) {
  const fs::path p = path.lexically_normal(), f = from.lexically_normal();
  auto pi = p.begin();
  // Compares whole components after lexical normalizing, without resolving symlinks: "/p/a/b" lies
  // in "/p/a" and in "/p/a/", but "/p/ab" does not.
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty() && std::next(fi) == f.end()) break;  // a trailing slash
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

std::optional<fs::path> follow_rename(const fs::path& path, const fs::path& from, const fs::path& to) {
  if (!lies_in(path, from)) return std::nullopt;
  const fs::path rest = path.lexically_normal().lexically_relative(from.lexically_normal());
  // Example: path "/p/a/b/c.clj", from "/p/a" and to "/p/z" give rest "b/c.clj" and so
  // "/p/z/b/c.clj"; a path equal to from gives to itself.
  return rest.empty() || rest == "." ? to : to / rest;
}

}  // namespace orrery::project::file_tree
