/*
 * Saves var roots as a tagged binary stream and restores them. Writer::Impl encodes each value
 * recursively: a tag byte, then varints, length-prefixed bytes or fixed little-endian words.
 * Values that can't be carried become a stub plus a Problem report. Atoms, volatiles, refs and
 * promises get ids in first-seen order, so later sights write T_SEEN. write_file deflates the
 * payload behind a 40-byte header and replaces the target through a temporary file and rename.
 * read_file checks that header and Reader rebuilds entries, turning stubs into placeholder
 * literals; bind installs them and records what it skipped.
 */
#include "kelp/rt/image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "kelp/data/list.hpp"
#include "kelp/data/map.hpp"
#include "kelp/data/number.hpp"
#include "kelp/data/pattern.hpp"
#include "kelp/data/queue.hpp"
#include "kelp/data/set.hpp"
#include "kelp/data/sorted.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/tagged.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/lib/state_refs.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/host.hpp"
#include "kelp/rt/namespace.hpp"
#include "kelp/rt/tagged_literal.hpp"
#include "kelp/rt/throwable.hpp"
#include "kelp/rt/types.hpp"
#include "kelp/rt/var.hpp"

namespace kelp::rt::image {

namespace {

// The file's first bytes: not text (the high bit), and a line break and ^Z to catch a transfer that rewrote them.
constexpr char MAGIC[8] = {'\x89', 'K', 'W', 'L', 'D', '\r', '\n', '\x1a'};
// 8 magic, 4 version, 4 flags, 8 packed size, 8 raw size, 4 CRC and 4 zero bytes make 40.
// write_file builds this layout and read_file reads it back.
constexpr size_t HEADER_BYTES = 40;
// Flag bit for a zlib-compressed body. read_file refuses a file with any other bit set.
constexpr uint32_t DEFLATED = 1;

// These byte values are stored in files, so reordering them changes how saved worlds read.
// Reader::value rejects any tag byte above T_LAST.
enum Tag : uint8_t {
  T_NIL, T_TRUE, T_FALSE, T_INT, T_DOUBLE, T_CHAR, T_STRING, T_KEYWORD, T_SYMBOL, T_BIGINT, T_RATIO, T_BIGDEC,
  T_LIST, T_VECTOR, T_MAP, T_SET, T_SORTED_MAP, T_SORTED_SET, T_INST, T_UUID, T_PATTERN, T_QUEUE, T_TAGGED,
  T_RECORD, T_META, T_VAR, T_NS, T_CLASS, T_REF, T_SEEN, T_STUB,
  T_LAST = T_STUB
};
// The byte written after T_REF. R_WAITING_PROMISE is the one type written with no content after
// it.
enum RefType : uint8_t { R_ATOM, R_VOLATILE, R_REF, R_PROMISE, R_WAITING_PROMISE, R_LAST = R_WAITING_PROMISE };

// Host objects that hold an operating-system resource: a placeholder in their place would drop what they held.
bool holds_resource(std::string_view type) {
  // Matched by exact runtime type name. A subclass under another name is not caught here.
  static constexpr std::string_view names[] = {
      "java.io.BufferedReader",      "java.io.BufferedWriter", "java.io.BufferedOutputStream",
      "java.io.BufferedInputStream", "java.io.PushbackReader", "java.io.PrintWriter",
      "java.io.Writer",              "kelp.nrepl.Server"};
  for (std::string_view n : names)
    if (type == n) return true;
  return false;
}

// v must be a heap object, since obj() is dereferenced.
std::string describe(const Value& v) {
  switch (v.obj()->kind()) {
    case Kind::Fn: return "a function: running the code that made it makes it again";
    case Kind::Throwable: return "an exception";
    case Kind::Reference: return "a task or reference whose state can't be carried";
    case Kind::Host: return "a host object, which a world can't carry";
    default: return "a value a world can't carry";
  }
}

// --- Writing ------------------------------------------------------------------------------------------------------

void put_varint(std::string& out, uint64_t n) {
  // Seven bits per byte, low bits first, with the high bit set on every byte but the last. 300
  // becomes 0xAC 0x02, and values below 128 take one byte.
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}
void put_signed(std::string& out, int64_t n) {
  // Zigzag encoding: n >> 63 is all ones for a negative n, so 0, -1, 1 and -2 become 0, 1, 2 and
  // 3. Small magnitudes of either sign therefore stay short.
  put_varint(out, (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63));
}
void put_bytes(std::string& out, std::string_view s) {
  // Length first, then the raw bytes. Reader::bytes reads the same shape back.
  put_varint(out, s.size());
  out.append(s);
}
void put_fixed(std::string& out, uint64_t n, int bytes) {
  // Little-endian: the lowest byte is written first.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

}  // namespace

std::string kind_text(const Value& object) {
  // Printing is bounded to 8 items, 3 levels and 200 characters, so a huge value still yields a
  // short label. If printing throws, the label falls back to the type name.
  PrintOptions o;
  o.length = 8;
  o.depth = 3;
  o.max_chars = 200;
  std::string printed;
  try {
    printed = pr_str(object, o);
  } catch (...) {
    printed = std::string(type_name(object));
  }
  // For printed text like "#object[Type ...]", only the type name between offset 8 and the first
  // space or ']' is kept.
  if (printed.starts_with("#object[")) {
    size_t end = printed.find_first_of(" ]", 8);
    return printed.substr(8, end == std::string::npos ? std::string::npos : end - 8);
  }
  // Length is counted in code points via to_u32 and cut with substring, so a multibyte character
  // is never split. 61 or more code points become the first 60 followed by "...".
  if (to_u32(printed).size() <= 60) return printed;
  Value cut = substring(make_string(printed), 0, 60);
  return std::string(str_view(cut)) + "...";
}

struct Writer::Impl {
  std::string out;
  // The number of vars added, one per Writer::add.
  size_t count = 0;
  // Maps an object address to its id, numbered 0, 1, 2 in first-seen order. Reader::reference
  // pushes objects in the same order, so T_SEEN ids agree.
  std::unordered_map<const Object*, uint64_t> refs;
  std::vector<Value> held;  // keeps each reference alive, so no other object takes its address meanwhile
  // Points at the caller's vector for one add or scan call. stub pushes into it, so it must be set
  // before value runs.
  std::vector<Problem>* problems = nullptr;

