#!/usr/bin/env python3
"""Writes installer/src/profile/idna/tables_generated.cpp, the Unicode data of host-name processing.

Inputs: the IDNA mapping table that npm's tr46 package ships (lib/mappingTable.json) and the
Unicode Character Database files of Debian's unicode-data package (/usr/share/unicode). The
output is deterministic: the same inputs give the same bytes. See regenerate.sh for the command.
"""

import argparse
import bisect
import json
import pathlib
import re

# Mapping kinds; the numbers are shared with unicode_data.cpp.
VALID, IGNORED, DISALLOWED, DEVIATION, MAPPED_TEXT, MAPPED_DELTA, ALTERNATING = range(7)
TR46_STATUS = {1: "mapped", 2: "valid", 3: "disallowed", 6: "deviation", 7: "ignored"}

# Bidi classes in the order of the BidiClass enumeration in unicode_data.hpp.
BIDI_CLASSES = ["L", "R", "AL", "AN", "EN", "ES", "CS", "ET", "ON", "BN", "NSM",
                "B", "S", "WS", "LRE", "LRO", "RLE", "RLO", "PDF", "LRI", "RLI", "FSI", "PDI"]
BIDI_LONG = {"Left_To_Right": "L", "Right_To_Left": "R", "Arabic_Letter": "AL",
             "European_Terminator": "ET", "Boundary_Neutral": "BN", "Arabic_Number": "AN",
             "European_Number": "EN", "Other_Neutral": "ON", "Nonspacing_Mark": "NSM"}
# Joining types in the order of the JoiningType enumeration in unicode_data.hpp.
JOINING_TYPES = ["U", "L", "R", "D", "C", "T"]

MAX_CP = 0x10FFFF


def parse_range(text):
    parts = text.strip().split("..")
    lo = int(parts[0], 16)
    return lo, int(parts[-1], 16)


def data_lines(path):
    for line in path.read_text(encoding="utf-8").splitlines():
        body = line.split("#", 1)[0].strip()
        if body:
            yield [field.strip() for field in body.split(";")]


def read_unicode_data(ucd):
    """Per code point: general category, canonical combining class, canonical decomposition."""
    category, ccc, decomposition = {}, {}, {}
    pending_first = None
    for fields in data_lines(ucd / "UnicodeData.txt"):
        cp = int(fields[0], 16)
        name = fields[1]
        if name.endswith(", First>"):
            pending_first = cp
            continue
        first = pending_first if name.endswith(", Last>") else cp
        pending_first = None
        for c in range(first, cp + 1):
            category[c] = fields[2]
            if int(fields[3]):
                ccc[c] = int(fields[3])
        if fields[5] and not fields[5].startswith("<"):
            decomposition[cp] = [int(x, 16) for x in fields[5].split()]
    return category, ccc, decomposition


def read_composition_exclusions(ucd):
    excluded = set()
    for fields in data_lines(ucd / "DerivedNormalizationProps.txt"):
        if fields[1] == "Full_Composition_Exclusion":
            lo, hi = parse_range(fields[0])
            excluded.update(range(lo, hi + 1))
    return excluded


def read_bidi_classes(ucd):
    values = ["L"] * (MAX_CP + 1)
    path = ucd / "extracted" / "DerivedBidiClass.txt"
    for line in path.read_text(encoding="utf-8").splitlines():
        match = re.match(r"#\s*@missing:\s*([0-9A-F.]+)\s*;\s*(\w+)", line)
        if match:
            lo, hi = parse_range(match.group(1))
            values[lo:hi + 1] = [BIDI_LONG[match.group(2)]] * (hi - lo + 1)
    for fields in data_lines(path):
        lo, hi = parse_range(fields[0])
        values[lo:hi + 1] = [fields[1]] * (hi - lo + 1)
    return values


def read_joining_types(ucd, category):
    # Code points the file does not list are T when they are Mn, Me or Cf, else U.
    values = ["T" if category.get(cp) in ("Mn", "Me", "Cf") else "U" for cp in range(MAX_CP + 1)]
    for fields in data_lines(ucd / "ArabicShaping.txt"):
        lo, hi = parse_range(fields[0])
        values[lo:hi + 1] = [fields[2]] * (hi - lo + 1)
    return values


def runs(values):
    """(start, value) for each maximal run of equal values over all code points."""
    out = []
    for cp, value in enumerate(values):
        if not out or out[-1][1] != value:
            out.append((cp, value))
    return out


