#!/usr/bin/env bash
# The dependency rules of src/README.md: only src/orrery/gtk/ includes GTK, src/orrery/text/ includes only its own
# headers and kelp's, and kelp includes nothing of orrery. Prints each offending line and exits 1 when any rule is
# broken.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

status=0
gtk_outside=$(grep -rnE '^\s*#\s*include\s*[<"](gtk|gdk|glib|gio|glib-object|pango|vte)[-/.a-z0-9]*' src tests bench fuzz \
  --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.cc' \
  | grep -vE '^(src/orrery/gtk/|src/app/orrery_window_main\.cpp|tests/gui/|bench/gui/)' || true)
if [ -n "$gtk_outside" ]; then
  echo "check_layout: only src/orrery/gtk/ (and the window's own main, tests and benchmarks) may include GTK:" >&2
  echo "$gtk_outside" >&2
  status=1
fi
kelp_uses_orrery=$(grep -rnE '^\s*#\s*include\s*"orrery/' src/kelp || true)
if [ -n "$kelp_uses_orrery" ]; then
  echo "check_layout: src/kelp/ must include nothing of orrery/:" >&2
  echo "$kelp_uses_orrery" >&2
  status=1
fi
text_reaches_out=$(grep -rnE '^\s*#\s*include\s*"orrery/' src/orrery/text | grep -vE '#\s*include\s*"orrery/text/' || true)
if [ -n "$text_reaches_out" ]; then
  echo "check_layout: src/orrery/text/ may include only its own headers and kelp's:" >&2
  echo "$text_reaches_out" >&2
  status=1
fi
exit $status
