#!/usr/bin/env python3
"""Generates C++ record/enum types and codec descriptors from .ovdef files.

Every record the system writes or reads (request params, replies, stored
records, peer messages) is declared once here and served by the one engine;
never a hand-written encoder or reader. A component that brings new records
adds a definitions file beside itself (defs/<area>.ovdef) and generates it
with ov_codec_generate. Each record is declared with its field order, wire
names, presence (required, opt, omit, default) and further accepted names
exactly as its documented wire form gives them; the worked bytes of that
form become golden tests; the round trip over kAllTypes picks the
record up by itself; a record a client or a peer can send joins a fuzz
target (tests/fuzz). Replies write every member, an absent value as nil, and
a byte sequence not declared `bytes` as list<u8>. A form the engine lacks
becomes an engine feature with its own case table, never per-record code.

Definitions format (one declaration per line, '#' starts a comment):

  record <Name> [expect "<text>"]
    field <key> <type> [as <ident>] [debug <name>] [omit | arraynil] [default <c++ expr>]
  end

  extern <Name> <c++ type> bridge <c++ symbol> include "<header>"

  enum <Name> [tag <key> content <key> | untagged] [mapsonly] [onekey]
    unit <Variant> [wire <name>] [alias <name>]...
    newtype <Variant> <type> [wire <name>] [alias <name>]...
    struct <Variant> <RecordName> [wire <name>] [alias <name>]...   # fields of a record
    struct <Variant> [wire <name>] [alias <name>]...                # inline fields:
      field ...
    end
  end

  facts <Enum> <RowType> <CountName> <TableName>    # a table of per-variant facts
    <member> text                                 # std::string_view, required
    <member> flag [yes]                           # bool, false unless `yes`
    <member> <CppEnum> <Default>                  # a value of an enum class
  end
  ... and each variant of <Enum> ends with: facts <member>=<value> <flag> ...
  (see "Facts tables" below).

Types: string bytes bool u8 u16 u32 u64 usize i32 i64 f32 f64 json
       list<T> opt<T> pair<T,U> triple<T,U,V> array<T,N> (exactly N)
       map<T> (string keys) <Name>
(no blanks inside a type). An `extern` type is a JSON-like value type of
another library: the header declares it and a ov::codec::JsonBridge that
converts it to and from ov::codec::Json, and the engine treats it as JSON.
A field of type opt<T> is written as nil when absent, or left out with
`omit`. An opt<T> field may be missing from a map and from the end of an
array; with `arraynil` only from a map: an array must hold it (nil standing
for absent). `default` makes a field take that value when absent on read
(and initialises the member). The names an unknown variant's error lists
come variant by variant, each variant's wire name and aliases in byte order;
lookups go by length, then bytes. Enumerations whose variants are
all unit become `enum class`; the others derive from ov::codec::BoxedEnum with
make_<V>(...) factories and if_<V>() accessors. The first variant is the
default value. `tag/content` selects adjacent tagging, `untagged` writes the
content alone and reads the first variant that accepts it; `mapsonly` accepts
struct variants only in map form (the params of a request method); `onekey`
makes an externally tagged map of another size than one fail naming the
expected count 1 rather than the count found.
Standard library only.
"""
import argparse
import os
import re
import shlex
import sys

KEYWORDS = set("""alignas alignof and and_eq asm auto bitand bitor bool break case catch char
char8_t char16_t char32_t class compl concept const consteval constexpr constinit const_cast
continue co_await co_return co_yield decltype default delete do double dynamic_cast else enum
explicit export extern false float for friend goto if inline int long mutable namespace new
noexcept not not_eq nullptr operator or or_eq private protected public register
reinterpret_cast requires return short signed sizeof static static_assert static_cast struct
switch template this thread_local throw true try typedef typeid typename union unsigned using
virtual void volatile wchar_t while xor xor_eq""".split())

PRIM = {
    "string": ("std::string", "Str"),
    "bytes": ("::ov::codec::Bytes", "Bytes"),
    "bool": ("bool", "Bool"),
    "u8": ("std::uint8_t", "U8"),
    "u16": ("std::uint16_t", "U16"),
    "u32": ("std::uint32_t", "U32"),
    "u64": ("std::uint64_t", "U64"),
    "usize": ("std::uint64_t", "Usize"),
    "i32": ("std::int32_t", "I32"),
    "i64": ("std::int64_t", "I64"),
    "f32": ("float", "F32"),
    "f64": ("double", "F64"),
    "json": ("::ov::codec::Json", "Json"),
}


