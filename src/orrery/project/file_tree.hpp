// What the file tree shows of a project folder, and how its file operations read: which entries are left out
// (version control and build folders), which are dimmed (hidden files and what the project's .gitignore lists),
// the order of a folder's entries, names a person may give a new file, and where an open file's path goes when a
// folder above it is renamed. Pure: nothing here touches the toolkit.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orrery::project::file_tree {

// The rules of one .gitignore, read as git reads them: blank lines and # comments skipped, ! negates, a trailing
// slash matches folders only, a slash elsewhere anchors the pattern to the file's folder, * and ? stay within one
// name, ** crosses folders, [...] is a class. The last rule that matches wins.
class IgnoreRules {
 public:
  IgnoreRules() = default;
  static IgnoreRules parse(std::string_view text);
  // Reads root/.gitignore; no file means no rules.
  static IgnoreRules read(const std::filesystem::path& root);
  // rel: a path relative to the folder of the .gitignore, with '/' between names.
  bool ignored(std::string_view rel, bool is_dir) const;
  bool empty() const { return rules_.empty(); }
  // What the last rule matching rel says (true: ignored), or nothing when no rule matches; folders above rel are not
  // looked at.
  std::optional<bool> verdict(std::string_view rel, bool is_dir) const;

 private:
  struct Rule {
    std::string pattern;
    bool negated = false;
    bool dir_only = false;
    bool anchored = false;  // matched against the whole relative path, not just the last names
  };
  std::vector<Rule> rules_;
};

// The .gitignore files of a folder tree: the root's and those of the folders below it that were read. A deeper
// file's rules win over a higher one's, and an ignored folder takes everything inside it along.
class IgnoreTree {
 public:
  // folder: relative to the root, '/' between names, "" for the root itself.
  void add(std::string folder, IgnoreRules rules);
  bool has(std::string_view folder) const;
  bool ignored(std::string_view rel, bool is_dir) const;

 private:
  bool decide(std::string_view rel, bool is_dir) const;
  std::vector<std::pair<std::string, IgnoreRules>> files_;  // by folder
};

// Whether a glob (with *, ?, ** and [...]) matches text; * and ? never match '/'.
bool glob_match(std::string_view pattern, std::string_view text);

enum class Visibility { Shown, Dimmed, LeftOut };

// An entry at rel (relative to the tree's root, '/' between names) named name.
Visibility visibility(std::string_view rel, bool is_dir, const IgnoreRules& rules);
Visibility visibility(std::string_view rel, bool is_dir, const IgnoreTree& rules);

// A folder's entries as the tree lists them: folders first, then by name without regard to case. The key orders
// entries as lists_before does, with a plain byte comparison.
bool lists_before(std::string_view a_name, bool a_dir, std::string_view b_name, bool b_dir);
std::string sort_key(std::string_view name, bool is_dir);

// Why name can't be given to a new or renamed entry in folder, or nothing when it can.
std::optional<std::string> name_problem(const std::filesystem::path& folder, std::string_view name);

// Where an open file at path is after from was renamed to to: the same file under its new name when path is from or
// lies inside it, otherwise nothing.
std::optional<std::filesystem::path> follow_rename(const std::filesystem::path& path,
                                                   const std::filesystem::path& from,
                                                   const std::filesystem::path& to);

// Whether path is from or lies inside it (a deleted folder takes its files with it).
bool lies_in(const std::filesystem::path& path, const std::filesystem::path& from);

}  // namespace orrery::project::file_tree
