// Keeping the live plugin set in step with the plugin files and with agents' proposals. Every step (the first load,
// a reload, enabling or disabling, a revert, recording a proposal, an accept, a reject) takes the live registry and
// answers the next one with the console lines to print; the window runs them one at a time on its plugin worker
// and swaps the registry in. No step throws.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orrery/plugins/isolated.hpp"
#include "orrery/plugins/protocol.hpp"
#include "orrery/plugins/registry.hpp"

namespace orrery::plugins::loader {

inline constexpr std::string_view OFF_PREFIX = "plugins are off in this window (--no-plugins), so ";

struct Options {
  std::filesystem::path plugins_dir;
  std::filesystem::path settings_path;  // for enabling and disabling
  std::set<std::string> disabled;       // settings.edn :plugins :disabled, ids without the colon
  std::string os;
  bool plugins = true;  // false in a window started with --no-plugins
  int64_t load_ms = protocol::LOAD_MS;
  int64_t soak_ms = protocol::SOAK_MS;
  isolated::Options isolated;  // how a proposal is checked
};

struct Step {
  registry::Ptr registry;
  std::vector<std::string> lines;  // sentences for the console, without its "; "
};

// "plugins" beside the settings file.
std::filesystem::path plugins_dir(const std::filesystem::path& settings_path);

struct Files {
  std::vector<std::pair<std::string, std::filesystem::path>> files;  // sorted by id
  std::vector<std::string> skipped;                                  // .clj names that aren't plugin ids
};
Files plugin_files(const std::filesystem::path& dir);

// Every plugin file, in id order, as a window's start loads them.
Step load_all(const Options& opts);

// Reloads every file (only: just that one, as a save does), or, with text, puts that text through the checks in
// place of only's file (what a revert and an accept do). See the rules in loader.cpp.
Step reload(const registry::Ptr& live, const Options& opts, const std::optional<std::string>& only = std::nullopt,
            const std::optional<std::string>& text = std::nullopt);

// Writes the id into or out of :plugins :disabled, then reloads.
Step set_enabled(const registry::Ptr& live, Options opts, const std::string& id, bool enabled);

// Puts version n back live, checked as a reload is; the file is written only on a pass.
Step revert(const registry::Ptr& live, const Options& opts, const std::string& id, int64_t n,
            const std::string& reason = "");

// An agent's proposal: checked in a throwaway process (blocking up to its deadline: call it off the plugin worker)...
struct Proposed {
  std::string id, source, reason;
  isolated::Result check;
};
Proposed propose_check(const registry::Ptr& live, const Options& opts, std::string id, std::string source,
                       std::string reason);
// ...then recorded on the plugin worker. n is the version it got (0 when refused).
struct Recorded {
  Step step;
  int64_t n = 0;
  bool pending = false;
};
Recorded propose_record(const registry::Ptr& live, const Options& opts, const Proposed& p);

// shown_hash: source_hash of the text the person reviewed; a source that differs from it is refused.
Step accept(const registry::Ptr& live, const Options& opts, const std::string& id, int64_t n,
            const std::optional<size_t>& shown_hash = std::nullopt);
size_t source_hash(const std::string& text);
Step reject(const registry::Ptr& live, const Options& opts, const std::string& id, int64_t n,
            const std::optional<std::string>& note = std::nullopt);

}  // namespace orrery::plugins::loader