  // Records the Problem and writes T_SEEN-free stub bytes with kind and description, so the reader
  // can make a placeholder. unwritable is true in this file only for resource-holding host
  // objects.
  void stub(const Value& v, bool unwritable, std::string description) {
    Problem p{v, unwritable, kind_text(v), std::move(description)};
    out.push_back(static_cast<char>(T_STUB));
    put_bytes(out, p.kind);
    put_bytes(out, p.description);
    problems->push_back(std::move(p));
  }

  void meta_first(const Value& v) {
    const Value m = v.obj()->meta();
    // Nil metadata and empty counted metadata write nothing, so the common case costs no bytes.
    if (m.is_nil() || (m.has(COUNTED) && m.obj()->count() == 0)) return;
    // The metadata goes before the value it belongs to. The reader's T_META case reads the map
    // first, then the value.
    out.push_back(static_cast<char>(T_META));
    value(m, 1);
  }

  void elements(Tag tag, const Value& v, int depth) {
    out.push_back(static_cast<char>(tag));
    // The count written must equal the items each visits, because the reader trusts it. The lambda
    // returns true so iteration continues.
    put_varint(out, static_cast<uint64_t>(v.obj()->count()));
    v.obj()->each([&](const Value& x) {
      value(x, depth + 1);
      return true;
    });
  }

  void entries(Tag tag, const Value& v, int depth) {
    out.push_back(static_cast<char>(tag));
    // The count is the number of pairs; each pair is written as key then value.
    put_varint(out, static_cast<uint64_t>(v.obj()->count()));
    v.obj()->each_entry([&](const Value& k, const Value& x) {
      value(k, depth + 1);
      value(x, depth + 1);
      return true;
    });
  }

  void sequence(const Value& v, int depth) {
    const std::string_view type = v.obj()->type_name();
    // These are stubbed by type name without realising, since walking them would not end.
    if (type == "clojure.lang.Iterate" || type == "clojure.lang.Cycle")
      return stub(v, false, "an endless sequence");
    // Items are collected in full first, so a throwing or over-long sequence becomes a stub before
    // any of its bytes are written.
    std::vector<Value> items;
    try {
      for (Value s = kelp::seq(v); !s.is_nil(); s = kelp::next(s)) {
        // Stops once MAX_SEQ items are already held, so a sequence of exactly MAX_SEQ elements is
        // still saved.
        if (static_cast<int64_t>(items.size()) == MAX_SEQ)
          return stub(v, false, "a sequence longer than " + std::to_string(MAX_SEQ) + " elements: (vec s) saves it whole");
        items.push_back(kelp::first(s));
      }
    } catch (...) {
      return stub(v, false, "a lazy sequence that threw when it was realised: " + current_exception_message());
    }
    // Metadata is written only after realising succeeds, so a stub path leaves no T_META without a
    // value behind it.
    meta_first(v);
    // A realised sequence is saved as a plain list, so it reads back as a list rather than its
    // lazy type.
    out.push_back(static_cast<char>(T_LIST));
    put_varint(out, items.size());
    for (const Value& x : items) value(x, depth + 1);
  }

