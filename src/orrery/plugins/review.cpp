/*
 * Builds what a person reads before accepting a pending plugin proposal, then renders it as text.
 * review reads the proposal's number, its base version and its recorded check from the pending
 * entry. It compares the check's effects and tool names with Live to mark new ones, and diffs the
 * proposed source against the live source. review_text prints a header, the sentences and the
 * diff. A proposal without source is marked not acceptable and gets no diff.
 */
#include "orrery/plugins/review.hpp"

#include <algorithm>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/print/printer.hpp"
#include "orrery/plugins/visible.hpp"
#include "orrery/text/line_diff.hpp"
#include "orrery/plugins/data.hpp"

namespace orrery::plugins::review {

using kelp::Value;

using data::field;
using data::items;
using data::text_of;

namespace {


// Puts sep only between items, so {"a","b"} with ", " gives "a, b" and an empty vector gives "".
std::string joined(const std::vector<std::string>& xs, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < xs.size(); ++i) out += (i ? std::string(sep) : "") + xs[i];
  return out;
}

std::string lines_list(const std::vector<int64_t>& lines) {
  std::vector<std::string> xs;
  for (int64_t l : lines) xs.push_back(std::to_string(l));
  return joined(xs, ", ");
}

}  // namespace

Review review(const Value& pending, std::string_view id, const std::optional<std::string>& source, const Live& live,
              size_t index, size_t count) {
  Review r;
  r.id = std::string(id);
  // n stays 0 when the entry has no integer "n".
  if (const Value* n = field(pending, "n"); n && n->is_int()) r.n = n->as_int();
  const Value* based = field(pending, "based-on");
  // A missing or non-integer "based-on" counts as no version, which never equals a live version.
  const std::optional<int64_t> based_on = based && based->is_int() ? std::optional(based->as_int()) : std::nullopt;

  // Three cases: no live version; based exactly on live; or based on another version or none. For
  // based-on 2 with live 3, the note says the diff is against live, not against v2.
  if (!live.n) r.lines.push_back("A new plugin, so the whole file is shown.");
  else if (based_on == live.n) r.lines.push_back("Based on v" + std::to_string(*live.n) + ", the live version.");
  else
    r.lines.push_back("Based on " + (based_on ? "v" + std::to_string(*based_on) : std::string("no version")) +
                      ", live is v" + std::to_string(*live.n) + ": the diff is against live.");

  const Value check = field(pending, "check") ? *field(pending, "check") : Value();
  const Value* unchecked = field(check, "unchecked?");
  const Value* plugin = field(check, "plugin");
  // Check results are listed only when a plugin was recorded and the entry isn't flagged
  // unchecked; otherwise effects are unknown.
  if ((unchecked && unchecked->truthy()) || !plugin) {
    r.lines.push_back("Effects: not known until its checks run at Accept.");
    r.lines.push_back("Unchecked: there was no kelp to check it in, so its checks run when you press Accept.");
  } else {
    std::vector<std::string> effects;
    for (const Value& e : items(field(*plugin, "effects"))) effects.push_back(text_of(&e));
    // Effects are sorted before marking, so the list doesn't depend on the recorded order.
    std::sort(effects.begin(), effects.end());
    for (auto& e : effects)
      if (!live.effects.contains(e)) e += " (new)";
    r.lines.push_back("Effects, as its check reported: " + (effects.empty() ? std::string("none") : joined(effects, ", ")));
    std::vector<std::string> tools;
    for (const Value& t : items(field(*plugin, "mcp-tools"))) {
      const Value* name = field(t, "name");
      // A tool without a name still appears in the list, as "?".
      std::string n = name ? text_of(name) : "?";
      tools.push_back(live.tools.contains(n) ? n : n + " (new)");
    }
    if (!tools.empty()) r.lines.push_back("MCP tools, as its check reported: " + joined(tools, ", "));
    std::vector<std::string> warnings;
    for (const Value& w : items(field(check, "warnings"))) warnings.push_back(visible::shown(text_of(&w)));
    if (!warnings.empty()) r.lines.push_back("Warnings, as its check reported: " + joined(warnings, "; "));
    std::vector<std::string> timings;
    for (const Value& e : items(field(check, "timings"))) {
      std::vector<Value> kv = items(&e);
      // Each timing entry is read as a pair and printed readably, as "<first> <second> ms".
      timings.push_back(kelp::pr_str(kv[0]) + " " + kelp::pr_str(kv[1]) + " ms");
    }
    if (!timings.empty()) r.lines.push_back("Soak timings, as its check reported: " + joined(timings, ", "));
  }

  if (source) {
    if (auto hidden = visible::lines_with_hidden(*source); !hidden.empty())
      r.lines.push_back("Invisible or direction-changing characters on line" + std::string(hidden.size() > 1 ? "s " : " ") +
                        lines_list(hidden) + ", each shown as \u27eaU+\u2026\u27eb.");
    r.lines.push_back("Pressing Accept runs this code in Orrery.");
    // With no live source the diff is against empty text, so every line of the proposal shows as
    // added.
    auto diff = text::line_diff::diff(live.source.value_or(""), *source);
    r.diff = visible::shown(text::line_diff::diff_text(diff, "No change from live."));
  } else {
    r.acceptable = false;
    r.lines.push_back("Its source is missing from its history, so it can't be accepted.");
  }
  // Only added when several proposals are pending.
  if (count > 1) r.lines.push_back("Proposal " + std::to_string(index) + " of " + std::to_string(count) + ".");
  return r;
}

std::string review_text(const Review& r) {
  std::string out = "Plugin " + r.id + " v" + std::to_string(r.n) + "\n";
  for (const auto& l : r.lines) out += l + "\n";
  // A blank line separates the sentences from the diff only when there is a diff.
  if (!r.diff.empty()) out += "\n" + r.diff;
  if (!out.ends_with("\n")) out += "\n";
  return out;
}

}  // namespace orrery::plugins::review
