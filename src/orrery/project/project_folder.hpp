// Where a project keeps what Orrery remembers for it beside the settings file (its worlds, its change sets): a folder
// named after the project folder, made safe for any file system, with the folder path's hash after it so two projects
// of the same name never share one. The same project folder gives the same name in every run. Pure but for claim.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orrery::project::project_folder {

// The character every unsafe character of a folder name becomes.
inline constexpr char SAFE_CHAR = '_';
inline constexpr std::string_view NO_FOLDER = "no-folder";

// The Java platform's string hash of text: h = 31 * h + each UTF-16 code unit, wrapping at 32 bits.
uint32_t string_hash(std::string_view utf8);
// name with every character (code point) outside A-Z, a-z, 0-9, dot, underscore and hyphen made SAFE_CHAR.
std::string safe_name(std::string_view name);
// "<safe base name>-<hash of the whole path, unsigned lower-case hexadecimal>".
std::string folder_name(const std::filesystem::path& root);
// <settings folder>/<kind>/<folder_name(root)>, or <settings folder>/<kind>/no-folder for a window without a folder.
std::filesystem::path folder(const std::filesystem::path& settings_path, std::string_view kind,
                             const std::optional<std::filesystem::path>& root);

// The folder as it is used: on first use it records the full root in a file ".root" inside it, and a different root
// that comes to the same name and hash gets the folder with "-2", "-3", ... after it instead, so two projects never
// share their saves. Never throws: when the folder can't be made or read, the plain folder() is answered.
inline constexpr std::string_view ROOT_FILE = ".root";
std::filesystem::path claim(const std::filesystem::path& settings_path, std::string_view kind,
                            const std::optional<std::filesystem::path>& root);

}  // namespace orrery::project::project_folder
