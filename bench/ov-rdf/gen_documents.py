"""gen_documents.py N OUT.ttl OUT.nt: one generated document in Turtle and in
N-Triples, for timing the readers beside serdi and rapper."""
import sys
n, ttl, nt = int(sys.argv[1]), sys.argv[2], sys.argv[3]
E = "http://example.org/"
with open(ttl, "w") as t, open(nt, "w") as f:
    t.write("@prefix ex: <http://example.org/> .\n")
    for i in range(n):
        s = i // 4
        k = i % 4
        if k == 0:
            o = (i * 7919) % (n // 4 + 1)
            t.write(f"ex:s{s} ex:knows ex:s{o} .\n")
            f.write(f"<{E}s{s}> <{E}knows> <{E}s{o}> .\n")
        elif k == 1:
            t.write(f'ex:s{s} ex:name "Name number {i}"@en .\n')
            f.write(f'<{E}s{s}> <{E}name> "Name number {i}"@en .\n')
        elif k == 2:
            t.write(f"ex:s{s} ex:age {i % 97} .\n")
            f.write(f'<{E}s{s}> <{E}age> "{i % 97}"^^<http://www.w3.org/2001/XMLSchema#integer> .\n')
        else:
            t.write(f'ex:s{s} ex:note "line\\nwith \\"quotes\\"" .\n')
            f.write(f'<{E}s{s}> <{E}note> "line\\nwith \\"quotes\\"" .\n')
