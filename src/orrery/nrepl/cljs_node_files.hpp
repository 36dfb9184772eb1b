// The ClojureScript launcher as a file the Clojure CLI can load: the Clojure text Orrery carries, written to a
// cache folder named for that text (whole or not at all, as the nREPL middleware's folders are).
#pragma once

#include <filesystem>
#include <string_view>

namespace orrery::nrepl::cljs_node_files {

// The launcher's text, as this build carries it.
std::string_view launcher_text();
// The launcher file under base (its folder named for the text's hash), written first when it is missing or
// differs. Throws std::runtime_error when it can't be written.
std::filesystem::path ensure_launcher(const std::filesystem::path& base);
// ensure_launcher under "<the cache folder>/orrery/cljs-node".
std::filesystem::path ensure_launcher();

}  // namespace orrery::nrepl::cljs_node_files
