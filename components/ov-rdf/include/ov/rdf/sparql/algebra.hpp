// The SPARQL 1.1 algebra a parsed query or update is evaluated from:
// term patterns, property paths, expressions and graph patterns, as the
// translation of the standard's section 18 gives them (joins, left joins
// with their filter, projection and modifiers as operators).
//
// Blank nodes of a query pattern are variables named "__bnode__" + label;
// aggregate results and unnamed GROUP BY keys are variables named "__agg"
// and "__group" + a number; a projection drops all of them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ov/rdf/term.hpp"

namespace ov::rdf::sparql {

struct TriplePattern;

// A subject, predicate or object position.
struct TermPattern {
  enum class Kind : std::uint8_t { Iri, Blank, Literal, Variable, Triple };
  Kind kind = Kind::Variable;
  std::string text;                              // IRI (no brackets), blank label or variable name
  std::optional<RdfTerm> literal;                // Literal
  std::shared_ptr<const TriplePattern> triple;   // quoted triple pattern
  static TermPattern var(std::string name) { return {Kind::Variable, std::move(name), {}, {}}; }
  static TermPattern iri(std::string iri) { return {Kind::Iri, std::move(iri), {}, {}}; }
  bool is_var() const { return kind == Kind::Variable; }
};

struct TriplePattern {
  TermPattern subject, predicate, object;  // predicate: IRI or variable
};

struct PropertyPath {
  enum class Kind : std::uint8_t { Iri, Inverse, Sequence, Alternative, ZeroOrMore, OneOrMore, ZeroOrOne, Negated };
  Kind kind = Kind::Iri;
  std::string iri;                     // Iri
  std::vector<PropertyPath> operands;  // one or two
  std::vector<std::string> negated;    // Negated: forward IRIs
};

struct GraphPattern;

struct Expr {
  enum class Kind : std::uint8_t {
    Iri, Literal, Var,
    Or, And, Equal, SameTerm, Less, LessEq, Greater, GreaterEq, In, Not,
    Add, Subtract, Multiply, Divide, UnaryPlus, UnaryMinus,
    Bound, If, Coalesce, Exists, NotExists,
    Builtin,   // `name` is the upper-case built-in name ("STR", "REGEX", ...)
    Function,  // `name` is the function IRI
  };
  Kind kind = Kind::Literal;
  std::string name;  // IRI, variable name, built-in name or function IRI
  std::optional<RdfTerm> literal;
  std::vector<Expr> args;
  std::shared_ptr<const GraphPattern> pattern;  // EXISTS, NOT EXISTS
};

struct Aggregate {
  enum class Kind : std::uint8_t { CountAll, Count, Sum, Avg, Min, Max, GroupConcat, Sample, Custom };
  Kind kind = Kind::CountAll;
  bool distinct = false;
  std::optional<Expr> expr;
  std::optional<std::string> separator;  // GROUP_CONCAT
  std::string iri;                       // Custom
};

struct OrderCondition {
  bool descending = false;
  Expr expr;
};

struct GraphPattern {
  enum class Kind : std::uint8_t {
    Bgp, Path, Join, LeftJoin, Filter, Union, Graph, Extend, Minus, Values,
    OrderBy, Project, Distinct, Reduced, Slice, Group, Service,
  };
  Kind kind = Kind::Bgp;
  std::vector<TriplePattern> triples;        // Bgp
  TermPattern subject, object;               // Path
  PropertyPath path;                         // Path
  std::vector<GraphPattern> operands;        // inner; or left, right
  std::optional<Expr> expr;                  // Filter, LeftJoin filter, Extend
  std::string variable;                      // Extend
  TermPattern name;                          // Graph (IRI or variable); Service endpoint
  bool silent = false;                       // Service
  std::vector<std::string> variables;        // Project, Values, Group keys
  std::vector<std::vector<std::optional<TermPattern>>> rows;  // Values (none = UNDEF)
  std::vector<OrderCondition> order;         // OrderBy
  std::uint64_t start = 0;                   // Slice
  std::optional<std::uint64_t> length;       // Slice
  std::vector<std::pair<std::string, Aggregate>> aggregates;  // Group

  static GraphPattern unit() { return GraphPattern{}; }  // empty BGP: one empty solution
};

struct DatasetClause {
  std::vector<std::string> from;
  std::optional<std::vector<std::string>> from_named;
};

struct Query {
  enum class Form : std::uint8_t { Select, Construct, Describe, Ask };
  Form form = Form::Select;
  std::optional<DatasetClause> dataset;
  GraphPattern pattern;
  std::vector<std::string> variables;       // projection (Select, Describe)
  std::vector<TriplePattern> construct;     // Construct template
};

// A template or data quad; no graph is the default graph, else an IRI or a variable.
struct QuadPattern {
  TermPattern subject, predicate, object;
  std::optional<TermPattern> graph;
};

// The target of CLEAR and DROP.
struct GraphTarget {
  enum class Kind : std::uint8_t { Iri, Default, Named, All };
  Kind kind = Kind::Default;
  std::string iri;
};

struct UpdateOperation {
  enum class Kind : std::uint8_t { InsertData, DeleteData, DeleteInsert, Load, Clear, Create, Drop };
  Kind kind = Kind::InsertData;
  std::vector<QuadPattern> data;             // InsertData, DeleteData
  std::vector<QuadPattern> delete_template;  // DeleteInsert
  std::vector<QuadPattern> insert_template;  // DeleteInsert
  GraphPattern where;                        // DeleteInsert
  bool silent = false;
  std::string iri;                           // Load source, Create graph
  std::optional<std::string> into;           // Load destination graph
  GraphTarget target;                        // Clear, Drop
};

struct Update {
  std::vector<UpdateOperation> operations;
};

// True for the names a projection never reports.
bool is_hidden_variable(std::string_view name);

}  // namespace ov::rdf::sparql
