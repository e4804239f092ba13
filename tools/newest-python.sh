#!/usr/bin/env bash
# Prints the path of the newest CPython (3.10 or newer) on this machine when it is
# newer than the default `python3`; prints nothing otherwise.
set -euo pipefail
candidates=()
for p in /usr/bin/python3.* /usr/local/bin/python3.*; do
    [[ $p =~ python3\.[0-9]+$ ]] && candidates+=("$p")
done
if command -v pyenv >/dev/null 2>&1; then
    root=$(pyenv root)
    for p in "$root"/versions/3.*/bin/python3; do
        [ -x "$p" ] && candidates+=("$p")
    done
fi
version() { "$1" -c 'import sys; print("%d %d" % sys.version_info[:2])' 2>/dev/null; }
read -r dmaj dmin < <(version python3)
best=""; bmaj=$dmaj; bmin=$dmin
for p in "${candidates[@]}"; do
    [ -x "$p" ] || continue
    v=$(version "$p") || continue
    read -r maj min <<<"$v"
    # CPython only, with the headers an extension build needs.
    "$p" -c 'import sys, sysconfig, os; sys.exit(sys.implementation.name != "cpython" or not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' 2>/dev/null || continue
    if [ "$maj" -eq 3 ] && [ "$min" -ge 10 ] && { [ "$maj" -gt "$bmaj" ] || { [ "$maj" -eq "$bmaj" ] && [ "$min" -gt "$bmin" ]; }; }; then
        best=$p; bmaj=$maj; bmin=$min
    fi
done
[ -n "$best" ] && echo "$best"
exit 0
