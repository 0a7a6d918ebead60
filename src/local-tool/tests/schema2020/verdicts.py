#!/usr/bin/python3
"""Writes corpus.json: each [schema, data] of cases.json with the verdicts of Debian's
python3-jsonschema: whether the schema is valid for its meta-schema and, if so, whether the
data is valid for the schema (draft 2020-12 unless its $schema names draft-07)."""
import json
import os

import jsonschema
from jsonschema import Draft202012Validator
from jsonschema.validators import validator_for

os.chdir(os.path.dirname(os.path.abspath(__file__)))
assert jsonschema.__file__.startswith("/usr/lib/python3/"), "run Debian's python3"
with open("cases.json", encoding="utf-8") as f:
    cases = json.load(f)
out = []
for schema, data in cases:
    cls = validator_for(schema, default=Draft202012Validator)
    try:
        cls.check_schema(schema)
    except jsonschema.exceptions.SchemaError:
        out.append({"schema": schema, "schema_valid": False})
        continue
    valid = cls(schema).is_valid(data)
    out.append({"schema": schema, "data": data, "valid": valid})
with open("corpus.json", "w", encoding="utf-8") as f:
    json.dump(out, f, ensure_ascii=False, indent=1)
    f.write("\n")
