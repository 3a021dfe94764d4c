#!/bin/sh
# Builds velmora when needed and runs it with the given arguments.
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/prepare.sh"
exec "$here/build/velmora" "$@"
