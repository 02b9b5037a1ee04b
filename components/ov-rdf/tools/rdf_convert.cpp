// rdf_convert IN OUT [GRAPH]: reads a document (turtle | ntriples) on
// standard input and writes it (ntriples | nquads | trig | turtle | rdfxml |
// jsonld) on standard output. Errors go to standard error, exit status 1.
// Used by the format tests that compare against other RDF tools.
#include <cstdio>
#include <optional>
#include <string>

#include "ov/rdf/formats.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: rdf_convert IN OUT [GRAPH]\n");
    return 2;
  }
  std::string in(argv[1]), out(argv[2]);
  std::optional<std::string> graph;
  if (argc > 3) graph = argv[3];
  std::string text;
  char buf[1 << 16];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) text.append(buf, n);
  auto triples = in == "ntriples" ? ov::rdf::parse_ntriples(text) : ov::rdf::parse_turtle(text);
  if (!triples.ok()) {
    std::fprintf(stderr, "%s\n", triples.message().c_str());
    return 1;
  }
  ov::Result<std::string> r = ov::Error("unknown output format " + out);
  if (out == "ntriples") r = ov::rdf::serialize_ntriples(*triples);
  else if (out == "nquads") r = ov::rdf::serialize_nquads(*triples, graph);
  else if (out == "trig") r = ov::rdf::serialize_trig(*triples, graph);
  else if (out == "turtle") r = ov::rdf::serialize_turtle(*triples);
  else if (out == "rdfxml") r = ov::rdf::serialize_rdfxml(*triples);
  else if (out == "jsonld") r = ov::rdf::serialize_jsonld(*triples, graph);
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.message().c_str());
    return 1;
  }
  std::fwrite(r->data(), 1, r->size(), stdout);
  return 0;
}
