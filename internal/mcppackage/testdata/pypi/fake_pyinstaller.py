"""Stands in for PyInstaller: records its arguments in pyinstaller-args.json
and writes dist/<name> as a zipapp of the launcher and the collected
packages."""
import json
import os
import shutil
import sys
import sysconfig
import tempfile
import zipapp

args = sys.argv[1:]
with open("pyinstaller-args.json", "w") as f:
    json.dump({"args": args, "config": os.environ.get("PYINSTALLER_CONFIG_DIR")}, f)
name = args[args.index("--name") + 1]
dist = args[args.index("--distpath") + 1]
collect = [args[i + 1] for i, a in enumerate(args) if a == "--collect-all"]
site = sysconfig.get_paths()["purelib"]
with tempfile.TemporaryDirectory() as tmp:
    shutil.copy(args[-1], os.path.join(tmp, "__main__.py"))
    for pkg in collect:
        shutil.copytree(os.path.join(site, pkg), os.path.join(tmp, pkg))
    os.makedirs(dist, exist_ok=True)
    zipapp.create_archive(tmp, os.path.join(dist, name), interpreter="/usr/bin/python3")
os.chmod(os.path.join(dist, name), 0o755)
