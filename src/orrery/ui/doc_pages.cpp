/*
 * Builds the Reader panel's pages as plain data from two sources: the guide's line-based markup,
 * read from the program's resources, and what the runtime reports about a var. read_guide and
 * var_page each turn their input into a Page of blocks, and their spans become links through
 * spans_of or see_also. The addresses in those links come from var_url and guide_url, which
 * parse_url takes apart again. FormScanner is a small Clojure reader that only finds where one
 * form ends: arglist_lines splits a printed arglist with it, and form_at_line cuts a form out of
 * source text with it. Nothing here keeps state between calls.
 */
#include "orrery/ui/doc_pages.hpp"

#include <algorithm>
#include <cctype>

#include "orrery/app/resources.hpp"

namespace orrery::ui::doc_pages {

namespace {

// The guide's pages, the index first.
constexpr std::string_view GUIDE_IDS[] = {"index", "running", "editing", "debugging", "project", "plugins"};

// A form nested deeper than this is not read: the text may come from any file.
constexpr int MAX_DEPTH = 512;

// True for the empty view as well, since npos also means no character was found at all.
bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Empty when s is all whitespace; otherwise the part from the first to the last character that
// isn't a space, tab, CR or newline.
std::string_view trim(std::string_view s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

bool has_space(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// Text with [label](url) links in it, as spans; a bracket that does not make a whole link stays text.
std::vector<Span> spans_of(std::string_view s) {
  // Plain characters are collected until a whole link is found. For example, "Read
  // [Running](orrery-guide:running) first" gives the text "Read ", the link "Running", then the
  // text " first".
  std::vector<Span> out;
  std::string plain;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '[') {
      const size_t close = s.find(']', i + 1);
      if (close != std::string_view::npos && close + 1 < s.size() && s[close + 1] == '(') {
        const size_t end = s.find(')', close + 2);
        const std::string_view url = end == std::string_view::npos ? "" : s.substr(close + 2, end - close - 2);
        // A link needs a non-empty label, ']' directly followed by '(', and a closing ')' around a
        // non-empty url with no whitespace in it; "[](x)", "[a] (x)" and "[a](b c)" all stay text.
        if (!url.empty() && !has_space(url) && close > i + 1) {
          if (!plain.empty()) out.push_back({std::move(plain), ""});
          plain.clear();
          out.push_back({std::string(s.substr(i + 1, close - i - 1)), std::string(url)});
          i = end + 1;
          continue;
        }
      }
    }
    // A '[' that made no link is kept as one plain character and scanning resumes at the next one,
    // so a later '[' on the line can still start a link.
    plain += s[i++];
  }
  if (!plain.empty()) out.push_back({std::move(plain), ""});
  return out;
}

// The characters that end a symbol or number token. Commas count as whitespace in Clojure, and ';'
// starts a comment.
bool is_delimiter(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == '(' || c == ')' || c == '[' || c == ']' ||
         c == '{' || c == '}' || c == '"' || c == ';';
}

// One form read from i: where it ends, or nothing when the text ends first or a closing bracket comes instead.
class FormScanner {
 public:
  // Only holds a view of the text, which must outlive the scanner. Each reader returns the offset
  // just past what it read, and a nullopt anywhere propagates up, so an unfinished or mismatched
  // form fails the whole read.
  explicit FormScanner(std::string_view s) : s_(s) {}

  std::optional<size_t> form(size_t i, int depth) {
    // depth grows with prefixes as well as nesting, so a long chain like "''''x" also spends it;
    // past MAX_DEPTH the read fails instead of recursing further.
    if (depth > MAX_DEPTH) return std::nullopt;
    i = skip(i);
    if (i >= s_.size()) return std::nullopt;
    const char c = s_[i];
    switch (c) {
      // Quote, syntax-quote and deref each read the one form after them.
      case '\'': case '`': case '@': return form(i + 1, depth + 1);
      // "~@" (unquote-splicing) is two characters before its form, while '~' alone is one.
      case '~': return form(i + 1 < s_.size() && s_[i + 1] == '@' ? i + 2 : i + 1, depth + 1);
      case '^': {
        // Metadata is a form followed by the form it annotates: "^:private x" reads ":private",
        // then "x", and ends after x.
        auto meta = form(i + 1, depth + 1);
        return meta ? form(*meta, depth + 1) : std::nullopt;
      }
      case '(': case '[': case '{': return delimited(i, depth);
      // delimited checks for its own closer before calling form, so a closer reaching this point
      // is stray or mismatched, and the read fails.
      case ')': case ']': case '}': return std::nullopt;
      case '"': return string(i);
      // A character literal: the backslash and the character after it are both consumed even when
      // that character is a delimiter, so "\(" ends right after '(' and "\space" runs on through
      // "pace".
      case '\\': return token(std::min(i + 2, s_.size()));
      case '#': return dispatch(i, depth);
      default: return token(i);
    }
  }

