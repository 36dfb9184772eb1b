// Every query runs on PCRE2 over UTF-8: plain text compiles as a literal pattern, so one matcher serves both
// modes, and files, which are UTF-8 already, are searched without conversion. Editor text is converted once per
// search and the byte spans mapped back to code points in one forward pass.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "orrery/text/find.hpp"

#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "orrery/text/syntax_unicode.hpp"

namespace orrery::text {

namespace {

// Backtracking steps one match attempt may take before the search gives up, so a pathological regex over a
// large text answers a sentence instead of freezing the window.
constexpr uint32_t MATCH_LIMIT = 5'000'000;

// A word character for Whole Word: letters, digits and the characters a Clojure name is made of, so "map" is not
// found inside "map-indexed" or "remap!", while "/" and "." separate words ("str/join" holds the word "join").
bool is_word_char(char32_t c) {
  if (c < 0x80) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    return std::string_view("_-*+!?<>=$%&").find(static_cast<char>(c)) != std::string_view::npos;
  }
  return unicode::is_letter(c) || unicode::is_number(c);
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The code point starting at byte i of valid UTF-8.
char32_t decode_at(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return b;
  int n = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
  char32_t c = b & (0x3F >> n);
  for (int k = 1; k <= n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

// The code point ending right before byte i.
char32_t decode_before(std::string_view s, size_t i) {
  size_t start = i - 1;
  while (start > 0 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
  return decode_at(s, start);
}

size_t next_char(std::string_view s, size_t i) {
  ++i;
  while (i < s.size() && is_continuation(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

bool is_whole_word(std::string_view s, size_t start, size_t end) {
  if (start > 0 && is_word_char(decode_before(s, start))) return false;
  if (end < s.size() && is_word_char(decode_at(s, end))) return false;
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    // Surrogates and out-of-range values never come from GTK; encode a replacement so the UTF-8 stays valid
    // and the code-point count unchanged.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
    append_utf8(out, c);
  }
  return out;
}

size_t code_points(std::string_view s) {
  size_t n = 0;
  for (char b : s) n += !is_continuation(static_cast<unsigned char>(b));
  return n;
}

// Well-formed UTF-8: no stray or missing continuation bytes, no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Source is mostly ASCII: eight bytes at a time while no byte has its high bit set.
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= s.size()) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    int n = (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : 0;
    if (n == 0 || i + static_cast<size_t>(n) >= s.size()) return false;
    char32_t c = b & (0x3F >> n);
    for (int k = 1; k <= n; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if (!is_continuation(cb)) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    char32_t least = n == 1 ? 0x80 : n == 2 ? 0x800 : 0x10000;
    if (c < least || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
    i += static_cast<size_t>(n) + 1;
  }
  return true;
}

}  // namespace

struct FindQuery::Compiled {
  pcre2_code* code = nullptr;
  ~Compiled() { pcre2_code_free(code); }
};

FindQuery::FindQuery(std::string_view query_utf8, FindOptions options) : query_(query_utf8), options_(options) {
  if (query_.empty()) return;
  uint32_t flags = PCRE2_UTF;
  if (!options_.match_case) flags |= PCRE2_CASELESS;
  flags |= options_.regex ? (PCRE2_UCP | PCRE2_MULTILINE) : PCRE2_LITERAL;
  int err = 0;
  PCRE2_SIZE at = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(query_.data()), query_.size(), flags, &err, &at, nullptr);
  if (!code) {
    std::array<PCRE2_UCHAR, 256> buf{};
    pcre2_get_error_message(err, buf.data(), buf.size());
    std::string why(reinterpret_cast<const char*>(buf.data()));
    size_t where = code_points(std::string_view(query_).substr(0, std::min<size_t>(at, query_.size())));
    problem_ = (options_.regex ? "The regular expression is invalid: " : "The search text is invalid: ") + why +
               " at " + std::to_string(where) + ".";
    return;
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // the interpreter answers the same when JIT is unavailable
  compiled_ = std::make_unique<Compiled>();
  compiled_->code = code;
}

FindQuery::~FindQuery() = default;
FindQuery::FindQuery(FindQuery&&) noexcept = default;
FindQuery& FindQuery::operator=(FindQuery&&) noexcept = default;

FindResult FindQuery::find_utf8(std::string_view text, size_t cap) const {
  FindResult out;
  if (problem_) {
    out.problem = problem_;
    return out;
  }
  if (!compiled_ || text.empty()) return out;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(compiled_->code, nullptr);
  pcre2_match_context* mc = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(mc, MATCH_LIMIT);
  auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  size_t from = 0;
  while (from <= text.size()) {
    // NOTEMPTY: an empty match ("a*", "^") is never a result, so stepping through matches always moves.
    int rc = pcre2_match(compiled_->code, subject, text.size(), from, PCRE2_NOTEMPTY | PCRE2_NO_UTF_CHECK, md, mc);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
          rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        out.problem = "The regular expression takes too long to search this text.";
      } else {
        std::array<PCRE2_UCHAR, 256> buf{};
        pcre2_get_error_message(rc, buf.data(), buf.size());
        out.problem = std::string("The search failed: ") + reinterpret_cast<const char*>(buf.data()) + ".";
      }
      out.matches.clear();
      break;
    }
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    size_t start = ov[0], end = ov[1];
    if (end <= start) {  // \K can move the start past the end; treat it as empty
      from = next_char(text, start);
      continue;
    }
    if (options_.whole_word && !is_whole_word(text, start, end)) {
      from = next_char(text, start);
      continue;
    }
    if (out.matches.size() >= cap) {
      out.capped = true;
      break;
    }
    out.matches.push_back({static_cast<Offset>(start), static_cast<Offset>(end)});
    from = end;
  }
  pcre2_match_context_free(mc);
  pcre2_match_data_free(md);
  return out;
}

FindResult FindQuery::find(std::u32string_view text, size_t cap) const {
  std::string utf8 = to_utf8(text);
  FindResult out = find_utf8(utf8, cap);
  // Byte offsets to code points: the spans ascend, so one pass over the bytes maps them all.
  size_t byte = 0;
  Offset cp = 0;
  auto advance_to = [&](size_t target) {
    for (; byte < target; ++byte) cp += !is_continuation(static_cast<unsigned char>(utf8[byte]));
    return cp;
  };
  for (Span& s : out.matches) {
    s.start = advance_to(static_cast<size_t>(s.start));
    s.end = advance_to(static_cast<size_t>(s.end));
  }
  return out;
}

std::vector<std::u32string> FindQuery::replacements(std::u32string_view text, const std::vector<Span>& matches,
                                                    std::u32string_view replacement) const {
  if (!options_.regex || !compiled_ || replacement.find(U'$') == std::u32string_view::npos)
    return std::vector<std::u32string>(matches.size(), std::u32string(replacement));
  const std::string utf8 = to_utf8(text);
  auto subject = reinterpret_cast<PCRE2_SPTR>(utf8.data());
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(compiled_->code, nullptr);
  pcre2_match_context* mc = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(mc, MATCH_LIMIT);
  std::vector<std::u32string> out;
  out.reserve(matches.size());
  // Code points to bytes in one forward pass: the matches ascend.
  size_t byte = 0;
  Offset cp = 0;
  auto byte_of = [&](Offset target) {
    while (cp < target && byte < utf8.size()) {
      byte = next_char(utf8, byte);
      ++cp;
    }
    return byte;
  };
  for (const Span& m : matches) {
    const size_t start = byte_of(m.start);
    // The same search again, anchored where the match starts, gives its groups.
    const int rc = pcre2_match(compiled_->code, subject, utf8.size(), start,
                               PCRE2_ANCHORED | PCRE2_NOTEMPTY | PCRE2_NO_UTF_CHECK, md, mc);
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    auto group = [&](uint32_t n) -> std::u32string {
      if (rc < 0 || n >= static_cast<uint32_t>(rc) || ov[2 * n] == PCRE2_UNSET) return {};
      std::u32string g;
      for (size_t i = ov[2 * n]; i < ov[2 * n + 1]; i = next_char(utf8, i)) g += decode_at(utf8, i);
      return g;
    };
    std::u32string r;
    for (size_t i = 0; i < replacement.size(); ++i) {
      const char32_t c = replacement[i];
      if (c != U'$' || i + 1 == replacement.size()) {
        r += c;
        continue;
      }
      const char32_t d = replacement[i + 1];
      if (d == U'$') {
        r += U'$';
        ++i;
      } else if (d >= U'0' && d <= U'9') {
        uint32_t n = d - U'0';
        ++i;
        if (i + 1 < replacement.size() && replacement[i + 1] >= U'0' && replacement[i + 1] <= U'9') {
          n = n * 10 + (replacement[i + 1] - U'0');
          ++i;
        }
        r += group(n);
      } else if (d == U'{') {
        const size_t close = replacement.find(U'}', i + 2);
        if (close == std::u32string_view::npos) {
          r += c;
          continue;
        }
        const std::string name = to_utf8(replacement.substr(i + 2, close - i - 2));
        int n = -1;
        if (!name.empty() && std::all_of(name.begin(), name.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
          n = std::stoi(name.substr(0, 4));
        else
          n = pcre2_substring_number_from_name(compiled_->code, reinterpret_cast<PCRE2_SPTR>(name.c_str()));
        if (n >= 0) r += group(static_cast<uint32_t>(n));
        i = close;
      } else {
        r += c;
      }
    }
    out.push_back(std::move(r));
  }
  pcre2_match_context_free(mc);
  pcre2_match_data_free(md);
  return out;
}

std::vector<FileHit> search_file(std::string_view text, const FindQuery& query, size_t cap) {
  std::vector<FileHit> hits;
  FindResult found = query.find_utf8(text, cap);
  size_t line_start = 0;  // byte offset of the current line
  int64_t line = 1;
  size_t scanned = 0;
  for (const Span& m : found.matches) {
    auto start = static_cast<size_t>(m.start);
    for (; scanned < start; ++scanned) {
      if (text[scanned] == '\n') {
        ++line;
        line_start = scanned + 1;
      }
    }
    size_t line_end = text.find('\n', start);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::string_view line_text = text.substr(line_start, line_end - line_start);
    if (!line_text.empty() && line_text.back() == '\r') line_text.remove_suffix(1);
    size_t cut = 0, kept = 0;
    while (cut < line_text.size() && kept < MAX_HIT_LINE) {
      cut = next_char(line_text, cut);
      ++kept;
    }
    hits.push_back({line, static_cast<int64_t>(code_points(text.substr(line_start, start - line_start))) + 1,
                    static_cast<int64_t>(code_points(text.substr(start, static_cast<size_t>(m.end) - start))),
                    std::string(line_text.substr(0, cut))});
  }
  return hits;
}

bool is_searchable_file(const std::filesystem::path& path) {
  static constexpr std::string_view EXTENSIONS[] = {
      ".clj",  ".cljs", ".cljc", ".cljd", ".edn",        ".bb",   ".md",   ".markdown", ".txt",  ".adoc",
      ".org",  ".html", ".css",  ".scss", ".js",         ".mjs",  ".ts",   ".json",     ".xml",  ".yml",
      ".yaml", ".toml", ".java", ".sql",  ".properties", ".sh",   ".csv",  ".cfg",      ".ini"};
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::find(std::begin(EXTENSIONS), std::end(EXTENSIONS), ext) != std::end(EXTENSIONS);
}

bool is_skipped_folder(std::string_view name) {
  return name == ".git" || name == "target" || name == "node_modules" || name == ".cpcache";
}

namespace {

struct Walk {
  const FindQuery& query;
  const std::atomic<bool>& cancel;
  const std::function<void(const std::filesystem::path&, std::vector<FileHit>)>& on_file;
  FolderSearch summary;

  bool stopped() const { return summary.cancelled || summary.capped; }

  // The file's bytes when it is text worth searching; nothing for binary, non-UTF-8, large or unreadable files.
  std::optional<std::string> read_text(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uintmax_t>(st.st_size) > MAX_SEARCH_FILE_BYTES) {
      ::close(fd);
      return std::nullopt;
    }
    // One read for the size the file had; a file that grows meanwhile is read to its end all the same.
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    bool failed = false;
    for (;;) {
      if (got == bytes.size()) {
        if (bytes.size() >= MAX_SEARCH_FILE_BYTES) break;
        bytes.resize(std::min<size_t>(bytes.size() * 2 + 4096, MAX_SEARCH_FILE_BYTES));
      }
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    if (failed || std::memchr(bytes.data(), '\0', bytes.size())) return std::nullopt;
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
    if (!is_valid_utf8(bytes)) return std::nullopt;
    return bytes;
  }

  void file(const std::filesystem::path& path) {
    if (cancel.load(std::memory_order_relaxed)) {
      summary.cancelled = true;
      return;
    }
    std::optional<std::string> text = read_text(path);
    if (!text) {
      ++summary.files_skipped;
      return;
    }
    ++summary.files_searched;
    std::vector<FileHit> hits = search_file(*text, query, MAX_MATCHES - summary.hits + 1);
    if (summary.hits + hits.size() > MAX_MATCHES) {
      hits.resize(MAX_MATCHES - summary.hits);
      summary.capped = true;
    }
    summary.hits += hits.size();
    if (!hits.empty()) on_file(path, std::move(hits));
  }

  void folder(const std::filesystem::path& dir) {
    std::error_code ec;
    std::vector<std::filesystem::directory_entry> entries;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(*it);
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& entry : entries) {
      if (stopped()) return;
      std::error_code kind_ec;
      if (entry.is_symlink(kind_ec)) {
        // A linked file is searched; a linked folder is not entered, so a link loop can't trap the walk.
        if (entry.is_regular_file(kind_ec) && is_searchable_file(entry.path())) file(entry.path());
      } else if (entry.is_directory(kind_ec)) {
        if (!is_skipped_folder(entry.path().filename().string())) folder(entry.path());
      } else if (entry.is_regular_file(kind_ec) && is_searchable_file(entry.path())) {
        file(entry.path());
      }
    }
  }
};

}  // namespace

FolderSearch search_folder(const std::filesystem::path& root, const FindQuery& query, const std::atomic<bool>& cancel,
                           const std::function<void(const std::filesystem::path&, std::vector<FileHit>)>& on_file) {
  Walk walk{query, cancel, on_file, {}};
  if (query.empty() || query.problem()) return walk.summary;
  walk.folder(root);
  return walk.summary;
}

}  // namespace orrery::text
