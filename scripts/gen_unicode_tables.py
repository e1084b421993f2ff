#!/usr/bin/env python3
"""Writes src/base/unicode_tables.cpp from the Unicode Character Database.

The tables give the rune classes and case mappings that base/text uses: printable runes
(letters, marks, numbers, punctuation and symbols), letters, decimal digits and marks,
the simple upper- and lower-case mappings, and the case-fold orbits with more than two
members (so that simpleFold walks the same orbits as Go's unicode.SimpleFold).

Needs the Debian package unicode-data (/usr/share/unicode). Run from the repository root:
    python3 scripts/gen_unicode_tables.py \
      | clang-format --assume-filename=src/base/unicode_tables.cpp > src/base/unicode_tables.cpp
"""

import sys

UCD = "/usr/share/unicode"
MAX = 0x10FFFF


def read_unicode_data():
    cats = {}
    upper = {}
    lower = {}
    first = None
    with open(f"{UCD}/UnicodeData.txt", encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            cp = int(fields[0], 16)
            name, cat = fields[1], fields[2]
            if name.endswith(", First>"):
                first = cp
                continue
            if name.endswith(", Last>"):
                for c in range(first, cp + 1):
                    cats[c] = cat
                continue
            cats[cp] = cat
            if fields[12]:
                upper[cp] = int(fields[12], 16)
            if fields[13]:
                lower[cp] = int(fields[13], 16)
    return cats, upper, lower


def read_case_folding():
    fold = {}
    with open(f"{UCD}/CaseFolding.txt", encoding="utf-8") as f:
        for line in f:
            line = line.split("#")[0].strip()
            if not line:
                continue
            code, status, mapping = [x.strip() for x in line.split(";")[:3]]
            if status not in ("C", "S"):
                continue
            fold[int(code, 16)] = int(mapping, 16)
    return fold


def ranges(pred):
    out = []
    lo = None
    for c in range(MAX + 2):
        ok = c <= MAX and pred(c)
        if ok and lo is None:
            lo = c
        elif not ok and lo is not None:
            out.append((lo, c - 1))
            lo = None
    return out


def mapped(m, c):
    return c in m and m[c] != c


def mapping_runs(m):
    """Groups a code point mapping into runs (lo, hi, stride, delta): every code point
    lo, lo+stride, ..., hi maps to itself plus delta."""
    runs = []
    keys = sorted(k for k in m if m[k] != k)
    i = 0
    while i < len(keys):
        lo = keys[i]
        delta = m[lo] - lo
        best = (lo, 1)
        for stride in (1, 2):
            hi = lo
            # A stride-2 run must not step over a mapped code point, so that runs never
            # overlap and a binary search by lo finds the only candidate.
            while ((hi + stride) in m and m[hi + stride] - (hi + stride) == delta
                   and (stride == 1 or not mapped(m, hi + 1))):
                hi += stride
            if hi > best[0]:
                best = (hi, stride)
        hi, stride = best
        runs.append((lo, hi, stride, delta))
        covered = set(range(lo, hi + 1, stride))
        while i < len(keys) and keys[i] in covered:
            i += 1
    for a, b in zip(runs, runs[1:]):
        assert a[1] < b[0], (a, b)
    return runs


def case_orbits(upper, lower, fold):
    # The construction of Go's maketables: groups of runes that fold to the same rune,
    # explicit one-element groups where [lower, upper] would be wrong, and no entry for
    # the plain two-element groups that the upper and lower mappings already describe.
    orbit = {}
    for c in sorted(fold):
        f = fold[c]
        orb = orbit.get(f)
        if orb is None:
            orb = [f]
        orb.append(c)
        orbit[f] = orb
    for c in range(MAX + 1):
        f = fold.get(c, c)
        if f not in orbit and ((upper.get(c, c) != c) or (lower.get(c, c) != c)):
            orbit[c] = [c]
    for key in list(orbit):
        orb = orbit[key]
        if len(orb) == 2:
            a, b = orb
            if upper.get(a) == b and lower.get(b) == a:
                del orbit[key]
            elif upper.get(b) == a and lower.get(a) == b:
                del orbit[key]
    nxt = {}
    for orb in orbit.values():
        orb = sorted(orb)
        c = orb[-1]
        for d in orb:
            nxt[c] = d
            c = d
    return sorted(nxt.items())


def emit_ranges(name, rs):
    print(f"const RuneRange {name}[] = {{")
    for lo, hi in rs:
        print(f"    {{0x{lo:04X}, 0x{hi:04X}}},")
    print("};")
    print(f"const std::size_t {name}Size = std::size({name});")
    print()


def emit_runs(name, runs):
    print(f"const CaseRun {name}[] = {{")
    for lo, hi, stride, delta in runs:
        print(f"    {{0x{lo:04X}, 0x{hi:04X}, {stride}, {delta}}},")
    print("};")
    print(f"const std::size_t {name}Size = std::size({name});")
    print()


def main():
    cats, upper, lower = read_unicode_data()
    fold = read_case_folding()
    cat = lambda c: cats.get(c, "Cn")
    print("// Generated by scripts/gen_unicode_tables.py from the Unicode Character Database")
    print("// 15.0; do not edit by hand.")
    print('#include "base/unicode_tables.hpp"')
    print()
    print("#include <iterator>")
    print()
    print("namespace orvo::base::unicode {")
    print()
    emit_ranges("kPrintRanges", ranges(lambda c: c == 0x20 or cat(c)[0] in "LMNPS"))
    emit_ranges("kLetterRanges", ranges(lambda c: cat(c)[0] == "L"))
    emit_ranges("kDigitRanges", ranges(lambda c: cat(c) == "Nd"))
    emit_ranges("kMarkRanges", ranges(lambda c: cat(c)[0] == "M"))
    emit_runs("kUpperRuns", mapping_runs(upper))
    emit_runs("kLowerRuns", mapping_runs(lower))
    print("const FoldPair kCaseOrbit[] = {")
    for a, b in case_orbits(upper, lower, fold):
        print(f"    {{0x{a:04X}, 0x{b:04X}}},")
    print("};")
    print("const std::size_t kCaseOrbitSize = std::size(kCaseOrbit);")
    print()
    print("}  // namespace orvo::base::unicode")


if __name__ == "__main__":
    sys.exit(main())
