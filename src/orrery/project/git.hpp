// What git says about a file: its text as committed at HEAD, for Compare with git HEAD. git runs as a child process
// in the file's folder, bounded in time; every failure is a sentence for the person.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orrery/text/line_diff.hpp"

namespace orrery::project::git {

inline constexpr std::chrono::milliseconds GIT_TIMEOUT{10000};

inline constexpr const char* NOT_A_REPOSITORY = "This file isn't in a git repository.";
inline constexpr const char* NOT_COMMITTED = "This file isn't committed at HEAD.";
inline constexpr const char* NO_GIT = "Compare with git HEAD needs git, which isn't installed here.";
inline constexpr const char* UNSAVED = "Save the file first: it has no place in a repository yet.";

struct Text {
  std::optional<std::string> text;  // set on success
  std::string error;                // the sentence otherwise
};

// file's text at HEAD of the repository holding it.
Text head_text(const std::filesystem::path& file);

// The changes from file's text at HEAD to text (the tab's, saved or not): places for the Locations panel, or the
// sentence that says why there are none to list.
struct Comparison {
  std::vector<text::line_diff::Place> places;
  std::string error;
};
Comparison compare_with_head(const std::optional<std::filesystem::path>& file, std::string_view text);

}  // namespace orrery::project::git
