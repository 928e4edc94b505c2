#!/usr/bin/env python3
"""Generates a D-Bus service's method table from its introspection data.

From an introspection file with one interface come, in a C++ namespace:

    extern const char kIntrospection[];   // the file's text
    // one declaration per method, which the service defines: [in] arguments
    // by value (a string as const std::string&), [out] arguments through
    // pointers; a type without a C++ counterpart passes as GVariant* (in:
    // borrowed; out: a new reference, floating or not, that the reply takes)
    void CreateCatalog(const std::string& name, const std::string& location,
                       std::string* catalog);
    // unpacks `args`, calls the method's function and builds its reply tuple
    // (nullptr when it answers nothing); false for a method the interface
    // does not have
    bool dispatch(const char* method, GVariant* args, GVariant** reply);

The bus checks a call's arguments against the introspection data before
it reaches the table, so the arguments are unpacked as declared.

usage: dbusgen.py --xml IN.xml --namespace NS --header OUT.h --cpp OUT.cc
"""

import argparse
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

# D-Bus type: (C++ in type, C++ out type, unpack from a GVariant* v, pack value x)
BASIC = {
    "s": ("const std::string&", "std::string", "g_variant_get_string(v, nullptr)",
          "g_variant_new_string({}.c_str())"),
    "o": ("const std::string&", "std::string", "g_variant_get_string(v, nullptr)",
          "g_variant_new_object_path({}.c_str())"),
    "b": ("bool", "bool", "g_variant_get_boolean(v) != FALSE", "g_variant_new_boolean({})"),
    "y": ("uint8_t", "uint8_t", "g_variant_get_byte(v)", "g_variant_new_byte({})"),
    "n": ("int16_t", "int16_t", "g_variant_get_int16(v)", "g_variant_new_int16({})"),
    "q": ("uint16_t", "uint16_t", "g_variant_get_uint16(v)", "g_variant_new_uint16({})"),
    "i": ("int32_t", "int32_t", "g_variant_get_int32(v)", "g_variant_new_int32({})"),
    "u": ("uint32_t", "uint32_t", "g_variant_get_uint32(v)", "g_variant_new_uint32({})"),
    "x": ("int64_t", "int64_t", "g_variant_get_int64(v)", "g_variant_new_int64({})"),
    "t": ("uint64_t", "uint64_t", "g_variant_get_uint64(v)", "g_variant_new_uint64({})"),
    "d": ("double", "double", "g_variant_get_double(v)", "g_variant_new_double({})"),
}

CXX_WORDS = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char",
    "class", "const", "continue", "default", "delete", "do", "double", "else", "enum",
    "explicit", "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline",
    "int", "long", "mutable", "namespace", "new", "noexcept", "not", "nullptr", "operator",
    "or", "private", "protected", "public", "register", "return", "short", "signed", "sizeof",
    "static", "struct", "switch", "template", "this", "throw", "true", "try", "typedef",
    "typeid", "typename", "union", "unsigned", "using", "virtual", "void", "volatile",
    "while", "args", "reply", "method",
}

IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class Error(Exception):
    pass


class Arg:
    def __init__(self, name, signature, out):
        self.name = name
        self.signature = signature
        self.out = out
        self.basic = BASIC.get(signature)

    def declaration(self):
        if self.out:
            return "%s* %s" % (self.basic[1] if self.basic else "GVariant*", self.name)
        return "%s %s" % (self.basic[0] if self.basic else "GVariant*", self.name)


class Method:
    def __init__(self, element):
        self.name = element.get("name", "")
        if not IDENT.match(self.name):
            raise Error("method name %r is not a C++ name" % self.name)
        self.args = []
        seen = set()
        for n, a in enumerate(element.findall("arg")):
            name = a.get("name") or "arg%d" % n
            signature = a.get("type")
            if not signature:
                raise Error("%s: argument %s has no type" % (self.name, name))
            if not IDENT.match(name) or name in CXX_WORDS:
                name = "arg%d" % n
            if name in seen:
                raise Error("%s: two arguments named %s" % (self.name, name))
            seen.add(name)
            self.args.append(Arg(name, signature, a.get("direction", "in") == "out"))
        self.ins = [a for a in self.args if not a.out]
        self.outs = [a for a in self.args if a.out]

    def declaration(self):
        return "void %s(%s)" % (self.name, ", ".join(a.declaration() for a in self.ins + self.outs))


def read(path):
    try:
        root = ElementTree.parse(path).getroot()
    except ElementTree.ParseError as e:
        raise Error(str(e))
    interfaces = root.findall("interface")
    if len(interfaces) != 1:
        raise Error("one interface expected, %d found" % len(interfaces))
    methods = [Method(m) for m in interfaces[0].findall("method")]
    names = [m.name for m in methods]
    if len(set(names)) != len(names):
        raise Error("a method is declared twice")
    return interfaces[0].get("name"), methods


def cxx_string(text):
    # A raw string whose delimiter the text does not hold.
    delimiter = "xml"
    while (")" + delimiter + '"') in text:
        delimiter += "_"
    return 'R"%s(%s)%s"' % (delimiter, text, delimiter)


