/*
 * Each kept value gets the next id in a process-wide ring, which is trimmed to the newest RING
 * entries. A reference is an id together with the process's random epoch. value maps it back only
 * while the epoch matches and the id is still inside the ring's window. install_ns exposes value!
 * so code pasted at the prompt can reach a kept value.
 */
#include "kelp/rt/results_rt.hpp"

#include <deque>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/rt/fn.hpp"
#include "kelp/rt/loader.hpp"
#include "kelp/rt/namespace.hpp"
#include "kelp/rt/throwable.hpp"
#include "kelp/rt/var.hpp"

namespace kelp::rt::results {

namespace {

struct Ring {
  std::mutex mutex;
  std::deque<std::pair<int64_t, Value>> kept;  // oldest first
  // The next id to hand out; ids only grow and are never reused.
  int64_t next = 0;
};
Ring& ring() {
  static Ring* r = new Ring();
  return *r;
}

}  // namespace

const std::string& epoch() {
  // Computed once per process from two draws of a generator seeded by random_device, formatted as
  // hyphenated hex.
  static const std::string id = [] {
    std::random_device rd;
    std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
    const uint64_t a = gen(), b = gen();
    return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                       0x8000 | ((b >> 48) & 0x3fff), b & 0xffffffffffffULL);
  }();
  return id;
}

Value kind(const Value& v) {
  if (v.is(Kind::Var)) return keyword("var");
  if (v.is(Kind::Namespace)) return keyword("ns");
  if (v.is(Kind::Throwable)) return keyword("exception");
  return keyword("value");
}

Value keep(const Value& v) {
  Ring& r = ring();
  int64_t id;
  {
    std::lock_guard lock(r.mutex);
    id = r.next++;
    r.kept.emplace_back(id, v);
    while (static_cast<int64_t>(r.kept.size()) > RING) r.kept.pop_front();
  }
  return make_map({keyword("id"), Value::integer(id), keyword("kind"), kind(v), keyword("epoch"), make_string(epoch())});
}

Value value(int64_t id, std::string_view ep) {
  const Value gone = keyword("orrery.results-rt", "gone");
  if (ep != epoch()) return gone;
  Ring& r = ring();
  std::lock_guard lock(r.mutex);
  // Ids in the ring are contiguous, so the index is the id minus the front id. E.g. after 150
  // keeps the front is 50: id 120 is at index 70, and id 30 is gone.
  if (r.kept.empty() || id < r.kept.front().first || id > r.kept.back().first) return gone;
  return r.kept[static_cast<size_t>(id - r.kept.front().first)].second;
}

Value value_or_throw(int64_t id, std::string_view ep) {
  Value v = value(id, ep);
  if (v == keyword("orrery.results-rt", "gone")) throw_error("java.lang.RuntimeException", std::string(GONE));
  return v;
}

namespace {

// (orrery.results-rt/value! id epoch), also taken as (value! epoch id): the kept value, or a throw once it is gone.
Value value_bang(Args a) {
  // The integer argument is taken as the id whichever position it is in; the other must be a
  // string.
  const Value& id = a[0].is_int() ? a[0] : a[1];
  const Value& ep = a[0].is_int() ? a[1] : a[0];
  if (!id.is_int() || !ep.is(Kind::String))
    throw_illegal_argument("value! takes a result's id and its epoch, as the console's Define writes them.");
  return value_or_throw(id.as_int(), str_view(ep));
}

}  // namespace

void install_ns() {
  Namespace* ns = create_ns("orrery.results-rt");
  Value f = make_native("orrery.results-rt/value!", 2, 2, value_bang);
  as_var(ns->intern(symbol("value!"))).bind_root(f);
  loader::mark_loaded(symbol("orrery.results-rt"));
}

}  // namespace kelp::rt::results
