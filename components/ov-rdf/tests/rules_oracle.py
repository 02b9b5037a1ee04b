"""Compares rule runs with the EYE reasoner (npm eyereasoner).

Each folder of rules/ holds data.ttl, rules.txt (our notation, one rule a
line) and rules.n3 (the same Horn rules in N3). The facts our run derives
must equal the triples EYE derives from the data and the N3 rules.
"""
import subprocess
import sys
from pathlib import Path

from rdflib import Graph

run_tool, folder, clients = sys.argv[1], Path(sys.argv[2]), Path(sys.argv[3]).resolve()

NODE = r"""
const { n3reasoner } = require(process.argv[1] + '/node_modules/eyereasoner');
const fs = require('fs');
const input = fs.readFileSync(process.argv[2], 'utf8') + '\n' + fs.readFileSync(process.argv[3], 'utf8');
n3reasoner(input, undefined, { output: 'derivations', outputType: 'string' })
  .then((out) => process.stdout.write(out))
  .catch((e) => { console.error(String(e)); process.exit(1); });
"""

failures = []
for case in sorted(p for p in folder.iterdir() if p.is_dir()):
    ours = subprocess.run([run_tool, str(case / "data.ttl"), str(case / "rules.txt")], capture_output=True, timeout=120)
    if ours.returncode != 0:
        failures.append(f"{case.name}: ours failed: {ours.stderr.decode()}")
        continue
    eye = subprocess.run(["node", "-e", NODE, str(clients), str(case / "data.ttl"), str(case / "rules.n3")],
                         capture_output=True, timeout=300)
    if eye.returncode != 0:
        failures.append(f"{case.name}: eye failed: {eye.stderr.decode()}")
        continue
    mine = {tuple(str(x) for x in t) for t in Graph().parse(data=ours.stdout.decode(), format="nt")}
    theirs = {tuple(str(x) for x in t) for t in Graph().parse(data=eye.stdout.decode(), format="n3")}
    if mine != theirs:
        failures.append(f"{case.name}: differs\n  only ours: {sorted(mine - theirs)}\n  only eye: {sorted(theirs - mine)}")
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