 private:
  // Comma counts as whitespace; a ';' comment runs to its newline, or to the end of the text when
  // there is no newline.
  size_t skip(size_t i) const {
    while (i < s_.size()) {
      if (s_[i] == ';') {
        const size_t nl = s_.find('\n', i);
        i = nl == std::string_view::npos ? s_.size() : nl + 1;
      } else if (std::isspace(static_cast<unsigned char>(s_[i])) || s_[i] == ',') {
        ++i;
      } else {
        break;
      }
    }
    return i;
  }

  size_t token(size_t i) const {
    while (i < s_.size() && !is_delimiter(s_[i])) ++i;
    return i;
  }

  // A backslash skips the character after it, so "a\"b" does not end at the escaped quote. A
  // string with no closing quote gives nullopt.
  std::optional<size_t> string(size_t i) const {
    for (size_t j = i + 1; j < s_.size(); ++j) {
      if (s_[j] == '\\') ++j;
      else if (s_[j] == '"') return j + 1;
    }
    return std::nullopt;
  }

  // dispatch calls this at the bracket after '#', so "#(" and "#{" read as a plain list and a
  // plain map here.
  std::optional<size_t> delimited(size_t i, int depth) {
    const char open = s_[i];
    const char close = open == '(' ? ')' : open == '[' ? ']' : '}';
    // Each element is read with form. "(a]" fails because form returns nullopt at the ']' instead
    // of reaching the matching ')'.
    size_t j = i + 1;
    for (;;) {
      j = skip(j);
      if (j >= s_.size()) return std::nullopt;
      if (s_[j] == close) return j + 1;
      std::optional<size_t> next = form(j, depth + 1);
      if (!next) return std::nullopt;
      j = *next;
    }
  }

  // #( #{ #"…" #' #_ #? #?@ #:ns{…} ##Inf and tagged literals.
  std::optional<size_t> dispatch(size_t i, int depth) {
    // A '#' as the last character is unfinished.
    if (i + 1 >= s_.size()) return std::nullopt;
    const char c = s_[i + 1];
    if (c == '(' || c == '{') return delimited(i + 1, depth);
    if (c == '"') return string(i + 1);
    if (c == '_' || c == '\'' || c == '=') return form(i + 2, depth + 1);  // #_ with its form reads as one
    // "##Inf" and "##NaN" read as a token after both hashes.
    if (c == '#') return token(i + 2);
    if (c == '?') return form(i + 2 < s_.size() && s_[i + 2] == '@' ? i + 3 : i + 2, depth + 1);
    // A namespaced map "#:ns{…}": the token stops at '{', and the map that follows is read as one
    // form.
    if (c == ':') return form(token(i + 2), depth + 1);
    // Anything else is a tagged literal, so "#inst \"…\"" reads the tag "inst" and then the string
    // it tags.
    return form(token(i + 1), depth + 1);
  }

