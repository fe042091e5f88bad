#!/usr/bin/env bash
# headless_links.sh BATSIFT: fails, naming them, when the program loads a GUI
# library (Qt Widgets, Multimedia or Gui, X11, xcb, GL, EGL, OpenGL).
set -euo pipefail
bin=$1
libs=$(ldd "$bin")
found=$(grep -E -o '\b(libQt6Widgets|libQt6Multimedia|libQt6Gui|libX11|libxcb|libGL|libEGL|libOpenGL)[^ ]*' <<<"$libs" || true)
if [ -n "$found" ]; then
  echo "$bin loads GUI libraries:" >&2
  echo "$found" >&2
  exit 1
fi
echo "$bin loads no GUI library; it loads:"
echo "$libs"
