// Find: a query compiled once (plain text or a regular expression, whole word, match case) answering its matches
// over an editor's text or a file's, and the folder walk that streams a project's hits file by file.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orrery/text/text.hpp"

namespace orrery::text {

struct FindOptions {
  bool match_case = false;
  bool whole_word = false;
  bool regex = false;
  bool operator==(const FindOptions&) const = default;
};

// More matches than this are not collected: a query like "e" over a huge file would otherwise freeze the window.
inline constexpr size_t MAX_MATCHES = 100'000;

struct FindResult {
  std::vector<Span> matches;          // ascending, non-overlapping, never empty spans
  bool capped = false;                // the search stopped at the cap; more matches exist
  std::optional<std::string> problem;  // a sentence when the query can't search (an invalid or runaway regex)
};

class FindQuery {
 public:
  // An empty query finds nothing and has no problem. A regular expression is PCRE2's syntax in UTF mode with
  // Unicode classes; ^ and $ match at line ends.
  FindQuery(std::string_view query_utf8, FindOptions options);
  ~FindQuery();
  FindQuery(FindQuery&&) noexcept;
  FindQuery& operator=(FindQuery&&) noexcept;

  bool empty() const { return query_.empty(); }
  const std::string& query() const { return query_; }
  const FindOptions& options() const { return options_; }
  // "The regular expression is invalid: missing closing parenthesis at 3." for a regex that does not compile.
  const std::optional<std::string>& problem() const { return problem_; }

  // Matches over code-point text, in code points.
  FindResult find(std::u32string_view text, size_t cap = MAX_MATCHES) const;
  // Matches over valid UTF-8, in bytes.
  FindResult find_utf8(std::string_view text, size_t cap = MAX_MATCHES) const;

  // What replaces each of matches (found by this query in text): for a regular expression, replacement with $1 to
  // $99 and ${name} standing for the match's groups ($0 the whole match, an unset group nothing) and $$ for a
  // dollar sign; otherwise replacement as written.
  std::vector<std::u32string> replacements(std::u32string_view text, const std::vector<Span>& matches,
                                           std::u32string_view replacement) const;

 private:
  struct Compiled;
  std::string query_;
  FindOptions options_;
  std::optional<std::string> problem_;
  std::unique_ptr<Compiled> compiled_;
};

// One hit in a file: 1-based line and column, the column and length counted in code points, and the line's text
// (without its line end, cut at MAX_HIT_LINE code points).
struct FileHit {
  int64_t line = 1;
  int64_t column = 1;
  int64_t length = 0;
  std::string line_text;
  bool operator==(const FileHit&) const = default;
};
inline constexpr size_t MAX_HIT_LINE = 400;

// The hits of query in a file's UTF-8 text, one per match, in order. A match spanning lines is reported at its
// first line.
std::vector<FileHit> search_file(std::string_view text_utf8, const FindQuery& query, size_t cap = MAX_MATCHES);

// Which files a folder search reads: the Clojure family (.clj .cljs .cljc .cljd .edn .bb) and common text files
// (.md .markdown .txt .adoc .org .html .css .scss .js .mjs .ts .json .xml .yml .yaml .toml .properties .java .sql
// .sh .csv .cfg .ini), by extension, case-insensitively.
bool is_searchable_file(const std::filesystem::path& path);
// Folders a folder search never enters.
bool is_skipped_folder(std::string_view name);

// Files larger than this are skipped: they are not source.
inline constexpr uintmax_t MAX_SEARCH_FILE_BYTES = 8 * 1024 * 1024;

struct FolderSearch {
  size_t files_searched = 0;  // files read and searched
  size_t files_skipped = 0;   // searchable by name, but binary, not UTF-8, too large or unreadable
  size_t hits = 0;
  bool capped = false;     // stopped at MAX_MATCHES hits
  bool cancelled = false;  // stopped by the cancel flag
};

// Walks root depth-first, entries in name order, without following symbolic links to folders, skipping
// is_skipped_folder's folders and reading only is_searchable_file's files. Binary files (a NUL byte) and files
// that are not UTF-8 are skipped. on_file receives each file that has hits, in walk order. The cancel flag is
// checked before each file; an invalid or empty query searches nothing.
FolderSearch search_folder(const std::filesystem::path& root, const FindQuery& query, const std::atomic<bool>& cancel,
                           const std::function<void(const std::filesystem::path&, std::vector<FileHit>)>& on_file);

}  // namespace orrery::text
