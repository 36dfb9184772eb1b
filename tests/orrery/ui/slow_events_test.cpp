/*
 * Tests the slow-callback log. `check` records a callback whose run reaches a threshold into a
 * shared log read through `current`, and `add` builds capped logs as plain values. `by_site`
 * groups kept events by site, `clock` formats epoch milliseconds as local time, and `report_lines`
 * and `file_text` turn a log into a report. The helpers build logs directly without any clock, and
 * `UtcZone` pins the time zone so formatted times are fixed. Tests that use the shared log call
 * `clear` first, because `check` writes into state that persists between calls.
 */
#include "orrery/ui/slow_events.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>
#include <vector>

#include "orrery/app/version.hpp"

namespace orrery::ui::slow_events {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The field order is start time, duration in ms, then site; `at` defaults to 0 for tests that
// ignore time.
Event event(std::int64_t ms, std::string site, std::int64_t at = 0) { return {at, ms, std::move(site)}; }

// Folds the events into a fresh log one `add` at a time, so the capacity and counting rules apply
// to the result.
Log log_of(const std::vector<Event>& events) {
  Log log = empty_log();
  for (const Event& e : events) log = add(log, e);
  return log;
}

// Runs the body with the local time zone set to UTC, and puts the previous zone back.
class UtcZone {
 public:
  // Saves TZ only when it is set, so the destructor can tell an absent variable from one that was
  // present; `tzset` makes the C library reread TZ after `setenv`.
  UtcZone() {
    if (const char* tz = ::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Restores TZ, or unsets it, to match what the constructor found, then calls `tzset` again so
  // later local-time calls see the old zone.
  ~UtcZone() {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(SlowEvents, CheckKeepsWhatRanAtLeastTheThreshold) {
  clear();
  const steady_clock::time_point t0{};
  // A run of 49.999 ms is not kept, while exactly 50 ms on the next line is, so the threshold test
  // is "at least". The last argument becomes the event's `at`.
  check("fast.cpp:1", t0, t0 + milliseconds(49) + std::chrono::microseconds(999), 1000);
  check("edge.cpp:2", t0, t0 + milliseconds(50), 2000);
  check("slow.cpp:3", t0, t0 + milliseconds(731), 3000);
  const std::shared_ptr<const Log> log = current();
  // Each kept event stores the passed timestamp as `at` and the duration in whole milliseconds, so
  // 731 ms in gives 731 out.
  EXPECT_EQ(log->events, (std::vector<Event>{{2000, 50, "edge.cpp:2"}, {3000, 731, "slow.cpp:3"}}));
  EXPECT_EQ(log->total, 2u);

  // A callback that returns at once, timed by the real clock, is not slow.
  check("real.cpp:4", steady_clock::now());
  EXPECT_EQ(current()->total, 2u);

  clear();
  EXPECT_TRUE(current()->events.empty());
  EXPECT_EQ(current()->total, 0u);
  // A log read before the clear is a value: it keeps what it held.
  EXPECT_EQ(log->events.size(), 2u);
}

TEST(SlowEvents, TheLogKeepsTheNewestAndCountsTheDropped) {
  Log log = empty_log();
  // Adds 201 events with `at` running from 0 to 200. The event at 0 is dropped and 1 to 200 stay,
  // so the oldest is dropped first.
  for (int i = 0; i < 201; ++i) log = add(log, event(50 + i, "s", i));
  ASSERT_EQ(log.events.size(), CAPACITY);
  EXPECT_EQ(log.events.front().at_ms, 1);
  EXPECT_EQ(log.events.back().at_ms, 200);
  // `total` counts every `add`, and `dropped` is `total` minus the events kept: 201 - 200 = 1.
  EXPECT_EQ(log.total, 201u);
  EXPECT_EQ(log.dropped(), 1u);
}

TEST(SlowEvents, BySiteCostliestFirst) {
  const Log log = log_of({event(60, "a.cpp:1"), event(200, "b.cpp:2"), event(70, "a.cpp:1"), event(55, "c.cpp:3"),
                          event(90, "a.cpp:1"), event(55, "d.cpp:4"), event(50, "d.cpp:4")});
  // Each `SiteCost` is site, event count, summed ms and worst ms. Sites are ordered by summed ms,
  // largest first: a is 60+70+90 = 220 with worst 90, and d's 55+50 = 105 puts it above c's 55.
  EXPECT_EQ(by_site(log), (std::vector<SiteCost>{{"a.cpp:1", 3, 220, 90},
                                                 {"b.cpp:2", 1, 200, 200},
                                                 {"d.cpp:4", 2, 105, 55},
                                                 {"c.cpp:3", 1, 55, 55}}));
  EXPECT_TRUE(by_site(empty_log()).empty());
}

TEST(SlowEvents, ClockIsLocalTimeWithMilliseconds) {
  UtcZone utc;
  // Shows the time of day as HH:MM:SS.mmm. For example 3,661,007 ms is 1 h 1 min 1 s and 7 ms. The
  // value -1 lands one millisecond before midnight rather than printing a negative fraction.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "00:00:00.000"},
      {3'661'007, "01:01:01.007"},
      {1'700'000'000'050, "22:13:20.050"},
      {1'700'000'000'999, "22:13:20.999"},
      {-1, "23:59:59.999"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(clock(ms), text) << ms;
}

TEST(SlowEvents, Report) {
  UtcZone utc;
  // An empty log still gives three lines: the version line, a System line and a note that nothing
  // was slow.
  const std::vector<std::string> quiet = report_lines(empty_log());
  ASSERT_EQ(quiet.size(), 3u);
  EXPECT_EQ(quiet[0], app::version_line());
  EXPECT_EQ(quiet[1].rfind("System: ", 0), 0u) << quiet[1];
  EXPECT_NE(quiet[2].find("Nothing was slow"), std::string::npos) << quiet[2];

  // 25 kept after 3 dropped: the report lists the newest 20 and says how many were dropped.
  Log log = empty_log();
  // Starting `total` at 3 and then adding 25 events gives a total of 28 with 25 kept, which the
  // summary reports as 3 dropped.
  log.total = 3;
  // Even i go to even.cpp:8 (13 events) and odd i to odd.cpp:9 (12 events). Only i = 24, which is
  // even, takes 120 ms, so the sums are 12×50 + 120 = 720 and 12×50 = 600. `at` is i seconds, so
  // event i shows as 00:00:i.
  for (int i = 0; i < 25; ++i) log = add(log, event(i == 24 ? 120 : 50, i % 2 ? "odd.cpp:9" : "even.cpp:8", i * 1000));
  const std::vector<std::string> lines = report_lines(log);
  const std::vector<std::string> head(lines.begin() + 2, lines.begin() + 7);
  EXPECT_EQ(head, (std::vector<std::string>{
                      "25 callbacks that held the window up for 50 ms or more (3 older dropped).",
                      "By site, costliest first:",
                      "  720 ms in 13 events, worst 120 ms: even.cpp:8",
                      "  600 ms in 12 events, worst 50 ms: odd.cpp:9",
                      "The newest 20, newest first:",
                  }));
  // Seven header lines come first, then `REPORT_EVENTS` event lines, newest first, running from i
  // = 24 down to i = 5.
  ASSERT_EQ(lines.size(), 7u + REPORT_EVENTS);
  EXPECT_EQ(lines[7], "  00:00:24.000  120 ms  even.cpp:8");
  EXPECT_EQ(lines.back(), "  00:00:05.000  50 ms  odd.cpp:9");

  std::string joined;
  for (const std::string& l : lines) joined += l + "\n";
  // `file_text` is every report line followed by a newline, including the last one.
  EXPECT_EQ(file_text(log), joined);
}

}  // namespace
}  // namespace orrery::ui::slow_events