class DefError(Exception):
    pass


class Field:
    def __init__(self, key, type_, ident, debug, omit, default, where, arraynil=False):
        self.key, self.type, self.ident, self.debug = key, type_, ident, debug
        self.omit, self.default, self.where = omit, default, where
        self.arraynil = arraynil


class Record:
    def __init__(self, name, expect=None, render_name=None):
        self.name, self.fields = name, []
        self.expect = expect
        self.render_name = render_name or name


class Variant:
    def __init__(self, ident, shape, payload, wire, aliases):
        self.ident, self.shape, self.payload = ident, shape, payload
        self.wire, self.aliases = wire, aliases
        self.facts, self.facts_where = None, None  # tokens after `facts`, see FactsTable


class Enum:
    def __init__(self, name, tag, content, mapsonly, untagged=False, onekey=False):
        self.name, self.tag, self.content, self.mapsonly = name, tag, content, mapsonly
        self.untagged, self.onekey = untagged, onekey
        self.variants = []

    @property
    def plain(self):
        return all(v.shape == "unit" for v in self.variants)


def parse_type(text, where):
    text = text.strip()
    m = re.fullmatch(r"(\w+)<(.*)>", text)
    if m:
        head, inner = m.group(1), m.group(2)
        parts, depth, cur = [], 0, ""
        for ch in inner:
            if ch == "<":
                depth += 1
            elif ch == ">":
                depth -= 1
            if ch == "," and depth == 0:
                parts.append(cur)
                cur = ""
            else:
                cur += ch
        parts.append(cur)
        if head == "array":
            if len(parts) != 2 or not re.fullmatch(r"[1-9][0-9]*", parts[1].strip()):
                raise DefError(f"{where}: bad type {text}")
            return ("array", parse_type(parts[0], where), int(parts[1]))
        args = [parse_type(p, where) for p in parts]
        want = {"list": 1, "opt": 1, "map": 1, "pair": 2, "triple": 3}.get(head)
        if want is None or want != len(args):
            raise DefError(f"{where}: bad type {text}")
        return (head, *args)
    if not re.fullmatch(r"\w+", text):
        raise DefError(f"{where}: bad type {text}")
    return (text,) if text in PRIM else ("named", text)


def type_args(t):
    """The element types of a composite type (an array's length is not one)."""
    return t[1:2] if t[0] == "array" else t[1:]


def ident_of(key):
    ident = re.sub(r"\W", "_", key)
    if ident in KEYWORDS:
        ident += "_"
    return ident


def parse_opts(tokens, where, allowed):
    opts = {"alias": []}
    i = 0
    while i < len(tokens):
        t = tokens[i]
        if t not in allowed:
            raise DefError(f"{where}: unknown option {t}")
        if t in ("omit", "mapsonly", "untagged", "onekey", "arraynil"):
            opts[t] = True
            i += 1
        elif t == "default":
            opts[t] = " ".join(tokens[i + 1:])
            if not opts[t]:
                raise DefError(f"{where}: default needs a value")
            break
        elif t == "alias":
            opts["alias"].append(unq(tokens[i + 1]))
            i += 2
        else:
            if i + 1 >= len(tokens):
                raise DefError(f"{where}: {t} needs a value")
            opts[t] = unq(tokens[i + 1])
            i += 2
    return opts


def unq(s):
    if len(s) >= 2 and s[0] == s[-1] and s[0] in "\"'":
        return s[1:-1]
    return s


def parse_field(toks, where):
    if len(toks) < 3:
        raise DefError(f"{where}: field needs a key and a type")
    key, type_ = toks[1], parse_type(toks[2], where)
    o = parse_opts(toks[3:], where, {"as", "debug", "omit", "default", "arraynil"})
    for flag in ("omit", "arraynil"):
        if o.get(flag) and type_[0] != "opt":
            raise DefError(f"{where}: {flag} needs an opt<T> field")
    if o.get("omit") and o.get("arraynil"):
        raise DefError(f"{where}: omit and arraynil exclude each other")
    return Field(key, type_, o.get("as", ident_of(key)), o.get("debug", key), bool(o.get("omit")),
                 o.get("default"), where, bool(o.get("arraynil")))


class Extern:
    def __init__(self, name, cpp, bridge, include):
        self.name, self.cpp, self.bridge, self.include = name, cpp, bridge, include


