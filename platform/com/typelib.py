#!/usr/bin/env python3
"""Generates C++ from a type library description.

A description is a small subset of IDL:

    import "platform/other/thing.idl";          // types of another description
    cpp_quote("#include \\"platform/xml/dom.h\\"")  // a line for the header
    [dual] interface IXMLDOMDocument2;          // an interface declared elsewhere

    [uuid(...), version(1.0), helpstring("..."), appid(...)]
    library QORPropertiesLib {
        typedef [v1_enum] enum tagKind { KIND_A = 0, KIND_B } Kind;

        [uuid(...), dual]
        interface IProperties : IDispatch {
            [id(1)] HRESULT getProperty([in] BSTR section, [out, retval] BSTR* value);
            [id(2), propget] HRESULT name([out, retval] BSTR* value);
            [id(2), propput] HRESULT name([in] BSTR value);
            [id(3)] HRESULT run([in, optional, defaultvalue(5)] long times);
        };

        [uuid(...)]
        dispinterface _IPropertiesEvents {
            properties:
            methods:
                [id(1)] void changed([in] BSTR key);
        };

        [uuid(...), helpstring("Properties Class"), progid("QORProperties.Properties.1"),
         threading(apartment), singleuse]
        coclass Properties {
            [default] interface IProperties;
            [default, source] dispinterface _IPropertiesEvents;
        };
    };

Attributes beyond MIDL's: appid(...) on the library (written under AppID by
"RegServer"), with appidkey("Name.EXE") the key that points to it (else the
program's file name); on a coclass progid("Lib.Class.N") (the version-independent
ProgID is the same without ".N", or vi_progid("...")), threading(apartment |
free | both | neutral) (ThreadingModel of an in-process server) and
singleuse (a new server process per object); control(n) on an ActiveX
control, n its OLEMISC flags, with toolboxbitmap(n) its library's bitmap
(the keys Control, ToolboxBitmap32, MiscStatus and Version); hostprocess on an in-process
class that pages create in the program hosting their view (registry value
"HostProcess"), never in the web process; foreign on a coclass that the
library describes but another server serves: its CLSID_ and CoClassInfo_, and
the interfaces that only foreign coclasses name, are generated inside
`namespace <library>` (QORTOOLSLib::CLSID_Download), so that the program
serving the class can include both descriptions. Members without id(n) are
numbered from 1 in order. A parameter without direction is [in].

From it come, for every interface, the C++ declaration (pure virtual methods
in declaration order, property accessors named get_/put_/putref_), its
IID_/DIID_ constant, InterfaceTraits and an IFooPtr smart pointer; for every
automation interface (dual, oleautomation, dispinterface or derived from
IDispatch) its description, the dispatch table that calls the C++ methods
by name and the typed proxy that calls them over the wire; for every event
interface a CProxy<name><T> connection point (CProxy_IFooEvents for
_IFooEvents) with Fire_ methods; for every
coclass its CLSID_ and registration data; and the library's LIBID_ and its
self-registration.

Non-automation interfaces are declared only (types pass through as written)
and stay in-process.

usage: typelib.py --root SRC --source REL.idl --header OUT.h --cpp OUT.cc [--depfile OUT.d]
"""

import argparse
import os
import re
import sys

TOKEN = re.compile(r"""
    (?P<space>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<pre>\#[^\n]*)
  | (?P<guid>[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})
  | (?P<string>"(?:[^"\\]|\\.)*")
  | (?P<number>0[xX][0-9A-Fa-f]+|\d+(?:\.\d+)?)
  | (?P<ident>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<punct>[\[\](){};,:*=.<>\-+|])
""", re.VERBOSE | re.DOTALL)


class IdlError(Exception):
    pass


class Token:
    def __init__(self, kind, text, line):
        self.kind, self.text, self.line = kind, text, line

    def __repr__(self):
        return f"{self.kind}:{self.text}"


def tokenize(text, path):
    tokens, pos, line = [], 0, 1
    while pos < len(text):
        m = TOKEN.match(text, pos)
        if not m:
            raise IdlError(f"{path}:{line}: cannot read {text[pos:pos + 20]!r}")
        kind = m.lastgroup
        value = m.group(kind)
        if kind not in ("space", "comment", "pre"):
            tokens.append(Token(kind, value, line))
        line += value.count("\n")
        pos = m.end()
    tokens.append(Token("end", "", line))
    return tokens


def unquote(text):
    if len(text) >= 2 and text[0] == '"' and text[-1] == '"':
        body = text[1:-1]
        return re.sub(r'\\(.)', lambda m: {'n': '\n', 't': '\t'}.get(m.group(1), m.group(1)), body)
    return text


def cstring(text):
    return '"' + text.replace('\\', '\\\\').replace('"', '\\"').replace('\n', '\\n') + '"'


# --------------------------------------------------------------------- model
class Param:
    def __init__(self, name, type_text, attrs):
        self.name, self.type_text, self.attrs = name, type_text, attrs

    def has(self, a):
        return a in self.attrs


class Member:
    def __init__(self, name, attrs, params, returns):
        self.name, self.attrs, self.params, self.returns = name, attrs, params, returns
        self.dispid = None

    @property
    def kind(self):
        if "propget" in self.attrs:
            return "DISPATCH_PROPERTYGET"
        if "propput" in self.attrs:
            return "DISPATCH_PROPERTYPUT"
        if "propputref" in self.attrs:
            return "DISPATCH_PROPERTYPUTREF"
        return "DISPATCH_METHOD"

    @property
    def cpp_name(self):
        if "propget" in self.attrs:
            return "get_" + self.name
        if "propput" in self.attrs:
            return "put_" + self.name
        if "propputref" in self.attrs:
            return "putref_" + self.name
        return self.name


