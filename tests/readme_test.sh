#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# readme_test.sh: every ```sh block of the README parses; those that need no device, no root and no
# build of their own run, in an empty directory with the program first on the PATH, and succeed.
# The build and the checks are what CI itself runs. Usage: readme_test.sh README BLOCKMETER
set -u
readme=$(realpath "$1")
bin=$(realpath "$2")
cd "$(mktemp -d)" || exit 1
trap 'rm -rf "$PWD"' EXIT
mkdir bin && ln -s "$bin" bin/blockmeter
export PATH=$PWD/bin:$PATH

failed=0
blocks=0
block=
inside=no
while IFS= read -r line; do
  if [ "$inside" = no ] && [ "$line" = '```sh' ]; then
    inside=yes block=
  elif [ "$inside" = yes ] && [ "$line" = '```' ]; then
    inside=no blocks=$((blocks + 1))
    if ! bash -n <<< "$block" 2> syntax; then
      echo "does not parse: $block"$'\n'"$(cat syntax)"
      failed=1
    elif ! grep -qE "(^|[[:space:]])(sudo|cmake) |/dev/sd|tests/check.sh" <<< "$block" &&
      ! bash -e <<< "$block" > /dev/null 2> errors; then
      echo "fails: $block"$'\n'"$(tail -5 errors)"
      failed=1
    fi
  elif [ "$inside" = yes ]; then
    block+=$line$'\n'
  fi
done < "$readme"
[ "$blocks" -gt 0 ] || { echo "no command block in $readme"; failed=1; }
exit $failed
