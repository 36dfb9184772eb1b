// kelp.image: world files as Clojure sees them (scan, dump-world!, restore-world!, stubs).
#include <stdexcept>

#include "kelp/data/map.hpp"
#include "kelp/data/seq.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/lib/def.hpp"
#include "kelp/lib/install.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/image.hpp"
#include "kelp/rt/loader.hpp"
#include "kelp/rt/throwable.hpp"
#include "kelp/rt/world_rt.hpp"

namespace kelp::lib {

namespace {

namespace image = rt::image;

// Gathers v's printed text through append_str into a fresh string, so a path or a namespace name
// can arrive as a string or a symbol.
std::string text_of(const Value& v) {
  std::string s;
  append_str(s, v);
  return s;
}

// Turns each problem image::scan finds in a[0] into a map of :object, :disposition and :kind. The
// disposition is :unwritable when the problem is flagged unwritable, else :would-stub. A scan with
// no problems gives an empty vector.
Value scan(rt::Args a) {
  std::vector<Value> out;
  for (const image::Problem& p : image::scan(a[0]))
    out.push_back(make_map({keyword("object"), p.object, keyword("disposition"),
                            keyword(p.unwritable ? "unwritable" : "would-stub"), keyword("kind"),
                            make_string(p.kind)}));
  return make_vector(out);
}

// Collects the namespace names from the seq of a[1], then adds each data var to one Writer. The
// first unwritable problem throws before any file is written, while would-stub problems pass. A
// write_file error also throws. The answer is the writer's count.
Value dump_world(rt::Args a) {
  std::vector<std::string> names;
  for (Value s = seq(a[1]); !s.is_nil(); s = next(s)) names.push_back(text_of(first(s)));
  image::Writer writer;
  for (const Value& var : rt::world_rt::data_vars(names))
    for (const image::Problem& p : writer.add(var))
      if (p.unwritable)
        rt::throw_illegal_state(rt::as_var(var).full_name() + " holds " + p.kind + ", which can't be written.");
  if (std::optional<std::string> e = image::write_file(text_of(a[0]), writer.payload())) rt::throw_illegal_state(*e);
  return Value::integer(static_cast<int64_t>(writer.count()));
}

// A std::runtime_error from reading the file becomes an illegal-state throwable. The answer is the
// count that image::bind returns for the decoded world.
Value restore_world(rt::Args a) {
  image::Decoded world;
  try {
    world = image::read_file(text_of(a[0]));
  } catch (const std::runtime_error& e) {
    rt::throw_illegal_state(e.what());
  }
  return Value::integer(static_cast<int64_t>(image::bind(world)));
}

}  // namespace

void install_image() {
  rt::Namespace* ns = rt::create_ns("kelp.image");
  defn(ns, "scan", 1, 1, scan,
       {"([x])", "What a world would meet in x that it can't write as it is: [{:object :disposition :kind}], "
                 "disposition :would-stub (written as a placeholder) or :unwritable (not written at all)."});
  defn(ns, "dump-world!", 2, 2, dump_world,
       {"([path namespaces])", "Writes the data vars of the namespaces (named by strings or symbols) to a world file "
                               "at path; answers how many."});
  defn(ns, "restore-world!", 1, 1, restore_world,
       {"([path])", "Binds the vars saved in the world file at path again; answers how many."});
  defn(ns, "stubs", 0, 0, [](rt::Args) { return image::stubs(); },
       {"([])", "The placeholders the last restore made: [{:var :kind :description}]."});
  // Marks kelp.image loaded only after all four functions are defined in the namespace.
  rt::loader::mark_loaded(symbol("kelp.image"));
}

}  // namespace kelp::lib
