#!/usr/bin/env python3
"""Checks every tool's parameter schema in the golden tool list against the JSON Schema
draft 2020-12 metaschema, and that each is an object schema that lists what it requires."""

import json
import sys

import jsonschema


def main(path):
    with open(path, encoding="utf-8") as f:
        tools = json.load(f)
    failures = []
    for tool in tools:
        schema = tool["parameters"]
        try:
            jsonschema.Draft202012Validator.check_schema(schema)
        except jsonschema.exceptions.SchemaError as error:
            failures.append(f"{tool['name']}: {error.message}")
            continue
        if schema.get("type") != "object" or "required" not in schema:
            failures.append(f"{tool['name']}: not an object schema with its required list")
        for name in schema["required"]:
            if name not in schema["properties"]:
                failures.append(f"{tool['name']}: requires {name}, which it does not declare")
        # An empty object is a valid call exactly when nothing is required.
        valid = jsonschema.Draft202012Validator(schema).is_valid({})
        if valid != (not schema["required"]):
            failures.append(f"{tool['name']}: an empty call is {'valid' if valid else 'invalid'}")
    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"{len(tools)} tool schemas checked, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
