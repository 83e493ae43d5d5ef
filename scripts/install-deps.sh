#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/deps.txt and scripts/test-deps.txt (or in the
# lists given as arguments)
# that are not installed yet. Safe to run again: with everything present it does nothing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
lists=("$@")
((${#lists[@]})) || lists=("$here/deps.txt" "$here/test-deps.txt")
# Names that installed packages provide count as present: a Node.js package that bundles npm
# provides "npm", and asking apt for the separate npm would replace that Node.js.
provided=" $(dpkg-query -W -f='${db:Status-Abbrev}|${Provides}\n' 2>/dev/null |
  awk -F'|' '$1 ~ /^ii/ {print $2}' | tr ',' '\n' | sed -e 's/ *(.*//' -e 's/^ *//' | tr '\n' ' ') "
missing=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  [[ "$provided" == *" $pkg "* ]] && continue
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done < <(cat "${lists[@]}")
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