def parse_files(paths, facts_tables=None):
    records, enums, order = {}, {}, []
    if facts_tables is None:
        facts_tables = {}
    externs = {}
    for path in paths:
        with open(path, encoding="utf-8") as fh:
            lines = fh.readlines()
        stack = []  # open blocks: ("record", Record) / ("enum", Enum) / ("variant", Record)
        for no, raw in enumerate(lines, 1):
            where = f"{path}:{no}"
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            toks = shlex.split(line, posix=False)
            kw = toks[0]
            top = stack[-1] if stack else None
            fact_toks = None
            if kw in ("unit", "newtype", "struct") and "facts" in toks[2:]:
                cut = toks.index("facts", 2)
                toks, fact_toks = toks[:cut], toks[cut + 1:]
            if top and top[0] == "facts" and kw != "end":
                top[1].declare(toks, where)
            elif kw == "end":
                if not stack:
                    raise DefError(f"{where}: end without block")
                stack.pop()
            elif kw == "record" and not stack:
                o = parse_opts(toks[2:], where, {"expect"})
                r = Record(toks[1], o.get("expect"))
                if toks[1] in records or toks[1] in enums:
                    raise DefError(f"{where}: {toks[1]} declared twice")
                records[toks[1]] = r
                order.append(("record", r))
                stack.append(("record", r))
            elif kw == "extern" and not stack:
                if len(toks) < 3:
                    raise DefError(f"{where}: extern needs a name and a C++ type")
                o = parse_opts(toks[3:], where, {"bridge", "include"})
                if "bridge" not in o or "include" not in o:
                    raise DefError(f"{where}: extern needs bridge and include")
                if toks[1] in records or toks[1] in enums or toks[1] in externs:
                    raise DefError(f"{where}: {toks[1]} declared twice")
                externs[toks[1]] = Extern(toks[1], toks[2], o["bridge"], o["include"])
            elif kw == "facts" and not stack:
                t = FactsTable(toks, where)
                if t.enum in facts_tables:
                    raise DefError(f"{where}: facts of {t.enum} declared twice")
                facts_tables[t.enum] = t
                stack.append(("facts", t))
            elif kw == "enum" and not stack:
                o = parse_opts(toks[2:], where, {"tag", "content", "mapsonly", "untagged", "onekey"})
                if ("tag" in o) != ("content" in o):
                    raise DefError(f"{where}: tag and content go together")
                if o.get("untagged") and "tag" in o:
                    raise DefError(f"{where}: an untagged enum has no tag")
                if o.get("onekey") and ("tag" in o or o.get("untagged")):
                    raise DefError(f"{where}: onekey needs an externally tagged enum")
                e = Enum(toks[1], o.get("tag"), o.get("content"), bool(o.get("mapsonly")),
                         bool(o.get("untagged")), bool(o.get("onekey")))
                if toks[1] in records or toks[1] in enums:
                    raise DefError(f"{where}: {toks[1]} declared twice")
                enums[toks[1]] = e
                order.append(("enum", e))
                stack.append(("enum", e))
            elif kw == "field" and top and top[0] in ("record", "variant"):
                f = parse_field(toks, where)
                if any(x.key == f.key for x in top[1].fields):
                    raise DefError(f"{where}: field {f.key} declared twice")
                top[1].fields.append(f)
            elif kw in ("unit", "newtype", "struct") and top and top[0] == "enum":
                e = top[1]
                vid = toks[1]
                rest = toks[2:]
                payload = None
                if kw == "newtype":
                    payload = parse_type(rest[0], where)
                    rest = rest[1:]
                inline = None
                if kw == "struct":
                    if rest and rest[0] not in ("wire", "alias"):
                        payload = ("named", rest[0])
                        rest = rest[1:]
                    else:
                        inline = Record(e.name + vid, render_name=vid)
                        payload = ("named", inline.name)
                o = parse_opts(rest, where, {"wire", "alias"})
                v = Variant(vid, kw, payload, o.get("wire", vid), o["alias"])
                if any(x.ident == vid for x in e.variants):
                    raise DefError(f"{where}: variant {vid} declared twice")
                v.facts, v.facts_where = fact_toks, where
                e.variants.append(v)
                if inline:
                    records[inline.name] = inline
                    order.append(("record", inline))
                    stack.append(("variant", inline))
            else:
                raise DefError(f"{where}: unexpected '{kw}'")
        if stack:
            raise DefError(f"{path}: block not closed at end of file")
    # resolve names
    def check(t, where):
        if t[0] == "named":
            if t[1] not in records and t[1] not in enums and t[1] not in externs:
                raise DefError(f"{where}: unknown type {t[1]}")
        elif t[0] not in PRIM:
            for a in type_args(t):
                check(a, where)
    for r in records.values():
        for f in r.fields:
            check(f.type, f.where)
    for e in enums.values():
        if not e.variants:
            raise DefError(f"enum {e.name} has no variants")
        for v in e.variants:
            if v.payload:
                check(v.payload, e.name)
            if v.shape == "struct" and v.payload[1] not in records:
                raise DefError(f"enum {e.name}: struct variant {v.ident} needs a record")
    return records, enums, order, externs


