// The one namespace a plugin may rely on, orrery.plugin in kelp: defplugin and the collector it records into while
// a plugin file loads, the form helpers of edit commands (form-at-caret, wrap-form), and the effect functions, each
// checking that its plugin declared the effect before it reaches the window through the ctx's implementations.
#pragma once

#include "kelp/data/value.hpp"

namespace kelp::rt {
class Var;
}

namespace orrery::plugins::api {

// Creates orrery.plugin (once per process; thread-safe). Boots kelp first.
void install();

// orrery.plugin/*definitions*: an atom of the definitions a loading file made, nil at any other time.
kelp::rt::Var& definitions_var();

// The keys of a plugin ctx: the declared effects, the implementations of only those effects (a map from the effect
// function's name as a keyword, :print!, to a function of the ctx and its arguments), the tab active when the
// command started, and a sentence that refuses every effect.
kelp::Value effects_key();
kelp::Value impl_key();
kelp::Value tab_key();
kelp::Value refused_key();
// The key defplugin records the call's line under.
kelp::Value line_key();

}  // namespace orrery::plugins::api
