#!/usr/bin/env python3
"""Writes the field map of fieldmap.xml into a stylesheet template.

usage: genfieldmap.py FIELDMAP TEMPLATE OUTPUT

The template holds the line "@FIELD_MAP@" (leading spaces allowed) where the
map's field elements go, one a line at that line's indentation; the template
itself supplies the enclosing xsl:variable element. Every stylesheet gets
every entry: the runner and the broker must answer the same fields.
"""
import sys
import xml.etree.ElementTree as ET
from xml.sax.saxutils import quoteattr

ATTRIBUTES = ("name", "match", "property-set", "property", "undoEmailHack")


def field_lines(fieldmap):
    root = ET.parse(fieldmap).getroot()
    if root.tag != "field-map":
        raise SystemExit(f"{fieldmap}: the root element is not field-map")
    lines = []
    for field in root.findall("field"):
        if not field.get("name") or not field.get("match"):
            raise SystemExit(f"{fieldmap}: a field without name or match")
        text = "<field"
        for attribute in ATTRIBUTES:
            value = field.get(attribute)
            if value is not None:
                text += f" {attribute}={quoteattr(value)}"
        lines.append(text + "/>")
    return lines


def main(argv):
    if len(argv) != 3:
        raise SystemExit(__doc__)
    fieldmap, template, output = argv
    fields = field_lines(fieldmap)
    out = []
    placed = False
    with open(template, encoding="utf-8") as f:
        for line in f:
            if line.strip() == "@FIELD_MAP@":
                indent = line[: len(line) - len(line.lstrip())]
                out.extend(indent + field + "\n" for field in fields)
                placed = True
            else:
                out.append(line)
    if not placed:
        raise SystemExit(f"{template}: no @FIELD_MAP@ line")
    text = "".join(out)
    # Rewritten only when it changes, so that dependants are not rebuilt.
    try:
        with open(output, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main(sys.argv[1:])
