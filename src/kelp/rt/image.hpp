// World images: the data a program's vars hold, written to a file and read back into a later runtime.
//
// A world file is data only. It starts with a fixed header (magic, format version, flags, the payload's stored and
// unpacked lengths and its CRC-32), then the payload, deflated. Reading checks the header, every length and the
// checksum before decoding anything, decodes the whole payload before any var changes, and never evaluates a thing.
//
// What a world cannot carry is either stubbed or refused. Functions, threads, futures, host objects and the like
// become placeholders (#kelp/placeholder {:kind "java.lang.Thread" ...}) when the world is restored; an open stream,
// reader, writer or server is unwritable, since a placeholder in its place would quietly drop what it held.
// References (atoms, volatiles, refs, promises) keep their identity inside one world, so cycles through them and
// sharing between vars come back as they were.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/data/value.hpp"

namespace kelp::rt::image {

inline constexpr uint32_t FORMAT_VERSION = 1;
inline constexpr uint64_t MAX_FILE_BYTES = 2ull << 30;  // a world file larger than this is not read
inline constexpr uint64_t MAX_RAW_BYTES = 4ull << 30;   // nor one that unpacks to more than this
inline constexpr int MAX_DEPTH = 1000;                  // values nested deeper are placeholders
inline constexpr int64_t MAX_SEQ = 100000;              // a sequence that goes on longer is a placeholder
inline constexpr std::string_view PLACEHOLDER_TAG = "kelp/placeholder";

// Something a world meets that it can't write as it is.
struct Problem {
  Value object;
  bool unwritable = false;  // false: written as a placeholder
  std::string kind;         // what the object is, as the person reads it
  std::string description;  // why it is a placeholder
};

// What a value is, in a few words: the class name of a value that prints as #object[...], else its printed text
// cut to 60 characters (and "...").
std::string kind_text(const Value& object);

// Packs vars into a world.
class Writer {
 public:
  Writer();
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // Appends the var's name and value; answers what it met that it couldn't write as it is (stubbed in the world).
  std::vector<Problem> add(const Value& var);
  size_t count() const;
  // The payload so far, unpacked.
  const std::string& payload() const;

  struct Impl;  // the walk, shared with scan

 private:
  Impl* impl_;
};

// The problems a strict dump of v would meet (the same walk as a dump, into nothing).
std::vector<Problem> scan(const Value& v);

// Writes a payload as a world file: deflated, behind its header, through a temporary file in the same folder that
// is synced and then renamed over path, so a failed write never harms the file that was there. The file is 0600;
// missing parent folders are made 0700. Answers the error sentence, or nothing.
std::optional<std::string> write_file(const std::filesystem::path& path, const std::string& payload);

struct Entry {
  std::string ns, name;
  Value value;
};
struct Stub {
  std::string var;  // "ns/name"
  std::string kind, description;
};
struct Decoded {
  std::vector<Entry> entries;
  std::vector<Stub> stubs;  // one per var that holds a placeholder
};
// Reads and checks a world file whole, then decodes it. Nothing changes in the runtime but the namespaces and
// vars a world's var references name. Throws std::runtime_error with a sentence for a missing, foreign, truncated
// or damaged file.
Decoded read_file(const std::filesystem::path& path);

// Binds each entry's var (made when missing), and remembers the stubs for stubs(). Answers how many.
size_t bind(const Decoded& world);
// The placeholders the last restore in this process made: [{:var :kind :description} ...].
Value stubs();

}  // namespace kelp::rt::image
