#include "orrery/project/project_folder.hpp"

#include <cstdio>

#include "kelp/data/string.hpp"

namespace orrery::project::project_folder {

uint32_t string_hash(std::string_view utf8) {
  uint32_t h = 0;
  for (char32_t c : kelp::to_u32(utf8)) {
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
    out.push_back(safe ? static_cast<char>(c) : SAFE_CHAR);
  }
  return out;
}

std::string folder_name(const std::filesystem::path& root) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", string_hash(root.string()));
  std::filesystem::path base = root.filename().empty() ? root.parent_path().filename() : root.filename();
  return safe_name(base.string()) + "-" + hex;
}

std::filesystem::path folder(const std::filesystem::path& settings_path, std::string_view kind,
                             const std::optional<std::filesystem::path>& root) {
  const std::filesystem::path base = settings_path.parent_path() / std::string(kind);
  return root ? base / folder_name(*root) : base / std::string(NO_FOLDER);
}

}  // namespace orrery::project::project_folder
