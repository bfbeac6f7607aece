#!/usr/bin/env python3
"""The registry record of one built-in provider, for the fake's state.

    test/platform/embedded_server.py <kestrova> <slug> [<org>]

Prints one JSON server record (runtime "embedded") whose tools are the ones
`kestrova manifest <slug>` reports, so the bootstrap's manifest check accepts
it: the names and input schemas must be the compiled module's own.
"""
import hashlib
import json
import subprocess
import sys

import yaml


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__.strip())
    kestrova, slug = sys.argv[1], sys.argv[2]
    org = sys.argv[3] if len(sys.argv) == 4 else "acme"
    text = subprocess.run([kestrova, "manifest", slug], check=True, capture_output=True,
                          text=True, timeout=60).stdout
    entry = yaml.safe_load(text)["server_directories"][0]
    tools = [{"name": t["name"], "description": t.get("description", ""),
              "input_schema": t.get("input_schema", {"type": "object"})}
             for t in entry["meta"]["cli_config"]["tools"]]
    record = {
        "runtime": {"kind": "embedded", "ref": f"com.kestrova.cli.{slug}"},
        "configuration": {},
        "configuration_schema": {"type": "object", "additionalProperties": False},
        "id": f"{org}-srv-{slug}",
        "slug": slug,
        "name": entry["name"],
        "description": entry.get("description", ""),
        "tools": tools,
    }
    record["binding_digest"] = hashlib.sha256(
        json.dumps(record, sort_keys=True).encode()).hexdigest()
    print(json.dumps(record))


if __name__ == "__main__":
    main()
