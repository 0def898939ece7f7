#!/bin/sh
# Runs the demo's vexa-posture on its simulated Mac, with the arguments given (as root):
#   on-mac -command status -config <area>/config.json
# Each run happens in a private mount namespace; nothing outside that one process sees what is changed
# there. The system's trust directory is replaced by the area's, which holds only the stand-in service's
# throw-away CA, and each directory holding a macOS tool the probes run is overlaid by a layer with the
# tool's stand-in (standin.sh); the directory itself stays reachable below the area's "mac/real" for the
# stand-ins to hand other uses on. scripts/demo.sh fills in the area.
work=@WORK@
exec unshare --mount sh -c '
  set -e
  mount --make-rprivate /
  mount --bind "$1" /etc/ssl/certs
  while read -r dir; do
    mount --bind "$dir" "$2/real$dir"
    mount -t overlay overlay -o "lowerdir=$2/layers$dir:$dir" "$dir"
  done <"$2/dirs"
  shift 2
  exec "$@"' sh "$work/trust" "$work/mac" "$work/libexec/vexa-posture" "$@"