  void reference(const Value& v, int depth) {
    // A reference seen earlier is written as its id. This keeps shared atoms shared after reading,
    // and it ends a cycle that runs back through an atom.
    if (auto it = refs.find(v.obj()); it != refs.end()) {
      out.push_back(static_cast<char>(T_SEEN));
      put_varint(out, it->second);
      return;
    }
    const auto& r = v.as<lib::Reference>();
    RefType type;
    Value content;
    switch (r.ref_type()) {
      case lib::Reference::Type::Atom: type = R_ATOM; content = r.deref(); break;
      case lib::Reference::Type::Volatile: type = R_VOLATILE; content = r.deref(); break;
      case lib::Reference::Type::Ref: type = R_REF; content = r.deref(); break;
      case lib::Reference::Type::Promise: {
        const auto& p = static_cast<const lib::Pending&>(r);
        // An unrealised promise writes only its type and reads back undelivered.
        type = p.realized() ? R_PROMISE : R_WAITING_PROMISE;
        if (p.realized()) content = p.deref();
        break;
      }
      // Any other reference kind becomes a stub.
      default: return stub(v, false, describe(v));
    }
    // The id is registered before the content is written, so content that points back at this
    // reference writes T_SEEN instead of recursing forever.
    const uint64_t id = refs.size();
    refs.emplace(v.obj(), id);
    held.push_back(v);
    out.push_back(static_cast<char>(T_REF));
    out.push_back(static_cast<char>(type));
    if (type != R_WAITING_PROMISE) value(content, depth + 1);
  }

  void host(const Value& v) {
    const std::string_view type = v.obj()->type_name();
    if (holds_resource(type))
      return stub(v, true, "an open stream, reader, writer or server: close it or unmap its var first");
    if (type == "java.lang.Class") {
      out.push_back(static_cast<char>(T_CLASS));
      // Written by full name. The reader looks it up with find_class and uses a placeholder if it
      // is absent.
      return put_bytes(out, v.as<host::HostClass>().name());
    }
    stub(v, false, describe(v));
  }

  void other(const Value& v, int depth) {
    if (is_queue(v)) {
      meta_first(v);
      return elements(T_QUEUE, v, depth);
    }
    if (const TaggedLiteral* t = as_tagged_literal(v)) {
      out.push_back(static_cast<char>(T_TAGGED));
      value(t->tag(), depth + 1);
      return value(t->form(), depth + 1);
    }
    // Writes the record's type name, then its fields as a map. The reader rebuilds the record only
    // if that type exists when reading.
    if (const types::Instance* i = types::as_instance(v); i && i->record()) {
      meta_first(v);
      out.push_back(static_cast<char>(T_RECORD));
      put_bytes(out, i->desc().name);
      return entries(T_MAP, v, depth);
    }
    if (as_extension_map(v) && !types::as_instance(v)) return entries(T_MAP, v, depth);  // a struct map
    stub(v, false, describe(v));
  }

