#!/usr/bin/env python3
"""Reads Clash documents the Clash export wrote with PyYAML (a YAML 1.1 reader).

Usage: clash_yaml_check.py EXPORT.yaml TEXTS.json [MORE.yaml ...]

The "server" and the "name" of every proxy in EXPORT.yaml must read back as the texts at the
same place in the lists "server" and "name" of TEXTS.json, and every further file must read as
one YAML mapping.
"""
import json
import sys

import yaml


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    with open(sys.argv[2], encoding="utf-8") as f:
        want = json.load(f)
    for key in ("server", "name"):
        got = [p[key] for p in doc["proxies"]]
        bad = [(w, g) for w, g in zip(want[key], got) if not isinstance(g, str) or g != w]
        if bad or len(got) != len(want[key]):
            print(key, "read back differently:", bad, len(got), len(want[key]), file=sys.stderr)
            return 1
    for path in sys.argv[3:]:
        with open(path, encoding="utf-8") as f:
            if not isinstance(yaml.safe_load(f), dict):
                print(path, "is not a mapping", file=sys.stderr)
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
