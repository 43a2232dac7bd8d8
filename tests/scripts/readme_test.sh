#!/usr/bin/env bash
# Every file and folder README.md names is in the tree (paths in backticks,
# taken from the checkout or from vornaserver/), and every script it names
# (in its text, its indented examples and its fenced command blocks) can be
# run. Usage: readme_test.sh CHECKOUT
set -euo pipefail
cd "$1"

wrong=()
while IFS= read -r word; do
  # Paths outside the tree: the build's, the root's, the host's, placeholders.
  case "$word" in '' | '$'* | /* | build* | *'<'* | *'['*) continue ;; esac
  [[ "$word" == */* ]] || continue
  if [ ! -e "$word" ] && [ ! -e "vornaserver/$word" ]; then
    wrong+=("$word: not in the tree")
  elif [[ "$word" == scripts/* && ! -x "$word" ]]; then
    wrong+=("$word: not executable")
  fi
done < <(
  grep -o '`[^`]*`' README.md | tr -d '`' | cut -d' ' -f1
  grep -e '^    ' -e '^scripts/' README.md | tr -s ' ' '\n' | grep '^scripts/' || true
)

if [ ${#wrong[@]} -gt 0 ]; then
  printf 'README.md names %s\n' "${wrong[@]}"
  exit 1
fi
echo "README.md: every path it names is there"
