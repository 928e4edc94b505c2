#!/usr/bin/env python3
"""Writes the programs menu's entry "Brevimark Lumora", which starts the viewer.

    menu-entry.py PROGRAM ENTRY_FILE

The program's path is quoted as desktop entries require, so that a prefix
holding blanks, quotes, "$" or "%" still names the program.
"""
import os
import sys

RESERVED = set(" \t\n\"'\\><~|&;$*?#()`")


def exec_argument(argument):
    if argument and not set(argument) & RESERVED:
        quoted = argument
    else:
        quoted = '"' + "".join("\\" + c if c in '"`$\\' else c for c in argument) + '"'
    # The key's value is a string: its own escape doubles each backslash.
    return quoted.replace("\\", "\\\\").replace("%", "%%")


def main():
    program, entry = sys.argv[1], sys.argv[2]
    os.makedirs(os.path.dirname(entry) or ".", exist_ok=True)
    text = (
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Brevimark Lumora\n"
        "Comment=Search your documents, mail, contacts and feeds in one stream\n"
        "Exec=" + exec_argument(program) + "\n"
        "Terminal=false\n"
        "Categories=Office;Utility;\n"
    )
    with open(entry + ".new", "w", encoding="utf-8") as out:
        out.write(text)
    os.replace(entry + ".new", entry)


if __name__ == "__main__":
    main()