class Interface:
    def __init__(self, name, attrs, base, members, dispinterface, local):
        self.name, self.attrs, self.base = name, attrs, base
        self.members, self.dispinterface, self.local = members, dispinterface, local
        self.automation = False
        self.declared_only = False  # forward declaration of a type from elsewhere

    @property
    def iid_name(self):
        return ("DIID_" if self.dispinterface else "IID_") + self.name


class Enum:
    def __init__(self, tag, name, values):
        self.tag, self.name, self.values = tag, name, values


class CoClass:
    def __init__(self, name, attrs, entries):
        self.name, self.attrs, self.entries = name, attrs, entries


class Library:
    def __init__(self):
        self.name, self.attrs = None, {}
        self.interfaces, self.enums, self.coclasses = [], [], []
        self.imports, self.cpp_quotes = [], []


# --------------------------------------------------------------------- parser
class Parser:
    def __init__(self, tokens, path):
        self.t, self.i, self.path = tokens, 0, path

    def peek(self, k=0):
        return self.t[self.i + k]

    def next(self):
        tok = self.t[self.i]
        self.i += 1
        return tok

    def error(self, message, tok=None):
        tok = tok or self.peek()
        return IdlError(f"{self.path}:{tok.line}: {message} (at {tok.text!r})")

    def expect(self, text):
        tok = self.next()
        if tok.text != text:
            raise self.error(f"expected {text!r}", tok)
        return tok

    def accept(self, text):
        if self.peek().text == text:
            self.i += 1
            return True
        return False

    def ident(self):
        tok = self.next()
        if tok.kind != "ident":
            raise self.error("expected a name", tok)
        return tok.text

    def attributes(self):
        """[a, b(x), c("y")] -> {name: value or True}; absent -> {}."""
        attrs = {}
        if not self.accept("["):
            return attrs
        while not self.accept("]"):
            name = self.ident()
            value = True
            if self.accept("("):
                parts, depth = [], 0
                while True:
                    tok = self.next()
                    if tok.kind == "end":
                        raise self.error("unclosed attribute")
                    if tok.text == "(":
                        depth += 1
                    elif tok.text == ")":
                        if depth == 0:
                            break
                        depth -= 1
                    parts.append(tok)
                if len(parts) == 1 and parts[0].kind == "string" and name == "defaultvalue":
                    # Kept quoted: a default text becomes a C++ literal.
                    value = parts[0].text
                elif len(parts) == 1 and parts[0].kind == "string":
                    value = unquote(parts[0].text)
                else:
                    value = "".join(p.text for p in parts)
            attrs[name] = value
            self.accept(",")
        return attrs

    def declaration(self, terminators):
        """Type words and '*'s, then a name, ending before one of `terminators`."""
        toks = []
        while self.peek().text not in terminators:
            tok = self.next()
            if tok.kind == "end":
                raise self.error("unexpected end")
            if tok.text == "(" and toks and toks[-1].text == "SAFEARRAY":
                raise self.error("SAFEARRAY parameters are not supported; use VARIANT")
            if tok.text != "const":
                toks.append(tok)
        if len(toks) < 2 or toks[-1].kind != "ident":
            raise self.error("expected a type and a name")
        words = [t.text for t in toks[:-1]]
        text = " ".join(words).replace(" *", "*")
        return text, toks[-1].text

    def params(self):
        self.expect("(")
        params = []
        if self.accept(")"):
            return params
        if self.peek().text == "void" and self.peek(1).text == ")":
            self.next()
            self.next()
            return params
        while True:
            attrs = self.attributes()
            type_text, name = self.declaration((",", ")"))
            params.append(Param(name, type_text, attrs))
            if self.accept(")"):
                return params
            self.expect(",")

    def interface_body(self):
        members = []
        self.expect("{")
        while not self.accept("}"):
            attrs = self.attributes()
            returns, name = self.declaration(("(",))
            params = self.params()
            self.expect(";")
            members.append(Member(name, attrs, params, returns))
        self.accept(";")
        return members

    def dispinterface_body(self):
        members = []
        self.expect("{")
        section = "methods"
        while not self.accept("}"):
            if self.peek().text in ("properties", "methods") and self.peek(1).text == ":":
                section = self.next().text
                self.next()
                continue
            attrs = self.attributes()
            if section == "properties":
                type_text, name = self.declaration((";",))
                self.expect(";")
                get_attrs = dict(attrs, propget=True)
                members.append(Member(name, get_attrs,
                                      [Param("value", type_text + "*", {"out": True, "retval": True})],
                                      "HRESULT"))
                if "readonly" not in attrs:
                    put_attrs = dict(attrs, propput=True)
                    members.append(Member(name, put_attrs, [Param("value", type_text, {"in": True})],
                                          "HRESULT"))
            else:
                type_text, name = self.declaration(("(",))
                params = self.params()
                self.expect(";")
                members.append(Member(name, attrs, params, type_text))
        self.accept(";")
        return members

    def enum(self):
        # after "typedef [attrs]" or at "enum"
        self.expect("enum")
        tag = self.ident() if self.peek().kind == "ident" else None
        self.expect("{")
        values, last = [], -1
        while not self.accept("}"):
            name = self.ident()
            if self.accept("="):
                text = ""
                while self.peek().text not in (",", "}"):
                    text += self.next().text
                value = int(text, 0)
            else:
                value = last + 1
            values.append((name, value))
            last = value
            self.accept(",")
        return tag, values

    def items(self, lib, inside):
        while True:
            tok = self.peek()
            if tok.kind == "end":
                if inside:
                    raise self.error("unclosed library")
                return
            if inside and tok.text == "}":
                self.next()
                self.accept(";")
                return
            if tok.text == "import":
                self.next()
                lib.imports.append(unquote(self.next().text))
                self.expect(";")
                continue
            if tok.text == "importlib":
                self.next()
                self.expect("(")
                self.next()
                self.expect(")")
                self.expect(";")
                continue
            if tok.text == "cpp_quote":
                self.next()
                self.expect("(")
                lib.cpp_quotes.append(unquote(self.next().text))
                self.expect(")")
                self.accept(";")
                continue
            if tok.text == "typedef":
                self.next()
                self.attributes()
                tag, values = self.enum()
                name = self.ident()
                self.expect(";")
                lib.enums.append(Enum(tag, name, values))
                continue
            if tok.text == "enum":
                tag, values = self.enum()
                self.expect(";")
                lib.enums.append(Enum(None, tag, values))
                continue
            attrs = self.attributes()
            keyword = self.ident()
            if keyword == "library":
                lib.name = self.ident()
                lib.attrs = attrs
                self.expect("{")
                self.items(lib, True)
            elif keyword in ("interface", "dispinterface"):
                name = self.ident()
                if self.accept(";"):
                    itf = Interface(name, attrs, None, [], keyword == "dispinterface", True)
                    itf.declared_only = True
                    lib.interfaces.append(itf)
                    continue
                base = None
                if keyword == "interface":
                    self.expect(":")
                    base = self.ident()
                    members = self.interface_body()
                else:
                    base = "IDispatch"
                    members = self.dispinterface_body()
                lib.interfaces.append(Interface(name, attrs, base, members,
                                                keyword == "dispinterface", True))
            elif keyword == "coclass":
                name = self.ident()
                entries = []
                self.expect("{")
                while not self.accept("}"):
                    eattrs = self.attributes()
                    kind = self.ident()
                    if kind not in ("interface", "dispinterface"):
                        raise self.error("expected interface or dispinterface")
                    entries.append((self.ident(), eattrs))
                    self.expect(";")
                self.accept(";")
                lib.coclasses.append(CoClass(name, attrs, entries))
            else:
                raise self.error(f"unexpected {keyword!r}")


