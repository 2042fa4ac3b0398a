#!/usr/bin/env bash
# Benchmarks of brindlewave-tag on large installers, one run each, printed as ratios:
#   write on a 30 MB signed template, beside cp of the same file (hyperfine);
#   read and locate on a 60 MB signed installer, beside the tool's --help (process start; hyperfine);
#   peak memory of read and locate on a 3 MB and a 60 MB signed installer (/usr/bin/time -v).
# The installers are made here: a mingw-w64 program carrying N MB of random data, the empty tag slot,
# signed by osslsigncode with a throwaway CA and signer and a self-signed tag certificate with an
# empty block. Needs the native build, x86_64-w64-mingw32-gcc, openssl, osslsigncode, hyperfine, jq, bc.
# Usage: tools/tag/bench.sh [BUILD_DIR]   (default build/native)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/native}
tool=$build/tools/tag/brindlewave-tag
[[ -x $tool ]] || { echo "bench.sh: $tool is not built (cmake --build --preset native --target brindlewave-tag)" >&2; exit 2; }
for program in x86_64-w64-mingw32-gcc openssl osslsigncode hyperfine jq bc /usr/bin/time; do
    command -v "$program" >/dev/null || { echo "bench.sh: $program is missing" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/bw-tag-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
quiet() { "$@" >>commands.log 2>&1 || { cat commands.log >&2; exit 1; }; }

# ---- signing material ----
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj '/CN=Bench CA' -days 2 \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
printf '[codesign]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >signer.cnf
quiet openssl req -new -newkey rsa:2048 -nodes -keyout signer.key -subj '/CN=Bench Signer' -out signer.csr
quiet openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -set_serial 1 -days 2 -extfile signer.cnf \
    -extensions codesign -out signer.pem
quiet "$tool" extension --template tag.cnf
quiet openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout tag.key \
    -subj '/CN=Brindlewave installer tag' -out tag.csr
quiet openssl x509 -req -in tag.csr -signkey tag.key -set_serial "0x$(openssl rand -hex 8)" -days 2 \
    -extfile tag.cnf -extensions brindlewave_tag -out tag.pem
cat >profile.json <<'JSON'
{"format":1,"agent":"telegraf","mode":"enroll","agent_url":"https://bw.example.com/agent/","enrollment_token":"bwe_0123456789abcdefXYZ"}
JSON

# A signed template of about $1 MB: a Windows program whose read-only data is random bytes.
signed_template() {
    local mb=$1 out=$2
    head -c $((mb * 1024 * 1024)) /dev/urandom >"data-$mb.bin"
    printf '\t.section .rdata,"dr"\n\t.incbin "data-%s.bin"\n' "$mb" >"data-$mb.S"
    printf 'int main(void) { return 0; }\n' >main.c
    quiet x86_64-w64-mingw32-gcc -O2 -s main.c "data-$mb.S" -o "plain-$mb.exe"
    { printf 'BrindlewaveSetup\0'; head -c $((16384 - 17)) /dev/zero; printf 'BrindlewaveUnsignedSetup\0'; } >>"plain-$mb.exe"
    quiet osslsigncode sign -certs signer.pem -key signer.key -h sha256 -n 'Brindlewave Setup' -ac tag.pem \
        -in "plain-$mb.exe" -out "$out"
    quiet osslsigncode verify -CAfile ca.pem -in "$out"
    rm -f "data-$mb.bin" "plain-$mb.exe"
}

signed_template 30 template-30.exe
for mb in 3 60; do
    signed_template "$mb" "template-$mb.exe"
    quiet "$tool" write --profile profile.json "template-$mb.exe" "installer-$mb.exe"
done
quiet osslsigncode verify -CAfile ca.pem -in installer-60.exe

mean() { jq -r ".results[$2].mean" "$1"; }
ratio() { echo "scale=3; $1 / $2" | bc -l; }
size_mb() { echo "scale=1; $(stat -c %s "$1") / 1048576" | bc -l; }

hyperfine -N --warmup 5 --min-runs 30 --export-json write.json \
    "cp template-30.exe copy.exe" \
    "$tool write --profile profile.json template-30.exe written.exe" >hyperfine-write.txt
hyperfine -N --warmup 5 --min-runs 50 --export-json read.json \
    "$tool --help" \
    "$tool read installer-60.exe" \
    "$tool locate installer-60.exe" >hyperfine-read.txt

peak_kb() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'; }

echo "brindlewave-tag benchmarks ($(date -u +%Y-%m-%dT%H:%M:%SZ), one run)"
echo "write on a $(size_mb template-30.exe) MB signed template / cp of it: $(ratio "$(mean write.json 1)" "$(mean write.json 0)")" \
     "(means $(mean write.json 1) s / $(mean write.json 0) s)"
echo "read on a $(size_mb installer-60.exe) MB signed installer / --help: $(ratio "$(mean read.json 1)" "$(mean read.json 0)")" \
     "(means $(mean read.json 1) s / $(mean read.json 0) s)"
echo "locate on the same installer / --help: $(ratio "$(mean read.json 2)" "$(mean read.json 0)")" \
     "(mean $(mean read.json 2) s)"
for command in read locate; do
    small=$(peak_kb "$tool" "$command" installer-3.exe)
    large=$(peak_kb "$tool" "$command" installer-60.exe)
    echo "$command peak RSS: $small KB for $(size_mb installer-3.exe) MB, $large KB for $(size_mb installer-60.exe) MB" \
         "(difference $((large - small)) KB)"
done
