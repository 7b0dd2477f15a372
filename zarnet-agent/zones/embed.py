#!/usr/bin/env python3
"""Turns a zoneinfo folder into the agent's own copy of the time-zone database.

    embed.py ZONEINFO OUT_DIR

writes OUT_DIR/zones.bin (the TZif data of every zone, each distinct file once) and
OUT_DIR/zones.cpp (the sorted table of names with their place in the blob, the
database's release, and the blob itself pulled in by the assembler). Only real zones
are taken: TZif files outside the posix/ and right/ copies, never "localtime" or
"posixrules", which name the machine's own settings rather than a zone.
"""

import hashlib
import os
import sys

SKIPPED_FOLDERS = {"posix", "right"}
SKIPPED_NAMES = {"localtime", "posixrules"}


def zones(root):
    for folder, subfolders, files in os.walk(root):
        if folder == root:
            subfolders[:] = [d for d in subfolders if d not in SKIPPED_FOLDERS]
        subfolders.sort()
        for file in sorted(files):
            path = os.path.join(folder, file)
            name = os.path.relpath(path, root).replace(os.sep, "/")
            if name in SKIPPED_NAMES:
                continue
            with open(path, "rb") as f:
                data = f.read()
            if data.startswith(b"TZif"):
                yield name, data


def release(root):
    try:
        with open(os.path.join(root, "tzdata.zi"), encoding="ascii") as f:
            first = f.readline().split()
        if len(first) == 3 and first[:2] == ["#", "version"]:
            return first[2]
    except OSError:
        pass
    return "unknown"


def main():
    root, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    blob = bytearray()
    placed = {}
    table = []
    for name, data in zones(root):
        digest = hashlib.sha256(data).digest()
        if digest not in placed:
            placed[digest] = (len(blob), len(data))
            blob += data
        table.append((name, *placed[digest]))
    if not table:
        sys.exit(f"embed.py: no zones in {root}")
    table.sort()

    bin_path = os.path.join(out, "zones.bin")
    with open(bin_path + ".tmp", "wb") as f:
        f.write(blob)
    os.replace(bin_path + ".tmp", bin_path)

    lines = [
        "// Generated from the zoneinfo folder at build time; do not edit.",
        # The blob's digest makes a changed blob a changed source, for the compiler
        # cache as for the build.
        f"// zones.bin sha256 {hashlib.sha256(blob).hexdigest()}",
        '#include "extras/zone_table.hpp"',
        "",
        'asm(".section .rodata\\n"',
        '    ".balign 16\\n"',
        '    "zarnet_zone_blob:\\n"',
        f'    ".incbin \\"{bin_path}\\"\\n"',
        '    ".previous\\n");',
        'extern "C" __attribute__((visibility("hidden"))) const unsigned char zarnet_zone_blob[];',
        "",
        "namespace zarnet_agent::extras::zone_table {",
        "namespace {",
        "constexpr Entry all[] = {",
    ]
    lines += [f'    {{"{name}", {offset}, {size}}},' for name, offset, size in table]
    lines += [
        "};",
        "}  // namespace",
        "",
        f'const std::string_view release = "{release(root)}";',
        "const std::span<const Entry> entries{all};",
        "",
        "std::string_view bytes(const Entry& entry) {",
        "  return {reinterpret_cast<const char*>(zarnet_zone_blob) + entry.offset, entry.size};",
        "}",
        "",
        "}  // namespace zarnet_agent::extras::zone_table",
        "",
    ]
    cpp_path = os.path.join(out, "zones.cpp")
    with open(cpp_path + ".tmp", "w", encoding="ascii") as f:
        f.write("\n".join(lines))
    os.replace(cpp_path + ".tmp", cpp_path)


if __name__ == "__main__":
    main()