def parse_file(root, rel):
    path = os.path.join(root, rel)
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        raise IdlError(f"{rel}: {e.strerror}")
    lib = Library()
    Parser(tokenize(text, rel), rel).items(lib, False)
    return lib


# --------------------------------------------------------------------- types
SCALARS = {
    "BSTR": ("BSTR", "VT_BSTR"),
    "long": ("LONG", "VT_I4"), "LONG": ("LONG", "VT_I4"),
    "int": ("int", "VT_INT"), "INT": ("int", "VT_INT"),
    "short": ("int16_t", "VT_I2"), "SHORT": ("int16_t", "VT_I2"),
    "unsigned long": ("ULONG", "VT_UI4"), "ULONG": ("ULONG", "VT_UI4"), "DWORD": ("ULONG", "VT_UI4"),
    "unsigned int": ("UINT", "VT_UINT"), "UINT": ("UINT", "VT_UINT"),
    "unsigned char": ("BYTE", "VT_UI1"), "BYTE": ("BYTE", "VT_UI1"), "byte": ("BYTE", "VT_UI1"),
    "hyper": ("LONGLONG", "VT_I8"), "__int64": ("LONGLONG", "VT_I8"), "LONGLONG": ("LONGLONG", "VT_I8"),
    "double": ("double", "VT_R8"), "float": ("float", "VT_R4"),
    "DATE": ("DATE", "VT_DATE"),
    "VARIANT_BOOL": ("VARIANT_BOOL", "VT_BOOL"),
    "SCODE": ("SCODE", "VT_ERROR"),
    "VARIANT": ("VARIANT", "VT_VARIANT"),
}


class TypeInfo:
    """An automation parameter type: `kind` is scalar, enum or interface."""

    def __init__(self, kind, cpp, vt, stars, itf=None):
        self.kind, self.cpp, self.vt, self.stars, self.itf = kind, cpp, vt, stars, itf


class Resolver:
    def __init__(self, interfaces, enums):
        self.interfaces = interfaces  # name -> Interface (local and imported)
        self.enums = enums            # name -> Enum

    def resolve(self, text, where):
        stars = text.count("*")
        base = text.replace("*", "").strip()
        if base in SCALARS:
            cpp, vt = SCALARS[base]
            return TypeInfo("scalar", cpp, vt, stars)
        if base in self.enums:
            return TypeInfo("enum", base, "VT_I4", stars)
        if base == "IUnknown":
            return TypeInfo("interface", "IUnknown", "VT_UNKNOWN", stars - 1, base)
        if base == "IDispatch":
            return TypeInfo("interface", "IDispatch", "VT_DISPATCH", stars - 1, base)
        if base in self.interfaces:
            itf = self.interfaces[base]
            vt = "VT_DISPATCH" if itf.automation else "VT_UNKNOWN"
            return TypeInfo("interface", base, vt, stars - 1, base)
        raise IdlError(f"{where}: the type {text!r} cannot be used in an automation interface")


# --------------------------------------------------------------------- generation
def guid_of(attrs, what):
    value = attrs.get("uuid")
    if not isinstance(value, str) or not re.fullmatch(
            r"[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}", value):
        raise IdlError(f"{what} needs uuid(...)")
    return value.upper()


def header_name_of(rel):
    return os.path.splitext(rel)[0] + ".h"