  void value(const Value& v, int depth) {
    // Immediate values are written inline and never count toward the depth limit.
    switch (v.type()) {
      case Type::Nil: out.push_back(static_cast<char>(T_NIL)); return;
      case Type::Bool: out.push_back(static_cast<char>(v.as_bool() ? T_TRUE : T_FALSE)); return;
      case Type::Int: out.push_back(static_cast<char>(T_INT)); put_signed(out, v.as_int()); return;
      case Type::Double: {
        uint64_t bits;
        const double d = v.as_double();
        // The raw bit pattern as 8 little-endian bytes, so -0.0 and NaN read back bit for bit.
        std::memcpy(&bits, &d, 8);
        out.push_back(static_cast<char>(T_DOUBLE));
        return put_fixed(out, bits, 8);
      }
      // The character's code point as a varint. The reader refuses anything above 0x10ffff.
      case Type::Char: out.push_back(static_cast<char>(T_CHAR)); return put_varint(out, v.as_char());
      case Type::Obj: break;
    }
    // Past MAX_DEPTH a heap value becomes a stub instead of recursing further.
    if (depth > MAX_DEPTH) return stub(v, false, "a value nested more than " + std::to_string(MAX_DEPTH) + " levels deep");
    switch (v.obj()->kind()) {
      case Kind::BigInt:
        out.push_back(static_cast<char>(T_BIGINT));
        // Big numbers travel as base-10 digit strings. A BigDec is its unscaled digits plus a
        // zigzag scale, which the reader limits to the int32 range.
        return put_bytes(out, v.as<BigInt>().value().get_str(10));
      case Kind::Ratio:
        out.push_back(static_cast<char>(T_RATIO));
        put_bytes(out, v.as<Ratio>().value().get_num().get_str(10));
        return put_bytes(out, v.as<Ratio>().value().get_den().get_str(10));
      case Kind::BigDec:
        out.push_back(static_cast<char>(T_BIGDEC));
        put_bytes(out, v.as<BigDec>().unscaled().get_str(10));
        return put_signed(out, v.as<BigDec>().scale());
      case Kind::String: out.push_back(static_cast<char>(T_STRING)); return put_bytes(out, str_view(v));
      case Kind::Keyword: {
        const auto& k = v.as<Keyword>();
        out.push_back(static_cast<char>(T_KEYWORD));
        // One byte says whether a namespace follows, then the optional namespace, then the name.
        // The reader refuses an empty name.
        out.push_back(k.has_ns() ? 1 : 0);
        if (k.has_ns()) put_bytes(out, k.ns());
        return put_bytes(out, k.name());
      }
      case Kind::Symbol: {
        const auto& s = v.as<Symbol>();
        // Symbols may carry metadata here; keywords are written without any.
        meta_first(v);
        out.push_back(static_cast<char>(T_SYMBOL));
        out.push_back(s.has_ns() ? 1 : 0);
        if (s.has_ns()) put_bytes(out, s.ns());
        return put_bytes(out, s.name());
      }
      case Kind::List: meta_first(v); return elements(T_LIST, v, depth);
      case Kind::Vector: meta_first(v); return elements(T_VECTOR, v, depth);
      case Kind::ArrayMap:
      case Kind::HashMap: meta_first(v); return entries(T_MAP, v, depth);
      case Kind::HashSet: meta_first(v); return elements(T_SET, v, depth);
      case Kind::SortedMap:
      case Kind::SortedSet:
        // Only natural ordering can be rebuilt on reading. A collection with its own comparator
        // becomes a stub.
        if (!sorted_by_default(v)) return stub(v, false, "a sorted collection with a comparator of its own");
        meta_first(v);
        if (v.is(Kind::SortedSet)) return elements(T_SORTED_SET, v, depth);
        return entries(T_SORTED_MAP, v, depth);
      case Kind::Inst: out.push_back(static_cast<char>(T_INST)); return put_signed(out, v.as<Inst>().millis());
      case Kind::Uuid:
        out.push_back(static_cast<char>(T_UUID));
        put_fixed(out, v.as<Uuid>().hi(), 8);
        return put_fixed(out, v.as<Uuid>().lo(), 8);
      case Kind::Seq: return sequence(v, depth);
      case Kind::Pattern:
        out.push_back(static_cast<char>(T_PATTERN));
        put_bytes(out, pattern_source(v));
        return put_signed(out, pattern_flags(v));
      case Kind::Var: {
        const Var& var = as_var(v);
        // Vars are saved by namespace and name, not by value, so a var outside any namespace
        // cannot be found again.
        if (!var.ns()) return stub(v, false, "a var of no namespace");
        out.push_back(static_cast<char>(T_VAR));
        put_bytes(out, var.ns()->name_str());
        return put_bytes(out, var.sym().as<Symbol>().name());
      }
      case Kind::Namespace:
        out.push_back(static_cast<char>(T_NS));
        return put_bytes(out, v.as<Namespace>().name_str());
      case Kind::Reference: return reference(v, depth);
      case Kind::Host: return host(v);
      case Kind::Other: return other(v, depth);
      default: return stub(v, false, describe(v));
    }
  }
};

Writer::Writer() : impl_(new Impl) {}
Writer::~Writer() { delete impl_; }

// Each entry is the namespace name, the var name and the root value. A var without a namespace is
// filed under "user". The returned problems cover only this var.
std::vector<Problem> Writer::add(const Value& var) {
  std::vector<Problem> problems;
  impl_->problems = &problems;
  const Var& v = as_var(var);
  put_bytes(impl_->out, v.ns() ? v.ns()->name_str() : "user");
  put_bytes(impl_->out, v.sym().as<Symbol>().name());
  impl_->value(v.root(), 0);
  ++impl_->count;
  return problems;
}

size_t Writer::count() const { return impl_->count; }
const std::string& Writer::payload() const { return impl_->out; }

// Runs the encoder into a throwaway Impl to collect what would be stubbed, without keeping any
// bytes.
std::vector<Problem> scan(const Value& v) {
  Writer::Impl w;
  std::vector<Problem> problems;
  w.problems = &problems;
  w.value(v, 0);
  return problems;
}

// --- The file -----------------------------------------------------------------------------------------------------

namespace {

// Reads errno when called, so it must come before anything that could change errno.
std::string errno_text(const std::string& what, const std::filesystem::path& p) {
  return what + " " + p.string() + ": " + std::strerror(errno) + ".";
}

// Makes each missing folder on the way to dir, owner-only.
std::optional<std::string> make_folders(const std::filesystem::path& dir) {
  // An empty dir means a bare file name in the current folder, which needs no folders.
  if (dir.empty()) return std::nullopt;
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    // Builds the path one component at a time. A folder that already exists is fine; each new one
    // gets mode 0700.
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return errno_text("Couldn't make the folder", at);
  }
  return std::nullopt;
}

// Loops until all n bytes are written. A write interrupted by a signal (EINTR) is retried, and a
// short write continues from where it stopped. An error or a zero-byte write returns false.
bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The inverse of put_fixed: the first byte is the lowest.
uint64_t get_fixed(const unsigned char* p, int bytes) {
  uint64_t n = 0;
  for (int i = 0; i < bytes; ++i) n |= static_cast<uint64_t>(p[i]) << (8 * i);
  return n;
}

uint32_t crc_of(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {  // crc32 takes at most a uInt at a time
    // Chunks are 1 << 30 bytes, which fits in zlib's uInt length.
    const uInt chunk = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(p), chunk);
    p += chunk;
    n -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace

std::optional<std::string> write_file(const std::filesystem::path& path, const std::string& payload) {
  // The raw size is checked before any compression work.
  if (payload.size() > MAX_RAW_BYTES) return "The world is over 4 GB, so it wasn't saved.";
  // compressBound gives the worst-case packed size, so compress2 cannot run out of room.
  std::string packed(compressBound(payload.size()), '\0');
  uLongf packed_len = packed.size();
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_len, reinterpret_cast<const Bytef*>(payload.data()),
                payload.size(), Z_BEST_SPEED) != Z_OK)
    return "The world couldn't be packed.";
  packed.resize(packed_len);
  if (packed.size() > MAX_FILE_BYTES) return "The world is over 2 GB packed, so it wasn't saved.";

