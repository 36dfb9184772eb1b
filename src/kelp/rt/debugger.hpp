// The debugger's view of an error: its frames and locals as data for a frames panel, and the one-line texts of
// values. Runs where the program runs (in Orrery's process, or in a kelp child) and never runs the program's own code:
// a lazy sequence nobody realised stays unrealised, however deep it sits in a local's value.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/data/value.hpp"

namespace kelp::rt::debugger {

inline constexpr int64_t TEXT_MAX = 100;    // characters of a value's text: one readable panel row
inline constexpr int64_t OUT_MAX = 10000;   // characters of output kept from a frame evaluation
inline constexpr std::string_view UNREALIZED = "<lazy seq, not realized>";
// Frame-label prefixes where the evaluator's own frames start.
inline constexpr std::string_view HARNESS[] = {"orrery.eval/", "orrery.session/", "orrery.nrepl.", "nrepl.",
                                               "cider.",       "kelp.nrepl",      "kelp.host/"};
inline constexpr std::string_view NO_USER_FRAMES =
    "No frames from your code: a top-level expression keeps no frame of its own, so call a function to see its "
    "locals.";
inline constexpr std::string_view NO_API = "Frames need a Kelp with kelp.debug (newer than this one).";
inline constexpr std::string_view OUT_OF_STACK =
    "No frames: Kelp ran out of stack or memory and kept none. With debug mode on, deep recursion that doesn't use "
    "recur ends this way.";
inline constexpr std::string_view STALE = "The panel shows an older error: show the frames again.";
inline constexpr std::string_view NOT_PAUSED = "Not paused any more.";
inline constexpr std::string_view NO_FRAMES = "No frames: the error came from code compiled without them.";

// One short line for a value: printed with a length of 8 and a depth of 3, an unrealised lazy sequence at any depth
// shown as UNREALIZED and left unrealised, cut to TEXT_MAX characters with "…". Never throws: a value that cannot be
// printed is "<unprintable: ClassName>".
std::string value_text(const Value& v);
// Whether v is a lazy sequence nothing has realised yet (printing it would run the program's code).
bool is_unrealized(const Value& v);

// "ArithmeticException: Divide by zero", with the data's value text after a space when the error carries data.
std::string error_title(const Value& throwable);

// The namespace of a frame label ("demo.core/inner" and "demo.core/inner/fn--3" give demo.core), or "user" when
// it has none.
std::string label_ns(std::string_view label);

// A random id made once per process: an error id carries it, so an id from another process never names an error here.
const std::string& runtime_id();
// "<runtime id>:<serial>" of an exception; "" for a value that is none. A serial is never reused, unlike an address.
std::string error_id(const Value& throwable);
// True when id is given and names another error than throwable (a panel showing an older error).
bool is_stale(const Value& throwable, const std::optional<std::string>& id);

// The frames the runtime kept for a throwable, innermost first, as frames_data reads them ({:fn :file :line
// :locals {sym value}}; locals only for debug-compiled code); nothing when the value is no throwable.
std::optional<Value> runtime_frames(const Value& throwable);

struct FramesOptions {
  // The runtime's frames of the throwable, innermost first ({:fn :file :line :locals {sym value}}); nothing for a
  // runtime that has none to give.
  std::optional<Value> frames;
  std::function<std::string(const std::string&)> resolve_file;  // optional
};

// {:title :frames [{:fn :file :line :locals [{:name :text}]}] :note? :error-id}: only the user's own frames (those before the
// first harness frame or unlabelled top-level frame), each frame's locals sorted by name.
Value frames_data(const Value& throwable, const FramesOptions& opts);

// A local's value in frame frame_i of the runtime's frames of an error (runtime_frames), or :orrery.debugger/missing
// when that frame has no such local or there is no such frame.
Value error_local(const Value& throwable, int64_t frame_i, std::string_view name);
// The same over a list of runtime frames already in hand.
Value frame_local(const Value& frames, int64_t frame_i, std::string_view name);

// Evaluates the forms of code in frame frame_i of frames (the runtime's frames, as runtime_frames gives them): a
// function of the frame's locals, compiled in the frame's namespace (user when it is not loaded), called with their
// live values. Answers {:out printed :text last-value}, the output kept to OUT_MAX characters while it is written;
// or {:error "Stopped."} for an interrupt, {:error "That frame is gone."}, or {:error title} of what it threw.
// Nothing unwinds or resumes; the forms' own side effects happen. Runs on the calling thread, under its token.
Value eval_in_frame(const Value& frames, int64_t frame_i, std::string_view code);

// Whether the throwable or any of its causes is an interrupt (a Stop).
bool is_interrupt(const Value& throwable);

// A row of a frames panel.
struct Row {
  enum class Kind { Frame, Local, Note };
  Kind kind = Kind::Note;
  int64_t frame = -1;
  std::string name;  // a local's
  std::string text;
};
// The rows of frames data: each frame ("inner  core.clj:3", or "inner  line 3 (no file)") followed by its locals
// ("    x = 2"); a single note row when there is a note, or NO_FRAMES when there are no frames.
std::vector<Row> rows(const Value& data);

}  // namespace kelp::rt::debugger