def mark_automation(interfaces):
    changed = True
    while changed:
        changed = False
        for itf in interfaces.values():
            if itf.automation:
                continue
            if itf.dispinterface or "dual" in itf.attrs or "oleautomation" in itf.attrs \
                    or itf.base == "IDispatch" \
                    or (itf.base in interfaces and interfaces[itf.base].automation):
                itf.automation = True
                changed = True


def assign_dispids(itf):
    next_id = 1
    used = {m.attrs["id"] for m in itf.members if isinstance(m.attrs.get("id"), str)}
    by_name = {}
    for m in itf.members:
        value = m.attrs.get("id")
        if isinstance(value, str):
            m.dispid = int(value, 0)
        elif m.name.lower() in by_name:
            m.dispid = by_name[m.name.lower()]
        else:
            while str(next_id) in used:
                next_id += 1
            m.dispid = next_id
            next_id += 1
        by_name[m.name.lower()] = m.dispid


def default_literal(value, t, where):
    """C++ expression of a VARIANT for [defaultvalue(value)]."""
    v = value.strip()
    if t.kind == "interface":
        raise IdlError(f"{where}: interface parameters cannot have a default value")
    if v.startswith('"'):
        return f"::com::detail::toVariant<VT_BSTR>(BSTR({v}))"
    if v in ("TRUE", "VARIANT_TRUE", "true"):
        return "::com::detail::toVariant<VT_BOOL>(VARIANT_BOOL(VARIANT_TRUE))"
    if v in ("FALSE", "VARIANT_FALSE", "false"):
        return "::com::detail::toVariant<VT_BOOL>(VARIANT_BOOL(VARIANT_FALSE))"
    vt = t.vt
    cpp = t.cpp
    if t.kind == "enum":
        vt, cpp = "VT_I4", "LONG"
    if vt == "VT_VARIANT":
        if "." in v:
            vt, cpp = "VT_R8", "double"
        else:
            vt, cpp = "VT_I4", "LONG"
    return f"::com::detail::toVariant<{vt}>({cpp}({v}))"


