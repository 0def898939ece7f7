# The checks and steps of build-pkg.sh that decide something, sourced by it (and by the packaging check,
# which runs them on any system with stand-ins for lipo and xcrun first on PATH). POSIX sh; every function
# returns non-zero with the reason on standard error.

# The oldest macOS the programs are built for, and the architectures of their slices.
pkg_min_os=11.0
pkg_archs="arm64 x86_64"

# check_universal FILE: FILE carries a slice for each architecture in pkg_archs (lipo -archs).
check_universal() {
  if ! archs=$(lipo -archs "$1" 2>&1); then
    echo "build-pkg.sh: cannot read the architectures of $1: $archs" >&2
    return 1
  fi
  for want in $pkg_archs; do
    case " $archs " in
      *" $want "*) ;;
      *)
        echo "build-pkg.sh: $1 is not universal: it has '$archs', it needs $pkg_archs" >&2
        return 1 ;;
    esac
  done
}

# write_distribution OUT VERSION COMPONENT: the product's distribution definition for one component
# package (its file name COMPONENT, identifier net.vexa.posture). Installer refuses the product on a Mac
# older than pkg_min_os or whose processor is none of pkg_archs; the product needs no Rosetta on either.
write_distribution() {
  archs=$(echo $pkg_archs | tr ' ' ',')
  cat >"$1" <<DIST
<?xml version="1.0" encoding="utf-8"?>
<installer-gui-script minSpecVersion="2">
    <title>VEXA Posture</title>
    <options customize="never" require-scripts="false" hostArchitectures="$archs"/>
    <domains enable_anywhere="false" enable_currentUserHome="false" enable_localSystem="true"/>
    <volume-check>
        <allowed-os-versions>
            <os-version min="$pkg_min_os"/>
        </allowed-os-versions>
    </volume-check>
    <choices-outline>
        <line choice="default">
            <line choice="net.vexa.posture"/>
        </line>
    </choices-outline>
    <choice id="default"/>
    <choice id="net.vexa.posture" visible="false">
        <pkg-ref id="net.vexa.posture"/>
    </choice>
    <pkg-ref id="net.vexa.posture" version="$2" onConclusion="none">$3</pkg-ref>
</installer-gui-script>
DIST
}

# json_member NAME: the string member NAME of the last JSON object line on standard input, or nothing.
json_member() {
  python3 -c '
import json, sys
doc = {}
for line in sys.stdin.read().splitlines():
    line = line.strip()
    if line.startswith("{"):
        try:
            doc = json.loads(line)
        except ValueError:
            pass
value = doc.get(sys.argv[1]) if isinstance(doc, dict) else None
print(value if isinstance(value, str) else "")
' "$1"
}

# notarise PKG PROFILE: submit PKG to Apple's notary service and wait for its verdict. notarytool's own
# exit status does not tell the verdict (it is 0 for a rejected submission too), so only the status
# "Accepted" of its JSON answer counts; any other verdict prints the submission's notary log, which holds
# Apple's reasons, and fails.
notarise() {
  if ! command -v python3 >/dev/null 2>&1; then
    echo "build-pkg.sh: reading notarytool's answer needs python3 (Xcode's command-line tools)" >&2
    return 1
  fi
  submitted=0
  answer=$(xcrun notarytool submit "$1" --keychain-profile "$2" --wait --output-format json) || submitted=$?
  id=$(printf '%s\n' "$answer" | json_member id)
  verdict=$(printf '%s\n' "$answer" | json_member status)
  if [ "$submitted" -eq 0 ] && [ "$verdict" = Accepted ]; then
    echo "build-pkg.sh: notarised: submission $id Accepted" >&2
    return 0
  fi
  message=$(printf '%s\n' "$answer" | json_member message)
  echo "build-pkg.sh: notarisation of $1 not accepted: status '${verdict:-none}'${message:+ ($message)}, submission ${id:-unknown}, notarytool exit status $submitted" >&2
  if [ -z "$id" ]; then
    printf '%s\n' "$answer" >&2
    return 1
  fi
  echo "build-pkg.sh: notary log of submission $id:" >&2
  if ! xcrun notarytool log "$id" --keychain-profile "$2" >&2; then
    echo "build-pkg.sh: the notary log of submission $id is not available (yet)" >&2
  fi
  return 1
}

# developer_id_team IDENTITY KIND: the team identifier of a Developer ID signing identity, whose name is
# "Developer ID KIND: <Name> (<TEAMID>)" (KIND: Application or Installer; TEAMID: ten upper-case letters
# and digits). Any other identity (an "Apple Development" or "Mac Developer" one, a hash, a bare name) is
# refused: only Developer ID signatures pass Gatekeeper outside the App Store, and the login-items profile
# names the team.
developer_id_team() {
  case $1 in
    "Developer ID $2: "*" ("[A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9]")")
      team=${1##*\(}
      echo "${team%\)}" ;;
    *)
      echo "build-pkg.sh: '$1' is not a Developer ID $2 identity (\"Developer ID $2: Name (TEAMID)\")" >&2
      return 1 ;;
  esac
}

# write_profile TEMPLATE OUT TEAMID: the managed login-items profile TEMPLATE (profiles/) for the programs
# signed by the Developer ID team TEAMID, written to OUT.
write_profile() {
  case $3 in
    [A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9]) ;;
    *) echo "build-pkg.sh: '$3' is not a team identifier" >&2; return 1 ;;
  esac
  if [ "$(grep -c '@TEAM_ID@' "$1")" != 1 ]; then
    echo "build-pkg.sh: $1 must name the team (@TEAM_ID@) exactly once" >&2
    return 1
  fi
  sed "s/@TEAM_ID@/$3/" "$1" >"$2"
}
