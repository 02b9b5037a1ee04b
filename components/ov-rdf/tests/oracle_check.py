"""Checks the RDF readers and writers against other RDF tools.

Readers: every file of corpus/good must give the same graph (up to blank
node names) as serdi and rapper; every file of corpus/bad must be refused
by all three; corpus/strict files are refused by ours alone.
Writers: the triples of corpus/writer-set.ttl written as N-Quads, TriG,
Turtle and RDF/XML must parse back with rapper, and as JSON-LD with
rdflib, to the same graph as our N-Triples.
"""
import subprocess
import sys
from pathlib import Path

from rdflib import ConjunctiveGraph, Graph, Literal, URIRef
from rdflib.compare import isomorphic

convert, corpus = sys.argv[1], Path(sys.argv[2])
failures = []


def run(cmd, data=None):
    return subprocess.run(cmd, input=data, capture_output=True, timeout=60)


XSD_STRING = URIRef("http://www.w3.org/2001/XMLSchema#string")


def normalized(g):
    """Language tags compare without case and xsd:string literals are simple
    literals (RDF 1.1 concepts); rdflib keeps both apart."""
    out = Graph()
    for s, p, o in g:
        if isinstance(o, Literal):
            if o.language:
                o = Literal(str(o), lang=o.language.lower())
            elif o.datatype == XSD_STRING:
                o = Literal(str(o))
        out.add((s, p, o))
    return out


def graph_of(nt_bytes):
    g = Graph()
    g.parse(data=nt_bytes.decode("utf-8"), format="nt")
    return normalized(g)


def ours(path, out="ntriples", *extra):
    return run([convert, "turtle", out, *extra], path.read_bytes())


for path in sorted((corpus / "good").glob("*.ttl")):
    mine = ours(path)
    if mine.returncode != 0:
        failures.append(f"{path.name}: refused by us: {mine.stderr.decode()}")
        continue
    expected = graph_of(mine.stdout)
    for tool in (["serdi", "-i", "turtle", "-o", "ntriples", str(path)],
                 ["rapper", "-q", "-i", "turtle", "-o", "ntriples", str(path)]):
        other = run(tool)
        if other.returncode != 0:
            failures.append(f"{path.name}: refused by {tool[0]}: {other.stderr.decode()}")
        elif not isomorphic(expected, graph_of(other.stdout)):
            failures.append(f"{path.name}: our graph differs from {tool[0]}'s")

for path in sorted((corpus / "bad").glob("*.ttl")):
    if ours(path).returncode == 0:
        failures.append(f"{path.name}: accepted by us")
    for tool in (["serdi", "-i", "turtle", "-o", "ntriples", str(path)],
                 ["rapper", "-q", "-i", "turtle", "-o", "ntriples", str(path)]):
        if run(tool).returncode == 0:
            failures.append(f"{path.name}: accepted by {tool[0]}")

for path in sorted((corpus / "strict").glob("*.ttl")):
    mine = ours(path)
    if mine.returncode == 0 or not mine.stderr.startswith(b"turtle parse: "):
        failures.append(f"{path.name}: not refused with 'turtle parse: '")

source = corpus / "writer-set.ttl"
reference = graph_of(ours(source).stdout)
for out, rapper_in, extra in (("nquads", "nquads", []), ("nquads", "nquads", ["http://example.org/g"]),
                              ("trig", "trig", []), ("trig", "trig", ["http://example.org/g"]),
                              ("turtle", "turtle", []), ("rdfxml", "rdfxml", [])):
    written = ours(source, out, *extra)
    if written.returncode != 0:
        failures.append(f"writer {out}: {written.stderr.decode()}")
        continue
    back = run(["rapper", "-q", "-i", rapper_in, "-o", "nquads", "-", "http://example.org/base/"], written.stdout)
    if back.returncode != 0:
        failures.append(f"writer {out} {extra}: rapper refused it: {back.stderr.decode()}")
        continue
    # Every quad of the named-graph forms must carry the graph.
    lines = [l for l in back.stdout.decode().splitlines() if l.strip()]
    if extra and not all(l.endswith(f"<{extra[0]}> .") for l in lines):
        failures.append(f"writer {out}: triples outside graph {extra[0]}")
    triples = "\n".join(l[: l.rfind("<")].rstrip() + " ." if extra else l for l in lines) + "\n"
    if not isomorphic(reference, graph_of(triples.encode())):
        failures.append(f"writer {out} {extra}: rapper reads another graph")
for extra in ([], ["http://example.org/g"]):
    written = ours(source, "jsonld", *extra)
    if written.returncode != 0:
        failures.append(f"writer jsonld: {written.stderr.decode()}")
        continue
    g = ConjunctiveGraph()
    g.parse(data=written.stdout.decode(), format="json-ld")
    if extra:
        names = {str(c.identifier) for c in g.contexts() if len(c)}
        if names != {extra[0]}:
            failures.append(f"writer jsonld: graphs {names}")
    flat = Graph()
    for s, p, o, *_ in g.quads((None, None, None, None)):
        flat.add((s, p, o))
    if not isomorphic(reference, normalized(flat)):
        failures.append(f"writer jsonld {extra}: rdflib reads another graph")

for f in failures:
    print("FAIL", f)
print(f"oracle checks: {'ok' if not failures else len(failures)}")
sys.exit(1 if failures else 0)