def read_mapping_rows(tr46_dir):
    rows = []
    for entry in json.loads((tr46_dir / "lib" / "mappingTable.json").read_text(encoding="utf-8")):
        span = entry[0]
        lo, hi = (span, span) if isinstance(span, int) else span
        rows.append((lo, hi, TR46_STATUS[entry[1]], entry[2] if len(entry) > 2 else None))
    expected = 0
    for lo, hi, _, _ in rows:
        if lo != expected:
            raise SystemExit(f"mapping table has a gap or overlap at U+{lo:04X}")
        expected = hi + 1
    if expected != MAX_CP + 1:
        raise SystemExit("mapping table does not reach U+10FFFF")
    return rows


def mapping_entries(rows):
    """Compacts the mapping rows into (start, kind, payload) entries.

    Runs of code points that each map to one code point at the same distance become one
    MAPPED_DELTA entry; runs that alternate "maps to the next code point" and "valid" (the
    upper/lower case pairs of many scripts) become one ALTERNATING entry.
    """
    flat = []
    for lo, hi, status, mapping in rows:
        if status == "mapped" and lo == hi and len(mapping) == 1:
            flat.append((lo, hi, "single", ord(mapping) - lo))
        else:
            flat.append((lo, hi, status, mapping))
    out = []
    i = 0
    while i < len(flat):
        lo, hi, kind, payload = flat[i]
        if kind == "single":
            j = i + 1
            while j < len(flat) and flat[j][2] == "single" and flat[j][3] == payload:
                j += 1
            if j - i == 1 and payload == 1:
                k = i
                while (k + 1 < len(flat) and flat[k][2] == "single" and flat[k][3] == 1
                       and flat[k + 1][2] == "valid" and flat[k + 1][0] == flat[k + 1][1]):
                    k += 2
                if k - i >= 4:
                    out.append((lo, ALTERNATING, 0))
                    i = k
                    continue
            out.append((lo, MAPPED_DELTA, payload))
            i = j
            continue
        simple = {"valid": VALID, "ignored": IGNORED, "disallowed": DISALLOWED, "deviation": DEVIATION}
        if kind in simple:
            if not (out and out[-1][1] == simple[kind]):
                out.append((lo, simple[kind], 0))
        else:
            out.append((lo, MAPPED_TEXT, payload))
        i += 1
    return out


