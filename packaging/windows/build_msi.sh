#!/usr/bin/env bash
# Builds the MSI from the MinGW cross build with wixl (Debian's msitools):
#   packaging/windows/build_msi.sh BUILD_DIR VERSION HIDAPI_DLL OUTPUT.msi
# BUILD_DIR is the cross build (build/mingw); HIDAPI_DLL the hidapi.dll to
# ship (the official one for a release; hidsim's in the tests).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
version=$2
hidapi=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
output=$4

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/bin"
cp "$build/src/service/Halcy_Tovi-Service.exe" "$build/client/halcyctl.exe" \
  "$build/client/libhalcy_client.dll" "$build/openrgb/halcy-openrgb.exe" \
  "$build/src/helper/HCWindowsUserServicesHelper.exe" \
  "$build/src/helper/Halcy_User_Services.dll" "$stage/bin/"
cp "$hidapi" "$stage/bin/hidapi.dll"
# wixl takes sources relative to the directory it runs in.
(cd "$stage" && wixl -a x64 -D Version="$version" -D BinDir=bin -D HidApi=bin/hidapi.dll \
  -o halcy.msi "$here/halcy.wxs")
# wixl writes Type="expandable" as a plain string; the event log wants the
# message file as REG_EXPAND_SZ, which the Registry table spells "#%".
msibuild "$stage/halcy.msi" -q \
  "UPDATE \`Registry\` SET \`Value\` = '#%[#ServiceExe]' WHERE \`Name\` = 'EventMessageFile'"
# The state file, the others of its name (Wine matches no wildcards) and then
# the folder in ProgramData\Halcy, removed with the Service component
# (install mode 2: on uninstall).
for row in "'StateFile', 'Service', 'lighting.state'" "'StateFiles', 'Service', 'lighting.state*'" \
  "'StateFolder', 'Service', ''"; do
  msibuild "$stage/halcy.msi" -q \
    "INSERT INTO \`RemoveFile\` (\`FileKey\`, \`Component_\`, \`FileName\`, \`DirProperty\`, \`InstallMode\`) VALUES ($row, 'STATEDIR', 2)"
done
mv "$stage/halcy.msi" "$output"