  // Magic, version, flags, packed size, raw size and CRC at offsets 0, 8, 12, 16, 24 and 32, then
  // four zero bytes up to 40.
  std::string header(MAGIC, sizeof MAGIC);
  put_fixed(header, FORMAT_VERSION, 4);
  put_fixed(header, DEFLATED, 4);
  put_fixed(header, packed.size(), 8);
  put_fixed(header, payload.size(), 8);
  // The CRC covers the packed bytes, so read_file can reject damage before inflating.
  put_fixed(header, crc_of(packed), 4);
  put_fixed(header, 0, 4);

  const std::filesystem::path dir = path.parent_path();
  if (auto e = make_folders(dir)) return e;
  // The temporary file sits in the same folder, hidden by a leading dot, so rename stays within
  // one filesystem. A reader of path sees either the old file or the complete new one.
  std::string tmp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkstemp replaces the XXXXXX with unique characters and creates the file exclusively.
  const int fd = ::mkstemp(tmp.data());  // 0600
  if (fd < 0) return errno_text("Couldn't write in", dir);
  // fsync runs before rename, so the data is on disk before the name points at it.
  const bool ok = write_all(fd, header.data(), header.size()) && write_all(fd, packed.data(), packed.size()) &&
                  ::fsync(fd) == 0;
  // errno is captured before close, which may change it.
  const int saved_errno = errno;
  ::close(fd);
  // On any failure the temporary file is unlinked, so no hidden partial file stays behind.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) errno = saved_errno;
    std::string e = errno_text("Couldn't write", path);
    ::unlink(tmp.c_str());
    return e;
  }
  // Syncing the folder makes the rename itself durable. Errors here are not reported, because the
  // file is already in place.
  if (const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

// --- Reading ------------------------------------------------------------------------------------------------------

namespace {

[[noreturn]] void damaged() { throw std::runtime_error("The world file is damaged, so nothing was restored."); }

// A tagged literal under PLACEHOLDER_TAG whose map holds :kind and :description. It stands in the
// value's place so the rest of the entry still reads.
Value placeholder(const std::string& kind, const std::string& description) {
  return Value::adopt(new TaggedLiteral(
      symbol(PLACEHOLDER_TAG),
      make_map({keyword("kind"), make_string(kind), keyword("description"), make_string(description)})));
}

// Decodes a payload from pos. Each primitive read checks the bytes remaining and calls damaged()
// on short or malformed input.
struct Reader {
  std::string_view in;
  size_t pos = 0;
  // References in the order they were made. A T_SEEN id indexes this vector.
  std::vector<Value> refs;
  std::optional<Stub> stub;  // the first placeholder of the var being read

  uint8_t byte() {
    if (pos >= in.size()) damaged();
    return static_cast<uint8_t>(in[pos++]);
  }
  uint64_t varint() {
    // Reads at most 10 bytes, shifts 0 through 63. Continuation bits beyond that count as damage.
    uint64_t n = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const uint8_t b = byte();
      n |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return n;
    }
    damaged();
  }
  int64_t signed_int() {
    const uint64_t z = varint();
    // The inverse of put_signed. ~(z & 1) + 1 is 0 for even z and all ones for odd z: 3 gives 1 ^
    // ~0 = -2, and 2 gives 1.
    return static_cast<int64_t>((z >> 1) ^ (~(z & 1) + 1));
  }
  uint64_t fixed(int bytes) {
    // Compares against the bytes remaining, so pos + bytes is never formed past the end.
    if (in.size() - pos < static_cast<size_t>(bytes)) damaged();
    const uint64_t n = get_fixed(reinterpret_cast<const unsigned char*>(in.data() + pos), bytes);
    pos += bytes;
    return n;
  }
  std::string_view bytes() {
    const uint64_t n = varint();
    // The length is checked against what is left, so a huge n is refused before pos moves.
    if (n > in.size() - pos) damaged();
    std::string_view s = in.substr(pos, n);
    pos += n;
    return s;
  }
  std::string_view text() {
    std::string_view s = bytes();
    // Strings, names and digit text must be valid UTF-8, or the file counts as damaged.
    if (!valid_utf8(s)) damaged();
    return s;
  }
  // A count of things that each take at least one byte.
  uint64_t count(uint64_t per = 1) {
    // Each element takes at least per bytes, so n may not exceed the remaining bytes divided by
    // per. With 10 bytes left and per 2, a count above 5 is damage. This also bounds reserve in
    // items.
    const uint64_t n = varint();
    if (n > (in.size() - pos) / per) damaged();
    return n;
  }
  mpz_class integer(std::string_view digits) {
    mpz_class z;
    // Empty text or any non-decimal character is damage.
    if (digits.empty() || z.set_str(std::string(digits), 10) != 0) damaged();
    return z;
  }
  Value name_of(bool keyword_kind) {
    const bool has_ns = byte() != 0;
    std::string_view ns = has_ns ? text() : std::string_view();
    std::string_view name = text();
    if (name.empty()) damaged();
    if (keyword_kind) return has_ns ? keyword(ns, name) : keyword(name);
    return has_ns ? symbol(ns, name) : symbol(name);
  }
  // Reads a count, then that many values one level deeper.
  std::vector<Value> items(int depth, uint64_t per = 1) {
    const uint64_t n = count(per);
    std::vector<Value> out;
    out.reserve(n);
    for (uint64_t i = 0; i < n; ++i) out.push_back(value(depth + 1));
    return out;
  }
  Value note_stub(const std::string& kind, const std::string& description) {
    // Only the first stub of an entry is kept for the report, but every stub still becomes its own
    // placeholder value.
    if (!stub) stub = Stub{{}, kind, description};
    return placeholder(kind, description);
  }

  Value value(int depth) {
    if (depth > 2 * MAX_DEPTH + 4) damaged();  // each level may carry metadata
    const uint8_t tag = byte();
    // Unknown tag bytes are refused before the switch.
    if (tag > T_LAST) damaged();
    switch (static_cast<Tag>(tag)) {
      case T_NIL: return {};
      case T_TRUE: return Value::boolean(true);
      case T_FALSE: return Value::boolean(false);
      case T_INT: return Value::integer(signed_int());
      case T_DOUBLE: {
        const uint64_t bits = fixed(8);
        double d;
        std::memcpy(&d, &bits, 8);
        return Value::real(d);
      }
      case T_CHAR: {
        const uint64_t c = varint();
        if (c > 0x10ffff) damaged();
        return Value::character(static_cast<char32_t>(c));
      }
      case T_STRING: return make_string(text());
      case T_KEYWORD: return name_of(true);
      case T_SYMBOL: return name_of(false);
      case T_BIGINT: return make_bigint(integer(text()));
      case T_RATIO: {
        mpz_class num = integer(text()), den = integer(text());
        // A zero denominator is refused before make_ratio sees it.
        if (den == 0) damaged();
        return make_ratio(num, den);
      }
      case T_BIGDEC: {
        mpz_class unscaled = integer(text());
        const int64_t scale = signed_int();
        // The scale must fit in int32.
        if (scale < INT32_MIN || scale > INT32_MAX) damaged();
        return make_bigdec(std::move(unscaled), static_cast<int32_t>(scale));
      }
      case T_LIST: return make_list(items(depth));
      case T_VECTOR: {
        const uint64_t n = count();
        TransientVector t;
        // Elements are appended in written order through a transient vector.
        for (uint64_t i = 0; i < n; ++i) t.conj(value(depth + 1));
        return t.persistent();
      }
      case T_MAP: {
        const uint64_t n = count(2);
        // Up to 8 pairs go through make_map from a flat key-value list; larger maps are built by
        // assoc on a transient.
        if (n <= 8) {
          std::vector<Value> kvs;
          for (uint64_t i = 0; i < 2 * n; ++i) kvs.push_back(value(depth + 1));
          return make_map(kvs);
        }
        TransientMap t;
        for (uint64_t i = 0; i < n; ++i) {
          // The key is read into a local first because the evaluation order of function arguments
          // is unspecified. Passing both reads to assoc directly could read the value before the
          // key.
          Value k = value(depth + 1);
          t.assoc(std::move(k), value(depth + 1));
        }
        return t.persistent();
      }
      case T_SET: return make_set(items(depth));
      case T_SORTED_MAP: {
        const uint64_t n = count(2);
        std::vector<Value> kvs;
        kvs.reserve(2 * n);
        for (uint64_t i = 0; i < 2 * n; ++i) kvs.push_back(value(depth + 1));
        return make_sorted_map(kvs);
      }
      case T_SORTED_SET: return make_sorted_set(items(depth));
      case T_INST: return make_inst(signed_int());
      case T_UUID: {
        const uint64_t hi = fixed(8);
        // hi is read in its own statement for the same reason: the two fixed(8) reads must happen
        // in order.
        return make_uuid(hi, fixed(8));
      }
      case T_PATTERN: {
        std::string_view source = text();
        const int64_t flags = signed_int();
        return make_pattern(source, static_cast<int32_t>(flags));
      }
      case T_QUEUE: {
        Value q = empty_queue();
        // Rebuilt by conj in written order, so the first item written stays at the front.
        for (Value& x : items(depth)) q = q.as<Queue>().conj(std::move(x));
        return q;
      }
      case T_TAGGED: {
        Value tag_sym = value(depth + 1);
        // A tag that is not a symbol is damage.
        if (!tag_sym.is(Kind::Symbol)) damaged();
        return Value::adopt(new TaggedLiteral(std::move(tag_sym), value(depth + 1)));
      }
      case T_RECORD: {
        const std::string name(text());
        Value fields = value(depth + 1);
        if (!is_map(fields)) damaged();
        const Value cls = host::find_class(name);
        const types::TypeDesc* d = cls.is_nil() ? nullptr : types::type_for_class(cls);
        // The record is rebuilt only when the name now finds a class whose type is a record.
        // Otherwise the fields map stands in, and a stub is noted.
        if (d && d->of == types::TypeDesc::Of::Record) return types::record_from_map(cls, fields);
        note_stub(name, "a " + name + " record, kept as a plain map: its type isn't defined here");
        return fields;
      }
      case T_META: {
        Value m = value(depth + 1);
        Value v = value(depth + 1);
        // Metadata is attached only to values that take it. On anything else, and when it is nil,
        // it is dropped.
        if (!m.is_nil() && v.has(META)) return with_meta(v, m);
        return v;
      }
      case T_VAR: {
        std::string_view ns_name = text(), name = text();
        // The namespace is created if it does not exist yet.
        Namespace* ns = create_ns(ns_name);
        const Value sym = symbol(name);
        // A var already interned there is reused, so restored references share it.
        if (Value var = ns->find_interned(sym); !var.is_nil()) return var;
        // The name resolves here without being interned here, meaning it points at another
        // namespace's var, so a placeholder is used instead.
        if (!ns->find(sym).is_nil())
          return note_stub("#'" + std::string(ns_name) + "/" + std::string(name), "a var that no longer exists");
        // Otherwise a new, unbound var is interned under that name.
        return ns->intern(sym);
      }
      case T_NS: return ns_value(create_ns(text()));
      case T_CLASS: {
        std::string_view name = text();
        Value cls = host::find_class(name);
        // A class not defined now becomes a placeholder named after it.
        if (cls.is_nil()) return note_stub(std::string(name), "a class that isn't defined here");
        return cls;
      }
      case T_REF: return reference(depth);
      case T_SEEN: {
        const uint64_t id = varint();
        // The id must name a reference already made earlier in this payload.
        if (id >= refs.size()) damaged();
        return refs[id];
      }
      case T_STUB: {
        // A stub the writer wrote becomes a placeholder here and is noted for the report.
        std::string kind(text());
        return note_stub(kind, std::string(text()));
      }
    }
    // Every tag up to T_LAST returns above. This keeps control from leaving the function without a
    // value.
    damaged();
  }

  // A reference is made before its content is read, so the content can point back at it.
  Value reference(int depth) {
    const uint8_t type = byte();
    if (type > R_LAST) damaged();
    // Any type past R_REF is a promise, delivered or not.
    Value r = type == R_ATOM       ? Value::adopt(new lib::Atom({}, {}, {}))
              : type == R_VOLATILE ? Value::adopt(new lib::Volatile({}))
              : type == R_REF      ? Value::adopt(new lib::Ref({}, {}, {}))
                                   : Value::adopt(new lib::Promise());
    // Pushed before its content is read, so a T_SEEN inside the content resolves to this same
    // object. The push order matches the writer's ids.
    refs.push_back(r);
    // A waiting promise has no content bytes and stays undelivered.
    if (type == R_WAITING_PROMISE) return r;
    Value content = value(depth + 1);
    switch (static_cast<RefType>(type)) {
      case R_ATOM: r.as<lib::Atom>().reset(std::move(content)); break;
      case R_VOLATILE: r.as<lib::Volatile>().reset(std::move(content)); break;
      case R_REF: r.as<lib::Ref>().restore(std::move(content)); break;
      default: r.as<lib::Promise>().deliver(std::move(content)); break;
    }
    return r;
  }
};

// Guards last_stubs between bind and stubs().
std::mutex stubs_mutex;
Value& last_stubs() {
  // Allocated once and never destroyed, so it stays usable during static teardown.
  static auto* v = new Value(empty_vector());
  return *v;
}

}  // namespace

// Reads and checks a world file, then decodes its entries. The steps are: file type and size,
// magic bytes, format version, exact body length, flags and raw-size cap, CRC, then inflate. Any
// failure throws runtime_error before any var is touched. The result only describes entries; bind
// installs them.
Decoded read_file(const std::filesystem::path& path) {
  std::error_code ec;
  // With an error_code, a missing path, a directory or an inaccessible path all give this same
  // message.
  if (!std::filesystem::is_regular_file(path, ec)) throw std::runtime_error("There is no world file at " + path.string() + ".");
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) throw std::runtime_error("The world file can't be read: " + ec.message() + ".");
  // The size cap is checked before the whole file is allocated in memory.
  if (size > MAX_FILE_BYTES + HEADER_BYTES) throw std::runtime_error("The world file is over 2 GB, so it wasn't read.");
  std::string file(size, '\0');
  {
    std::ifstream in(path, std::ios::binary);
    if (!in.read(file.data(), static_cast<std::streamsize>(size)))
      throw std::runtime_error("The world file can't be read.");
  }
  // Files shorter than the header, or with different opening bytes, are refused as not a world.
  if (file.size() < HEADER_BYTES || std::memcmp(file.data(), MAGIC, sizeof MAGIC) != 0)
    throw std::runtime_error("That file isn't a saved world, so nothing was restored.");
  const auto* h = reinterpret_cast<const unsigned char*>(file.data());
  if (get_fixed(h + 8, 4) != FORMAT_VERSION)
    throw std::runtime_error("The world was saved by another version of kelp, so nothing was restored.");
  // Offsets follow write_file's header: flags at 12, packed size at 16, raw size at 24, CRC at 32.
  const uint64_t flags = get_fixed(h + 12, 4), stored = get_fixed(h + 16, 8), raw = get_fixed(h + 24, 8);
  const uint32_t crc = static_cast<uint32_t>(get_fixed(h + 32, 4));
  // The stored size must equal exactly the bytes after the header, so a truncated file and one
  // with trailing bytes are both refused.
  if (stored != file.size() - HEADER_BYTES)
    throw std::runtime_error("The world file is cut short or has something after its end, so nothing was restored.");
  // Any flag bit other than DEFLATED is refused, and so is a raw size above the cap, before memory
  // is reserved for inflating.
  if (raw > MAX_RAW_BYTES || (flags & ~DEFLATED) != 0) damaged();
  const std::string_view body(file.data() + HEADER_BYTES, stored);
  // The CRC covers the compressed body, so corruption is caught before zlib sees the bytes.
  if (crc_of(body) != crc) damaged();
  std::string payload;
  if (flags & DEFLATED) {
    payload.resize(raw);
    uLongf out_len = raw;
    // Inflates into exactly raw bytes. A zlib error or a shorter result is damage.
    if (uncompress(reinterpret_cast<Bytef*>(payload.data()), &out_len, reinterpret_cast<const Bytef*>(body.data()),
                   body.size()) != Z_OK ||
        out_len != raw)
      damaged();
  } else {
    // Without compression, the body is the payload, so both sizes must match.
    if (raw != stored) damaged();
    payload.assign(body);
  }
  // Frees the file buffer before decoding. Only the inflated payload is needed from here on.
  file = std::string();