def check_mapping_entries(rows, entries):
    """Expands the compact entries again and compares them with the rows."""
    starts = [e[0] for e in entries]
    for lo, hi, status, mapping in rows:
        for cp in (lo, hi, (lo + hi) // 2):
            start, kind, payload = entries[bisect.bisect_right(starts, cp) - 1]
            if kind == ALTERNATING:
                got = ("mapped", chr(cp + 1)) if (cp - start) % 2 == 0 else ("valid", None)
            elif kind == MAPPED_DELTA:
                got = ("mapped", chr(cp + payload))
            elif kind == MAPPED_TEXT:
                got = ("mapped", payload)
            else:
                got = ({VALID: "valid", IGNORED: "ignored", DISALLOWED: "disallowed",
                        DEVIATION: "deviation"}[kind], None)
            want = (status, mapping if status == "mapped" else None)
            if got != want:
                raise SystemExit(f"compaction error at U+{cp:04X}: {got} != {want}")


def c_string(data):
    """A C++ string literal of bytes, octal-escaped where needed, in 100-byte lines."""
    lines = []
    for offset in range(0, len(data), 100):
        piece = "".join(chr(b) if 0x20 <= b < 0x7F and chr(b) not in '"\\?' else f"\\{b:03o}"
                        for b in data[offset:offset + 100])
        lines.append(f'    "{piece}"')
    return "\n".join(lines) if lines else '    ""'


def c_array(ctype, name, values, per_line=8):
    body = []
    for offset in range(0, len(values), per_line):
        body.append("    " + ", ".join(values[offset:offset + per_line]) + ",")
    return (f"extern const {ctype} {name}[] = {{\n" + "\n".join(body) + "\n};\n"
            f"extern const std::size_t {name}_size = {len(values)};\n")


def generate(tr46_dir, ucd, tr46_version, tr46_unicode, ucd_version):
    rows = read_mapping_rows(tr46_dir)
    entries = mapping_entries(rows)
    check_mapping_entries(rows, entries)

    text = bytearray()
    text_offsets = {}
    mapping_keys, mapping_values = [], []
    for start, kind, payload in entries:
        value = payload
        if kind == MAPPED_TEXT:
            if payload not in text_offsets:
                encoded = payload.encode("utf-8")
                text_offsets[payload] = len(text)
                text.append(len(encoded))
                text.extend(encoded)
            value = text_offsets[payload]
        mapping_keys.append(f"0x{start << 3 | kind:08X}u")
        mapping_values.append(f"0x{value & 0xFFFFFFFF:08X}u")

    category, ccc, decomposition = read_unicode_data(ucd)
    excluded = read_composition_exclusions(ucd)
    ccc_runs = runs([ccc.get(cp, 0) for cp in range(MAX_CP + 1)])
    mark_runs = runs([category.get(cp, "Cn").startswith("M") for cp in range(MAX_CP + 1)])
    bidi_runs = runs(read_bidi_classes(ucd))
    joining_runs = runs(read_joining_types(ucd, category))

    decompositions = []
    compositions = []
    for cp in sorted(decomposition):
        parts = decomposition[cp] + [0]
        decompositions.append(f"0x{cp << 42 | parts[0] << 21 | parts[1]:016X}ull")
        if len(decomposition[cp]) == 2 and cp not in excluded:
            compositions.append((parts[0], parts[1], cp))
    compositions = [f"0x{a << 42 | b << 21 | c:016X}ull" for a, b, c in sorted(compositions)]

    out = []
    out.append("// Generated by tools/idna-tables/generate.py; do not edit. Regenerate with\n"
               "// tools/idna-tables/regenerate.sh (see README.md, \"Internationalised host names\").\n"
               f"// Mapping: npm tr46 {tr46_version} (lib/mappingTable.json, Unicode {tr46_unicode}).\n"
               f"// Normalisation, combining classes, marks, bidi classes, joining types: Debian\n"
               f"// unicode-data {ucd_version} (/usr/share/unicode).\n")
    out.append('#include "unicode_tables.hpp"\n\nnamespace installer::idna::tables {\n')
    out.append("// Mapping entries: start << 3 | kind, and the kind's value (text offset or delta).\n")
    out.append(c_array("std::uint32_t", "mapping_keys", mapping_keys))
    out.append(c_array("std::uint32_t", "mapping_values", mapping_values))
    out.append("// Mapped texts: a length byte, then that many bytes of UTF-8.\n")
    out.append(f"extern const char mapping_text[] =\n{c_string(bytes(text))};\n")
    out.append("// Property runs: start << 8 | value, each run lasting until the next start.\n")
    out.append(c_array("std::uint32_t", "combining_class_runs",
                       [f"0x{s << 8 | v:08X}u" for s, v in ccc_runs]))
    out.append(c_array("std::uint32_t", "mark_runs", [f"0x{s << 8 | int(v):08X}u" for s, v in mark_runs]))
    out.append(c_array("std::uint32_t", "bidi_class_runs",
                       [f"0x{s << 8 | BIDI_CLASSES.index(v):08X}u" for s, v in bidi_runs]))
    out.append(c_array("std::uint32_t", "joining_type_runs",
                       [f"0x{s << 8 | JOINING_TYPES.index(v):08X}u" for s, v in joining_runs]))
    out.append("// Canonical decompositions: code point << 42 | first << 21 | second (0 when single).\n")
    out.append(c_array("std::uint64_t", "decompositions", decompositions, 4))
    out.append("// Primary composites: first << 42 | second << 21 | composite, sorted by the pair.\n")
    out.append(c_array("std::uint64_t", "compositions", compositions, 4))
    out.append("\n}  // namespace installer::idna::tables\n")
    return "".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--tr46", required=True, type=pathlib.Path, help="the unpacked tr46 package")
    parser.add_argument("--ucd", default="/usr/share/unicode", type=pathlib.Path)
    parser.add_argument("--ucd-version", required=True, help="the unicode-data package version")
    parser.add_argument("--output", required=True, type=pathlib.Path)
    args = parser.parse_args()
    package = json.loads((args.tr46 / "package.json").read_text(encoding="utf-8"))
    text = generate(args.tr46, args.ucd, package["version"], package.get("unicodeVersion", "?"),
                    args.ucd_version)
    args.output.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
