/*
 * Computes a line diff of two texts and turns it into display text, change locations and hunks.
 * diff splits both texts into lines and sets aside the common head and tail. It then fills a
 * longest-common-subsequence table over the middle, or, past MAX_CELLS, marks the whole middle
 * removed then added. The result is a sequence of Same/Del/Add lines carrying 1-based old and new
 * line numbers. diff_text, changed_places and hunk_at only read that sequence: they fold far
 * unchanged lines or place each change in the new text by tracking the new line after the last
 * Same or Add line.
 */
#include "orrery/text/line_diff.hpp"

#include <algorithm>

namespace orrery::text::line_diff {

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // A last line without '\n' runs to the end. Because the loop stops once at reaches the size, a
    // trailing newline adds no empty line and empty text gives no lines.
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    at = nl + 1;
  }
  return out;
}

std::vector<Line> diff(std::string_view old_text, std::string_view new_text) {
  const std::vector<std::string> a = split_lines(old_text), b = split_lines(new_text);
  std::vector<Line> out;
  // The common head and tail need no table.
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  // The tail is bounded by what the head left over, so head and tail never share a line: for a =
  // [x] and b = [x, x], head is 1 and tail stays 0.
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  for (size_t i = 0; i < head; ++i)
    out.push_back({Op::Same, a[i], static_cast<int64_t>(i + 1), static_cast<int64_t>(i + 1)});
  const size_t n = a.size() - head - tail, m = b.size() - head - tail;
  auto del = [&](size_t i) { out.push_back({Op::Del, a[head + i], static_cast<int64_t>(head + i + 1), 0}); };
  auto add = [&](size_t j) { out.push_back({Op::Add, b[head + j], 0, static_cast<int64_t>(head + j + 1)}); };
  // The table needs (n+1)*(m+1) cells: two middles of 1000 lines each need 1002001, which exceeds
  // MAX_CELLS, so they take the removed-then-added fallback.
  if (static_cast<int64_t>(n + 1) * static_cast<int64_t>(m + 1) > MAX_CELLS) {
    for (size_t i = 0; i < n; ++i) del(i);
    for (size_t j = 0; j < m; ++j) add(j);
  } else {
    // lcs[i][j]: the common lines of a's middle from i and b's from j.
    std::vector<int32_t> lcs((n + 1) * (m + 1), 0);
    auto at = [&](size_t i, size_t j) -> int32_t& { return lcs[i * (m + 1) + j]; };
    // Filled from the bottom-right so each cell reads cells already set; the extra last row and
    // column stay zero, standing for an empty remainder.
    for (size_t i = n; i-- > 0;)
      for (size_t j = m; j-- > 0;)
        at(i, j) = a[head + i] == b[head + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    size_t i = 0, j = 0;
    std::vector<size_t> dels, adds;  // one change's, flushed removed-first when a common line comes
    auto flush = [&] {
      for (size_t d : dels) del(d);
      for (size_t x : adds) add(x);
      dels.clear();
      adds.clear();
    };
    // On a mismatch the new line is taken when skipping it keeps at least as long a common run, so
    // ties go to additions; flush still emits each change's removals first.
    while (i < n || j < m) {
      if (i < n && j < m && a[head + i] == b[head + j]) {
        flush();
        out.push_back({Op::Same, a[head + i], static_cast<int64_t>(head + i + 1), static_cast<int64_t>(head + j + 1)});
        ++i;
        ++j;
      } else if (j < m && (i == n || at(i, j + 1) >= at(i + 1, j))) {
        adds.push_back(j++);
      } else {
        dels.push_back(i++);
      }
    }
    // Emits a change that reaches the end of the middle, which no later common line flushes.
    flush();
  }
  for (size_t k = 0; k < tail; ++k) {
    // Tail lines keep their own indices in each text, which differ whenever the middles differ in
    // length.
    const size_t ai = a.size() - tail + k, bi = b.size() - tail + k;
    out.push_back({Op::Same, a[ai], static_cast<int64_t>(ai + 1), static_cast<int64_t>(bi + 1)});
  }
  return out;
}

std::string diff_text(const std::vector<Line>& lines, std::string_view no_change) {
  constexpr int64_t CONTEXT = 3;
  const int64_t n = static_cast<int64_t>(lines.size());
  std::vector<int64_t> dist(static_cast<size_t>(n), INT64_MAX);  // each line's distance to the nearest change
  int64_t last = -1;
  // The forward pass gives each line its distance to the nearest change at or before it; the
  // backward pass then takes the smaller of that and the distance to the next change.
  for (int64_t i = 0; i < n; ++i) {
    if (lines[static_cast<size_t>(i)].op != Op::Same) last = i;
    if (last >= 0) dist[static_cast<size_t>(i)] = i - last;
  }
  last = -1;
  for (int64_t i = n; i-- > 0;) {
    if (lines[static_cast<size_t>(i)].op != Op::Same) last = i;
    if (last >= 0) dist[static_cast<size_t>(i)] = std::min(dist[static_cast<size_t>(i)], last - i);
  }
  if (std::none_of(lines.begin(), lines.end(), [](const Line& l) { return l.op != Op::Same; }))
    return std::string(no_change);
  // Reached only when some line changed, so every line's dist is finite here.
  std::string out;
  auto put = [&](const Line& l) {
    out += l.op == Op::Add ? "+ " : l.op == Op::Del ? "- " : "  ";
    out += l.text;
    out += '\n';
  };
  for (int64_t i = 0; i < n;) {
    if (dist[static_cast<size_t>(i)] <= CONTEXT) {
      put(lines[static_cast<size_t>(i++)]);
      continue;
    }
    int64_t j = i;
    while (j < n && dist[static_cast<size_t>(j)] > CONTEXT) ++j;
    // A far run of one line is printed as it is, so a fold never stands for a single line; a run
    // of 4 becomes "  … 4 unchanged lines".
    if (j - i == 1) put(lines[static_cast<size_t>(i)]);
    else out += "  \u2026 " + std::to_string(j - i) + " unchanged lines\n";
    i = j;
  }
  // Drops the newline after the last line.
  if (!out.empty()) out.pop_back();
  return out;
}

std::vector<Place> changed_places(const std::vector<Line>& lines) {
  std::vector<Place> out;
  int64_t next_new = 1;  // the new text's line the next line stands at
  for (const Line& l : lines) {
    if (l.op == Op::Same) {
      next_new = l.new_line + 1;
    } else if (l.op == Op::Add) {
      out.push_back({l.new_line, l.text});
      next_new = l.new_line + 1;
    } else {
      out.push_back({next_new, "- " + l.text});
    }
  }
  return out;
}

std::optional<Hunk> hunk_at(const std::vector<Line>& lines, int64_t new_line) {
  int64_t next_new = 1;
  for (size_t i = 0; i < lines.size();) {
    if (lines[i].op == Op::Same) {
      next_new = lines[i].new_line + 1;
      ++i;
      continue;
    }
    Hunk h;
    // A hunk starts at the new line after the preceding Same or Add; its Add lines advance
    // next_new, so the next hunk starts correctly.
    h.first = next_new;
    for (; i < lines.size() && lines[i].op != Op::Same; ++i) {
      if (lines[i].op == Op::Del) {
        h.old_lines.push_back(lines[i].text);
      } else {
        ++h.count;
        next_new = lines[i].new_line + 1;
      }
    }
    const bool covers = h.count > 0 ? new_line >= h.first && new_line < h.first + h.count : new_line == h.first;
    if (covers) return h;
  }
  return std::nullopt;
}

}  // namespace orrery::text::line_diff
