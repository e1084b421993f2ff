#!/usr/bin/env python3
"""Reads Clash documents the Clash export wrote with PyYAML (a YAML 1.1 reader).

Usage: clash_yaml_check.py EXPORT.yaml TEXTS.json [MORE.yaml ...]

The "server" of every proxy in EXPORT.yaml must read back as the text at the same place in
TEXTS.json (a JSON list of texts), and every further file must read as one YAML mapping.
"""
import json
import sys

import yaml


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    with open(sys.argv[2], encoding="utf-8") as f:
        want = json.load(f)
    got = [p["server"] for p in doc["proxies"]]
    bad = [(w, g) for w, g in zip(want, got) if not isinstance(g, str) or g != w]
    if bad or len(got) != len(want):
        print("read back differently:", bad, len(got), len(want), file=sys.stderr)
        return 1
    for path in sys.argv[3:]:
        with open(path, encoding="utf-8") as f:
            if not isinstance(yaml.safe_load(f), dict):
                print(path, "is not a mapping", file=sys.stderr)
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
