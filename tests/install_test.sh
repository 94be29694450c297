#!/usr/bin/env bash
# `cmake --install` into a prefix of its own, then used as a user of that
# prefix would: the tool from its bin/, and `import grazel` by the
# interpreter the module is built for with PYTHONUSERBASE=PREFIX (the user
# site, as ~/.local is by default) and nothing else from the build in the
# environment; the package's session loads the plug-in module from the
# prefix's lib/grazel and bakes. Each of grazel.dlt and libhostrt.so is
# installed once, the package linking to them.
#
#   tests/install_test.sh BUILD_DIR PYTHON
set -euo pipefail
build=$1 python=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
mkdir "$work/home"
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() {
  echo "install_test: $*" >&2
  exit 1
}
for name in grazel.dlt libhostrt.so; do
  copies=$(find "$prefix" -name "$name" -type f)
  [[ $copies == "$prefix/lib/grazel/$name" ]] || fail "$name installed as: $copies"
done
[[ $("$prefix/bin/grazel" --version | sed -n 2p) == "module $prefix/lib/grazel/grazel.dlt" ]] ||
  fail "the installed tool does not load $prefix/lib/grazel/grazel.dlt"

# A user's environment: the sanitizers' runtimes and options pass (a
# sanitized module needs its runtime first in the process), nothing else
# does.
# (CTest hands the runtimes over as GRAZEL_TEST_PRELOAD: under a preloaded
# ThreadSanitizer runtime this script's own bash would die.)
sanitizers=()
[[ -z ${GRAZEL_TEST_PRELOAD:-} ]] || sanitizers+=("LD_PRELOAD=$GRAZEL_TEST_PRELOAD")
for name in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
  [[ -z ${!name:-} ]] || sanitizers+=("$name=${!name}")
done
env -i HOME="$work/home" PATH=/usr/bin:/bin PYTHONUSERBASE="$prefix" "${sanitizers[@]}" \
  "$python" - "$prefix" <<'PY'
import os
import sys

import grazel

prefix = os.path.realpath(sys.argv[1])
package = os.path.dirname(os.path.realpath(grazel.__file__))
assert package.startswith(prefix + os.sep), f"grazel imported from {package}, not from {prefix}"
session = grazel.Session()
module = os.path.realpath(session.plugin)
assert module == os.path.join(prefix, "lib", "grazel", "grazel.dlt"), f"the session loaded {module}"
look = session.new_map()
look.set("numScratches", 400)
color = look.render("color", size=16)
assert color.shape == (16, 16, 4) and color.dtype.name == "float32", (color.shape, color.dtype)
assert color[..., :3].min() < color[..., :3].max(), "a flat bake: no scratches"
PY
