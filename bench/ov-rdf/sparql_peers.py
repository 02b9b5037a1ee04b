#!/usr/bin/python3
"""The SPARQL benchmark workloads of sparql_bench.cpp for rdflib and roqet.

Usage: sparql_peers.py write N OUT.ttl     the social data of N triples
       sparql_peers.py chain N OUT.ttl     a chain of N e:next edges
       sparql_peers.py rdflib DATA.ttl Q   rdflib: parse, then time query Q
                                           (0 bgp, 1 optional, 2 group, 3 path)
Prints the query's own seconds and row count; roqet runs as a whole process
on the same files (roqet -D file:DATA -e QUERY).
"""
import sys
import time

QUERIES = [
    "PREFIX e: <urn:e:> SELECT ?s ?l WHERE { ?s e:knows ?o . ?o e:city ?c . ?c e:label ?l }",
    "PREFIX e: <urn:e:> SELECT ?s ?x WHERE { ?s e:name ?n OPTIONAL { ?s e:score ?x } }",
    "PREFIX e: <urn:e:> SELECT ?c (COUNT(?s) AS ?k) WHERE { ?s e:city ?c } GROUP BY ?c",
    "PREFIX e: <urn:e:> SELECT ?o WHERE { e:n0 e:next+ ?o }",
]


def social_turtle(n):
    out = ["@prefix e: <urn:e:> ."]
    people = n // 5
    cities = people // 50 + 1
    for c in range(cities):
        out.append(f'e:c{c} e:label "City {c}" .')
    for i in range(people):
        s = f"e:p{i}"
        out.append(f"{s} e:knows e:p{(i * 7919 + 1) % people} .")
        out.append(f'{s} e:name "Person {i}" .')
        out.append(f"{s} e:age {18 + i % 60} .")
        out.append(f"{s} e:city e:c{i % cities} .")
        if i % 3 == 0:
            out.append(f"{s} e:score {i % 10} .")
    return "\n".join(out) + "\n"


def chain_turtle(n):
    return "@prefix e: <urn:e:> .\n" + "".join(f"e:n{i} e:next e:n{i + 1} .\n" for i in range(n))


if sys.argv[1] == "write":
    open(sys.argv[3], "w").write(social_turtle(int(sys.argv[2])))
elif sys.argv[1] == "chain":
    open(sys.argv[3], "w").write(chain_turtle(int(sys.argv[2])))
else:
    from rdflib import Graph
    sys.setrecursionlimit(1_000_000)  # rdflib walks paths recursively
    g = Graph()
    g.parse(sys.argv[2], format="turtle")
    q = QUERIES[int(sys.argv[3])]
    t = time.perf_counter()
    rows = len(list(g.query(q)))
    print(f"{time.perf_counter() - t:.4f} s, {rows} rows")
