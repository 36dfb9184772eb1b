// The pages the Reader panel shows, without GTK: their addresses ("orrery-doc:clojure.core/map" for a var,
// "orrery-guide:running" for a page of Orrery's guide), the guide's small markup, and a var's page built from what
// the runtime says of it. A page is a title and a list of blocks; the panel only draws them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orrery::ui::doc_pages {

inline constexpr std::string_view DOC_SCHEME = "orrery-doc:";
inline constexpr std::string_view GUIDE_SCHEME = "orrery-guide:";
inline constexpr std::string_view GUIDE_INDEX = "index";

struct Address {
  enum class Kind { Var, Guide };
  Kind kind = Kind::Var;
  std::string ns;    // Var
  std::string name;  // Var: the var's name; Guide: the page's id
  bool operator==(const Address&) const = default;
};

std::string var_url(std::string_view ns, std::string_view name);
std::string guide_url(std::string_view id);
// Nothing for an address that is neither kind, or whose parts are blank or hold spaces. A var's name may itself be
// "/" (clojure.core//): the namespace ends at the first slash.
std::optional<Address> parse_url(std::string_view url);

// A run of text, a link when url is not empty.
struct Span {
  std::string text;
  std::string url;
  bool operator==(const Span&) const = default;
};

struct Block {
  enum class Kind { Heading, Paragraph, Code, Note };
  Kind kind = Kind::Paragraph;
  std::vector<Span> spans;  // Code: one span, its lines joined by newlines
  bool operator==(const Block&) const = default;
};

struct Page {
  std::string url;
  std::string title;
  std::vector<Block> blocks;
};

// The guide's markup, one construct a line: "# Title" and "## Heading"; lines between two "```" lines are code as
// written; any other non-blank lines run together into a paragraph until a blank line. Inside a paragraph or a
// heading, [text](url) is a link. The page's title is its first heading ("Guide" when it has none).
Page read_guide(std::string_view url, std::string_view markup);

// The guide's pages in the order the chooser lists them: id and title.
struct GuideEntry {
  std::string id;
  std::string title;
};
std::vector<GuideEntry> guide_entries();
// The guide page id, read from the program's resources; nothing for an id the guide does not have.
std::optional<Page> guide_page(std::string_view id);

// What the runtime said of a var, as plain strings.
struct VarDoc {
  std::string ns;
  std::string name;
  std::optional<std::string> arglists;  // printed: "([x] [x y])"
  std::optional<std::string> doc;
  bool macro = false;
  bool special_form = false;
  std::optional<std::string> location;  // "Defined in …"
  std::optional<std::string> source;
};
// The names a docstring points to: each `name` in backquotes, and the names listed after "See also:" up to the end
// of that sentence, in order and without repeats.
std::vector<std::string> see_also(std::string_view doc);
// The page of a var: its title "ns/name", the arglists one a line, the docstring, the names it points to as links
// (an unqualified one in the var's namespace), where it is defined, and its source when known.
Page var_page(const VarDoc& var);
// The page for a symbol the runtime doesn't know.
Page missing_page(std::string_view symbol, std::string_view ns);

// The text of the form that starts on the 1-based line of text, from the line's first character to the end of that
// form (strings, characters and comments read as Clojure reads them); nothing when no whole form starts there.
std::optional<std::string> form_at_line(std::string_view text, int64_t line);

}  // namespace orrery::ui::doc_pages
