// More of java.lang, java.util and java.time as interop meets them: java.time.Instant, LinkedBlockingQueue with
// TimeUnit, java.util.Random, Runtime, StringBuffer; and clojure.core's inst and uuid functions over them.
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "kelp/data/heap_budget.hpp"
#include "kelp/data/list.hpp"
#include "kelp/data/map.hpp"
#include "kelp/data/number.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/tagged.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/lib/def.hpp"
#include "kelp/lib/host_detail.hpp"
#include "kelp/lib/host_process.hpp"
#include "kelp/lib/seq_util.hpp"
#include "kelp/rt/core_vars.hpp"
#include "kelp/rt/host.hpp"
#include "kelp/rt/lazy.hpp"
#include "kelp/rt/loader.hpp"
#include "kelp/rt/var.hpp"
#include "kelp/rt/thread.hpp"
#include "kelp/rt/throwable.hpp"

namespace kelp::lib {

namespace {

using rt::Args;
namespace host = rt::host;

// Downcasts a value to host class T, giving nullptr when the value is not Host kind or is a
// different host class; the dispatchers below use that nullptr to decline a call.
template <class T>
const T* as(const Value& v) {
  return v.is(Kind::Host) ? dynamic_cast<const T*>(v.obj()) : nullptr;
}

// Takes an integer argument, or throws the no-such-method error for method, nargs and cls, so a
// wrong-typed argument fails as an unmatched overload rather than as a cast error.
int64_t long_arg(const Value& v, std::string_view method, size_t nargs, std::string_view cls) {
  if (!v.is_int()) host::detail::throw_no_method(method, nargs, cls);
  return v.as_int();
}

// ---------------------------------------------------------------------------------------------------------------
// java.time.Instant: seconds and nanoseconds since the epoch.

class Instant final : public Object {
 public:
  // The pair is kept normalized by make_instant: nanos in 0..999999999 with the sign carried by
  // seconds, so one moment has one representation.
  Instant(int64_t seconds, int32_t nanos) : Object(Kind::Host, 0), seconds_(seconds), nanos_(nanos) {}
  std::string_view type_name() const override { return "java.time.Instant"; }
  int64_t seconds() const { return seconds_; }
  int32_t nanos() const { return nanos_; }
  // Because nanos is never negative this floors for times before the epoch: seconds -2 with nanos
  // 500000000 gives -2000 + 500 = -1500.
  int64_t millis() const { return seconds_ * 1000 + nanos_ / 1000000; }
  bool equiv_same_category(const Object& other) const override {
    const auto* o = dynamic_cast<const Instant*>(&other);
    return o && o->seconds_ == seconds_ && o->nanos_ == nanos_;
  }
  // Folds the 64-bit seconds into 32 bits by XOR of its high and low halves, then adds 51 times
  // nanos.
  int32_t compute_hash() const override {
    return static_cast<int32_t>(seconds_ ^ (seconds_ >> 32)) + 51 * nanos_;
  }
  // ISO-8601 in UTC, the fraction in groups of three digits as needed: 1970-01-01T00:00:01.500Z.
  std::string iso() const {
    // gmtime_r splits the seconds into UTC calendar fields; tm_year counts from 1900 and tm_mon
    // from 0, hence the adjustments in the format.
    std::time_t t = static_cast<std::time_t>(seconds_);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = buf;
    if (nanos_) {
      // Pads nanos to nine digits, then strips trailing groups of three zeros: 500000000 prints as
      // 500, 123456000 as 123456, and 1 stays 000000001.
      std::snprintf(buf, sizeof buf, "%09d", nanos_);
      std::string frac = buf;
      while (frac.size() > 3 && frac.ends_with("000")) frac.resize(frac.size() - 3);
      out += "." + frac;
    }
    return out + "Z";
  }

