"""Which sources of a unity target must stay out of its units.

Files of one unit share one translation unit, so a function that a file
keeps to itself (in its anonymous namespace, or static) becomes visible to
the files after it: where another file calls a function of the same name,
even one declared in a header with other parameters, that call may
silently reach the file-local one. A file is kept out of the units when a
file-local function name of it is defined or called in another file of the
same target. Reads lines "target<TAB>file|file|..." and writes one file to
keep out per line.
"""
import re
import sys

# The shared module is imported from the source tree: no byte code is left there.
sys.dont_write_bytecode = True
from cxxtext import strip_code

KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "catch", "decltype",
            "alignof", "static_assert", "defined", "operator", "noexcept", "requires"}
# A definition that starts at the first column, as code at namespace scope
# is written here; its name is the last unqualified word before "(".
DEFINITION = re.compile(r"^(?!\s)(?!#)(?!return\b)[^;{}()=]*?(?<![:\w.>])([A-Za-z_]\w*)\s*\(")
CALL = re.compile(r"(?<![:\w.>])([A-Za-z_]\w*)\s*\(")


def read(path):
    try:
        text = open(path, encoding="utf-8", errors="replace").read()
    except OSError:
        return ""
    return strip_code(text)


def local_names(text):
    found = set()
    depth = 0
    anonymous = []  # depths at which anonymous namespaces opened
    for line in text.splitlines():
        m = DEFINITION.match(line)
        if m and m.group(1) not in KEYWORDS and (
                anonymous and depth == anonymous[-1] + 1 or
                re.match(r"^(?:\w+\s+)*static\b", line)):
            found.add(m.group(1))
        if re.match(r"^\s*namespace\s*\{", line):
            anonymous.append(depth)
        depth += line.count("{") - line.count("}")
        while anonymous and depth <= anonymous[-1]:
            anonymous.pop()
    return found


def main():
    out = []
    for line in open(sys.argv[1]):
        target, _, files = line.rstrip("\n").partition("\t")
        sources = [f for f in files.split("|") if f.endswith((".cc", ".cpp", ".cxx"))]
        texts = {f: read(f) for f in sources}
        used = {f: set(CALL.findall(texts[f])) for f in sources}
        for f in sources:
            own = local_names(texts[f])
            if any(own & used[g] for g in sources if g != f):
                out.append(f)
    sys.stdout.write("".join(f + "\n" for f in out))


main()
