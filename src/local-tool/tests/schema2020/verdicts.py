#!/usr/bin/env python3
"""Writes corpus.json: each case of cases.json with the verdict of Debian's python3-jsonschema
(Draft 2020-12). Run from this folder: python3 verdicts.py"""
import json

from jsonschema import Draft202012Validator

with open("cases.json", encoding="utf-8") as f:
    cases = json.load(f)
out = []
for schema, data in cases:
    valid = Draft202012Validator(schema).is_valid(data)
    out.append({"schema": schema, "data": data, "valid": valid})
with open("corpus.json", "w", encoding="utf-8") as f:
    json.dump(out, f, ensure_ascii=False, indent=1)
    f.write("\n")