class Gen:
    def __init__(self, records, enums, order, ns, externs=None):
        self.records, self.enums, self.order, self.ns = records, enums, order, ns
        self.externs = externs or {}
        self.tdescs = {}  # type key -> (symbol, init)
        self.tdorder = []

    def cpp(self, t):
        h = t[0]
        if h in PRIM:
            return PRIM[h][0]
        if h == "named":
            return self.externs[t[1]].cpp if t[1] in self.externs else t[1]
        if h == "list":
            return f"std::vector<{self.cpp(t[1])}>"
        if h == "opt":
            return f"std::optional<{self.cpp(t[1])}>"
        if h == "map":
            return f"std::map<std::string, {self.cpp(t[1])}>"
        if h == "pair":
            return f"std::pair<{self.cpp(t[1])}, {self.cpp(t[2])}>"
        if h == "triple":
            return f"std::tuple<{self.cpp(t[1])}, {self.cpp(t[2])}, {self.cpp(t[3])}>"
        if h == "array":
            return f"std::array<{self.cpp(t[1])}, {t[2]}>"
        raise AssertionError(t)

    def key(self, t):
        if t[0] in PRIM:
            return t[0]
        if t[0] == "named":
            return t[1]
        if t[0] == "array":
            return f"array<{self.key(t[1])},{t[2]}>"
        return t[0] + "<" + ",".join(self.key(a) for a in t[1:]) + ">"

    def td(self, t):
        """Symbol of the TypeDesc for t, creating it on first use."""
        k = self.key(t)
        if k in self.tdescs:
            return self.tdescs[k][0]
        h = t[0]
        size = f".size = sizeof({self.cpp(t)})"
        if h in PRIM:
            sym = "T_" + h
            init = f"{{.kind = d::Kind::{PRIM[h][1]}, {size}}}"
        elif h == "named" and t[1] in self.externs:
            sym = "T_" + t[1]
            init = f"{{.kind = d::Kind::Bridged, {size}, .bridge = &{self.externs[t[1]].bridge}}}"
        elif h == "named":
            sym = "T_" + t[1]
            life = (f".create = []() -> void* {{ return new {t[1]}(); }}, "
                    f".destroy = [](void* p) {{ delete static_cast<{t[1]}*>(p); }}")
            if t[1] in self.records:
                init = f"{{.kind = d::Kind::Record, {size}, .record = &R_{t[1]}, {life}}}"
            else:
                init = f"{{.kind = d::Kind::Enum, {size}, .enm = &E_{t[1]}, {life}}}"
        else:
            sym = f"T_{len(self.tdescs)}_{h}"
            self.tdescs[k] = (sym, None)  # reserve before recursing
            inner = [self.td(a) for a in type_args(t)]
            ins = ", ".join("&" + s for s in inner) + ", nullptr" * (3 - len(inner))
            c = self.cpp(t)
            if h == "list":
                extra = f".list = &d::kListOps<{self.cpp(t[1])}>"
            elif h == "opt":
                extra = f".opt = &d::kOptOps<{self.cpp(t[1])}>"
            elif h == "map":
                extra = f".map = &d::kMapOps<{self.cpp(t[1])}>"
            elif h == "array":
                extra = f".array = &d::kArrayOps<{c}>"
            else:
                extra = f".tuple = &d::kTupleOps<{c}>"
            kind = {"list": "List", "opt": "Opt", "map": "Map", "pair": "Tuple", "triple": "Tuple",
                    "array": "Array"}[h]
            arity = f", .arity = {len(inner)}" if h in ("pair", "triple") else ""
            if h == "array":
                arity = f", .length = {t[2]}"
            init = f"{{.kind = d::Kind::{kind}, {size}, .inner = {{{ins}}}{arity}, {extra}}}"
        self.tdescs[k] = (sym, init)
        self.tdorder.append(k)
        return sym

    def deps(self, r):
        """Named types a record uses: (held by value, held as list elements).

        std::vector tolerates an incomplete element type only as far as the
        standard promises; clang's library instantiates more in a member's
        default initialiser, so list elements are emitted first too, unless a
        cycle (a record reaching itself through lists) forbids it."""
        hard, soft = set(), set()

        def walk(t, by_value):
            if t[0] == "named":
                (hard if by_value else soft).add(t[1])
            elif t[0] not in PRIM:
                for a in type_args(t):
                    walk(a, by_value and t[0] != "list")
        for f in r.fields:
            walk(f.type, True)
        return hard, soft - hard

    def record_order(self):
        done, out, visiting = set(), [], set()
        recs = [r for kind, r in self.order if kind == "record"]

        closures = {}

        def hard_closure(name):
            """Records that must be complete before `name`, itself included."""
            if name not in closures:
                closures[name] = {name}  # a by-value cycle is reported by visit
                for d in self.deps(self.records[name])[0]:
                    if d in self.records:
                        closures[name] |= hard_closure(d)
            return closures[name]

        def visit(r):
            if r.name in done:
                return
            if r.name in visiting:
                raise DefError(f"record {r.name} holds itself by value")
            visiting.add(r.name)
            hard, soft = self.deps(r)
            for dname in sorted(soft):
                if dname in self.records and not hard_closure(dname) & visiting:
                    visit(self.records[dname])
            for dname in sorted(hard):
                if dname in self.records:
                    visit(self.records[dname])
            visiting.discard(r.name)
            done.add(r.name)
            out.append(r)
        for r in recs:
            visit(r)
        return out

    @staticmethod
    def qs(s):
        return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'

    @staticmethod
    def with_n(base, n):
        return f"{base} with {n} element" + ("" if n == 1 else "s")

    @staticmethod
    def expected_list(names):
        q = [f"`{n}`" for n in names]
        if len(q) == 1:
            return q[0]
        if len(q) == 2:
            return f"{q[0]} or {q[1]}"
        return "one of " + ", ".join(q)

    def header(self, guard_name):
        L = ["// Generated by ovgen.py from record definitions; do not edit.", "#pragma once", "",
             "#include <array>", "#include <cstdint>", "#include <map>", "#include <optional>", "#include <string>",
             "#include <tuple>", "#include <utility>", "#include <vector>", "",
             '#include "ov/codec/engine.hpp"']
        L += [f'#include "{x.include}"' for x in self.externs.values()]
        L += ["", f"namespace {self.ns} {{", ""]
        for kind, x in self.order:
            if kind == "record":
                L.append(f"struct {x.name};")
            elif not x.plain:
                L.append(f"class {x.name};")
        L.append("")
        for kind, e in self.order:
            if kind == "enum" and e.plain:
                vs = ", ".join(v.ident for v in e.variants)
                L.append(f"enum class {e.name} : std::uint32_t {{ {vs} }};")
        L.append("")
        for kind, e in self.order:
            if kind != "enum" or e.plain:
                continue
            L.append(f"class {e.name} : public ::ov::codec::BoxedEnum {{")
            L.append(" public:")
            ks = ", ".join(f"k{v.ident} = {i}" for i, v in enumerate(e.variants))
            L.append(f"  enum : std::uint32_t {{ {ks} }};")
            L.append(f"  {e.name}();")
            for i, v in enumerate(e.variants):
                if v.shape == "unit":
                    L.append(f"  static {e.name} make_{v.ident}();")
                else:
                    c = self.cpp(v.payload)
                    L.append(f"  static {e.name} make_{v.ident}({c} v);")
                    L.append(f"  const {c}* if_{v.ident}() const {{ return index_ == {i} ? static_cast<const {c}*>(payload()) : nullptr; }}")
                    L.append(f"  {c}* if_{v.ident}() {{ return index_ == {i} ? static_cast<{c}*>(payload()) : nullptr; }}")
            L.append(f"  bool operator==(const {e.name}& o) const;")
            L.append("};")
            L.append("")
        for r in self.record_order():
            L.append(f"struct {r.name} {{")
            for f in r.fields:
                init = f"{{{f.default}}}" if f.default is not None else "{}"
                L.append(f"  {self.cpp(f.type)} {f.ident}{init};")
            L.append(f"  bool operator==(const {r.name}& o) const;")
            L.append("};")
            L.append("")
        L.append("// Every declared record and enumeration, in declaration order.")
        L.append("extern const ::ov::codec::TypeDesc* const kAllTypes[];")
        L.append("extern const std::size_t kAllTypesCount;")
        L.append("")
        L.append(f"}}  // namespace {self.ns}")
        L.append("")
        L.append("namespace ov::codec {")
        for kind, x in self.order:
            L.append(f"template <> const TypeDesc& type_of<{self.ns}::{x.name}>();")
        L.append("}  // namespace ov::codec")
        return "\n".join(L) + "\n"

    def source(self, include):
        B = []  # body after forward declarations
        for kind, x in self.order:
            self.td(("named", x.name))
        # Records
        for kind, x in self.order:
            if kind != "record":
                continue
            r = x
            n = len(r.fields)
            if n:
                B.append(f"const d::FieldDesc F_{r.name}[] = {{")
                for f in r.fields:
                    c = self.cpp(f.type)
                    pres = "Default" if f.default is not None else (
                        ("OptOmit" if f.omit else "OptArrayNil" if f.arraynil else "OptNil")
                        if f.type[0] == "opt" else "Required")
                    setd = (f"[](void* p) {{ *static_cast<{c}*>(p) = {c}{{{f.default}}}; }}"
                            if f.default is not None else "nullptr")
                    B.append(f"    {{{self.qs(f.key)}, {self.qs(f.debug)}, &{self.td(f.type)}, "
                             f"d::Presence::{pres}, [](void* r) -> void* {{ return &static_cast<{r.name}*>(r)->{f.ident}; }}, {setd}}},")
                B.append("};")
            expect = r.expect or f"struct {r.name}"
            B.append(f"const d::RecordDesc R_{r.name}{{{self.qs(r.render_name)}, {self.qs(expect)}, "
                     f"{self.qs(self.with_n(expect, n))}, {'F_' + r.name if n else 'nullptr'}, {n}}};")
            B.append("")
        # Enums
        for kind, x in self.order:
            if kind != "enum":
                continue
            e = x
            for i, v in enumerate(e.variants):
                if v.aliases:
                    B.append(f"const std::string_view A_{e.name}_{i}[] = {{{', '.join(self.qs(a) for a in v.aliases)}}};")
            B.append(f"const d::VariantDesc V_{e.name}[] = {{")
            names, lookup = [], []
            for i, v in enumerate(e.variants):
                accepted = sorted([v.wire] + v.aliases, key=lambda n: n.encode())
                names.extend(accepted)
                lookup.extend((n.encode(), i) for n in accepted)
                shape = {"unit": "Unit", "newtype": "Newtype", "struct": "Struct"}[v.shape]
                payload = "&" + self.td(v.payload) if v.payload else "nullptr"
                exp = f"struct variant {e.name}::{v.ident}"
                nf = len(self.records[v.payload[1]].fields) if v.shape == "struct" else 0
                al = f"A_{e.name}_{i}, {len(v.aliases)}" if v.aliases else "nullptr, 0"
                B.append(f"    {{{self.qs(v.wire)}, {self.qs(v.ident)}, d::Shape::{shape}, {payload}, "
                         f"{self.qs(exp)}, {self.qs(self.with_n(exp, nf))}, {al}}},")
            B.append("};")
            if len({n for n, _ in lookup}) != len(lookup):
                raise DefError(f"enum {e.name}: a name is accepted for two variants")
            # By length, then bytes: the reader's binary search order.
            lookup.sort(key=lambda x: (len(x[0]), x[0]))
            B.append(f"const d::NameIndex N_{e.name}[] = {{")
            for n, i in lookup:
                B.append(f"    {{{self.qs(n.decode())}, {i}}},")
            B.append("};")
            if e.plain:
                idx = f"[](const void* p) {{ return std::uint32_t(*static_cast<const {e.name}*>(p)); }}"
                emp = f"[](void* p, std::uint32_t i) -> void* {{ *static_cast<{e.name}*>(p) = {e.name}(i); return nullptr; }}"
                pay = "[](const void*) -> const void* { return nullptr; }"
            else:
                idx = f"[](const void* p) {{ return static_cast<const {e.name}*>(p)->index(); }}"
                emp = f"&emplace_{e.name}"
                pay = f"[](const void* p) {{ return static_cast<const {e.name}*>(p)->payload(); }}"
                B.insert(0, f"void* emplace_{e.name}(void* p, std::uint32_t i);")
            tagging = "Adjacent" if e.tag else ("Untagged" if e.untagged else "External")
            B.append(f"const d::EnumDesc E_{e.name}{{{self.qs(e.name)}, V_{e.name}, {len(e.variants)}, "
                     f"d::Tagging::{tagging}, {self.qs(e.tag or '')}, {self.qs(e.content or '')}, "
                     f"{'true' if e.mapsonly else 'false'}, {idx}, {emp}, {pay}, "
                     f"{self.qs(self.expected_list(names))}, {'true' if e.onekey else 'false'}, "
                     f"N_{e.name}, {len(lookup)}}};")
            B.append("")
        L = ["// Generated by ovgen.py from record definitions; do not edit.",
             f'#include "{include}"', "", f"namespace {self.ns} {{", "namespace {",
             "namespace d = ::ov::codec;", ""]
        for k in self.tdorder:
            L.append(f"extern const d::TypeDesc {self.tdescs[k][0]};")
        for kind, x in self.order:
            if kind == "record":
                L.append(f"extern const d::RecordDesc R_{x.name};")
            else:
                L.append(f"extern const d::EnumDesc E_{x.name};")
        L.append("")
        for k in self.tdorder:
            sym, init = self.tdescs[k]
            L.append(f"const d::TypeDesc {sym}{init};")
        L.append("")
        L.extend(B)
        L.append("}  // namespace")
        L.append("")
        # Boxed enum members and emplace switches.
        for kind, e in self.order:
            if kind != "enum" or e.plain:
                continue
            L.append("namespace {")
            L.append(f"void* emplace_{e.name}(void* p, std::uint32_t i) {{")
            L.append(f"  auto* e = static_cast<{e.name}*>(p);")
            L.append("  switch (i) {")
            for i, v in enumerate(e.variants):
                if v.shape == "unit":
                    L.append(f"    case {i}: e->reset({i}, d::Box()); return nullptr;")
                else:
                    c = self.cpp(v.payload)
                    L.append(f"    case {i}: {{ auto* q = new {c}(); e->reset({i}, d::Box::adopt(q)); return q; }}")
            L.append("  }")
            L.append("  return nullptr;")
            L.append("}")
            L.append("}  // namespace")
            L.append(f"{e.name}::{e.name}() {{ emplace_{e.name}(this, 0); }}")
            for i, v in enumerate(e.variants):
                if v.shape == "unit":
                    L.append(f"{e.name} {e.name}::make_{v.ident}() {{ {e.name} x; x.reset({i}, d::Box()); return x; }}")
                else:
                    c = self.cpp(v.payload)
                    L.append(f"{e.name} {e.name}::make_{v.ident}({c} v) {{ {e.name} x; "
                             f"x.reset({i}, d::Box::adopt(new {c}(std::move(v)))); return x; }}")
            L.append(f"bool {e.name}::operator==(const {e.name}& o) const {{ return d::equal(T_{e.name}, this, &o); }}")
            L.append("")
        for kind, x in self.order:
            if kind == "record":
                L.append(f"bool {x.name}::operator==(const {x.name}& o) const {{ return d::equal(T_{x.name}, this, &o); }}")
        L.append("")
        L.append("const ::ov::codec::TypeDesc* const kAllTypes[] = {")
        for kind, x in self.order:
            L.append(f"    &T_{x.name},")
        L.append("};")
        L.append(f"const std::size_t kAllTypesCount = {len(self.order)};")
        L.append("")
        L.append(f"}}  // namespace {self.ns}")
        L.append("")
        L.append("namespace ov::codec {")
        for kind, x in self.order:
            L.append(f"template <> const TypeDesc& type_of<{self.ns}::{x.name}>() {{ return {self.ns}::T_{x.name}; }}")
        L.append("}  // namespace ov::codec")
        return "\n".join(L) + "\n"