  std::string_view s_;
};

// "([x] [x y])" as "[x]" and "[x y]"; anything else as it reads.
std::vector<std::string> arglist_lines(std::string_view printed) {
  // Worked case: "([x] [x y])" is cut down to "[x] [x y]", and the scanner reads "[x]" ending at 3
  // and "[x y]" ending at 9, giving two lines. "[x]", which has no outer parens, comes back as one
  // line.
  std::string_view s = trim(printed);
  if (s.size() < 2 || s.front() != '(' || s.back() != ')') return {std::string(s)};
  s = s.substr(1, s.size() - 2);
  std::vector<std::string> out;
  FormScanner scan(s);
  size_t i = 0;
  while (!is_blank(s.substr(i))) {
    const size_t start = s.find_first_not_of(" \t\r\n,", i);
    std::optional<size_t> end = scan.form(start, 0);
    // If any form fails to read, the whole printed text becomes a single line instead of a partial
    // list.
    if (!end) return {std::string(trim(printed))};
    out.emplace_back(trim(s.substr(start, *end - start)));
    i = *end;
  }
  return out;
}

// A docstring's lines without the indentation its continuation lines carry in the source.
std::string unindented(std::string_view doc) {
  // Each line loses its leading spaces and tabs and its trailing spaces, tabs and CR. For example,
  // "Returns x.\n  More here." becomes "Returns x.\nMore here.", and a whitespace-only line
  // becomes an empty line between paragraphs.
  std::string out;
  size_t i = 0;
  // '<=' makes the text after the last newline count too, even when it is empty; there nl becomes
  // doc.size(), and i passes the end, which stops the loop.
  while (i <= doc.size()) {
    size_t nl = doc.find('\n', i);
    if (nl == std::string_view::npos) nl = doc.size();
    std::string_view line = doc.substr(i, nl - i);
    const size_t a = line.find_first_not_of(" \t");
    // Leading blank lines add nothing because out is still empty, and the final trim removes the
    // trailing ones.
    if (!out.empty()) out += '\n';
    if (a != std::string_view::npos) out += std::string(line.substr(a, line.find_last_not_of(" \t\r") - a + 1));
    i = nl + 1;
  }
  return std::string(trim(out));
}

// A candidate has to look like a symbol: 1 to 200 characters, not starting with a digit, ':' or
// '"', and holding no delimiter, backquote or quote. So "1.2" and ":key" are dropped, and
// "clojure.core/map" is kept.
bool is_name(std::string_view s) {
  if (s.empty() || s.size() > 200) return false;
  if (std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == ':' || s[0] == '"') return false;
  return std::none_of(s.begin(), s.end(), [](char c) { return is_delimiter(c) || c == '`' || c == '\''; });
}

void add_name(std::vector<std::string>& out, std::string_view name) {
  // Punctuation left by the prose is stripped first, so "map," and "filter." become names. A
  // repeated name keeps its first place.
  while (!name.empty() && (name.back() == '.' || name.back() == ',' || name.back() == ';' || name.back() == ':'))
    name.remove_suffix(1);
  if (is_name(name) && std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
}

// Lowercases byte by byte, so the result has the same length as s and an offset found in it
// indexes the original.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// ns and name are inserted exactly as given, with no escaping.
std::string var_url(std::string_view ns, std::string_view name) {
  return std::string(DOC_SCHEME) + std::string(ns) + "/" + std::string(name);
}

std::string guide_url(std::string_view id) { return std::string(GUIDE_SCHEME) + std::string(id); }

std::optional<Address> parse_url(std::string_view url) {
  // Whitespace anywhere refuses the address before either scheme is looked at.
  if (has_space(url)) return std::nullopt;
  if (url.starts_with(GUIDE_SCHEME)) {
    std::string_view id = url.substr(GUIDE_SCHEME.size());
    if (id.empty()) return std::nullopt;
    return Address{Address::Kind::Guide, "", std::string(id)};
  }
  if (!url.starts_with(DOC_SCHEME)) return std::nullopt;
  std::string_view rest = url.substr(DOC_SCHEME.size());
  const size_t slash = rest.find('/');
  // The namespace ends at the first slash. A slash at the very start or end of the rest would
  // leave the namespace or the name empty, so it is refused.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) return std::nullopt;
  return Address{Address::Kind::Var, std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

// One pass over the lines. The only state is a paragraph buffer and an optional code buffer, and a
// fence, heading or blank line flushes the paragraph before it, so blocks come out in text order.
Page read_guide(std::string_view url, std::string_view markup) {
  Page page{std::string(url), "", {}};
  std::string paragraph;
  auto flush = [&] {
    if (!is_blank(paragraph)) page.blocks.push_back({Block::Kind::Paragraph, spans_of(trim(paragraph))});
    paragraph.clear();
  };
  std::optional<std::string> code;  // inside a code block: its lines so far, each ending in a newline
  auto end_code = [&] {
    // The last line's newline is dropped so the block ends on its text; an empty fenced block
    // stays an empty string.
    if (code->ends_with('\n')) code->pop_back();
    page.blocks.push_back({Block::Kind::Code, {{*code, ""}}});
    code.reset();
  };
  size_t i = 0;
  while (i < markup.size()) {
    size_t nl = markup.find('\n', i);
    if (nl == std::string_view::npos) nl = markup.size();
    std::string_view line = markup.substr(i, nl - i);
    // CRLF text reads the same as LF text.
    if (line.ends_with('\r')) line.remove_suffix(1);
    i = nl + 1;
    // A fence may be indented and may carry text after its backticks; that text is ignored.
    if (trim(line).starts_with("```")) {
      if (code) {
        end_code();
      } else {
        flush();
        code.emplace();
      }
      continue;
    }
    // Inside code, lines keep their indentation, and '#' lines or blank lines are not markup.
    if (code) {
      *code += std::string(line) + '\n';
      continue;
    }
    if (is_blank(line)) {
      flush();
    } else if (line.starts_with("#")) {
      flush();
      // Any run of '#' at the start makes a heading; a line of only '#' gives an empty heading.
      const size_t hashes = line.find_first_not_of('#');
      std::string_view text = hashes == std::string_view::npos ? "" : trim(line.substr(hashes));
      // Only the first "# " line sets the title, so "## Setup" becomes a heading but never the
      // title.
      if (page.title.empty() && line.starts_with("# ")) page.title = text;
      page.blocks.push_back({Block::Kind::Heading, spans_of(text)});
    } else {
      // Lines are trimmed and joined with one space, so a paragraph wrapped over several lines
      // reads as one.
      if (!paragraph.empty()) paragraph += ' ';
      paragraph += trim(line);
    }
  }
  if (code) end_code();  // an unclosed block runs to the end
  flush();
  if (page.title.empty()) page.title = "Guide";
  return page;
}

std::vector<GuideEntry> guide_entries() {
  // A page whose resource is missing is left out, so the chooser lists only pages that open. Each
  // page is read in full to get its title.
  std::vector<GuideEntry> out;
  for (std::string_view id : GUIDE_IDS)
    if (std::optional<Page> page = guide_page(id)) out.push_back({std::string(id), page->title});
  return out;
}

std::optional<Page> guide_page(std::string_view id) {
  // Ids not in GUIDE_IDS are refused before any lookup, so only listed ids ever form a resource
  // path.
  if (std::find(std::begin(GUIDE_IDS), std::end(GUIDE_IDS), id) == std::end(GUIDE_IDS)) return std::nullopt;
  std::optional<std::string_view> text = app::resource("orrery/guide/" + std::string(id) + ".txt");
  if (!text) return std::nullopt;
  return read_guide(guide_url(id), *text);
}

std::vector<std::string> see_also(std::string_view doc) {
  // Backquoted names come first, then each see-also list, and add_name keeps each name once, in
  // first-seen order. For example, "Like `map`. See also: filter, keep and map." gives map,
  // filter, keep.
  std::vector<std::string> out;
  // Each search resumes after the closing backquote; an unpaired backquote ends this pass.
  for (size_t i = doc.find('`'); i != std::string_view::npos; i = doc.find('`', i)) {
    const size_t close = doc.find('`', i + 1);
    if (close == std::string_view::npos) break;
    add_name(out, doc.substr(i + 1, close - i - 1));
    i = close + 1;
  }
  const std::string low = lower(doc);
  // Matching on the lowercased copy catches "See also" and "SEE ALSO" alike; 8 is the length of
  // "see also", and the colon and spaces after it are skipped.
  for (size_t at = low.find("see also"); at != std::string::npos; at = low.find("see also", at + 1)) {
    size_t i = at + 8;
    while (i < doc.size() && (doc[i] == ':' || doc[i] == ' ')) ++i;
    // Up to the end of the sentence: a full stop before a space or the end, or a blank line.
    size_t end = i;
    while (end < doc.size()) {
      if (doc[end] == '.' && (end + 1 == doc.size() || std::isspace(static_cast<unsigned char>(doc[end + 1])))) break;
      // The list also ends at a newline that is followed by whitespace, as at a blank line.
      if (doc[end] == '\n' && end + 1 < doc.size() && is_blank(doc.substr(end + 1, 1))) break;
      ++end;
    }
    std::string_view list = doc.substr(i, end - i);
    size_t j = 0;
    while (j < list.size()) {
      // Words split on spaces, commas, tabs and newlines. The empty word that ", " leaves fails
      // is_name and is dropped.
      const size_t k = list.find_first_of(" ,\n\t", j);
      std::string_view word = list.substr(j, k == std::string_view::npos ? std::string_view::npos : k - j);
      if (!word.empty() && word.front() == '`') word.remove_prefix(1);
      if (!word.empty() && word.back() == '`') word.remove_suffix(1);
      if (word != "and" && word != "or") add_name(out, word);
      if (k == std::string_view::npos) break;
      j = k + 1;
    }
  }
  return out;
}

Page var_page(const VarDoc& var) {
  // Blocks in order: the name heading, the kind note, the arglists, then the docstring with its
  // links or a "No docstring." note, then the location and the source. With an empty ns the title
  // is the bare name and there is no kind note.
  Page page;
  page.url = var_url(var.ns, var.name);
  page.title = var.ns.empty() ? var.name : var.ns + "/" + var.name;
  page.blocks.push_back({Block::Kind::Heading, {{var.name, ""}}});
  // special_form wins over macro when both are set.
  const std::string what = var.special_form ? "Special form" : var.macro ? "Macro" : "Var";
  if (!var.ns.empty())
    page.blocks.push_back({Block::Kind::Note, {{what + " in the namespace ", ""}, {var.ns, ""}}});
  if (var.arglists) {
    std::string lines;
    for (const std::string& a : arglist_lines(*var.arglists)) lines += (lines.empty() ? "" : "\n") + a;
    if (!lines.empty()) page.blocks.push_back({Block::Kind::Code, {{lines, ""}}});
  }
  if (var.doc && !is_blank(*var.doc)) {
    page.blocks.push_back({Block::Kind::Paragraph, {{unindented(*var.doc), ""}}});
    std::vector<std::string> names = see_also(*var.doc);
    if (!names.empty()) {
      Block links{Block::Kind::Paragraph, {{"See also: ", ""}}};
      for (size_t i = 0; i < names.size(); ++i) {
        if (i) links.spans.push_back({", ", ""});
        const std::string& n = names[i];
        const size_t slash = n.find('/');
        // A name is qualified only when there is text on both sides of its first slash.
        // "clojure.string/join" links into clojure.string, while "map" or "/" links into the var's
        // own namespace.
        const bool qualified = slash != std::string::npos && slash > 0 && slash + 1 < n.size();
        links.spans.push_back({n, qualified ? var_url(n.substr(0, slash), n.substr(slash + 1)) : var_url(var.ns, n)});
      }
      page.blocks.push_back(std::move(links));
    }
  } else {
    page.blocks.push_back({Block::Kind::Note, {{"No docstring.", ""}}});
  }
  if (var.location) page.blocks.push_back({Block::Kind::Note, {{*var.location, ""}}});
  if (var.source && !is_blank(*var.source)) {
    page.blocks.push_back({Block::Kind::Heading, {{"Source", ""}}});
    page.blocks.push_back({Block::Kind::Code, {{*var.source, ""}}});
  }
  return page;
}

Page missing_page(std::string_view symbol, std::string_view ns) {
  // Uses the same rule as var_page's links: a symbol qualified on both sides of its first slash
  // gets its own namespace, any other gets ns.
  Page page;
  const size_t slash = symbol.find('/');
  page.url = slash != std::string_view::npos && slash > 0 && slash + 1 < symbol.size()
                 ? var_url(symbol.substr(0, slash), symbol.substr(slash + 1))
                 : var_url(ns, symbol);
  page.title = std::string(symbol);
  page.blocks.push_back({Block::Kind::Paragraph,
                         {{"No documentation for " + std::string(symbol) + " in the namespace " + std::string(ns) +
                               ".",
                           ""}}});
  return page;
}

std::optional<std::string> form_at_line(std::string_view text, int64_t line) {
  if (line < 1) return std::nullopt;
  size_t at = 0;
  for (int64_t l = 1; l < line; ++l) {
    at = text.find('\n', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  std::string_view rest = text.substr(at);
  const size_t first = rest.find_first_not_of(" \t,");
  // No form when the line holds only spaces, tabs or commas before its newline or the text's end,
  // or when it starts with a comment.
  if (first == std::string_view::npos || rest[first] == '\n' || rest[first] == ';') return std::nullopt;
  // The scanner sees all the rest of the text, so a form may run over later lines.
  std::optional<size_t> end = FormScanner(rest).form(first, 0);
  if (!end) return std::nullopt;
  return std::string(rest.substr(0, *end));
}

}  // namespace orrery::ui::doc_pages
