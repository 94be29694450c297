#!/usr/bin/env bash
# scripts/check-layers on a small tree of its own: a clean tree passes, and
# each forbidden include, added alone, fails naming its file and include;
# the allowed edges of each rule pass.
#
#   tests/check_layers_test.sh SCRIPT
set -euo pipefail
script=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

mkdir -p "$tree"/{host,base,pattern,shading,plugin,resources,tools} \
         "$tree"/standin/{rc,core,params,rollups,modules,maps}
for f in host/geometry.h host/texmap.h base/status.h pattern/pattern.h shading/blend.h \
         plugin/grazel.h plugin/grazel_query.h resources/resource.h standin/heap.h \
         standin/rc/rc_script.h standin/core/internal.h standin/params/desc_args.h \
         standin/rollups/rollup.h standin/modules/module_loader.h standin/maps/uvgen.h \
         tools/session.h; do
  echo '#pragma once' >"$tree/$f"
done
echo '#include "resource.h"' >"$tree/resources/grazel.rc"

# File, include, and whether check-layers must refuse it.
cases=(
  "pattern/a.cpp    host/geometry.h        pass"
  "pattern/a.cpp    pattern/pattern.h      pass"
  "pattern/a.cpp    host/texmap.h          fail"
  "pattern/a.h      shading/blend.h        fail"
  "shading/a.cpp    host/texmap.h          pass"
  "shading/a.cpp    plugin/grazel.h        fail"
  "shading/a.cpp    ../standin/heap.h      fail"
  "plugin/a.cpp     resources/resource.h   pass"
  "plugin/a.cpp     standin/heap.h         fail"
  "tools/a.cpp      plugin/grazel_query.h  pass"
  "tools/a.cpp      standin/heap.h         pass"
  "tools/a.cpp      plugin/grazel.h        fail"
  "tools/a.h        pattern/pattern.h      fail"
  "tools/a.cpp      shading/blend.h        fail"
  "host/a.h         host/geometry.h        pass"
  "host/a.h         standin/heap.h         fail"
  "host/a.h         pattern/pattern.h      fail"
  "base/a.h         host/geometry.h        fail"
  "tools/a.cpp      base/status.h          pass"
  "standin/a.cpp    base/status.h          pass"
  "standin/a.cpp    tools/session.h        fail"
  "standin/a.cpp    plugin/grazel.h        fail"
  "standin/core/a.cpp     standin/rc/rc_script.h           pass"
  "standin/core/a.cpp     standin/params/desc_args.h       fail"
  "standin/params/a.cpp   standin/core/internal.h          pass"
  "standin/params/a.cpp   standin/rollups/rollup.h         fail"
  "standin/rollups/a.cpp  standin/params/desc_args.h       pass"
  "standin/rollups/a.cpp  standin/modules/module_loader.h  fail"
  "standin/modules/a.cpp  standin/rollups/rollup.h         pass"
  "standin/maps/a.cpp     standin/modules/module_loader.h  pass"
  "standin/rc/a.cpp       standin/core/internal.h          fail"
  "standin/rc/a.cpp       ../maps/uvgen.h                  fail"
)

"$script" "$tree" || { echo "FAIL: the clean tree is refused" >&2; exit 1; }
failures=0
for c in "${cases[@]}"; do
  read -r file include want <<<"$c"
  printf '// a file\n#include <vector>\n#include "%s"\n' "$include" >"$tree/$file"
  if out=$("$script" "$tree" 2>&1); then got=pass; else got=fail; fi
  if [[ $got != "$want" ]]; then
    echo "FAIL: $file including $include: check-layers answers $got, not $want: $out" >&2
    failures=1
  elif [[ $want == fail && $out != *"$file:3: includes "* ]]; then
    echo "FAIL: $file including $include: the message does not name them: $out" >&2
    failures=1
  fi
  rm "$tree/$file"
done
exit $failures
