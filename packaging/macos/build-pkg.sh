#!/bin/sh
# Builds the signed, notarised installer package of the posture agent. Runs on a Mac with Xcode's
# command-line tools and two Developer ID certificates (with their private keys) in the login keychain:
#
#   "Developer ID Application: <Name> (<TEAMID>)"  signs the two programs (hardened runtime, timestamp)
#   "Developer ID Installer: <Name> (<TEAMID>)"    signs the package
#
# and a notarytool credential profile stored once with
#   xcrun notarytool store-credentials <profile> --apple-id <id> --team-id <TEAMID> --password <app password>
# (or --key/--key-id/--issuer for an App Store Connect API key).
#
#   packaging/macos/build-pkg.sh --posture BIN --setup-helper BIN --version X.Y.Z \
#       --app-identity "Developer ID Application: …" --installer-identity "Developer ID Installer: …" \
#       --notary-profile PROFILE [--out DIR]
#
# Besides the package it writes vexa-posture-managed-login-items.mobileconfig, the configuration profile
# that an MDM installs first so that the agent's background item is managed (macOS 13 and later); it names
# the Developer ID team of the identities, which must both be Developer ID ones of that one team.
#
# BIN are the universal (arm64 + x86_64) programs of the macOS build; the script refuses programs without
# both slices, and the product declares macOS 11.0 as its minimum and arm64 and x86_64 as its
# architectures, so an older Mac refuses the package. Without --notary-profile the signed package is built
# but not submitted; with it, only notarytool's status "Accepted" counts, and any other verdict prints the
# submission's notary log and fails. Staging gives the payload to root, so that step asks for sudo; signing
# runs as the calling user, whose keychain holds the identities. The deciding steps live in
# pkg-functions.sh.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
. "$here/pkg-functions.sh"
posture= helper= version= app_id= installer_id= profile= out=$PWD/pkg-out
while [ $# -gt 0 ]; do
  case $1 in
    --posture) posture=$2; shift 2 ;;
    --setup-helper) helper=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --app-identity) app_id=$2; shift 2 ;;
    --installer-identity) installer_id=$2; shift 2 ;;
    --notary-profile) profile=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "build-pkg.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done
if [ -z "$posture" ] || [ -z "$helper" ] || [ -z "$version" ] || [ -z "$app_id" ] || [ -z "$installer_id" ]; then
  awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0" >&2
  exit 2
fi
# Both identities must be Developer ID ones of one team: the managed login-items profile names that team.
team=$(developer_id_team "$app_id" Application) || exit 1
installer_team=$(developer_id_team "$installer_id" Installer) || exit 1
if [ "$team" != "$installer_team" ]; then
  echo "build-pkg.sh: the application identity's team $team differs from the installer identity's $installer_team" >&2
  exit 1
fi
if [ "$(uname -s)" != Darwin ]; then
  echo "build-pkg.sh: runs on macOS (pkgbuild, productbuild, productsign, notarytool)" >&2
  exit 1
fi

check_universal "$posture"
check_universal "$helper"

mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/vexa-pkg.XXXXXX")
trap 'sudo rm -rf "$work"' EXIT

# 1. Sign the programs: Developer ID, hardened runtime (required for notarisation), secure timestamp.
#    Copies are signed, so the build tree keeps its own files.
for pair in "vexa-posture:$posture" "vexa-setup-helper:$helper"; do
  name=${pair%%:*}
  cp "${pair#*:}" "$work/$name"
  codesign --force --options runtime --timestamp --identifier "net.vexa.$name" --sign "$app_id" "$work/$name"
  codesign --verify --strict --verbose=2 "$work/$name"
done

# 2. Stage the payload owned by root with its final modes (stage.sh), then build the component package
#    keeping that ownership.
sudo "$here/stage.sh" --posture "$work/vexa-posture" --setup-helper "$work/vexa-setup-helper" --out "$work/stage"
pkgbuild --root "$work/stage/root" --scripts "$work/stage/scripts" --install-location / \
  --ownership preserve --identifier net.vexa.posture --version "$version" "$work/vexa-posture-component.pkg"

# 3. A product archive around it (the form notarisation and MDM deployment expect), then sign it.
write_distribution "$work/distribution.xml" "$version" vexa-posture-component.pkg
productbuild --distribution "$work/distribution.xml" --package-path "$work" "$work/unsigned.pkg"
pkg=$out/vexa-posture-$version.pkg
productsign --timestamp --sign "$installer_id" "$work/unsigned.pkg" "$pkg"
pkgutil --check-signature "$pkg"

# 4. Notarise and staple the ticket, so that Gatekeeper accepts the package offline.
if [ -n "$profile" ]; then
  notarise "$pkg" "$profile"
  xcrun stapler staple "$pkg"
  xcrun stapler validate "$pkg"
  spctl --assess --type install --verbose=2 "$pkg"
fi
# 5. The managed login-items profile for this team beside the package: the MDM installs it before the
#    package, so that macOS 13 and later neither asks the user nor lets them switch the agent off.
profile_out=$out/vexa-posture-managed-login-items.mobileconfig
write_profile "$here/profiles/net.vexa.posture.managed-login-items.mobileconfig" "$profile_out" "$team"
echo "$pkg"
echo "$profile_out"
