# Sourced by the scripts that time the kelp tool. Sets `kelp` to the binary given as the first argument (default:
# build/release/kelp, else build/dev/kelp, else build/conf/kelp), or ends the script saying how to build one.
kelp="${1:-}"
if [ -z "$kelp" ]; then
  for k in build/release/kelp build/dev/kelp build/conf/kelp; do
    if [ -x "$k" ]; then kelp="$k"; break; fi
  done
fi
if [ -z "$kelp" ] || [ ! -x "$kelp" ]; then
  echo "No kelp binary found; build one (cmake --preset release && cmake --build --preset release --target kelp-tool)" \
       "or pass its path." >&2
  exit 2
fi
