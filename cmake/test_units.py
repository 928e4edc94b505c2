"""Which test files of a folder share a program, and the source that holds them.

Each test file was a program of its own; compiling six of them parsed the
standard library and the test framework six times. Files that can share a
program are compiled as one source, each file inside a namespace of its
own, so that their file-local names never meet. A file stays a program of
its own when that wrapping could change what it means:
- it has a main() or a global test environment of its own (either would
  run for every test of the merged program);
- it uses the preprocessor beyond #include (a macro would reach the files
  after it), includes after its first line of code (that header would be
  read inside the namespace), opens a named namespace (it would no longer
  reach the one it names), declares what lives outside it (extern), or
  declares what the whole program shares (an interface's traits, the
  module's object map);
- code at namespace scope changes the process when the program starts
  (environment, signals, locale: that would reach every merged test).
Two files that name the same test suite go to different programs.

  test_units.py plan <listing>
      reads lines "group<TAB>file|file|..." and writes a line
      "group<TAB>file|file|..." for each program of two or more files;
      files not written stay programs of their own.
  test_units.py write <source> <file>...
      writes the program's source (only when it changes): every file's
      includes first, then each file inside its namespace. Fails when a
      file no longer qualifies (the build folder must be configured anew).
"""
import os
import re
import sys

# The shared module is imported from the source tree: no byte code is left there.
sys.dont_write_bytecode = True
from cxxtext import strip_code

BATCH = 6
SUITE = re.compile(r"^\s*(?:TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P|TYPED_TEST_SUITE|"
                   r"TYPED_TEST_SUITE_P|REGISTER_TYPED_TEST_SUITE_P)\s*\(\s*(\w+)", re.M)
INSTANTIATED = re.compile(r"^\s*INSTANTIATE_(?:TYPED_)?TEST_SUITE_P\s*\(\s*\w+\s*,\s*(\w+)", re.M)
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
# Calls that change the process for whatever runs after them.
PROCESS_WIDE = re.compile(r"\b(setenv|putenv|unsetenv|g_setenv|g_unsetenv|chdir|signal|sigaction|"
                          r"atexit|prctl|umask|setlocale|CoInitialize\w*|AddGlobalTestEnvironment|"
                          r"InitGoogle\w*|gtk_init\w*|gdk_init\w*)\s*\(")


def kept_out(text):
    """Why a file (comments and strings stripped) must stay alone, or None."""
    if re.search(r"\bmain\s*\(\s*(int|void|\))", text):
        return "main"
    code_seen = False
    for line in text.splitlines():
        s = line.strip()
        if not s:
            continue
        if s.startswith("#"):
            if re.match(r"#\s*include\b", s):
                if code_seen:
                    return "include after code"
                continue
            if re.match(r"#\s*pragma\s+once", s):
                continue
            return "preprocessor"
        code_seen = True
    if re.search(r"^namespace\s+\w+(::\w+)*\s*\{", text, re.M):
        return "a named namespace of its own"
    if re.search(r"^\s*extern\b", text, re.M):
        return "declares what lives outside it"
    if re.search(r"\b(COM_DECLARE_INTERFACE|BEGIN_OBJECT_MAP)\s*\(", text):
        return "declares for the whole program"
    scopes = []  # for each open brace: whether it opened a namespace
    for line in text.splitlines():
        if all(scopes) and PROCESS_WIDE.search(line):
            return "process-wide code at start: " + line.strip()
        for i, ch in enumerate(line):
            if ch == "{":
                scopes.append(bool(re.search(r"\bnamespace\b[^{;]*$", line[:i])))
            elif ch == "}" and scopes:
                scopes.pop()
    return None


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def plan(listing):
    out = []
    for line in open(listing):
        group, _, files = line.rstrip("\n").partition("\t")
        chunks = []
        for f in files.split("|"):
            try:
                text = strip_code(read(f))
            except OSError:
                continue
            if kept_out(text):
                continue
            suites = set(SUITE.findall(text)) | set(INSTANTIATED.findall(text))
            for c in chunks:
                if len(c[0]) < BATCH and not (c[1] & suites):
                    c[0].append(f)
                    c[1].update(suites)
                    break
            else:
                chunks.append(([f], set(suites)))
        out += [group + "\t" + "|".join(c[0]) + "\n" for c in chunks if len(c[0]) > 1]
    sys.stdout.write("".join(out))


def write(source, files):
    includes = []
    for f in files:
        why = kept_out(strip_code(read(f)))
        if why:
            sys.exit(f"{f} can no longer share a test program ({why}): configure the build again")
        for line in read(f).splitlines():
            m = INCLUDE.match(line)
            if not m:
                continue
            name = m.group(2)
            # A quoted name is looked for beside the including file first.
            beside = os.path.join(os.path.dirname(f), name)
            if m.group(1) == '"' and os.path.exists(beside):
                name = os.path.abspath(beside)
            entry = f'#include "{name}"' if m.group(1) == '"' else f"#include <{name}>"
            if entry not in includes:
                includes.append(entry)
    text = "// Generated: test files sharing one program.\n" + "\n".join(includes) + "\n"
    for i, f in enumerate(files):
        text += f'\nnamespace lumora_test_file_{i} {{\n#include "{os.path.abspath(f)}"\n}}\n'
    try:
        if read(source) == text:
            return
    except OSError:
        pass
    with open(source + ".tmp", "w", encoding="utf-8") as out:
        out.write(text)
    os.replace(source + ".tmp", source)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "plan":
        plan(sys.argv[2])
    elif len(sys.argv) >= 4 and sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3:])
    else:
        sys.exit(__doc__)
