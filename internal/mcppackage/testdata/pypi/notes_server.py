"""The fixture distribution's console script: with "version" it prints one
line; otherwise it is an MCP server over standard input and output with one
tool."""
import json
import sys


def main():
    if sys.argv[1:] == ["version"]:
        print("notes-mcp 1.2.0")
        return 0
    for line in sys.stdin:
        msg = json.loads(line)
        if "id" not in msg:
            continue
        if msg.get("method") == "initialize":
            result = {"protocolVersion": msg["params"]["protocolVersion"], "capabilities": {"tools": {}},
                      "serverInfo": {"name": "notes-mcp", "version": "1.2.0"}}
        elif msg.get("method") == "tools/list":
            result = {"tools": [{"name": "list_notes", "description": "List notes",
                                 "inputSchema": {"type": "object", "properties": {}}}]}
        else:
            result = {}
        sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": result}) + "\n")
        sys.stdout.flush()
    return 0
