#!/usr/bin/env python3
"""Builds a tar archive from a JSON description, for tests and benchmarks.

usage: make_tar.py LAYOUT.json OUT.tar

LAYOUT: {"format": "pax" | "gnu" | "ustar", "entries": [ENTRY, ...]}
ENTRY kinds:
  {"kind": "global", "records": {key: value}}            PAX global header
  {"kind": "file", "name": N, "data": TEXT}               regular file with TEXT as content
  {"kind": "file", "name": N, "random_size": BYTES}       regular file of pseudo-random bytes
  {"kind": "file", "name": N, "text_size": BYTES}         regular file of compressible text
  {"kind": "file", "name": N, "declared_size": BYTES}     header only: declares BYTES, no content
  {"kind": "dir", "name": N}
  {"kind": "symlink" | "hardlink", "name": N, "target": T}
  {"kind": "raw", "name": N, "type": "3"}                 any other type byte, no content
  {"kind": "extended", "records": {key: value}}          a bare PAX extended header ("x")
  {"kind": "extended", "filler": BYTES}                   one of about BYTES of tiny distinct records
  {"kind": "gnu_long", "type": "L" | "K", "name": N}      a bare GNU long-name header (N may hold NUL)
  {"kind": "repeat", "count": C, "entry": ENTRY}          ENTRY written C times (fillers differ)
Optional on every entry: "mode" (integer), "pax" (per-entry PAX records), "legacy" (write the
type byte as NUL instead of "0"/"5").
"""
import io
import json
import random
import sys
import tarfile

FORMATS = {"pax": tarfile.PAX_FORMAT, "gnu": tarfile.GNU_FORMAT, "ustar": tarfile.USTAR_FORMAT}


def entry_info(layout):
    info = tarfile.TarInfo(layout["name"])
    info.mtime = 1700000000
    info.uname = info.gname = "root"
    kind = layout["kind"]
    if kind == "file":
        info.type = tarfile.REGTYPE
        info.mode = layout.get("mode", 0o644)
    elif kind == "dir":
        info.type = tarfile.DIRTYPE
        info.mode = layout.get("mode", 0o755)
    elif kind == "symlink":
        info.type = tarfile.SYMTYPE
        info.linkname = layout["target"]
    elif kind == "hardlink":
        info.type = tarfile.LNKTYPE
        info.linkname = layout["target"]
    elif kind == "raw":
        info.type = layout["type"].encode()
    if layout.get("legacy"):
        info.type = tarfile.AREGTYPE
    if "pax" in layout:
        info.pax_headers = layout["pax"]
    return info


def record(key):
    """One "<length> <key>=\\n" PAX record with an empty value."""
    rest = len(key) + 3
    for digits in range(1, 10):
        if len(str(digits + rest)) == digits:
            return "%d %s=\n" % (digits + rest, key)


def filler_header(kind, size, seed):
    """A PAX header of about `size` bytes of tiny records whose keys differ by seed."""
    parts, total, i = [], 0, 0
    while total < size:
        part = record("k%x.%x" % (seed, i))
        parts.append(part)
        total += len(part)
        i += 1
    body = "".join(parts).encode()
    info = tarfile.TarInfo("pax_header")
    info.type = kind
    info.size = len(body)
    padding = b"\0" * ((512 - len(body) % 512) % 512)
    return info.tobuf(tarfile.USTAR_FORMAT) + body + padding


def main():
    with open(sys.argv[1]) as f:
        layout = json.load(f)
    fmt = FORMATS[layout.get("format", "pax")]
    rng = random.Random(7)
    with open(sys.argv[2], "wb") as out:
        tar = tarfile.open(fileobj=out, mode="w", format=fmt, encoding="utf-8")
        entries = []
        for entry in layout["entries"]:
            if entry["kind"] == "repeat":
                entries.extend(dict(entry["entry"], seed=j) for j in range(entry["count"]))
            else:
                entries.append(entry)
        for entry in entries:
            block = None
            if entry["kind"] in ("global", "extended"):
                kind = tarfile.XGLTYPE if entry["kind"] == "global" else tarfile.XHDTYPE
                if "records" in entry:
                    block = tarfile.TarInfo("pax_header")._create_pax_generic_header(
                        entry["records"], kind, "utf-8")
                else:
                    block = filler_header(kind, entry["filler"], entry.get("seed", 0))
            elif entry["kind"] == "gnu_long":
                block = tarfile.TarInfo._create_gnu_long_header(
                    entry["name"], entry["type"].encode(), "utf-8", "strict")
            if block is not None:
                tar.fileobj.write(block)
                tar.offset += len(block)
                continue
            info = entry_info(entry)
            if "data" in entry:
                payload = entry["data"].encode()
                info.size = len(payload)
                tar.addfile(info, io.BytesIO(payload))
            elif "random_size" in entry:
                info.size = entry["random_size"]
                tar.addfile(info, io.BytesIO(rng.randbytes(info.size)))
            elif "text_size" in entry:
                words = [b"alpha", b"beta", b"gamma", b"delta", b"plugin", b"agent", b"\n"]
                chunks = []
                size = 0
                while size < entry["text_size"]:
                    word = rng.choice(words) + b" "
                    chunks.append(word)
                    size += len(word)
                payload = b"".join(chunks)[:entry["text_size"]]
                info.size = len(payload)
                tar.addfile(info, io.BytesIO(payload))
            elif "declared_size" in entry:
                info.size = entry["declared_size"]
                tar.addfile(info)
            else:
                tar.addfile(info)
        tar.close()


if __name__ == "__main__":
    main()