class Generator:
    def __init__(self, root, rel):
        self.root, self.rel = root, rel
        self.lib = parse_file(root, rel)
        self.deps = [rel]
        self.imported_interfaces = {}
        self.enums = {}
        self.imported_headers = []
        self.load_imports(self.lib, set())
        self.interfaces = dict(self.imported_interfaces)
        for itf in self.lib.interfaces:
            if itf.declared_only:
                if itf.name not in self.interfaces:
                    itf.local = False
                    itf.automation = "dual" in itf.attrs or "oleautomation" in itf.attrs \
                        or itf.dispinterface
                    self.interfaces[itf.name] = itf
                continue
            if itf.name in self.interfaces and not self.interfaces[itf.name].declared_only:
                raise IdlError(f"{rel}: {itf.name} is described twice")
            self.interfaces[itf.name] = itf
        for e in self.lib.enums:
            self.enums[e.name] = e
            if e.tag:
                self.enums[e.tag] = e
        mark_automation(self.interfaces)
        self.local = [i for i in self.lib.interfaces if not i.declared_only]
        for itf in self.local:
            assign_dispids(itf)
        self.resolver = Resolver(self.interfaces, self.enums)
        if not self.lib.name:
            raise IdlError(f"{rel}: no library")
        self.foreign_classes = {c.name for c in self.lib.coclasses if "foreign" in c.attrs}
        named_elsewhere = {n for c in self.lib.coclasses if c.name not in self.foreign_classes
                           for n, _ in c.entries}
        self.foreign_interfaces = {n for c in self.lib.coclasses if c.name in self.foreign_classes
                                   for n, _ in c.entries} - named_elsewhere
        self.foreign_interfaces &= {i.name for i in self.local}

    def scope(self, name):
        """The qualifier of a generated name of a foreign class or interface."""
        if name in self.foreign_classes or name in self.foreign_interfaces:
            return f"{self.lib.name}::"
        return ""

    def open_scope(self, name, w):
        if self.scope(name):
            w(f"namespace {self.lib.name} {{")

    def close_scope(self, name, w):
        if self.scope(name):
            w(f"}}  // namespace {self.lib.name}")

    def load_imports(self, lib, seen):
        for imp in lib.imports:
            if imp in seen:
                continue
            seen.add(imp)
            other = parse_file(self.root, imp)
            self.deps.append(imp)
            if lib is self.lib:
                self.imported_headers.append(header_name_of(imp))
            self.load_imports(other, seen)
            for itf in other.interfaces:
                if not itf.declared_only:
                    itf.local = False
                    self.imported_interfaces[itf.name] = itf
                elif itf.name not in self.imported_interfaces:
                    itf.local = False
                    itf.automation = "dual" in itf.attrs or "oleautomation" in itf.attrs
                    self.imported_interfaces[itf.name] = itf
            for e in other.enums:
                self.enums[e.name] = e
                if e.tag:
                    self.enums[e.tag] = e

    # ---- helpers
    def ptypes(self, itf, m):
        where = f"{self.rel}: {itf.name}::{m.name}"
        out = []
        for p in m.params:
            t = self.resolver.resolve(p.type_text, where)
            out.append(t)
        return out

    @staticmethod
    def direction(p):
        if p.has("retval"):
            return "retval"
        if p.has("out") and p.has("in"):
            return "inout"
        if p.has("out"):
            return "out"
        return "in"

    def check_member(self, itf, m, types):
        where = f"{self.rel}: {itf.name}::{m.name}"
        if m.returns not in ("HRESULT", "void"):
            raise IdlError(f"{where}: automation members return HRESULT")
        retvals = 0
        for p, t in zip(m.params, types):
            d = self.direction(p)
            want = 0 if d == "in" else 1
            if t.stars != want:
                raise IdlError(f"{where}: parameter {p.name} of direction {d} has type {p.type_text}")
            if d == "retval":
                retvals += 1
        if retvals > 1 or (retvals == 1 and self.direction(m.params[-1]) != "retval"):
            raise IdlError(f"{where}: the retval parameter must be the last one")

    def param_decl(self, p, t):
        if t.kind == "interface":
            return f"{t.cpp}*{'*' * t.stars} {p.name}"
        return f"{t.cpp}{'*' * t.stars} {p.name}"

    def custom_decl(self, m):
        params = ", ".join(f"{p.type_text} {p.name}" for p in m.params)
        returns = m.returns if m.returns != "void" else "void"
        return f"virtual {returns} {m.name}({params}) = 0;"

    # ---- header
    def header(self):
        lib = self.lib
        guard_lines = []
        w = guard_lines.append
        w(f"// Generated from {self.rel} by platform/com/typelib.py. Do not edit.")
        w("#pragma once")
        w("")
        w('#include "platform/com/dispatch.h"')
        w('#include "platform/com/object.h"')
        w('#include "platform/com/ptr.h"')
        for h in self.imported_headers:
            w(f'#include "{h}"')
        for q in lib.cpp_quotes:
            w(q)
        w("")
        libid = guid_of(lib.attrs, f"library {lib.name}")
        w(f'inline constexpr GUID LIBID_{lib.name} = makeGuid("{libid}");')
        for itf in self.local:
            self.open_scope(itf.name, w)
            w(f'inline constexpr IID {itf.iid_name} = makeGuid("{guid_of(itf.attrs, itf.name)}");')
            self.close_scope(itf.name, w)
        for c in lib.coclasses:
            self.open_scope(c.name, w)
            w(f'inline constexpr CLSID CLSID_{c.name} = makeGuid("{guid_of(c.attrs, c.name)}");')
            self.close_scope(c.name, w)
        w("")
        for e in lib.enums:
            tag = e.tag or e.name
            w(f"enum {tag} : int32_t {{")
            for name, value in e.values:
                w(f"  {name} = {value},")
            w("};")
            if e.tag and e.name != e.tag:
                w(f"typedef {e.tag} {e.name};")
        if lib.enums:
            w("")
        for itf in self.local:
            self.open_scope(itf.name, w)
            w(f"struct {itf.name};")
            self.close_scope(itf.name, w)
        w("")
        for itf in self.local:
            base = itf.base
            q = self.scope(itf.name)
            self.open_scope(itf.name, w)
            w(f"struct {itf.name} : {base} {{")
            for m in itf.members:
                if itf.automation:
                    types = self.ptypes(itf, m)
                    self.check_member(itf, m, types)
                    params = ", ".join(self.param_decl(p, t) for p, t in zip(m.params, types))
                    w(f"  virtual HRESULT {m.cpp_name}({params}) = 0;")
                else:
                    w(f"  {self.custom_decl(m)}")
            w("")
            w(" protected:")
            w(f"  ~{itf.name}() = default;")
            w("};")
            w(f"extern const ::com::InterfaceInfo InterfaceInfo_{itf.name};")
            self.close_scope(itf.name, w)
            w("template <>")
            w(f"struct InterfaceTraits<{q}{itf.name}> {{")
            w(f"  static constexpr const IID& iid = {q}{itf.iid_name};")
            w(f"  static const ::com::InterfaceInfo& info() {{ return {q}InterfaceInfo_{itf.name}; }}")
            w("};")
            self.open_scope(itf.name, w)
            w(f"using {itf.name}Ptr = _com_ptr_t<{itf.name}>;")
            self.close_scope(itf.name, w)
            w("")
        for itf in self.event_interfaces():
            self.fire_proxy(itf, w)
        for c in lib.coclasses:
            self.open_scope(c.name, w)
            w(f"extern const ::com::CoClassInfo CoClassInfo_{c.name};")
            self.close_scope(c.name, w)
        w(f"extern const ::com::TypeLibInfo TypeLib_{lib.name};")
        w(f"inline const HRESULT typeLibRegistered_{lib.name} [[maybe_unused]] =")
        w(f"    ::com::detail::registerTypeLib(TypeLib_{lib.name});")
        return "\n".join(guard_lines) + "\n"

    def event_interfaces(self):
        sources = set()
        for c in self.lib.coclasses:
            for name, attrs in c.entries:
                if "source" in attrs:
                    sources.add(name)
        return [i for i in self.local if i.automation and (i.dispinterface or i.name in sources)]

    def fire_proxy(self, itf, w):
        w("template <class T>")
        w(f"class CProxy{itf.name} : public IConnectionPointImpl<T, &{itf.iid_name}> {{")
        w(" public:")
        for m in itf.members:
            if m.kind != "DISPATCH_METHOD":
                continue
            types = self.ptypes(itf, m)
            for p in m.params:
                if self.direction(p) != "in":
                    raise IdlError(f"{self.rel}: event {itf.name}::{m.name} may have [in] parameters only")
            params = ", ".join(self.param_decl(p, t) for p, t in zip(m.params, types))
            w(f"  HRESULT Fire_{m.name}({params}) {{")
            n = len(m.params)
            if n:
                w(f"    VARIANT fireArgs_[{n}];")
                for k, (p, t) in enumerate(zip(m.params, types)):
                    w(f"    fireArgs_[{n - 1 - k}] = {self.to_variant(p.name, t)};")
                w(f"    return this->FireInvoke({m.dispid}, fireArgs_, {n});")
            else:
                w(f"    return this->FireInvoke({m.dispid}, nullptr, 0);")
            w("  }")
        w("};")
        w("")

    @staticmethod
    def movable(t):
        """Whether a value of type t is worth moving rather than copying (a
        text or a VARIANT: a large answer is one)."""
        return t.kind == "scalar" and t.vt in ("VT_BSTR", "VT_VARIANT")

    @staticmethod
    def to_variant(expr, t):
        if t.kind == "interface":
            return f"::com::detail::interfaceToVariant({expr}, {t.vt})"
        if t.kind == "enum":
            return f"::com::detail::toVariant<VT_I4>(LONG({expr}))"
        return f"::com::detail::toVariant<{t.vt}>({expr})"

    # ---- source
    def source(self):
        lib = self.lib
        out = []
        w = out.append
        w(f"// Generated from {self.rel} by platform/com/typelib.py. Do not edit.")
        w(f'#include "{header_name_of(self.rel)}"')
        if any("hostprocess" in c.attrs for c in lib.coclasses):
            w('#include "platform/com/hostprocess.h"')
        w("")
        if self.foreign_classes:
            w(f"using namespace ::{lib.name};")
            w("")
        w("namespace {")
        w("using namespace ::com;")
        w("using namespace ::com::detail;")
        w("")
        defaults = []
        for itf in self.local:
            if not itf.automation:
                continue
            for mi, m in enumerate(itf.members):
                types = self.ptypes(itf, m)
                for pi, (p, t) in enumerate(zip(m.params, types)):
                    if "defaultvalue" in p.attrs:
                        name = f"kDefault_{itf.name}_{mi}_{pi}"
                        expr = default_literal(str(p.attrs["defaultvalue"]), t,
                                               f"{self.rel}: {itf.name}::{m.name}")
                        w(f"const VARIANT {name} = {expr};")
                        defaults.append(name)
                if m.params:
                    w(f"const ParamInfo kParams_{itf.name}_{mi}[] = {{")
                    for pi, (p, t) in enumerate(zip(m.params, types)):
                        flags = {"in": "kParamIn", "out": "kParamOut", "inout": "kParamIn | kParamOut",
                                 "retval": "kParamOut | kParamRetval"}[self.direction(p)]
                        if p.has("optional"):
                            flags += " | kParamOptional"
                        default = "nullptr"
                        if "defaultvalue" in p.attrs:
                            flags += " | kParamHasDefault"
                            default = f"&kDefault_{itf.name}_{mi}_{pi}"
                        iid = f"&uuidof<{t.cpp}>()" if t.kind == "interface" else "nullptr"
                        w(f"    {{{cstring(p.name)}, {t.vt}, uint8_t({flags}), {iid}, {default}}},")
                    w("};")
            w(f"const MemberInfo kMembers_{itf.name}[] = {{")
            for mi, m in enumerate(itf.members):
                params = f"kParams_{itf.name}_{mi}" if m.params else "nullptr"
                w(f"    {{{cstring(m.name)}, {m.dispid}, {m.kind}, {len(m.params)}, {params}}},")
            if not itf.members:
                w("    {nullptr, 0, 0, 0, nullptr},")
            w("};")
            w("")
            self.invoker(itf, w)
            self.proxy(itf, w)
        w("}  // namespace")
        w("")
        for itf in self.local:
            base = "nullptr"
            if itf.base in self.interfaces and self.interfaces[itf.base].automation \
                    and not self.interfaces[itf.base].declared_only:
                base = f"&InterfaceInfo_{itf.base}"
            if itf.automation:
                members = f"kMembers_{itf.name}"
                count = len(itf.members)
                invoke = f"&invoke_{itf.name}"
                proxy = f"&makeProxy_{itf.name}"
                automation = "true"
            else:
                members, count, invoke, proxy, automation = "nullptr", 0, "nullptr", "nullptr", "false"
            w(f"const ::com::InterfaceInfo {self.scope(itf.name)}InterfaceInfo_{itf.name} = {{&{itf.iid_name}, "
              f"{cstring(itf.name)}, {base}, {automation}, {count}, {members}, {invoke}, {proxy}}};")
        w("")
        for c in lib.coclasses:
            self.coclass(c, w)
        itfs = ", ".join(f"&{self.scope(i.name)}InterfaceInfo_{i.name}" for i in self.local) or "nullptr"
        classes = ", ".join(f"&{self.scope(c.name)}CoClassInfo_{c.name}" for c in lib.coclasses) \
            or "nullptr"
        w(f"static const ::com::InterfaceInfo* const kInterfaces_{lib.name}[] = {{{itfs}}};")
        w(f"static const ::com::CoClassInfo* const kClasses_{lib.name}[] = {{{classes}}};")
        version = str(lib.attrs.get("version", "1.0"))
        major, _, minor = version.partition(".")
        appid = lib.attrs.get("appid")
        if isinstance(appid, str):
            w(f'static constexpr GUID kAppId_{lib.name} = makeGuid("{appid.upper()}");')
            appid_expr = f"&kAppId_{lib.name}"
        else:
            appid_expr = "nullptr"
        appid_key = lib.attrs.get("appidkey")
        appid_key_expr = cstring(appid_key) if isinstance(appid_key, str) else "nullptr"
        help_text = lib.attrs.get("helpstring", lib.name)
        w(f"const ::com::TypeLibInfo TypeLib_{lib.name} = {{&LIBID_{lib.name}, {cstring(lib.name)}, "
          f"{cstring(str(help_text))}, {int(major or 1)}, {int(minor or 0)}, {appid_expr}, "
          f"{len(self.local)}, kInterfaces_{lib.name}, {len(lib.coclasses)}, kClasses_{lib.name}, "
          f"{appid_key_expr}}};")
        return "\n".join(out) + "\n"

    def coclass(self, c, w):
        progid = c.attrs.get("progid")
        vi = c.attrs.get("vi_progid")
        if isinstance(progid, str) and not isinstance(vi, str):
            m = re.fullmatch(r"(.*)\.\d+", progid)
            vi = m.group(1) if m else progid
            if not m:
                progid = None
        threading = c.attrs.get("threading")
        models = {"apartment": "Apartment", "free": "Free", "both": "Both", "neutral": "Neutral"}
        if isinstance(threading, str):
            if threading.lower() not in models:
                raise IdlError(f"{self.rel}: coclass {c.name}: unknown threading({threading})")
            threading = models[threading.lower()]
        default_itf = default_src = "nullptr"
        for name, attrs in c.entries:
            if name not in self.interfaces:
                raise IdlError(f"{self.rel}: coclass {c.name} names unknown {name}")
            iid = self.interfaces[name].iid_name
            if "default" in attrs and "source" in attrs:
                default_src = f"&{iid}"
            elif "default" in attrs:
                default_itf = f"&{iid}"
        if default_itf == "nullptr":
            for name, attrs in c.entries:
                if "source" not in attrs:
                    default_itf = f"&{self.interfaces[name].iid_name}"
                    break
        description = c.attrs.get("helpstring", c.name + " Class")
        s = lambda v: cstring(v) if isinstance(v, str) else "nullptr"
        w(f"const ::com::CoClassInfo {self.scope(c.name)}CoClassInfo_{c.name} = {{&CLSID_{c.name}, {cstring(c.name)}, "
          f"{cstring(str(description))}, {s(progid)}, {s(vi)}, {s(threading)}, "
          f"{'true' if 'singleuse' in c.attrs else 'false'}, {default_itf}, {default_src}, "
          f"&TypeLib_{self.lib.name}{self.coclass_extras(c)}}};")
        if "hostprocess" in c.attrs:
            w(f"static const bool kHostProcess_{c.name} [[maybe_unused]] = "
              f"::com::markHostProcessClass(CLSID_{c.name});")

    def coclass_extras(self, c):
        """The trailing fields of a CoClassInfo of an ActiveX control: its MiscStatus and toolbox bitmap."""
        control = c.attrs.get("control")
        if isinstance(control, str):
            bitmap = c.attrs.get("toolboxbitmap")
            return f", {cstring(control)}, {int(bitmap) if isinstance(bitmap, str) else 0}"
        return ""

    def invoker(self, itf, w):
        w(f"HRESULT invoke_{itf.name}(void* object, uint16_t member, CallFrame& frame) {{")
        w(f"  auto* self = static_cast<{itf.name}*>(object);")
        w("  HRESULT hr = S_OK;")
        w("  switch (member) {")
        for mi, m in enumerate(itf.members):
            types = self.ptypes(itf, m)
            w(f"    case {mi}: {{  // {m.cpp_name}")
            if any(self.direction(p) in ("in", "inout") for p in m.params):
                w(f"      const MemberInfo& m = kMembers_{itf.name}[{mi}];")
            args, after = [], []
            in_index = 0
            for pi, (p, t) in enumerate(zip(m.params, types)):
                d = self.direction(p)
                v = f"p{pi}"
                if d in ("in", "inout"):
                    w(f"      const VARIANT* a{pi} = nullptr;")
                    w(f"      if (FAILED(hr = frameArg(frame, m, {in_index}, &a{pi}))) return hr;")
                    if t.kind == "interface":
                        w(f"      {t.cpp}* {v} = nullptr;")
                        w(f"      if (FAILED(hr = interfaceFromVariant(*a{pi}, uuidof<{t.cpp}>(), "
                          f"reinterpret_cast<void**>(&{v})))) return argError(frame, m, {in_index}, hr);")
                        after.append(f"if ({v}) {v}->Release();")
                    elif t.kind == "enum":
                        w(f"      LONG n{pi} = 0;")
                        w(f"      if (FAILED(hr = fromVariant<VT_I4>(*a{pi}, &n{pi}))) "
                          f"return argError(frame, m, {in_index}, hr);")
                        w(f"      {t.cpp} {v} = {t.cpp}(n{pi});")
                    else:
                        w(f"      {t.cpp} {v}{{}};")
                        w(f"      if (FAILED(hr = fromVariant<{t.vt}>(*a{pi}, &{v}))) "
                          f"return argError(frame, m, {in_index}, hr);")
                    in_index += 1
                else:
                    if t.kind == "interface":
                        w(f"      {t.cpp}* {v} = nullptr;")
                    else:
                        w(f"      {t.cpp} {v}{{}};")
                args.append(v if d == "in" else f"&{v}")
            w(f"      hr = self->{m.cpp_name}({', '.join(args)});")
            outs = []
            for pi, (p, t) in enumerate(zip(m.params, types)):
                d = self.direction(p)
                if d == "in":
                    continue
                value = self.to_variant(f"std::move(p{pi})" if self.movable(t) else f"p{pi}", t)
                if d == "retval":
                    outs.append(f"if (frame.result) *frame.result = {value};")
                else:
                    outs.append(f"if (frame.byref) frame.byref->push_back({value});")
            if outs:
                w("      if (SUCCEEDED(hr)) {")
                for o in outs:
                    w(f"        {o}")
                w("      }")
            for pi, (p, t) in enumerate(zip(m.params, types)):
                if t.kind == "interface" and self.direction(p) != "in":
                    w(f"      if (p{pi}) p{pi}->Release();")
            for a in after:
                w(f"      {a}")
            w("      return hr;")
            w("    }")
        w("  }")
        w("  (void)self;")
        w("  (void)hr;")
        w("  return DISP_E_MEMBERNOTFOUND;")
        w("}")
        w("")

    def proxy(self, itf, w):
        cls = f"{itf.name}_Proxy"
        w(f"class {cls} final : public {itf.name}, public ProxyBase {{")
        w(" public:")
        w(f"  {cls}(IUnknown* identity, CallTarget* target) : identity_(identity), target_(target) {{}}")
        w(f"  void* interfacePointer() override {{ return static_cast<{itf.name}*>(this); }}")
        w("  HRESULT QueryInterface(REFIID iid, void** object) override {")
        w("    return identity_->QueryInterface(iid, object);")
        w("  }")
        w("  ULONG AddRef() override { return identity_->AddRef(); }")
        w("  ULONG Release() override { return identity_->Release(); }")
        w("  HRESULT GetIDsOfNames(REFIID, const char* const* names, UINT count, LCID,")
        w("                        DISPID* ids) override {")
        w(f"    return proxyGetIDsOfNames(InterfaceInfo_{itf.name}, target_, names, count, ids);")
        w("  }")
        w("  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,")
        w("                 VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) override {")
        w(f"    return proxyInvoke(InterfaceInfo_{itf.name}, target_, id, flags, params, result,")
        w("                       excepInfo, argErr);")
        w("  }")
        for cur in self.chain(itf):
            for m in cur.members:
                self.proxy_method(cur, m, w)
        w("")
        w(" private:")
        w("  IUnknown* identity_;")
        w("  CallTarget* target_;")
        w("};")
        w("")
        w(f"ProxyBase* makeProxy_{itf.name}(IUnknown* identity, CallTarget* target) {{")
        w(f"  return new {cls}(identity, target);")
        w("}")
        w("")

    def chain(self, itf):
        """The interface and its automation bases, base first."""
        out = []
        cur = itf
        while cur is not None:
            out.insert(0, cur)
            base = self.interfaces.get(cur.base)
            if base is None or not base.automation or base.declared_only:
                break
            if not base.local and not base.members:
                break
            cur = base
        return out

    def proxy_method(self, itf, m, w):
        types = self.ptypes(itf, m)
        self.check_member(itf, m, types)
        params = ", ".join(self.param_decl(p, t) for p, t in zip(m.params, types))
        w(f"  HRESULT {m.cpp_name}({params}) override {{")
        for p, t in zip(m.params, types):
            d = self.direction(p)
            if d != "in":
                w(f"    if (!{p.name}) return E_POINTER;")
            if d in ("out", "retval") and t.kind == "interface":
                w(f"    *{p.name} = nullptr;")
        w("    std::vector<VARIANT> args_;")
        for p, t in zip(m.params, types):
            d = self.direction(p)
            if d == "in":
                arg = f"std::move({p.name})" if self.movable(t) else p.name
                w(f"    args_.push_back({self.to_variant(arg, t)});")
            elif d == "inout":
                w(f"    args_.push_back({self.to_variant('*' + p.name, t)});")
        w("    VARIANT result_;")
        w("    std::vector<VARIANT> byref_;")
        w(f"    HRESULT hr_ = target_->invokeByName({cstring(m.name)}, {m.kind}, args_, &result_, &byref_);")
        w("    if (FAILED(hr_)) return hr_;")
        k = 0
        for p, t in zip(m.params, types):
            d = self.direction(p)
            if d in ("in",):
                continue
            src = "result_" if d == "retval" else f"byref_[{k}]"
            if d != "retval":
                w(f"    if (byref_.size() <= {k}) return DISP_E_BADPARAMCOUNT;")
                k += 1
            if t.kind == "interface":
                if d == "inout":
                    w(f"    if (*{p.name}) (*{p.name})->Release();")
                    w(f"    *{p.name} = nullptr;")
                w(f"    if (FAILED(hr_ = interfaceFromVariant({src}, uuidof<{t.cpp}>(), "
                  f"reinterpret_cast<void**>({p.name})))) return hr_;")
            elif t.kind == "enum":
                w("    {")
                w("      LONG n_ = 0;")
                w(f"      if (FAILED(hr_ = fromVariant<VT_I4>({src}, &n_))) return hr_;")
                w(f"      *{p.name} = {t.cpp}(n_);")
                w("    }")
            else:
                if self.movable(t):
                    src = f"std::move({src})"
                w(f"    if (FAILED(hr_ = fromVariant<{t.vt}>({src}, {p.name}))) return hr_;")
        w("    return S_OK;")
        w("  }")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--header", required=True)
    ap.add_argument("--cpp", required=True)
    ap.add_argument("--depfile")
    args = ap.parse_args()
    try:
        gen = Generator(args.root, args.source)
        header = gen.header()
        source = gen.source()
    except IdlError as e:
        print(f"typelib.py: {e}", file=sys.stderr)
        return 1
    for path, text in ((args.header, header), (args.cpp, source)):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        old = None
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                old = f.read()
        if old != text:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
    if args.depfile:
        deps = " ".join(os.path.join(args.root, d).replace(" ", "\\ ") for d in gen.deps)
        with open(args.depfile, "w", encoding="utf-8") as f:
            f.write(f"{args.header}: {deps}\n{args.cpp}: {deps}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
