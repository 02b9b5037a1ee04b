"""Checks the SPARQL parser against sparqljs on a syntax corpus.

Every file of sparql/syntax/good must be accepted and every file of
sparql/syntax/bad refused, by our parser (sparql_run --syntax) and by
sparqljs alike; .rq files are queries, .ru files updates.
"""
import json
import subprocess
import sys
from pathlib import Path

run_tool, folder, clients = sys.argv[1], Path(sys.argv[2]), Path(sys.argv[3]).resolve()

# One node process parses every file: {path: accepted} for sparqljs.
NODE = r"""
const { Parser } = require(process.argv[1] + '/node_modules/sparqljs');
const fs = require('fs');
const out = {};
for (const f of JSON.parse(fs.readFileSync(0, 'utf8'))) {
  try {
    const parsed = new Parser().parse(fs.readFileSync(f, 'utf8'));
    out[f] = parsed.type === (f.endsWith('.ru') ? 'update' : 'query');
  } catch (e) {
    out[f] = false;
  }
}
console.log(JSON.stringify(out));
"""

files = sorted(str(p) for p in (folder / "syntax").glob("*/*.r[qu]"))
p = subprocess.run(["node", "-e", NODE, str(clients)], input=json.dumps(files).encode(), capture_output=True,
                   timeout=120)
if p.returncode != 0:
    sys.exit("sparqljs failed: " + p.stderr.decode())
theirs = json.loads(p.stdout)
failures = []
for f in files:
    want = Path(f).parent.name == "good"
    kind = "update" if f.endswith(".ru") else "query"
    ours = subprocess.run([run_tool, "--syntax", kind], stdin=open(f, "rb"), capture_output=True, timeout=60)
    mine = ours.returncode == 0
    if mine != want:
        failures.append(f"{Path(f).name}: ours {'accepts' if mine else 'refuses'} ({ours.stderr.decode().strip()})")
    if theirs[f] != want:
        failures.append(f"{Path(f).name}: sparqljs {'accepts' if theirs[f] else 'refuses'}")
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
