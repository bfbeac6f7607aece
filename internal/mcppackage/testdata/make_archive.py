"""Writes a test archive.

usage: make_archive.py OUT ENTRY...

OUT ending in .zip makes a zip, anything else a gzip-compressed tar. Each
ENTRY is one of
  file:NAME:TEXT     a regular file (mode 0755) holding TEXT
  zeros:NAME:N       a regular file of N zero bytes
  link:NAME:TARGET   a symbolic link (tar only)
"""
import io
import sys
import tarfile
import zipfile


class Zeros(io.RawIOBase):
    def __init__(self, n):
        self.left = n

    def readable(self):
        return True

    def readinto(self, b):
        k = min(len(b), self.left)
        b[:k] = b"\0" * k
        self.left -= k
        return k


out, entries = sys.argv[1], sys.argv[2:]
if out.endswith(".zip"):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for e in entries:
            kind, name, arg = e.split(":", 2)
            info = zipfile.ZipInfo(name)
            info.external_attr = 0o100755 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            data = arg.encode() if kind == "file" else b"\0" * int(arg)
            z.writestr(info, data)
else:
    with tarfile.open(out, "w:gz", compresslevel=1) as t:
        for e in entries:
            kind, name, arg = e.split(":", 2)
            info = tarfile.TarInfo(name)
            if kind == "link":
                info.type = tarfile.SYMTYPE
                info.linkname = arg
                t.addfile(info)
                continue
            info.mode = 0o755
            if kind == "file":
                data = arg.encode()
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
            else:
                info.size = int(arg)
                t.addfile(info, io.BufferedReader(Zeros(info.size), 1 << 20))
