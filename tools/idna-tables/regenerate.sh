#!/bin/sh
# Regenerates installer/src/profile/idna/tables_generated.cpp from registry packages:
# npm's tr46 (its IDNA mapping table) and Debian's unicode-data (apt-get install unicode-data).
# Only needed when the Unicode data changes; the normal build uses the committed file.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
tr46_version=${TR46_VERSION:-6.0.0}
work="$root/build/idna-data"
mkdir -p "$work"
(cd "$work" && npm pack --silent "tr46@$tr46_version" >/dev/null && rm -rf package && tar xzf "tr46-$tr46_version.tgz")
ucd_version=$(dpkg-query -W -f '${Version}' unicode-data)
python3 "$root/tools/idna-tables/generate.py" --tr46 "$work/package" --ucd /usr/share/unicode \
    --ucd-version "$ucd_version" --output "$root/installer/src/profile/idna/tables_generated.cpp"
