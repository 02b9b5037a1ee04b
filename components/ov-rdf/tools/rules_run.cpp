// rules_run DATA.ttl RULES.txt: runs the rules (one per line) over the
// triples of a Turtle document and prints the derived facts as N-Triples:
// a two-argument fact as <s> <p> <o>, a one-argument fact as <s> rdf:type <C>.
// Errors go to standard error, exit status 1. Used by the tests that compare
// rule runs against another reasoner.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "ov/core/graph_view.hpp"
#include "ov/rdf/rules/rules.hpp"

namespace {
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: rules_run DATA.ttl RULES.txt\n");
    return 2;
  }
  ov::rdf::rules::RunRulesParams p;
  p.ontology_ttl = read_file(argv[1]);
  std::stringstream lines(read_file(argv[2]));
  for (std::string line; std::getline(lines, line);)
    if (line.find_first_not_of(" \t\r") != std::string::npos) p.rules.push_back(line);
  p.derived_only = true;
  ov::core::DoxalGraph empty;
  auto r = ov::rdf::rules::run_rules(ov::core::build_graph_view(empty), p);
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.message().c_str());
    return 1;
  }
  for (const auto& f : r->facts) {
    if (f.args.size() == 2) std::printf("%s %s %s .\n", f.args[0].c_str(), f.predicate.c_str(), f.args[1].c_str());
    else if (f.args.size() == 1)
      std::printf("%s <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> %s .\n", f.args[0].c_str(), f.predicate.c_str());
  }
  return 0;
}