# ---------------------------------------------------------------- Facts tables
#
# A `facts` block gives an enumeration a constant table with one row per
# variant, in variant order, so that what the server knows about each
# variant (for the request methods: scope, write domain, handler family...)
# is declared on the variant's own line rather than kept in hand-written
# lists. The block names the row type (a struct the including header
# declares), the names of the count and table constants, and the row's
# members in their declaration order (rows use designated initialisers).
# Each variant line of that enumeration ends in `facts`, then
# `member=value` for text and enum members (values without blanks) and
# `member` / `member=no` for flags. A text member is required on every row;
# the others take their default.
# The rows go to the file given with --facts, to be included inside the
# namespace after the row type.


class FactsTable:
    def __init__(self, toks, where):
        if len(toks) != 5:
            raise DefError(f"{where}: facts needs <Enum> <RowType> <CountName> <TableName>")
        self.enum, self.row_type, self.count_name, self.table_name = toks[1:]
        self.members = []  # (name, kind, cpp enum or None, default)

    def declare(self, toks, where):
        name = toks[0]
        if any(m[0] == name for m in self.members):
            raise DefError(f"{where}: fact {name} declared twice")
        if len(toks) == 2 and toks[1] == "text":
            self.members.append((name, "text", None, None))
        elif len(toks) in (2, 3) and toks[1] == "flag":
            if len(toks) == 3 and toks[2] != "yes":
                raise DefError(f"{where}: a flag's default is `yes` or nothing")
            self.members.append((name, "flag", None, len(toks) == 3))
        elif len(toks) == 3 and re.fullmatch(r"\w+", toks[1]) and re.fullmatch(r"\w+", toks[2]):
            self.members.append((name, "enum", toks[1], toks[2]))
        else:
            raise DefError(f"{where}: a fact is `<name> text`, `<name> flag [yes]` or `<name> <Enum> <Default>`")

    def row(self, v):
        where = v.facts_where
        if v.facts is None:
            raise DefError(f"{where}: variant {v.ident} has no facts")
        given = {}
        for t in v.facts:
            name, eq, value = t.partition("=")
            if name in given:
                raise DefError(f"{where}: fact {name} given twice")
            given[name] = value if eq else None
        out = []
        for name, kind, cpp, default in self.members:
            present = name in given
            value = given.pop(name, None)
            if kind == "text":
                if value is None:
                    raise DefError(f"{where}: {v.ident} needs {name}=<text>")
                out.append(f".{name} = {Gen.qs(unq(value))}")
            elif kind == "flag":
                if value not in (None, "no"):
                    raise DefError(f"{where}: flag {name} takes no value but `no`")
                on = (value is None) if present else default
                out.append(f".{name} = {'true' if on else 'false'}")
            else:
                if present and not value:
                    raise DefError(f"{where}: {name} needs a value")
                if value is not None and not re.fullmatch(r"\w+", value):
                    raise DefError(f"{where}: bad value {value} for {name}")
                out.append(f".{name} = {cpp}::{value or default}")
        if given:
            raise DefError(f"{where}: unknown fact {sorted(given)[0]}")
        return "{" + ", ".join(out) + "}"

    def emit(self, enum):
        L = [f"// Generated by ovgen.py from the facts of {self.enum}; do not edit.",
             f"inline constexpr std::uint32_t {self.count_name} = {len(enum.variants)};",
             f"inline constexpr {self.row_type} {self.table_name}[{self.count_name}] = {{"]
        for i, v in enumerate(enum.variants):
            L.append(f"    {self.row(v)},  // {i} {v.ident}")
        L.append("};")
        return "\n".join(L) + "\n"


