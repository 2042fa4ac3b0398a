#!/bin/sh
# Runs a command with a /dev/log of its own and appends every record sent there to $1:
# with-private-syslog.sh RECORDS COMMAND [ARGUMENTS...]
# PowerShell on Linux writes its logging (Module Logging included) to syslog at /dev/log, one path
# per machine; a mount namespace with its own /dev keeps parallel suites' records apart.
set -eu
records=$1
shift
exec unshare -m --propagation private sh -eu -c '
records=$1; shift
keep=$(mktemp -d)
mount --bind /dev "$keep"
mount -t tmpfs -o mode=755 private-dev /dev
for name in null zero full random urandom tty ptmx; do
    if [ -e "$keep/$name" ]; then touch "/dev/$name"; mount --bind "$keep/$name" "/dev/$name"; fi
done
for name in pts shm mqueue; do
    if [ -d "$keep/$name" ]; then mkdir "/dev/$name"; mount --bind "$keep/$name" "/dev/$name"; fi
done
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr
: >> "$records"
python3 - "$records" <<PYTHON &
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/dev/log")
os.chmod("/dev/log", 0o666)
with open(sys.argv[1], "ab") as out:
    while True:
        record = s.recv(1 << 20)
        out.write(record.replace(b"\n", b" ") + b"\n")
        out.flush()
PYTHON
listener=$!
while [ ! -S /dev/log ]; do sleep 0.1; done
status=0
"$@" || status=$?
kill "$listener"
exit "$status"
' sh "$records" "$@"
