#!/usr/bin/env bash
# Benchmarks of brindlewave-tag as whole processes on a 30 MB signed installer, all in ONE hyperfine
# run, printed as ratios to the plain tools that touch the same bytes:
#   write adding a tag certificate (a template signed without one) / cp of that template;
#   write in place (OUT is the input) / cp;   strip / cp;   read and locate / cat of the installer;
# and peak memory (/usr/bin/time -v) of write, strip, read and locate on a 3 MB and a 60 MB installer.
# The installers are made here: a mingw-w64 program carrying N MB of random data, the empty tag slot,
# signed by osslsigncode with a throwaway CA and signer, with and without a self-signed tag
# certificate. Needs the native build, x86_64-w64-mingw32-gcc, openssl, osslsigncode, hyperfine, jq, bc.
# Usage: tools/tag/bench.sh [BUILD_DIR]   (default build/native; BW_BENCH_KEEP=1 keeps the files)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/native}
tool=$build/tools/tag/brindlewave-tag
[[ -x $tool ]] || { echo "bench.sh: $tool is not built (cmake --build --preset native --target brindlewave-tag)" >&2; exit 2; }
for program in x86_64-w64-mingw32-gcc openssl osslsigncode hyperfine jq bc /usr/bin/time; do
    command -v "$program" >/dev/null || { echo "bench.sh: $program is missing" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/bw-tag-bench-XXXXXX")
[[ -n ${BW_BENCH_KEEP:-} ]] && echo "bench.sh: keeping $work" >&2 || trap 'rm -rf "$work"' EXIT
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

# A signed template of about $1 MB: a Windows program whose read-only data is random bytes, signed
# with the tag certificate ($3 = tag) or without one.
signed_template() {
    local mb=$1 out=$2 tag=${3:-tag}
    head -c $((mb * 1024 * 1024)) /dev/urandom >"data-$mb.bin"
    printf '\t.section .rdata,"dr"\n\t.incbin "data-%s.bin"\n' "$mb" >"data-$mb.S"
    printf 'int main(void) { return 0; }\n' >main.c
    quiet x86_64-w64-mingw32-gcc -O2 -s main.c "data-$mb.S" -o "plain-$mb.exe"
    { printf 'BrindlewaveSetup\0'; head -c $((16384 - 17)) /dev/zero; printf 'BrindlewaveUnsignedSetup\0'; } >>"plain-$mb.exe"
    local extra=()
    [[ $tag == tag ]] && extra=(-ac tag.pem)
    quiet osslsigncode sign -certs signer.pem -key signer.key -h sha256 -n 'Brindlewave Setup' "${extra[@]}" \
        -in "plain-$mb.exe" -out "$out"
    quiet osslsigncode verify -CAfile ca.pem -in "$out"
    rm -f "data-$mb.bin" "plain-$mb.exe"
}

signed_template 30 untagged-30.exe untagged
for mb in 3 30 60; do
    signed_template "$mb" "template-$mb.exe"
    quiet "$tool" write --profile profile.json "template-$mb.exe" "installer-$mb.exe"
done
quiet "$tool" write --profile profile.json untagged-30.exe added-30.exe
quiet osslsigncode verify -CAfile ca.pem -in added-30.exe
cp installer-30.exe in-place-30.exe

mean() { jq -r ".results[$1].mean" run.json; }
ratio() { echo "scale=3; $(mean "$1") / $(mean "$2")" | bc -l; }
size_mb() { echo "scale=1; $(stat -c %s "$1") / 1048576" | bc -l; }

# One run: 0 cp, 1 cat, 2 write adding the certificate, 3 write in place, 4 strip, 5 read, 6 locate.
# Each run starts after a sync, so that none pays for writing back the pages an earlier one dirtied.
hyperfine -N --warmup 5 --min-runs 40 --prepare sync --export-json run.json \
    "cp untagged-30.exe copy.exe" \
    "cat installer-30.exe" \
    "$tool write --profile profile.json untagged-30.exe added.exe" \
    "$tool write --profile profile.json in-place-30.exe in-place-30.exe" \
    "$tool strip installer-30.exe stripped.exe" \
    "$tool read installer-30.exe" \
    "$tool locate installer-30.exe" >hyperfine.txt
quiet osslsigncode verify -CAfile ca.pem -in in-place-30.exe

peak_kb() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'; }

grep -E '^Benchmark|Time \(mean' hyperfine.txt
echo "brindlewave-tag benchmarks ($(date -u +%Y-%m-%dT%H:%M:%SZ), one hyperfine run, $(size_mb installer-30.exe) MB signed installer)"
echo "cp $(mean 0) s, cat $(mean 1) s (means)"
echo "write adding a tag certificate / cp: $(ratio 2 0)   (goal <= 1.2)"
echo "write in place / cp:                 $(ratio 3 0)   (goal <= 1.1)"
echo "strip / cp:                          $(ratio 4 0)   (goal <= 1.1)"
echo "read / cat:                          $(ratio 5 1)   (goal <= 1.5)"
echo "locate / cat:                        $(ratio 6 1)   (goal <= 1.5)"
for command in write strip read locate; do
    peak() {
        case $command in
            write) peak_kb "$tool" write --profile profile.json "template-$1.exe" out.exe ;;
            strip) peak_kb "$tool" strip "installer-$1.exe" out.exe ;;
            *) peak_kb "$tool" "$command" "installer-$1.exe" ;;
        esac
    }
    small=$(peak 3)
    large=$(peak 60)
    echo "$command peak RSS: $small KB for $(size_mb installer-3.exe) MB, $large KB for $(size_mb installer-60.exe) MB" \
         "(difference $((large - small)) KB)"
done