def header(source, namespace, interface, methods):
    out = [
        "// Generated from %s by platform/index/dbusgen.py: do not edit." % source,
        "// The method table of the D-Bus interface %s." % interface,
        "#pragma once",
        "",
        "#include <gio/gio.h>",
        "",
        "#include <cstdint>",
        "#include <string>",
        "",
        "namespace %s {" % namespace,
        "",
        "extern const char kIntrospection[];",
        "",
        "// Defined by the service.",
    ]
    out += ["%s;" % m.declaration() for m in methods]
    out += [
        "",
        "// Calls the function of `method` with `args` and sets `reply` to its",
        "// answer (nullptr when it has none); false when there is no such method.",
        "bool dispatch(const char* method, GVariant* args, GVariant** reply);",
        "",
        "}  // namespace %s" % namespace,
        "",
    ]
    return "\n".join(out)


def call(method):
    body = []
    # Unpacked values outlive their GVariant (strings are copied).
    for n, a in enumerate(method.ins):
        if a.basic:
            body.append("    %s %s;" % (a.basic[1], a.name))
            body.append("    {")
            body.append("      GVariant* v = g_variant_get_child_value(args, %d);" % n)
            body.append("      %s = %s;" % (a.name, a.basic[2]))
            body.append("      g_variant_unref(v);")
            body.append("    }")
        else:
            body.append("    GVariant* %s = g_variant_get_child_value(args, %d);" % (a.name, n))
            body.append("    Unref %s_ref{%s};" % (a.name, a.name))
    for a in method.outs:
        if a.basic:
            body.append("    %s %s{};" % (a.basic[1], a.name))
        else:
            body.append("    GVariant* %s = nullptr;" % a.name)
    arguments = [a.name for a in method.ins] + ["&" + a.name for a in method.outs]
    variants = [a for a in method.outs if not a.basic]
    if variants:
        body.append("    try {")
        body.append("      %s(%s);" % (method.name, ", ".join(arguments)))
        body.append("    } catch (...) {")
        for a in variants:
            body.append("      drop(%s);" % a.name)
        body.append("      throw;")
        body.append("    }")
        for a in variants:
            body.append("    if (!%s) {" % a.name)
            for b in variants:
                if b is not a:
                    body.append("      drop(%s);" % b.name)
            body.append('      throw std::logic_error("%s gave no %s");' % (method.name, a.name))
            body.append("    }")
    else:
        body.append("    %s(%s);" % (method.name, ", ".join(arguments)))
    if method.outs:
        body.append("    GVariant* children[] = {%s};" % ", ".join(
            a.basic[3].format(a.name) if a.basic else a.name for a in method.outs))
        body.append("    *reply = g_variant_new_tuple(children, %d);" % len(method.outs))
    else:
        body.append("    *reply = nullptr;")
    body.append("    return true;")
    return body


def source(source, namespace, header_name, text, methods):
    out = [
        "// Generated from %s by platform/index/dbusgen.py: do not edit." % source,
        '#include "%s"' % header_name,
        "",
        "#include <cstring>",
        "#include <stdexcept>",
        "",
        "namespace %s {" % namespace,
        "",
        "const char kIntrospection[] = %s;" % cxx_string(text),
        "",
        "namespace {",
        "",
        "struct Unref {",
        "  GVariant* v;",
        "  ~Unref() { g_variant_unref(v); }",
        "};",
        "",
        "// An answer not handed on (floating or not).",
        "[[maybe_unused]] void drop(GVariant* v) {",
        "  if (v) g_variant_unref(g_variant_ref_sink(v));",
        "}",
        "",
        "}  // namespace",
        "",
        "bool dispatch(const char* method, GVariant* args, GVariant** reply) {",
        "  (void)args;",
    ]
    for m in methods:
        out.append('  if (std::strcmp(method, "%s") == 0) {' % m.name)
        out += call(m)
        out.append("  }")
    out += [
        "  *reply = nullptr;",
        "  return false;",
        "}",
        "",
        "}  // namespace %s" % namespace,
        "",
    ]
    return "\n".join(out)


def write(path, text):
    # Unchanged output keeps its time, so that nothing rebuilds for nothing.
    try:
        with open(path) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, "w") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--xml", required=True)
    parser.add_argument("--namespace", required=True)
    parser.add_argument("--header", required=True)
    parser.add_argument("--cpp", required=True)
    parser.add_argument("--include", help="how the source includes the header")
    options = parser.parse_args()
    try:
        interface, methods = read(options.xml)
    except Error as e:
        print("dbusgen: %s: %s" % (options.xml, e), file=sys.stderr)
        return 1
    with open(options.xml) as f:
        text = f.read()
    name = os.path.basename(options.xml)
    include = options.include or os.path.basename(options.header)
    write(options.header, header(name, options.namespace, interface, methods))
    write(options.cpp, source(name, options.namespace, include, text, methods))
    return 0


if __name__ == "__main__":
    sys.exit(main())
