// Tracing functions: a traced var's function is wrapped, so every call (from any thread, and from code compiled
// before the wrap) is logged with its depth, its arguments and its result as short texts, and the live values kept for
// the inspector. The log keeps the newest CAP calls. A lazy sequence nobody realised is never realised and never kept:
// keeping its head would hold every element a caller streams through it.
//
// Every answer is data, never a throw: a runtime without a facility says so.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/data/value.hpp"

namespace kelp::rt::trace {

inline constexpr int64_t CAP = 500;

// :trace / :untrace {:sym :ns}, :untrace-all, :clear, :log {:since id}, :traced ({:names [...]}); an unknown op
// answers {:error s}.
Value op(std::string_view op, const Value& args);

// {:traced name}, {:already name} or {:error s}.
Value trace(std::string_view sym, std::string_view ns_name);
// {:untraced name} or {:error s}.
Value untrace(std::string_view sym, std::string_view ns_name);
// {:count n}: the functions still traced, restored.
Value untrace_all();
// The names traced now, sorted, leaving out any redefined since.
std::vector<std::string> traced();
// {:entries [{:id :depth :fn :args :pending :ret :threw}] :last id}: the calls after since, newest last.
Value log_since(int64_t since);
// {:cleared true}: the log emptied (the traced functions stay traced).
Value clear();
// The live :ret or :args ("ret" / "args") of call id; :orrery.trace-rt/gone once it left the log, or
// :orrery.trace-rt/lazy for an unrealised lazy sequence that was not kept.
Value value(int64_t id, std::string_view part);

}  // namespace kelp::rt::trace