 private:
  int64_t seconds_;
  int32_t nanos_;
};

// Normalizes any nanos, negative or above a second, into seconds plus 0..999999999 nanos. C++
// division truncates toward zero and the remainder keeps the sign of nanos, hence the fix-up.
// Example: (5, 1500000000) becomes (6, 500000000); (0, -500000000) becomes (-1, 500000000).
Value make_instant(int64_t seconds, int64_t nanos) {
  seconds += nanos / 1000000000;
  nanos %= 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  return Value::adopt(new Instant(seconds, static_cast<int32_t>(nanos)));
}

// Splits millis into seconds and a remainder that is negative for negative input, leaving
// make_instant to fix the sign: -1500 gives s = -1, rest = -500, then (-2, 500000000).
Value instant_of_millis(int64_t ms) {
  int64_t s = ms / 1000, rest = ms % 1000;
  return make_instant(s, rest * 1000000);
}

// "2024-01-02T03:04:05Z", "2024-01-02T03:04:05.678Z": Instant.parse's form (UTC, Z suffix).
Value parse_instant(std::string_view text) {
  // %n does not count toward sscanf's result and is stored only when all six fields matched, so n
  // stays 0 on any partial match and is checked on its own.
  int y, mo, d, h, mi, s, n = 0;
  std::string t(text);
  if (std::sscanf(t.c_str(), "%d-%d-%dT%d:%d:%d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6 || n <= 0)
    rt::throw_error("java.time.format.DateTimeParseException", "Text '" + t + "' could not be parsed at index 0");
  // rest is what follows the seconds: an optional fraction, then the required Z.
  std::string_view rest = std::string_view(t).substr(static_cast<size_t>(n));
  int64_t nanos = 0;
  if (rest.starts_with(".")) {
    size_t k = 1;
    // The first fraction digit is tenths of a second, worth 100000000 ns, and each later digit a
    // tenth of the one before: ".678" gives 600000000 + 70000000 + 8000000 = 678000000.
    int64_t scale = 100000000;
    for (; k < rest.size() && rest[k] >= '0' && rest[k] <= '9'; ++k, scale /= 10) nanos += (rest[k] - '0') * scale;
    rest.remove_prefix(k);
  }
  // Anything left over other than exactly Z is rejected, and the reported index is the offset of
  // the first unconsumed character.
  if (rest != "Z")
    rt::throw_error("java.time.format.DateTimeParseException",
                    "Text '" + t + "' could not be parsed at index " + std::to_string(t.size() - rest.size()));
  // timegm reads the fields as UTC, where mktime would read them as local time.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return make_instant(static_cast<int64_t>(timegm(&tm)), nanos);
}

Value instant_now() {
  using namespace std::chrono;
  // Wall-clock nanoseconds since the epoch, passed as seconds 0 so make_instant splits them into
  // the pair.
  auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return make_instant(0, ns - ns % 1000);  // the JVM's clock ticks in microseconds
}

// Dispatches by method name and argument count, storing the result in *out. Returning false leaves
// the call unmatched for the caller; this covers unknown names and known names with another count.
bool instant_call(const Value& target, std::string_view m, Args a, Value* out) {
  const auto* i = as<Instant>(target);
  if (!i) return false;
  if (m == "toEpochMilli" && a.empty()) *out = Value::integer(i->millis());
  else if (m == "getEpochSecond" && a.empty()) *out = Value::integer(i->seconds());
  else if (m == "getNano" && a.empty()) *out = Value::integer(i->nanos());
  else if (m == "toString" && a.empty()) *out = make_string(i->iso());
  else if ((m == "plusMillis" || m == "minusMillis") && a.size() == 1) {
    // Negating for the minus form lets one path serve both. The millis split into whole seconds
    // and a nanos remainder that make_instant renormalizes: nanos 900000000 plus 250 ms gives
    // 1150000000, which becomes one more second and 150000000.
    int64_t ms = long_arg(a[0], m, 1, "java.time.Instant") * (m == "plusMillis" ? 1 : -1);
    *out = make_instant(i->seconds() + ms / 1000, i->nanos() + (ms % 1000) * 1000000);
  } else if ((m == "plusSeconds" || m == "minusSeconds") && a.size() == 1) {
    // Nanos are left as they are; only the seconds move.
    int64_t s = long_arg(a[0], m, 1, "java.time.Instant") * (m == "plusSeconds" ? 1 : -1);
    *out = make_instant(i->seconds() + s, i->nanos());
  } else if ((m == "isBefore" || m == "isAfter" || m == "compareTo") && a.size() == 1) {
    // A non-Instant argument throws no-method rather than returning false, since name and arity
    // already matched.
    const auto* o = as<Instant>(a[0]);
    if (!o) host::detail::throw_no_method(m, 1, "java.time.Instant");
    // Orders by seconds, then by nanos on a tie; with normalized fields this is the same as
    // ordering by time.
    int c = i->seconds() != o->seconds() ? (i->seconds() < o->seconds() ? -1 : 1)
                                         : (i->nanos() < o->nanos() ? -1 : i->nanos() > o->nanos() ? 1 : 0);
    *out = m == "compareTo" ? Value::integer(c) : Value::boolean(m == "isBefore" ? c < 0 : c > 0);
  } else if (m == "equals" && a.size() == 1) {
    *out = Value::boolean(equiv(target, a[0]));
  } else {
    return false;
  }
  return true;
}

// Maps a static method name to a native function, or to an empty Value when Instant has no static
// by that name.
Value instant_static(std::string_view m) {
  if (m == "now") return rt::make_native("now", 0, 0, [](Args) { return instant_now(); });
  if (m == "ofEpochMilli")
    return rt::make_native("ofEpochMilli", 1, 1,
                           [](Args a) { return instant_of_millis(long_arg(a[0], "ofEpochMilli", 1, "java.time.Instant")); });
  if (m == "ofEpochSecond")
    return rt::make_native("ofEpochSecond", 1, 2, [](Args a) {
      // The optional nanos adjustment may be negative or exceed a second, and make_instant folds
      // it in: ofEpochSecond 3, -1 gives 2 s plus 999999999 ns.
      int64_t n = a.size() > 1 ? long_arg(a[1], "ofEpochSecond", 2, "java.time.Instant") : 0;
      return make_instant(long_arg(a[0], "ofEpochSecond", a.size(), "java.time.Instant"), n);
    });
  if (m == "parse")
    return rt::make_native("parse", 1, 1, [](Args a) {
      if (!a[0].is(Kind::String)) host::detail::throw_no_method("parse", 1, "java.time.Instant");
      return parse_instant(str_view(a[0]));
    });
  return {};
}

// *found reports whether f names a static field; EPOCH builds a fresh zero instant on each read.
Value instant_field(std::string_view f, bool* found) {
  *found = true;
  if (f == "EPOCH") return make_instant(0, 0);
  *found = false;
  return {};
}

// Appends the ISO form when v is an Instant; false lets other printers handle v.
bool instant_string(const Value& v, std::string& out) {
  const auto* i = as<Instant>(v);
  if (!i) return false;
  out += i->iso();
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// java.util.concurrent.TimeUnit, as the keyword-like constants queues take: each a unit of nanoseconds.

class TimeUnit final : public Object {
 public:
  // nanos is the length of one unit in nanoseconds, so of(n) is a plain product: of(3) on
  // MILLISECONDS is 3000000 ns.
  TimeUnit(std::string name, int64_t nanos) : Object(Kind::Host, 0), name_(std::move(name)), nanos_(nanos) {}
  std::string_view type_name() const override { return "java.util.concurrent.TimeUnit"; }
  const std::string& name() const { return name_; }
  std::chrono::nanoseconds of(int64_t n) const { return std::chrono::nanoseconds(n * nanos_); }

 private:
  std::string name_;
  int64_t nanos_;
};

Value time_unit_field(std::string_view f, bool* found) {
  static const std::pair<const char*, int64_t> UNITS[] = {
      {"NANOSECONDS", 1},           {"MICROSECONDS", 1000},         {"MILLISECONDS", 1000000},
      {"SECONDS", 1000000000},      {"MINUTES", 60'000'000'000},     {"HOURS", 3'600'000'000'000},
      {"DAYS", 86'400'000'000'000}};
  // Units are built on first lookup, marked immortal and kept in a vector that is never freed, so
  // repeated reads of a field give the same object; made[i] matches UNITS[i] by position.
  static const std::vector<Value>* made = [] {
    auto* v = new std::vector<Value>;
    for (auto [name, ns] : UNITS) {
      auto* u = new TimeUnit(name, ns);
      u->make_immortal();
      v->push_back(Value::adopt(u));
    }
    return v;
  }();
  // Linear search by name; an unknown name sets *found false and returns an empty Value.
  for (size_t i = 0; i < std::size(UNITS); ++i)
    if (f == UNITS[i].first) return *found = true, (*made)[i];
  *found = false;
  return {};
}

bool time_unit_call(const Value& target, std::string_view m, Args a, Value* out) {
  const auto* u = as<TimeUnit>(target);
  if (!u) return false;
  if ((m == "toString" || m == "name") && a.empty()) *out = make_string(u->name());
  else if (m == "sleep" && a.size() == 1) {
    // The duration is cast to milliseconds before sleeping, truncating toward zero: 999
    // MICROSECONDS sleeps 0 ms and 1500 sleeps 1 ms.
    rt::interruptible_sleep(std::chrono::duration_cast<std::chrono::milliseconds>(
        u->of(long_arg(a[0], m, 1, "java.util.concurrent.TimeUnit"))));
    *out = Value();
  } else if (m == "toMillis" && a.size() == 1) {
    *out = Value::integer(std::chrono::duration_cast<std::chrono::milliseconds>(
                              u->of(long_arg(a[0], m, 1, "java.util.concurrent.TimeUnit")))
                              .count());
  } else {
    return false;
  }
  return true;
}

bool time_unit_string(const Value& v, std::string& out) {
  const auto* u = as<TimeUnit>(v);
  if (!u) return false;
  out += u->name();
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// java.util.concurrent.LinkedBlockingQueue: a FIFO, optionally bounded, whose take and put wait (interruptibly).

class BlockingQueue final : public Object {
 public:
  // capacity_ bounds the item count; queue_construct passes INT32_MAX when no bound is given.
  explicit BlockingQueue(int64_t capacity) : Object(Kind::Host, COUNTED), capacity_(capacity) {}
  std::string_view type_name() const override { return "java.util.concurrent.LinkedBlockingQueue"; }
  int64_t count() const override {
    std::lock_guard lock(mutex_);
    return static_cast<int64_t>(items_.size());
  }
  // Works on a copy taken under the lock, so the seq is a fixed list while other threads go on
  // changing the queue; an empty queue seqs to nil.
  Value seq() const override {
    std::vector<Value> items = snapshot();
    return items.empty() ? Value() : seqs::seq_of(make_vector(items));
  }
  bool each(FunctionRef<bool(const Value&)> f) const override {
    for (const Value& x : snapshot())
      if (!f(x)) return false;
    return true;
  }
  std::vector<Value> snapshot() const {
    std::lock_guard lock(mutex_);
    return {items_.begin(), items_.end()};
  }
  // offer with a wait: false when still full at the deadline.
  bool offer(const Value& x, std::chrono::nanoseconds wait) const {
    std::unique_lock lock(mutex_);
    // One condition variable serves both waiting putters and waiting takers, so each change
    // notifies all of them and every waiter rechecks its own predicate.
    auto room = [&] { return static_cast<int64_t>(items_.size()) < capacity_; };
    if (!room()) {
      // A zero or negative wait means no waiting: a full queue refuses at once.
      if (wait.count() <= 0) return false;
      // A false result from the timed wait is read as the deadline passing with the queue still
      // full.
      if (!rt::interruptible_wait_until(lock, cv_, room, std::chrono::steady_clock::now() + wait)) return false;
    }
    items_.push_back(x);
    cv_.notify_all();
    return true;
  }
  // put blocks with no deadline until room appears; the wait goes through rt's interruptible wait.
  void put(const Value& x) const {
    std::unique_lock lock(mutex_);
    rt::interruptible_wait(lock, cv_, [&] { return static_cast<int64_t>(items_.size()) < capacity_; });
    items_.push_back(x);
    cv_.notify_all();
  }
  // poll with a wait: nil when still empty at the deadline.
  Value poll(std::chrono::nanoseconds wait) const {
    std::unique_lock lock(mutex_);
    auto some = [&] { return !items_.empty(); };
    if (!some()) {
      // With a zero wait an empty queue gives nil at once; nil can mean empty because queue_call
      // refuses nil elements.
      if (wait.count() <= 0) return {};
      if (!rt::interruptible_wait_until(lock, cv_, some, std::chrono::steady_clock::now() + wait)) return {};
    }
    return pop_locked();
  }
  Value take() const {
    std::unique_lock lock(mutex_);
    rt::interruptible_wait(lock, cv_, [&] { return !items_.empty(); });
    return pop_locked();
  }
  Value peek() const {
    std::lock_guard lock(mutex_);
    return items_.empty() ? Value() : items_.front();
  }
  // For an unbounded queue this is INT32_MAX minus the size.
  int64_t remaining() const {
    std::lock_guard lock(mutex_);
    return capacity_ - static_cast<int64_t>(items_.size());
  }
  // Notifying after clearing wakes putters blocked on a full queue.
  void clear() const {
    std::lock_guard lock(mutex_);
    items_.clear();
    cv_.notify_all();
  }
  // Moves everything queued into a list (drainTo).
  std::vector<Value> drain() const {
    // Copying and clearing under one lock means no item is both drained and taken by another
    // thread.
    std::lock_guard lock(mutex_);
    std::vector<Value> out(items_.begin(), items_.end());
    items_.clear();
    cv_.notify_all();
    return out;
  }

 private:
  // The caller must hold mutex_ and have seen the queue non-empty; the notify wakes putters
  // waiting for room.
  Value pop_locked() const {
    Value x = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return x;
  }
  int64_t capacity_;
  // Members are mutable because every queue operation is a const method.
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  mutable std::deque<Value> items_;
};

constexpr const char* LBQ = "java.util.concurrent.LinkedBlockingQueue";

// Accepts no arguments (unbounded), a positive integer capacity, or a seqable whose items are
// copied in order; any other argument count returns false.
bool queue_construct(Args a, Value* out) {
  if (a.empty()) return *out = Value::adopt(new BlockingQueue(INT32_MAX)), true;
  if (a.size() != 1) return false;
  if (a[0].is_int()) {
    if (a[0].as_int() <= 0) rt::throw_illegal_argument("");
    return *out = Value::adopt(new BlockingQueue(a[0].as_int())), true;
  }
  // Adopting into *out before filling gives the queue an owner if seq, first or put throws
  // partway.
  auto* q = new BlockingQueue(INT32_MAX);
  *out = Value::adopt(q);
  for (Value s = rt::seq(a[0]); !s.is_nil(); s = rt::next(s)) q->put(rt::first(s));
  return true;
}

// Turns a count and a TimeUnit argument into a duration; a unit that is not a TimeUnit throws
// no-method.
std::chrono::nanoseconds wait_of(const Value& n, const Value& unit, std::string_view m) {
  const auto* u = as<TimeUnit>(unit);
  if (!u) host::detail::throw_no_method(m, 3, LBQ);
  return u->of(long_arg(n, m, 3, LBQ));
}

bool queue_call(const Value& target, std::string_view m, Args a, Value* out) {
  const auto* q = as<BlockingQueue>(target);
  if (!q) return false;
  // Nil elements are refused with a NullPointerException, which keeps nil free to mean empty in
  // poll and peek.
  auto null_check = [&](const Value& x) {
    if (x.is_nil()) rt::throw_null_pointer("");
  };
  if ((m == "put" || m == "add") && a.size() == 1) {
    null_check(a[0]);
    if (m == "add") {
      // add is an offer with no wait that throws IllegalStateException instead of returning false
      // when the queue is full.
      if (!q->offer(a[0], {})) rt::throw_illegal_state("Queue full");
      *out = Value::boolean(true);
    } else {
      q->put(a[0]);
      *out = Value();
    }
  } else if (m == "offer" && (a.size() == 1 || a.size() == 3)) {
    // One-argument offer does not wait; the three-argument form waits up to count units of the
    // given TimeUnit.
    null_check(a[0]);
    *out = Value::boolean(q->offer(a[0], a.size() == 3 ? wait_of(a[1], a[2], m) : std::chrono::nanoseconds(0)));
  } else if (m == "take" && a.empty()) {
    *out = q->take();
  } else if (m == "poll" && (a.empty() || a.size() == 2)) {
    *out = q->poll(a.size() == 2 ? wait_of(a[0], a[1], m) : std::chrono::nanoseconds(0));
  } else if (m == "peek" && a.empty()) {
    *out = q->peek();
  } else if (m == "size" && a.empty()) {
    *out = Value::integer(q->count());
  } else if (m == "isEmpty" && a.empty()) {
    *out = Value::boolean(q->count() == 0);
  } else if (m == "remainingCapacity" && a.empty()) {
    *out = Value::integer(q->remaining());
  } else if (m == "clear" && a.empty()) {
    q->clear();
    *out = Value();
  } else if (m == "drainTo" && a.size() == 1) {
    // Items are moved out first, then added to the target outside the queue's lock through its own
    // add method; the result is the number moved.
    std::vector<Value> items = q->drain();
    for (const Value& x : items) rt::host::invoke_method(a[0], "add", Args(&x, 1));
    *out = Value::integer(static_cast<int64_t>(items.size()));
  } else if (m == "contains" && a.size() == 1) {
    bool any = false;
    // Compares with equiv over a snapshot; once a match is found, || skips the remaining
    // comparisons.
    for (const Value& x : q->snapshot()) any = any || equiv(x, a[0]);
    *out = Value::boolean(any);
  } else if (m == "toString" && a.empty()) {
    std::string s;
    // The text comes from the host's general object printer rather than from queue_string
    // directly.
    rt::host::append_object_string(s, target);
    *out = make_string(s);
  } else {
    return false;
  }
  return true;
}

// Prints the snapshot as Java collections print: items 1 and 2 give "[1, 2]", and an empty queue
// gives "[]".
bool queue_string(const Value& v, std::string& out) {
  const auto* q = as<BlockingQueue>(v);
  if (!q) return false;
  out += '[';
  bool first = true;
  for (const Value& x : q->snapshot()) {
    if (!first) out += ", ";
    first = false;
    out += rt::host::to_string(x);
  }
  out += ']';
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// java.util.Random: a seeded generator (Java's own linear congruential one, so a seed gives Java's numbers).

class Random final : public Object {
 public:
  explicit Random(int64_t seed) : Object(Kind::Host, 0) { set_seed(seed); }
  std::string_view type_name() const override { return "java.util.Random"; }
  void set_seed(int64_t seed) const {
    std::lock_guard lock(mutex_);
    // XORs the seed with the multiplier and keeps the low 48 bits, which are the generator's whole
    // state.
    seed_ = (static_cast<uint64_t>(seed) ^ 0x5DEECE66DULL) & ((1ULL << 48) - 1);
  }
  // Advances the 48-bit state one linear congruential step and returns its top `bits` bits. The
  // lock makes each step atomic across threads; with bits = 32 the result can be negative.
  int32_t next(int bits) const {
    std::lock_guard lock(mutex_);
    seed_ = (seed_ * 0x5DEECE66DULL + 0xBULL) & ((1ULL << 48) - 1);
    return static_cast<int32_t>(static_cast<int64_t>(seed_) >> (48 - bits));
  }
  int32_t next_int(int32_t bound) const {
    // For a power of two, (bound & -bound) == bound, and scaling a 31-bit sample keeps its high
    // bits: bound 8 with sample 2^30 gives 8 * 2^30 >> 31 = 4.
    if ((bound & -bound) == bound) return static_cast<int32_t>((int64_t{bound} * next(31)) >> 31);
    // Otherwise a modulo is taken, and samples from the last, incomplete block of bound values are
    // drawn again. There bits - val + (bound - 1) overflows to negative, so val stays uniform over
    // 0..bound-1.
    int32_t bits, val;
    do {
      bits = next(31);
      val = bits % bound;
    } while (bits - val + (bound - 1) < 0);
    return val;
  }
  double next_double() const {
    // Joins 26 and 27 bits into a 53-bit integer and scales it by 2^-53, giving a double in [0, 1)
    // that is an exact multiple of 2^-53.
    return static_cast<double>((static_cast<int64_t>(next(26)) << 27) + next(27)) * 0x1.0p-53;
  }
  // The low half is added as a signed 32-bit value, so a negative second draw borrows from the
  // high half.
  int64_t next_long() const { return (static_cast<int64_t>(next(32)) << 32) + next(32); }

 private:
  mutable std::mutex mutex_;
  mutable uint64_t seed_ = 0;
};

// With no arguments the seed joins two 32-bit draws from std::random_device as high and low
// halves; an integer argument is the seed itself; any other arguments return false.
bool random_construct(Args a, Value* out) {
  if (a.empty()) {
    std::random_device rd;
    *out = Value::adopt(new Random((static_cast<int64_t>(rd()) << 32) ^ rd()));
    return true;
  }
  if (a.size() == 1 && a[0].is_int()) return *out = Value::adopt(new Random(a[0].as_int())), true;
  return false;
}

bool random_call(const Value& target, std::string_view m, Args a, Value* out) {
  const auto* r = as<Random>(target);
  if (!r) return false;
  // Without a bound nextInt returns all 32 bits, sign included.
  if (m == "nextInt" && a.empty()) *out = Value::integer(r->next(32));
  else if (m == "nextInt" && a.size() == 1) {
    int64_t bound = long_arg(a[0], m, 1, "java.util.Random");
    // The bound is checked positive before it is narrowed to int32.
    if (bound <= 0) rt::throw_illegal_argument("bound must be positive");
    *out = Value::integer(r->next_int(static_cast<int32_t>(bound)));
  } else if (m == "nextLong" && a.empty()) *out = Value::integer(r->next_long());
  else if (m == "nextDouble" && a.empty()) *out = Value::real(r->next_double());
  else if (m == "nextBoolean" && a.empty()) *out = Value::boolean(r->next(1) != 0);
  else if (m == "nextGaussian" && a.empty()) {
    // Polar method: points drawn from the square [-1, 1) x [-1, 1) are kept only when inside the
    // unit circle and not at the origin, where log(s) / s has no value; only v1 is scaled into the
    // returned normal value.
    double v1, v2, s;
    do {
      v1 = 2 * r->next_double() - 1;
      v2 = 2 * r->next_double() - 1;
      s = v1 * v1 + v2 * v2;
    } while (s >= 1 || s == 0);
    *out = Value::real(v1 * std::sqrt(-2 * std::log(s) / s));
  } else if (m == "setSeed" && a.size() == 1) {
    r->set_seed(long_arg(a[0], m, 1, "java.util.Random"));
    *out = Value();
  } else {
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// java.lang.Runtime: the process's processors and memory, as far as kelp can tell.

class Runtime final : public Object {
 public:
  Runtime() : Object(Kind::Host, 0) {}
  std::string_view type_name() const override { return "java.lang.Runtime"; }
};

Value runtime_static(std::string_view m) {
  // getRuntime gives a native function whose first call makes the Runtime, marks it immortal and
  // holds it in a Value that is never freed, so every call returns that same object.
  if (m == "getRuntime")
    return rt::make_native("getRuntime", 0, 0, [](Args) {
      static const Value* rt = [] {
        auto* r = new Runtime();
        r->make_immortal();
        return new Value(Value::adopt(r));
      }();
      return *rt;
    });
  return {};
}

// The JVM's figures for the heap, from kelp's budget: maxMemory is the budget (Long/MAX_VALUE without one).
Value memory_figure(std::string_view m) {
  // Example: limit 100 and used 40 give max 100, total 100 and free 60; used 120 raises total to
  // 120 with free 0; no limit (0) gives total equal to used and free 0.
  const uint64_t used = heap::used(), limit = heap::limit();
  const uint64_t max = limit ? limit : uint64_t{INT64_MAX};
  if (m == "maxMemory") return Value::integer(static_cast<int64_t>(max));
  if (m == "totalMemory") return Value::integer(static_cast<int64_t>(limit ? std::max(used, limit) : used));
  return Value::integer(static_cast<int64_t>(limit > used ? limit - used : 0));  // freeMemory
}

bool runtime_call(const Value& target, std::string_view m, Args a, Value* out) {
  if (!as<Runtime>(target)) return false;
  // exit and halt pass the status, narrowed to int, to process::exit or process::halt; a
  // non-integer argument falls to the check below and returns false.
  if ((m == "exit" || m == "halt") && a.size() == 1 && a[0].is_int()) {
    const int status = static_cast<int>(a[0].as_int());
    if (m == "exit") process::exit(status);
    process::halt(status);
  }
  if (!a.empty()) return false;
  // hardware_concurrency can return 0 when the count is unknown, so at least 1 is reported.
  if (m == "availableProcessors") *out = Value::integer(std::max(1u, std::thread::hardware_concurrency()));
  else if (m == "gc") *out = Value();
  else if (m == "maxMemory" || m == "totalMemory" || m == "freeMemory") *out = memory_figure(m);
  else return false;
  return true;
}

// java.lang.StringBuffer: kelp's StringBuilder already guards itself, so a buffer is made as one.
bool string_buffer_construct(Args a, Value* out) {
  // Arguments go unchanged to StringBuilder's constructor, so the object made has that class.
  Value cls = host::find_class("java.lang.StringBuilder");
  *out = host::construct(cls, a);
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// clojure.core's inst and uuid functions.

Value inst_ms(Args a) {
  // Accepts a native inst (Kind::Inst) or a host Instant; any other value throws the message
  // Clojure gives for a missing protocol implementation, naming nil for nil.
  if (a[0].is(Kind::Inst)) return Value::integer(a[0].as<Inst>().millis());
  if (const auto* i = as<Instant>(a[0])) return Value::integer(i->millis());
  rt::throw_illegal_argument("No implementation of method: :inst-ms* of protocol: #'clojure.core/Inst found for "
                             "class: " + std::string(a[0].is_nil() ? "nil" : type_name(a[0])));
}

// clojure.instant/read-instant-date: an RFC 3339 timestamp as an instant, as the #inst reader reads it.
Value read_instant_date(Args a) {
  if (!a[0].is(Kind::String))
    rt::throw_class_cast("class " + std::string(type_name(a[0])) + " cannot be cast to class java.lang.CharSequence");
  std::string error;
  // parse_inst fills error on failure, and that text is rethrown as a RuntimeException; on success
  // its milliseconds are wrapped by make_inst.
  std::optional<int64_t> ms = parse_inst(str_view(a[0]), &error);
  if (!ms) rt::throw_error("java.lang.RuntimeException", error);
  return make_inst(*ms);
}

// clojure.uuid/default-uuid-reader: the #uuid reader's function.
Value default_uuid_reader(Args a) {
  // A non-string and a malformed string throw the errors the JVM's reader function gives for them.
  if (!a[0].is(Kind::String)) rt::throw_error("java.lang.AssertionError", "Assert failed: (string? form)");
  std::optional<Value> u = parse_uuid(str_view(a[0]));
  if (!u) rt::throw_illegal_argument("Invalid UUID string: " + std::string(str_view(a[0])));
  return *u;
}

// The readers of #inst and #uuid, in the namespaces that hold them on the JVM (each loaded already), and
// default-data-readers naming them.
void install_data_readers(rt::Namespace* core) {
  // Both namespaces are created here and marked loaded, and default-data-readers maps the symbols
  // inst and uuid to the reader function values.
  rt::Namespace* instant = rt::create_ns("clojure.instant");
  Value inst_reader = defn(instant, "read-instant-date", 1, 1, read_instant_date,
                           {"([cs])", "To read an instant as a java.util.Date, bind *data-readers* to a map with "
                                      "this var as the value for the 'inst key. The timezone offset will be used "
                                      "to convert into UTC."});
  rt::Namespace* uuid = rt::create_ns("clojure.uuid");
  Value uuid_reader = defn(uuid, "default-uuid-reader", 1, 1, default_uuid_reader, {"([form])", nullptr});
  rt::loader::mark_loaded(symbol("clojure.instant"));
  rt::loader::mark_loaded(symbol("clojure.uuid"));
  defvar(core, "default-data-readers", make_map({symbol("inst"), inst_reader, symbol("uuid"), uuid_reader}), false,
         "Default map of data reader functions provided by Clojure. May be overridden by binding *data-readers*.");
}

// Inst: the protocol of instants, extended to java.util.Date and java.time.Instant. kelp answers inst-ms* for both
// natively; the var holds the protocol's description as the JVM's does.
void install_inst_protocol(rt::Namespace* core, const Value& inst_ms_var) {
  // Binds Inst to a map shaped like a defprotocol's: :sigs describes inst-ms*, :method-builders
  // keys the inst-ms* var to its function, and :impls gives java.util.Date and java.time.Instant
  // the same method map. It must run after inst-ms* is defined and after clojure.core.Inst is
  // registered as a class.
  Value var = core->intern(symbol("Inst"));
  Value f = rt::as_var(inst_ms_var).deref();
  Value method = make_map({keyword("inst-ms*"), f});
  Value sig = make_map({keyword("tag"), Value(), keyword("name"), symbol("inst-ms*"), keyword("arglists"),
                        make_list({make_vector({symbol("inst")})}), keyword("doc"), Value()});
  rt::as_var(var).bind_root(make_map({
      keyword("on"), symbol("clojure.core.Inst"),
      keyword("on-interface"), host::find_class("clojure.core.Inst"),
      keyword("sigs"), make_map({keyword("inst-ms*"), sig}),
      keyword("var"), var,
      keyword("method-map"), make_map({keyword("inst-ms*"), keyword("inst-ms*")}),
      keyword("method-builders"), make_map({inst_ms_var, f}),
      keyword("impls"), make_map({host::find_class("java.util.Date"), method,
                                  host::find_class("java.time.Instant"), method}),
  }));
}

}  // namespace

// Registers the host classes first, each by name and parent followed by constructor,
// instance-call, static, string and field hooks, with nullptr where a class has none. The
// clojure.core functions come after, so install_inst_protocol can find clojure.core.Inst.
void install_host_more() {
  host::add_class({"java.time.Instant", "java.lang.Object", nullptr, instant_call, instant_static, instant_string,
                   instant_field});
  host::add_class({"java.util.concurrent.TimeUnit", "java.lang.Object", nullptr, time_unit_call, nullptr,
                   time_unit_string, time_unit_field});
  host::add_class({LBQ, "java.lang.Object", queue_construct, queue_call, nullptr, queue_string, nullptr});
  host::add_class({"java.util.Random", "java.lang.Object", random_construct, random_call, nullptr, nullptr, nullptr});
  host::add_class({"java.lang.Runtime", "java.lang.Object", nullptr, runtime_call, runtime_static, nullptr, nullptr});
  host::add_class({"clojure.core.Inst", "java.lang.Object", nullptr, nullptr, nullptr, nullptr, nullptr});
  host::add_class({"java.lang.StringBuffer", "java.lang.Object", string_buffer_construct, nullptr, nullptr, nullptr,
                   nullptr});

  rt::Namespace* core = rt::core_vars().core;
  defn(core, "inst-ms", 1, 1, inst_ms, {"([inst])", "Return the number of milliseconds since January 1, 1970, 00:00:00 GMT"});
  // A call of a protocol function with no method of that arity fails as the JVM's compiler fails it.
  Value inst_ms_var = defn(core, "inst-ms*", 0, -1, [](Args a) {
    // The var accepts any argument count so that a wrong count reaches this check and gets the
    // protocol-style message instead of a plain arity error.
    if (a.size() != 1)
      rt::throw_illegal_argument("No single method: inst_ms_STAR_ of interface: clojure.core.Inst found for "
                                 "function: inst-ms* of protocol: Inst");
    return inst_ms(a);
  }, {"([inst])", nullptr});
  // kelp has no java.net.URI objects, so nothing is one.
  install_inst_protocol(core, inst_ms_var);
  install_data_readers(core);
  defn(core, "uri?", 1, 1, [](Args) { return FALSE_V(); }, {"([x])", "Return true if x is a java.net.URI"});
  // True for a native inst or a host Instant, the two kinds inst-ms accepts.
  defn(core, "inst?", 1, 1, [](Args a) { return Value::boolean(a[0].is(Kind::Inst) || as<Instant>(a[0])); },
       {"([x])", "Return true if x satisfies Inst"});
  defn(core, "uuid?", 1, 1, [](Args a) { return Value::boolean(a[0].is(Kind::Uuid)); },
       {"([x])", "Return true if x is a java.util.UUID"});
  // Looks up java.util.UUID and its randomUUID static on each call and calls it with no arguments.
  defn(core, "random-uuid", 0, 0,
       [](Args) { return rt::call(host::static_method(host::find_class("java.util.UUID"), "randomUUID")); },
       {"([])", "Returns a pseudo-randomly generated java.util.UUID instance (i.e. type 4)."});
}

}  // namespace kelp::lib
