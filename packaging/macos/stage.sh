#!/bin/sh
# Stages the installer payload of the posture agent: the file tree that the package lays over "/" and the
# package's install scripts, with the ownership and modes the setup helper's trust checks accept: every
# file and directory owned by root (user and group id 0: root:wheel on macOS), nothing writable by group
# or others, no symbolic links.
#
#   stage.sh --posture PATH --setup-helper PATH --out DIR
#
# DIR is created (it must not exist) and receives
#   DIR/root/     the payload: usr/local/libexec/{vexa-posture,vexa-setup-helper,vexa-posture-uninstall,
#                 vexa-posture-enroll, vexa-posture-inventory},
#                 Library/LaunchDaemons/net.vexa.posture.plist, private/etc/newsyslog.d/net.vexa.posture.conf
#   DIR/scripts/  preinstall and postinstall
# The rotation rule goes to private/etc because /etc is a symbolic link to it on macOS, and a payload
# that carried "etc" would replace that link. Directories the system already has are staged with the
# system's own modes (0755), so installing the package never changes them.
#
# Must run as root (it gives the files to root). Used by build-pkg.sh on a Mac and by the packaging check
# in CTest on Linux.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
posture= helper= out=
while [ $# -gt 0 ]; do
  case $1 in
    --posture) posture=$2; shift 2 ;;
    --setup-helper) helper=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "stage.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done
if [ -z "$posture" ] || [ -z "$helper" ] || [ -z "$out" ]; then
  echo "usage: stage.sh --posture PATH --setup-helper PATH --out DIR" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "stage.sh: run as root: the payload must be owned by root" >&2
  exit 1
fi
for f in "$posture" "$helper"; do
  if [ ! -f "$f" ] || [ -L "$f" ]; then
    echo "stage.sh: not a regular file: $f" >&2
    exit 1
  fi
done

umask 022
mkdir "$out"
root=$out/root
# dir PATH: a directory of the payload, root-owned, mode 0755.
dir() { mkdir -p "$root/$1"; }
# put SOURCE DEST MODE: a file of the payload (cat, so that no mode or owner of the source comes along).
put() {
  cat "$1" >"$root/$2"
  chmod "$3" "$root/$2"
}

dir usr/local/libexec
dir Library/LaunchDaemons
dir private/etc/newsyslog.d
put "$posture" usr/local/libexec/vexa-posture 0755
put "$helper" usr/local/libexec/vexa-setup-helper 0755
put "$here/uninstall.sh" usr/local/libexec/vexa-posture-uninstall 0755
put "$here/enroll-from-mdm.sh" usr/local/libexec/vexa-posture-enroll 0755
put "$here/mdm/jamf-extension-attribute.sh" usr/local/libexec/vexa-posture-inventory 0755
put "$here/net.vexa.posture.plist" Library/LaunchDaemons/net.vexa.posture.plist 0644
put "$here/net.vexa.posture.newsyslog.conf" private/etc/newsyslog.d/net.vexa.posture.conf 0644

mkdir "$out/scripts"
cat "$here/preinstall" >"$out/scripts/preinstall"
cat "$here/postinstall" >"$out/scripts/postinstall"
chmod 0755 "$out/scripts/preinstall" "$out/scripts/postinstall"

# Everything to root (group 0 is wheel on macOS); directories exactly 0755.
chown -R 0:0 "$out"
find "$root" "$out/scripts" -type d -exec chmod 0755 {} +
chmod 0755 "$out"
