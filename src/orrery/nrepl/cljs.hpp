// shadow-cljs's attach, the pure half: the sentences, which build to select (from .orrery.edn or the project's
// shadow-cljs.edn), the select code, and the readers of what shadow answers (the selected value, a quit, a form that
// threw, the error line of its text, no JS runtime) and the summary of a Run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelp/data/value.hpp"

namespace orrery::nrepl::cljs {

inline constexpr std::string_view DETACHED =
    "; Detached from the shadow-cljs server. The watch and the app weren't touched.";
inline constexpr std::string_view NO_PROJECT =
    "; This file isn't in a project, so there's no shadow-cljs.edn to read. Save it inside the project that has "
    "shadow-cljs.edn.";
inline constexpr std::string_view BAD_PORT_FILE =
    "; .shadow-cljs/nrepl.port doesn't hold a port number, so Orrery can't reach the server.";
inline constexpr std::string_view NO_JS_RUNTIME =
    "; The build isn't loaded in any JS runtime. Open the app (or run the node script) and Run again.";
inline constexpr std::string_view LOST_CONNECTION = "Lost the connection to the shadow-cljs server.";
inline constexpr std::string_view NO_DOCS = "No docs: this shadow-cljs server doesn't answer eldoc";
inline constexpr std::string_view NO_BUILD =
    "; No build found in shadow-cljs.edn. Name one with {:cljs {:shadow-build :app}} in .orrery.edn.";
inline constexpr std::string_view BAD_BUILD_KEY = "; .orrery.edn :cljs :shadow-build should be a keyword, like :app.";
inline constexpr std::string_view START_NOTE = "Orrery connects to the shadow-cljs nREPL server on the first Run.";

std::string not_running(const std::filesystem::path& dir, const std::optional<std::string>& build);
std::string refused(std::string_view port);
std::string not_server(std::string_view port);
std::string connecting(std::string_view port);
std::string several_builds(const std::vector<std::string>& builds);
std::vector<std::string> limitations();

struct Build {
  std::string name;  // the keyword's name: "app"
};
struct Notice {
  std::string text;
};
// The build to select: the configuration's :cljs :shadow-build when it is a keyword, else the only build of
// shadow-cljs.edn's :builds; a notice for none, several, or a configured build that isn't a keyword. The file is
// read as data: unknown tags (#shadow/env "X") are kept, never refused.
std::variant<Build, Notice> shadow_build(const std::optional<kelp::Value>& config_cljs,
                                         const std::optional<std::string>& shadow_edn_text);

std::string select_code(std::string_view build);
bool selected_value(std::string_view printed, std::string_view build);
bool quit_value(std::string_view printed);
bool quit_err(std::string_view err);
bool exception_value(std::string_view printed);
bool no_runtime(std::string_view err);
// The type of the last "Execution error (Type)" header and the first non-blank line after it, "Type: message";
// without a header the trimmed text, or "Error".
std::string error_line(std::string_view err);
// "; " + the select error's message line (trailing dots removed) + ". Start it with npx shadow-cljs watch " + build.
std::string select_failed_message(std::string_view err, std::string_view build);
// The doc map (name, ns, arglists, doc) an eldoc reply gives ({"name" "ns" "eldoc" [["x"]] "docstring"}), or nil when
// it names nothing.
kelp::Value eldoc_doc(const std::vector<kelp::Value>& replies, std::string_view sym);
// "; Ran ns (5 forms, 2 errors); an error doesn't stop the rest of the file".
std::string run_summary(const std::optional<std::string>& ns, const std::vector<std::string>& values);

}  // namespace orrery::nrepl::cljs
