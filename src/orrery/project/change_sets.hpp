// Change sets kept as files: a named bundle of top-level forms, one EDN file per set in the project's change-sets
// folder beside the settings file. This is their file side: the set's shape and its check, safe file names, reading,
// listing, writing (whole, through a temporary file and one atomic move; never over an existing set when asked to
// make a new one) and deleting, and the summary line. Pure but for the files it is given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/data/value.hpp"

namespace orrery::project::change_sets {

inline constexpr size_t MAX_SET_BYTES = 1048576;
inline constexpr size_t MAX_PROPOSED_FORMS = 200;
inline constexpr size_t MAX_PROPOSED_CHARS = 262144;
inline constexpr size_t MAX_NAME_CHARS = 60;
inline constexpr std::string_view FOLDER_KIND = "change-sets";

// The file name a set's name is kept under (without ".edn"): letters, digits, dot, underscore and dash kept, any other
// run of characters one dash, leading dots and dashes and trailing dashes stripped, at most 60 characters; nothing
// when nothing is left.
std::optional<std::string> safe_name(std::string_view name);
// An agent client's own name as a set records it: control characters dropped, trimmed, at most 60 characters.
std::string clean_client_name(std::string_view name);

// An entry: {:path (absolute, canonical) :sig (the form's signature) :index (its place among the file's forms with that
// signature, from 0) :text (now) :before (at the last Run that ended well; nil for a form new since)}.
// A set: {:name :at (ms) :by (the proposing client's name, or nil) :entries [entry ...]}, at least one entry.
bool valid_set(const kelp::Value& set);
kelp::Value make_set(std::string_view name, std::vector<kelp::Value> entries, int64_t at_ms,
                     const std::optional<std::string>& by = std::nullopt);

struct Read {
  kelp::Value set;                    // the set, when it reads as one
  std::optional<std::string> broken;  // else why not
};
Read read_set(const std::filesystem::path& path);

struct Listed {
  std::string name;  // the file's name without ".edn"
  std::filesystem::path path;
  Read read;
};
// The folder's sets by name; none for a missing folder.
std::vector<Listed> list_sets(const std::filesystem::path& dir);

// Writes the set's file, 0600 in a 0700 folder. create_new refuses an existing name and replaces nothing. A set that
// isn't valid, or prints over MAX_SET_BYTES, is refused: it would list as broken for good. Nothing, or the sentence
// that says why it wasn't saved.
std::optional<std::string> write_set(const std::filesystem::path& dir, const kelp::Value& set, bool create_new);
// Removes the file of the set listed as name (which must be a safe name, so it can't leave the folder).
std::optional<std::string> delete_set(const std::filesystem::path& dir, const std::string& name);

// "Change set "My set" (not kept yet): 3 forms in 2 files, proposed by a client calling itself "Claude"".
std::string summary_text(const kelp::Value& set, bool draft);

// --- Entries and their forms -----------------------------------------------------------------------------------

// A top-level form's signature: "defn f" for a definition (its head and name), else the form's own key (its tokens
// without comments). Entries find their form again by signature and place, so an edited body still matches.
std::string signature(std::u32string_view form_key);

// The entries for the forms of a tab that changed since they last ran, in buffer order: each with its text now and,
// by the same signature and place, its text in the last Run's text (nil for a form new since). ran: the keys the
// tab's forms ran as; by default the keys of last_run's forms. None when the tab never ran.
std::vector<kelp::Value> from_changed(const std::filesystem::path& path, std::u32string_view tab_text,
                                      const std::optional<std::u32string>& last_run,
                                      const std::optional<std::set<std::u32string>>& ran = std::nullopt);

// One entry's line diff from its earlier text to its text now; the review text: one section per form (a line
// naming its file and form, " (new)" for a form with no earlier text, then its diff), a blank line between.
std::string entry_diff(const kelp::Value& entry);
std::string set_text(const kelp::Value& set);

// Putting the entries' earlier text back into one tab's text: ascending, non-overlapping edits (one undo step), and
// what was skipped with why.
struct Skipped {
  std::string name;
  std::string reason;
  bool operator==(const Skipped&) const = default;
};
struct RevertEdits {
  std::vector<std::tuple<int64_t, int64_t, std::u32string>> edits;  // [start end replacement] in code points
  std::vector<Skipped> skipped;
};
RevertEdits revert_edits(const std::vector<kelp::Value>& entries, std::u32string_view text);

// An agent's proposal: its list of {"path" "text"} objects (JSON decoded, string keys) checked in order and placed in
// the project's files, or the sentence naming why nothing is saved.
struct Proposal {
  std::vector<kelp::Value> entries;
  std::optional<std::string> error;
};
Proposal proposal_entries(const std::filesystem::path& root, const kelp::Value& forms);

}  // namespace orrery::project::change_sets