  Decoded world;
  Reader r;
  r.in = payload;
  // Each entry is namespace text, name text, then one value, repeated until the payload is used
  // up. A partial entry at the end throws via damaged().
  while (r.pos < payload.size()) {
    Entry e;
    e.ns = std::string(r.text());
    e.name = std::string(r.text());
    // Writer::add never writes empty names, because vars without a namespace go under "user", so
    // empty ones mark damage.
    if (e.ns.empty() || e.name.empty()) damaged();
    // Cleared per entry, so each reported stub names the var it came from.
    r.stub.reset();
    e.value = r.value(0);
    if (r.stub) {
      r.stub->var = e.ns + "/" + e.name;
      world.stubs.push_back(std::move(*r.stub));
    }
    world.entries.push_back(std::move(e));
  }
  return world;
}

// Installs decoded entries into vars in file order and returns how many were bound. Read-time
// stubs, plus names this skips, become the vector that stubs() returns.
size_t bind(const Decoded& world) {
  size_t n = 0;
  std::vector<Value> stubs;
  auto stub_map = [](const Stub& s) {
    return make_map({keyword("var"), make_string(s.var), keyword("kind"), make_string(s.kind), keyword("description"),
                     make_string(s.description)});
  };
  for (const Stub& s : world.stubs) stubs.push_back(stub_map(s));
  for (const Entry& e : world.entries) {
    Namespace* ns = create_ns(e.ns);
    const Value sym = symbol(e.name);
    Value var = ns->find_interned(sym);
    const std::string full = e.ns + "/" + e.name;
    // The name resolves in this namespace but is not interned there, so it points at another
    // namespace's var; that var is left alone and the entry is reported.
    if (var.is_nil() && !ns->find(sym).is_nil()) {
      stubs.push_back(stub_map({full, "not restored", "the name refers to another namespace's var now"}));
      continue;
    }
    if (!var.is_nil()) {
      const Var& v = as_var(var);
      const Value now = v.has_root() ? v.root() : Value();
      // Macros and vars whose root is now a function keep their code. The saved data value is not
      // bound over them.
      if (v.is_macro() || now.is(Kind::Fn)) {
        stubs.push_back(stub_map({full, "not restored", "the code defines it as a function now"}));
        continue;
      }
    } else {
      // The name is unknown here, so a fresh var is interned for it.
      var = ns->intern(sym);
    }
    // as_var yields a const reference, but binding the root needs a mutable one.
    const_cast<Var&>(as_var(var)).bind_root(e.value);
    ++n;
  }
  std::lock_guard lock(stubs_mutex);
  // Replaces the previous report under the lock, so stubs() sees either the old vector or the new
  // one.
  last_stubs() = make_vector(stubs);
  return n;
}

// Returns the report of the most recent bind, or an empty vector if bind has never run.
Value stubs() {
  std::lock_guard lock(stubs_mutex);
  return last_stubs();
}

}  // namespace kelp::rt::image
