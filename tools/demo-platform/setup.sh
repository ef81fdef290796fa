#!/bin/sh
# Setup program of a demo platform component. The installer runs it as
#   Setup.exe --install "1" --no-create-desktop-link "1" [--no-create-service ""] --no-create-start-menu-link "1"
# It copies the component's payload into the platform's directories (read from the
# registry the installer wrote) and records the component's version there.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# TYPE, VERSION, DESTS (folders below InstallPath, or "box" for the runtime box),
# VERSION_KEY (registry key of the component), EXIT_CODE (for failure drills).
. "$here/component.conf"

install=0
service=1
while [ $# -gt 0 ]; do
  case "$1" in
    --install) install=${2-}; shift 2 ;;
    --no-create-service) service=0; shift; [ $# -gt 0 ] && case "$1" in --*) ;; *) shift ;; esac ;;
    --no-create-desktop-link|--no-create-start-menu-link) shift 2 ;;
    *) echo "setup: unknown argument $1" >&2; exit 87 ;;
  esac
done
[ "$install" = 1 ] || { echo "setup: nothing to do" >&2; exit 0; }
[ "${EXIT_CODE:-0}" = 0 ] || exit "$EXIT_CODE"
# The window demo asks for a pause, so that the install stage stays on screen long enough to see.
[ -z "${TAVRINS_DEMO_SETUP_PAUSE:-}" ] || sleep "$TAVRINS_DEMO_SETUP_PAUSE"
# Drills that need a setup program running at a known moment: it leaves GATE.waiting and
# holds until GATE exists (a minute at most).
if [ -n "${TAVRINS_DEMO_SETUP_GATE:-}" ]; then
  : > "$TAVRINS_DEMO_SETUP_GATE.waiting"
  i=0
  while [ ! -e "$TAVRINS_DEMO_SETUP_GATE" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
fi

reg_value() {
  tavrins-reg query "$1" /v "$2" 2>/dev/null | awk -v n="$2" '$1 == n { sub(/^[ \t]*[^ \t]+[ \t]+REG_[A-Z_]+[ \t]+/, ""); print; exit }'
}

# The installer passes TAVRINS_PREFIX; tavrins-path maps the registry's Windows paths into it
# (and fails on a path on no drive rather than make a relative folder of it).
# One call for both paths: each tool start costs a sanitizer build its start-up.
paths=$(tavrins-path -u "$(reg_value 'HKLM\SOFTWARE\Orvenic\Tavrins' InstallPath)" 'C:\Program Files')
install_path=$(printf '%s\n' "$paths" | sed -n 1p)
program_files=$(printf '%s\n' "$paths" | sed -n 2p)
for dest in $DESTS; do
  case "$dest" in
    box) target="$program_files/TavrinsBox" ;;
    *) target="$install_path/$(printf '%s' "$dest" | sed "s/@VERSION@/$VERSION/")" ;;
  esac
  mkdir -p "$target"
  cp -R "$here/payload/." "$target/"
done
tavrins-reg add "$VERSION_KEY" /v Version /t REG_SZ /d "$VERSION" /f >/dev/null
echo "service=$service" > "$install_path/.setup-$TYPE.done"
