"""Compares SPARQL answers with other SPARQL engines.

Every sparql/queries/*.rq runs over sparql/data.ttl with our engine
(sparql_run) and with the engines its first line names ("# oracles: rdflib
roqet"; roqet has no property paths). Answers compare as bags of rows with
IRIs as "<...>" and literals as their lexical forms, in the order of the
query's variables; ASK answers compare as booleans.
"""
import json
import subprocess
import sys
from pathlib import Path
from xml.etree import ElementTree

from rdflib import Graph, Literal, URIRef

run_tool, folder = sys.argv[1], Path(sys.argv[2])
data = folder / "data.ttl"
graph = Graph()
graph.parse(data, format="turtle")
failures = []


def cell(term):
    if term is None:
        return None
    if isinstance(term, URIRef):
        return f"<{term}>"
    if isinstance(term, Literal):
        return str(term)
    return "_:"


def bag(rows):
    return sorted(rows, key=lambda r: json.dumps(r))


def ours(query):
    p = subprocess.run([run_tool, str(data)], input=query.encode(), capture_output=True, timeout=60)
    if p.returncode != 0:
        raise RuntimeError(p.stderr.decode())
    answer = json.loads(p.stdout)
    if "ask" in answer:
        return answer["ask"]
    return bag(answer["rows"]), answer["vars"]


def with_rdflib(query, variables):
    result = graph.query(query)
    if result.type == "ASK":
        return result.askAnswer
    return bag([[cell(row[v]) for v in variables] for row in result])


RESULTS = "{http://www.w3.org/2005/sparql-results#}"


def with_roqet(query, variables):
    # Debian's roqet writes no JSON results; its XML results serve.
    p = subprocess.run(["roqet", "-q", "-i", "sparql", "-r", "xml", "-D", data.resolve().as_uri(), "-e", query],
                       capture_output=True, timeout=60)
    # Exit status 2 means warnings only (for example an unused variable).
    if p.returncode not in (0, 2) or not p.stdout:
        raise RuntimeError(p.stderr.decode())
    root = ElementTree.fromstring(p.stdout)
    boolean = root.find(RESULTS + "boolean")
    if boolean is not None:
        return boolean.text.strip() == "true"
    rows = []
    for result in root.iter(RESULTS + "result"):
        values = {}
        for b in result.findall(RESULTS + "binding"):
            x = b[0]
            if x.tag != RESULTS + "unbound":
                values[b.get("name")] = f"<{x.text}>" if x.tag == RESULTS + "uri" else (x.text or "")
        rows.append([values.get(v) for v in variables])
    return bag(rows)


for path in sorted((folder / "queries").glob("*.rq")):
    text = path.read_text()
    header = text.splitlines()[0]
    oracles = header.split(":", 1)[1].split() if header.startswith("# oracles:") else []
    try:
        mine = ours(text)
    except RuntimeError as e:
        failures.append(f"{path.name}: our engine failed: {e}")
        continue
    variables = [] if isinstance(mine, bool) else mine[1]
    mine_rows = mine if isinstance(mine, bool) else mine[0]
    for name in oracles:
        try:
            theirs = (with_rdflib if name == "rdflib" else with_roqet)(text, variables)
        except Exception as e:  # an oracle that cannot run the query is a fixture fault
            failures.append(f"{path.name}: {name} failed: {e}")
            continue
        if theirs != mine_rows:
            failures.append(f"{path.name}: differs from {name}\n  ours:   {mine_rows}\n  theirs: {theirs}")

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
