/*
 * Maps a project's root path to a folder of its own under the settings folder. string_hash gives a
 * stable 32-bit hash of the path, safe_name replaces every character outside a small ASCII set,
 * and folder_name joins the two as name-hash. folder places that name under <settings
 * folder>/<kind>. claim then creates it on disk, records the root in a marker file, and moves to
 * numbered siblings when a different root already holds the name.
 */
#include "orrery/project/project_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "kelp/data/string.hpp"
#include "orrery/app/text_file.hpp"

namespace orrery::project::project_folder {

// Walks code points and feeds UTF-16 code units into h = 31 * h + unit, with unsigned wraparound
// at 32 bits. Example: "ab" gives 31 * 97 + 98 = 3105.
uint32_t string_hash(std::string_view utf8) {
  uint32_t h = 0;
  for (char32_t c : kelp::to_u32(utf8)) {
    // Example: U+1F600 gives v = 0xF600. The high unit is 0xD800 + 0x3D = 0xD83D and the low unit
    // is 0xDC00 + 0x200 = 0xDE00, each hashed in turn.
    if (c >= 0x10000) {  // a surrogate pair, as Java strings hold it
      const char32_t v = c - 0x10000;
      h = 31 * h + static_cast<uint32_t>(0xD800 + (v >> 10));
      h = 31 * h + static_cast<uint32_t>(0xDC00 + (v & 0x3FF));
    } else {
      h = 31 * h + static_cast<uint32_t>(c);
    }
  }
  return h;
}

std::string safe_name(std::string_view name) {
  std::string out;
  for (char32_t c : kelp::to_u32(name)) {
    const bool safe = (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'.' ||
                      c == U'_' || c == U'-';
    // Each code point, multi-byte ones included, becomes exactly one output byte, so "café" gives
    // "caf_".
    out.push_back(safe ? static_cast<char>(c) : SAFE_CHAR);
  }
  return out;
}

std::string folder_name(const std::filesystem::path& root) {
  char hex[16];
  // At most eight hex digits and the terminator fit in hex. There is no zero padding, so a small
  // hash prints short.
  std::snprintf(hex, sizeof hex, "%x", string_hash(root.string()));
  // A root ending in a separator has an empty filename, so the parent's last component names it:
  // "/home/me/app/" gives "app". The hash still covers the whole path string, so "/a/app" and
  // "/a/app/" get different hashes.
  std::filesystem::path base = root.filename().empty() ? root.parent_path().filename() : root.filename();
  return safe_name(base.string()) + "-" + hex;
}

std::filesystem::path folder(const std::filesystem::path& settings_path, std::string_view kind,
                             const std::optional<std::filesystem::path>& root) {
  const std::filesystem::path base = settings_path.parent_path() / std::string(kind);
  return root ? base / folder_name(*root) : base / std::string(NO_FOLDER);
}

std::filesystem::path claim(const std::filesystem::path& settings_path, std::string_view kind,
                            const std::optional<std::filesystem::path>& root) {
  namespace fs = std::filesystem;
  const fs::path plain = folder(settings_path, kind, root);
  // Windows with no folder all share NO_FOLDER and skip the marker and numbering.
  if (!root) return plain;
  const std::string mine = root->string();
  try {
    // Tries plain, then plain-2 up to plain-99. When none of them fits, the loop ends and plain is
    // answered below.
    for (int n = 1; n < 100; ++n) {
      const fs::path candidate = n == 1 ? plain : fs::path(plain.string() + "-" + std::to_string(n));
      std::error_code ec;
      fs::create_directories(candidate, ec);
      // When a directory can't be made, numbering stops and plain is answered.
      if (ec) return plain;
      ::chmod(candidate.c_str(), 0700);
      const fs::path marker = candidate / std::string(ROOT_FILE);
      // The first user of the folder writes its root; O_EXCL makes that one writer even with two windows.
      int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        const std::string text = mine + "\n";
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        if (written) return candidate;
        // A short write leaves a marker that doesn't hold this root, so the next numbered
        // candidate is tried instead.
        continue;
      }
      // The marker already exists, so its recorded root decides whether this candidate belongs to
      // this root. 65536 is passed as the read limit.
      app::text_file::Bytes b = app::text_file::read_regular(marker, 65536);
      if (!b.text) return candidate;  // an unreadable marker: keep to the folder rather than lose the saves
      std::string recorded = *b.text;
      while (!recorded.empty() && recorded.back() == '\n') recorded.pop_back();
      // Trailing newlines are stripped to match the "\n" the writer adds. An empty marker, as seen
      // between another window's O_EXCL create and its write, is taken as this root's.
      if (recorded == mine || recorded.empty()) return candidate;
    }
  } catch (...) {
  }
  // Any exception from the filesystem or string work is swallowed here, so claim answers plain
  // instead of throwing.
  return plain;
}

}  // namespace orrery::project::project_folder
