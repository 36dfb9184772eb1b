// The plugins as agents and the Plugins panel see them: one row per plugin, each plugin's versions, and the four
// agent tools (list, read, status, propose) as functions of plain arguments answering a text and whether it is an
// error. Nothing here touches the window: the caller hands in the live state and, for a proposal, runs the checks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelp/data/value.hpp"
#include "orrery/plugins/loader.hpp"
#include "orrery/plugins/registry.hpp"

namespace orrery::plugins::agent_tools {

inline constexpr size_t MAX_SOURCE_CHARS = 262144;
inline constexpr size_t MAX_REASON_CHARS = 4000;
inline constexpr size_t ECHOED_ID_CHARS = 40;

struct State {
  bool plugins = true;  // false: --no-plugins
  std::filesystem::path plugins_dir;
  registry::Ptr registry;
  std::set<std::string> disabled;
};

struct Row {
  std::string id;
  std::string line;
  bool disabled = false;
  std::optional<std::filesystem::path> file;
  std::optional<int64_t> pending_n;
};
// Every plugin with a file, a live version or a history, sorted by id.
std::vector<Row> rows(const State& s);

struct VersionRow {
  int64_t n = 0;
  std::string line;
};
struct Versions {
  std::optional<int64_t> live_n;
  std::vector<VersionRow> rows;  // newest first
  std::optional<std::string> error;
};
Versions versions(const State& s, const std::string& id);

struct Answer {
  std::string text;
  bool error = false;
};

// Why id can't name a plugin (echoing at most ECHOED_ID_CHARS of it), or nothing.
std::optional<std::string> id_problem(const std::string& id);
// A version argument: a positive whole number, given as a number or as its digits; or the sentence refusing it.
std::variant<int64_t, std::string> version_arg(const kelp::Value& v);

Answer list(const State& s);
Answer read(const State& s, const std::string& id, const kelp::Value& version);
Answer status(const State& s, const std::string& id, const kelp::Value& version);

// Why a proposal is refused before any check runs, or nothing.
std::optional<std::string> propose_refusal(const State& s, const kelp::Value& id, const kelp::Value& source,
                                           const kelp::Value& reason);
// What the agent is told once its proposal was checked and recorded.
Answer propose_answer(const std::string& id, const loader::Proposed& p, const loader::Recorded& r);

}  // namespace orrery::plugins::agent_tools