def facts_text(facts_tables, enums):
    for name, t in facts_tables.items():
        if name not in enums:
            raise DefError(f"facts of unknown enum {name}")
    for e in enums.values():
        if e.name not in facts_tables:
            for v in e.variants:
                if v.facts is not None:
                    raise DefError(f"{v.facts_where}: {e.name} has no facts block")
    return "".join(t.emit(enums[name]) for name, t in facts_tables.items())


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path, encoding="utf-8") as fh:
            if fh.read() == text:
                return
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w", encoding="utf-8") as fh:
        fh.write(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--namespace", required=True)
    ap.add_argument("--header", required=True, help="output header path")
    ap.add_argument("--source", required=True, help="output source path")
    ap.add_argument("--include", required=True, help="#include name of the header")
    ap.add_argument("--facts", help="output path of the facts tables")
    ap.add_argument("defs", nargs="+")
    a = ap.parse_args()
    try:
        facts_tables = {}
        records, enums, order, externs = parse_files(a.defs, facts_tables)
        g = Gen(records, enums, order, a.namespace, externs)
        src = g.source(a.include)
        hdr = g.header(a.include)
        facts = facts_text(facts_tables, enums)
        if facts and not a.facts:
            raise DefError("facts are declared but no --facts output is given")
    except DefError as e:
        print(f"ovgen: {e}", file=sys.stderr)
        return 1
    write_if_changed(a.header, hdr)
    write_if_changed(a.source, src)
    if a.facts:
        write_if_changed(a.facts, facts)
    return 0


if __name__ == "__main__":
    sys.exit(main())
