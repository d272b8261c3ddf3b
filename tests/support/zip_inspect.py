#!/usr/bin/python3
"""An independent reader of zip archives for the tests: Python's zipfile, not libzip.

zip_inspect.py ARCHIVE [MEMBER...]
prints one JSON object: "entries", in the archive's order, each with its name, DOS date and time
(year, month, day, hour, minute, second), external attributes, host system, flag bits, compression
method, CRC, sizes and the SHA-256 of its content (the CRC checked on the read); and "texts", the
content of each MEMBER named on the command line, as UTF-8 text.
"""
import hashlib
import json
import sys
import zipfile


def main():
    path = sys.argv[1]
    out = {"entries": [], "texts": {}}
    with zipfile.ZipFile(path) as archive:
        for info in archive.infolist():
            with archive.open(info) as member:
                digest = hashlib.sha256()
                while True:
                    chunk = member.read(1 << 20)
                    if not chunk:
                        break
                    digest.update(chunk)
            out["entries"].append({
                "name": info.filename,
                "date_time": list(info.date_time),
                "external_attr": info.external_attr,
                "create_system": info.create_system,
                "flag_bits": info.flag_bits,
                "compress_type": info.compress_type,
                "crc": info.CRC,
                "file_size": info.file_size,
                "compress_size": info.compress_size,
                "sha256": digest.hexdigest(),
            })
        for name in sys.argv[2:]:
            out["texts"][name] = archive.read(name).decode("utf-8")
    json.dump(out, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
