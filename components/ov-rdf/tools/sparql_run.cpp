// sparql_run --syntax query|update: parses a query or update text on
// standard input; exit status 0 when it parses, 1 (message on standard
// error) when it does not.
// sparql_run DATA.ttl: loads a Turtle document into a graph, reads a SPARQL
// query on standard input and prints its answer as JSON on standard output:
// {"vars": [...], "rows": [[cell or null, ...], ...]} for SELECT,
// {"ask": bool} for ASK. Errors go to standard error, exit status 1.
// Used by the tests that compare query answers against other SPARQL tools.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "ov/core/graph_view.hpp"
#include "ov/rdf/formats.hpp"
#include "ov/rdf/projection.hpp"
#include "ov/rdf/sparql/eval.hpp"
#include "ov/rdf/sparql/parser.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sparql_run DATA.ttl < QUERY\n");
    return 2;
  }
  if (std::string(argv[1]) == "--syntax" && argc > 2) {
    std::stringstream text;
    text << std::cin.rdbuf();
    bool update = std::string(argv[2]) == "update";
    std::string message;
    if (update) {
      if (auto u = ov::rdf::sparql::parse_update(text.str()); !u.ok()) message = u.message();
    } else if (auto q = ov::rdf::sparql::parse_query(text.str()); !q.ok()) {
      message = q.message();
    }
    if (message.empty()) return 0;
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  std::stringstream query;
  query << std::cin.rdbuf();
  auto triples = ov::rdf::parse_turtle(data.str());
  if (!triples.ok()) {
    std::fprintf(stderr, "%s\n", triples.message().c_str());
    return 1;
  }
  ov::core::DoxalGraph g;
  if (auto added = ov::rdf::add_triples_to_graph(g, *triples); !added.ok()) {
    std::fprintf(stderr, "%s\n", added.message().c_str());
    return 1;
  }
  auto view = ov::core::build_graph_view(g);
  auto outcome = ov::rdf::sparql::run_sparql_query(view, query.str(), {});
  if (!outcome.ok()) {
    std::fprintf(stderr, "%s\n", outcome.message().c_str());
    return 1;
  }
  nlohmann::json out;
  if (const auto* ask = std::get_if<ov::rdf::sparql::AskAnswer>(&*outcome)) {
    out["ask"] = ask->value;
  } else {
    auto sel = ov::rdf::sparql::sparql_outcome_to_solutions(std::move(outcome).value());
    out["vars"] = sel.vars;
    out["rows"] = nlohmann::json::array();
    for (const auto& s : sel.solutions) {
      nlohmann::json row = nlohmann::json::array();
      for (const auto& v : sel.vars) {
        auto it = s.find(v);
        row.push_back(it == s.end() ? nlohmann::json(nullptr) : nlohmann::json(it->second.text));
      }
      out["rows"].push_back(std::move(row));
    }
  }
  std::puts(out.dump().c_str());
  return 0;
}
