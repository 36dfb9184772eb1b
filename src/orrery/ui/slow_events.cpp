/*
 * Records main-thread callbacks that ran THRESHOLD_MS or longer in one process-wide log and turns
 * any log into report text. check times a callback and, past the threshold, builds an Event and
 * swaps in a new log made by add, which trims to CAPACITY while total keeps counting. current
 * hands readers a snapshot that later swaps never change, and clear swaps in an empty log.
 * report_lines summarises a snapshot through by_site and lists its newest events through clock,
 * and file_text joins those lines.
 */
#include "orrery/ui/slow_events.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <sys/utsname.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "orrery/app/version.hpp"

namespace orrery::ui::slow_events {

namespace {

// A function-local static is built on the first call, so the log exists before the first check or
// current, whatever order static objects start in.
std::atomic<std::shared_ptr<const Log>>& the_log() {
  static std::atomic<std::shared_ptr<const Log>> log{std::make_shared<const Log>()};
  return log;
}

// One compare-and-swap loop, so a clear from another thread between the load and the store is never undone.
template <typename F>
void swap_log(F&& next) {
  auto& log = the_log();
  std::shared_ptr<const Log> seen = log.load();
  // When the swap fails, compare_exchange_weak reloads seen with the log now stored, and the loop
  // applies next to that log. So next may run several times, and it must only compute its result
  // from the log it is given.
  while (!log.compare_exchange_weak(seen, std::make_shared<const Log>(next(*seen)))) {
  }
}

std::int64_t wall_ms_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string system_line() {
  struct utsname u {};
  if (::uname(&u) != 0) return "System: unknown";
  return fmt::format("System: {} {} {}", u.sysname, u.release, u.machine);
}

std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

Log empty_log() { return {}; }

Log add(Log log, Event event) {
  log.events.push_back(std::move(event));
  // With 200 events kept, the 201st push erases just the oldest one. total still grows, so
  // dropped() goes from 0 to 1.
  if (log.events.size() > CAPACITY)
    log.events.erase(log.events.begin(), log.events.end() - static_cast<std::ptrdiff_t>(CAPACITY));
  ++log.total;
  return log;
}

std::shared_ptr<const Log> current() { return the_log().load(); }

void check(std::string_view site, std::chrono::steady_clock::time_point t0) noexcept {
  check(site, t0, std::chrono::steady_clock::now(), wall_ms_now());
}

void check(std::string_view site, std::chrono::steady_clock::time_point t0, std::chrono::steady_clock::time_point now,
           std::int64_t at_ms) noexcept {
  using namespace std::chrono;
  const auto elapsed_ns = duration_cast<nanoseconds>(now - t0).count();
  // The comparison is made in nanoseconds, so a 49.9 ms callback is not kept. A 57.8 ms one is
  // kept as 57, because the division truncates.
  if (elapsed_ns < THRESHOLD_NS) return;
  try {
    Event e{at_ms, elapsed_ns / 1'000'000, std::string(site)};
    swap_log([&](const Log& log) { return add(log, e); });
    // A development switch for benchmarks and bug hunts: ORRERY_SLOW_EVENTS=stderr also prints each one as it happens.
    static const bool to_stderr = [] {
      const char* v = std::getenv("ORRERY_SLOW_EVENTS");
      return v && std::string_view(v) == "stderr";
    }();
    if (to_stderr) {
      std::string line = "orrery: slow event: " + e.site + " took " + std::to_string(e.ms) + " ms\n";
      std::fputs(line.c_str(), stderr);
    }
  } catch (...) {
    // Out of memory while recording: losing one entry of a diagnostic log is the right failure.
  }
}

void clear() {
  swap_log([](const Log&) { return empty_log(); });
}

std::vector<SiteCost> by_site(const Log& log) {
  // The std::map holds sites in name order, and stable_sort keeps that order, so sites equal in
  // total and worst stay sorted by name.
  std::map<std::string, SiteCost> sums;
  for (const Event& e : log.events) {
    SiteCost& s = sums[e.site];
    s.site = e.site;
    ++s.count;
    s.total_ms += e.ms;
    s.worst_ms = std::max(s.worst_ms, e.ms);
  }
  std::vector<SiteCost> out;
  out.reserve(sums.size());
  for (auto& [_, s] : sums) out.push_back(std::move(s));
  std::stable_sort(out.begin(), out.end(), [](const SiteCost& a, const SiteCost& b) {
    // Two sites with 180 ms each, one with three 60 ms events and one with a single 180 ms event:
    // the single event's site comes first, because its worst is higher.
    if (a.total_ms != b.total_ms) return a.total_ms > b.total_ms;
    return a.worst_ms > b.worst_ms;
  });
  return out;
}

std::string clock(std::int64_t ms) {
  // Floor division, so a time before the epoch still shows its own second and a positive millisecond part.
  std::int64_t secs = ms / 1000;
  std::int64_t milli = ms % 1000;
  // For -1500 ms, truncating division gives -1 s and -500 ms, and this step turns that into -2 s
  // and 500 ms, which is the same instant.
  if (milli < 0) {
    milli += 1000;
    --secs;
  }
  const time_t t = static_cast<time_t>(secs);
  struct tm local {};
  // When the time cannot be turned into local time, the raw millisecond count is shown instead.
  if (!::localtime_r(&t, &local)) return fmt::format("{}", ms);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, milli);
}

std::vector<std::string> report_lines(const Log& log) {
  // The version and system lines come first, even when the log is empty.
  std::vector<std::string> lines = {app::version_line(), system_line()};
  if (log.events.empty()) {
    lines.push_back(fmt::format("Nothing was slow: no callback has held the window up for {} ms or more.",
                                THRESHOLD_MS));
    return lines;
  }
  std::string kept = fmt::format("{} that held the window up for {} ms or more",
                                 plural(log.events.size(), "callback", "callbacks"), THRESHOLD_MS);
  // With total 230 and 200 events kept, this adds " (30 older dropped)".
  if (log.dropped() > 0) kept += fmt::format(" ({} older dropped)", log.dropped());
  lines.push_back(kept + ".");
  lines.push_back("By site, costliest first:");
  for (const SiteCost& s : by_site(log))
    lines.push_back(fmt::format("  {} ms in {}, worst {} ms: {}", s.total_ms, plural(s.count, "event", "events"),
                                s.worst_ms, s.site));
  // With 200 events kept, shown is 20 and the heading names the count. With 7 events, all 7 are
  // listed under "Newest first:".
  const std::size_t shown = std::min(REPORT_EVENTS, log.events.size());
  lines.push_back(shown < log.events.size() ? fmt::format("The newest {}, newest first:", shown)
                                            : std::string("Newest first:"));
  for (auto it = log.events.rbegin(); it != log.events.rbegin() + static_cast<std::ptrdiff_t>(shown); ++it)
    lines.push_back(fmt::format("  {}  {} ms  {}", clock(it->at_ms), it->ms, it->site));
  return lines;
}

std::string file_text(const Log& log) {
  std::string out;
  for (const std::string& line : report_lines(log)) out += line + "\n";
  return out;
}

}  // namespace orrery::ui::slow_events
