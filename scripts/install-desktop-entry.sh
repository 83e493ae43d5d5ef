#!/usr/bin/env bash
# Registers the app with the desktop: a desktop entry that starts it and handles zarn-desk://
# links (the sign-in callback). Safe to run again; changes only the user's own desktop files.
set -euo pipefail
binary="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
config="${XDG_CONFIG_HOME:-$HOME/.config}"
mkdir -p "$apps" "$config"
cat > "$apps/zarn-desk.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Name=Zarn Vezu
Comment=Desktop AI assistant
Exec="$binary" %u
Terminal=false
Categories=Utility;
MimeType=x-scheme-handler/zarn-desk;
StartupNotify=false
ENTRY
# Make this entry the handler of the scheme.
list="$config/mimeapps.list"
touch "$list"
if ! grep -q '^\[Default Applications\]' "$list"; then printf '[Default Applications]\n' >> "$list"; fi
if grep -q '^x-scheme-handler/zarn-desk=' "$list"; then
  sed -i 's|^x-scheme-handler/zarn-desk=.*|x-scheme-handler/zarn-desk=zarn-desk.desktop|' "$list"
else
  sed -i '/^\[Default Applications\]/a x-scheme-handler/zarn-desk=zarn-desk.desktop' "$list"
fi
command -v update-desktop-database > /dev/null && update-desktop-database -q "$apps" || true
