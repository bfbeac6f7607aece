#!/usr/bin/python3
"""Stands in for uv in the PyPI builder's tests (no index is reachable here).

Every run appends its arguments and the three UV_ settings to uv-calls.jsonl
in its working folder.
  python install <request>   records the request only
  venv --python <req> <dir>  makes a real virtual environment without pip
  pip install --python <py> --only-binary :all: <dist>==<v> pyinstaller==<v>
                             lays out the fixture distribution "notes-mcp"
                             (or fails for "nowheel") and a stand-in
                             PyInstaller in the environment's site-packages;
                             a file "console-script" in the working folder
                             names the fixture's console script instead of
                             "notes-mcp"; the fixture carries a .pth file
                             that appends the arguments of every run of
                             the environment's interpreter that reads it
                             to pth-ran.txt in the working folder
"""
import json
import os
import subprocess
import sys

args = sys.argv[1:]
with open("uv-calls.jsonl", "a") as log:
    log.write(json.dumps({"args": args, "env": {
        k: os.environ.get(k) for k in
        ("UV_PYTHON_INSTALL_DIR", "UV_PYTHON_PREFERENCE", "UV_NO_CONFIG")}}) + "\n")

if args[:2] == ["python", "install"]:
    sys.exit(0)
if args[0] == "venv":
    sys.exit(subprocess.call(["/usr/bin/python3", "-m", "venv", "--without-pip", args[-1]]))
if args[:2] != ["pip", "install"]:
    sys.exit("fake uv: unexpected " + " ".join(args))

python = args[args.index("--python") + 1]
dist = args[args.index(":all:") + 1]
if dist.startswith("nowheel=="):
    sys.stderr.write("error: no wheel for cffi on this platform\n")
    sys.exit(2)
site = subprocess.check_output(
    [python, "-I", "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'], end='')"],
    text=True)


def write(rel, text):
    path = os.path.join(site, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


write("notes_mcp/__init__.py", "")
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "notes_server.py")) as f:
    write("notes_mcp/server.py", f.read())
write("notes_mcp-1.2.0.dist-info/METADATA",
      "Metadata-Version: 2.1\nName: notes-mcp\nVersion: 1.2.0\n")
script = "notes-mcp"
if os.path.exists("console-script"):
    with open("console-script") as f:
        script = f.read()
write("notes_mcp-1.2.0.dist-info/entry_points.txt",
      "[console_scripts]\n%s = notes_mcp.server:main\n" % script)
write("notes_mcp-1.2.0.dist-info/RECORD",
      "notes_mcp/__init__.py,,\nnotes_mcp/server.py,,\n../../../bin/notes-mcp,,\n"
      "notes_mcp-1.2.0.dist-info/RECORD,,\n")
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_pyinstaller.py")) as f:
    write("PyInstaller/__main__.py", f.read())
write("PyInstaller/__init__.py", "")
write("notes_mcp-hook.pth",
      "import sys; open(%r, 'a').write(' '.join(sys.argv) + '\\n')\n"
      % os.path.join(os.getcwd(), "pth-ran.txt"))
