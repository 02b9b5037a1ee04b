// SPARQL text of an algebra pattern, for SERVICE sub-queries: a SELECT of
// the pattern's in-scope variables that the remote endpoint parses back to
// the same pattern (modifiers and groups become nested sub-selects).
#include <fmt/format.h>

#include "ov/rdf/sparql/eval.hpp"
#include "ov/rdf/sparql/parser.hpp"

namespace ov::rdf::sparql {
namespace {

void term(std::string& out, const TermPattern& t) {
  switch (t.kind) {
    case TermPattern::Kind::Iri: out += "<" + t.text + ">"; break;
    case TermPattern::Kind::Blank: out += "_:" + t.text; break;
    case TermPattern::Kind::Variable: out += "?" + t.text; break;
    case TermPattern::Kind::Literal: out += t.literal ? term_text(*t.literal) : "\"\""; break;
    case TermPattern::Kind::Triple:
      out += "<<( ";
      term(out, t.triple->subject);
      out += " ";
      term(out, t.triple->predicate);
      out += " ";
      term(out, t.triple->object);
      out += " )>>";
      break;
  }
}

void path(std::string& out, const PropertyPath& p) {
  using K = PropertyPath::Kind;
  switch (p.kind) {
    case K::Iri: out += "<" + p.iri + ">"; return;
    case K::Inverse: out += "^("; path(out, p.operands[0]); out += ")"; return;
    case K::Sequence:
    case K::Alternative:
      out += "(";
      path(out, p.operands[0]);
      out += p.kind == K::Sequence ? " / " : " | ";
      path(out, p.operands[1]);
      out += ")";
      return;
    case K::ZeroOrMore:
    case K::OneOrMore:
    case K::ZeroOrOne:
      out += "(";
      path(out, p.operands[0]);
      out += p.kind == K::ZeroOrMore ? ")*" : p.kind == K::OneOrMore ? ")+" : ")?";
      return;
    case K::Negated:
      out += "!(";
      for (std::size_t i = 0; i < p.negated.size(); ++i) out += (i ? " | <" : "<") + p.negated[i] + ">";
      out += ")";
      return;
  }
}

void pattern(std::string& out, const GraphPattern& p);

void expr(std::string& out, const Expr& e) {
  using K = Expr::Kind;
  auto bin = [&](const char* op) {
    out += "(";
    expr(out, e.args[0]);
    out += op;
    expr(out, e.args[1]);
    out += ")";
  };
  auto call = [&](const std::string& name) {
    out += name + "(";
    for (std::size_t i = 0; i < e.args.size(); ++i) {
      if (i) out += ", ";
      expr(out, e.args[i]);
    }
    out += ")";
  };
  switch (e.kind) {
    case K::Iri: out += "<" + e.name + ">"; return;
    case K::Literal: out += e.literal ? term_text(*e.literal) : "\"\""; return;
    case K::Var: out += "?" + e.name; return;
    case K::Or: bin(" || "); return;
    case K::And: bin(" && "); return;
    case K::Equal: bin(" = "); return;
    case K::Less: bin(" < "); return;
    case K::LessEq: bin(" <= "); return;
    case K::Greater: bin(" > "); return;
    case K::GreaterEq: bin(" >= "); return;
    case K::Add: bin(" + "); return;
    case K::Subtract: bin(" - "); return;
    case K::Multiply: bin(" * "); return;
    case K::Divide: bin(" / "); return;
    case K::SameTerm: call("sameTerm"); return;
    case K::In: {
      out += "(";
      expr(out, e.args[0]);
      out += " IN (";
      for (std::size_t i = 1; i < e.args.size(); ++i) {
        if (i > 1) out += ", ";
        expr(out, e.args[i]);
      }
      out += "))";
      return;
    }
    case K::Not: out += "(!"; expr(out, e.args[0]); out += ")"; return;
    case K::UnaryPlus: out += "(+"; expr(out, e.args[0]); out += ")"; return;
    case K::UnaryMinus: out += "(-"; expr(out, e.args[0]); out += ")"; return;
    case K::Bound: out += "BOUND(?" + e.name + ")"; return;
    case K::If: call("IF"); return;
    case K::Coalesce: call("COALESCE"); return;
    case K::Exists:
    case K::NotExists:
      out += e.kind == K::Exists ? "EXISTS { " : "NOT EXISTS { ";
      pattern(out, *e.pattern);
      out += " }";
      return;
    case K::Builtin: call(e.name); return;
    case K::Function: call("<" + e.name + ">"); return;
  }
}

void pattern(std::string& out, const GraphPattern& p) {
  using K = GraphPattern::Kind;
  switch (p.kind) {
    case K::Bgp:
      for (const auto& t : p.triples) {
        term(out, t.subject);
        out += " ";
        term(out, t.predicate);
        out += " ";
        term(out, t.object);
        out += " . ";
      }
      return;
    case K::Path:
      term(out, p.subject);
      out += " ";
      path(out, p.path);
      out += " ";
      term(out, p.object);
      out += " . ";
      return;
    case K::Join:
      out += "{ ";
      pattern(out, p.operands[0]);
      out += "} { ";
      pattern(out, p.operands[1]);
      out += "} ";
      return;
    case K::LeftJoin:
      pattern(out, p.operands[0]);
      out += "OPTIONAL { ";
      pattern(out, p.operands[1]);
      if (p.expr) {
        out += "FILTER(";
        expr(out, *p.expr);
        out += ") ";
      }
      out += "} ";
      return;
    case K::Filter:
      pattern(out, p.operands[0]);
      out += "FILTER(";
      expr(out, *p.expr);
      out += ") ";
      return;
    case K::Union:
      out += "{ ";
      pattern(out, p.operands[0]);
      out += "} UNION { ";
      pattern(out, p.operands[1]);
      out += "} ";
      return;
    case K::Graph:
      out += "GRAPH ";
      term(out, p.name);
      out += " { ";
      pattern(out, p.operands[0]);
      out += "} ";
      return;
    case K::Extend:
      pattern(out, p.operands[0]);
      out += "BIND(";
      expr(out, *p.expr);
      out += " AS ?" + p.variable + ") ";
      return;
    case K::Minus:
      pattern(out, p.operands[0]);
      out += "MINUS { ";
      pattern(out, p.operands[1]);
      out += "} ";
      return;
    case K::Values:
      out += "VALUES (";
      for (const auto& v : p.variables) out += " ?" + v;
      out += " ) { ";
      for (const auto& row : p.rows) {
        out += "(";
        for (const auto& c : row) {
          out += " ";
          if (c) term(out, *c);
          else out += "UNDEF";
        }
        out += " ) ";
      }
      out += "} ";
      return;
    case K::Service:
      out += p.silent ? "SERVICE SILENT " : "SERVICE ";
      term(out, p.name);
      out += " { ";
      pattern(out, p.operands[0]);
      out += "} ";
      return;
    case K::OrderBy:
    case K::Project:
    case K::Distinct:
    case K::Reduced:
    case K::Slice:
    case K::Group: {
      // Modifiers travel as a sub-select over the inner pattern.
      std::vector<const GraphPattern*> chain;
      const GraphPattern* cur = &p;
      while (cur->kind == K::OrderBy || cur->kind == K::Project || cur->kind == K::Distinct ||
             cur->kind == K::Reduced || cur->kind == K::Slice) {
        chain.push_back(cur);
        cur = &cur->operands[0];
      }
      std::string head = "{ SELECT";
      const GraphPattern* proj = nullptr;
      for (auto* c : chain) {
        if (c->kind == K::Distinct) head += " DISTINCT";
        if (c->kind == K::Reduced) head += " REDUCED";
        if (c->kind == K::Project) proj = c;
      }
      std::string inner;
      std::string tail;
      const GraphPattern* body = cur;
      std::vector<std::string> vars = proj ? proj->variables : in_scope_variables(*cur);
      if (body->kind == K::Group) {
        for (const auto& [v, a] : body->aggregates) {
          static const char* names[] = {"COUNT", "COUNT", "SUM", "AVG", "MIN", "MAX", "GROUP_CONCAT", "SAMPLE", ""};
          std::string call = names[int(a.kind)];
          if (a.kind == Aggregate::Kind::Custom) call = "<" + a.iri + ">";
          call += "(";
          if (a.distinct) call += "DISTINCT ";
          if (a.kind == Aggregate::Kind::CountAll) call += "*";
          else if (a.expr) expr(call, *a.expr);
          if (a.separator) {
            call += "; SEPARATOR=";
            append_quoted(call, *a.separator);
          }
          call += ")";
          head += " (" + call + " AS ?" + v + ")";
        }
        for (const auto& v : body->variables) head += " ?" + v;
        pattern(inner, body->operands[0]);
        if (!body->variables.empty()) {
          tail += " GROUP BY";
          for (const auto& v : body->variables) tail += " ?" + v;
        }
      } else {
        for (const auto& v : vars) head += " ?" + v;
        if (vars.empty()) head += " *";
        pattern(inner, *body);
      }
      for (auto* c : chain) {
        if (c->kind == K::OrderBy) {
          tail += " ORDER BY";
          for (const auto& o : c->order) {
            tail += o.descending ? " DESC(" : " ASC(";
            expr(tail, o.expr);
            tail += ")";
          }
        }
      }
      for (auto* c : chain)
        if (c->kind == K::Slice) {
          if (c->length) tail += fmt::format(" LIMIT {}", *c->length);
          if (c->start) tail += fmt::format(" OFFSET {}", c->start);
        }
      out += head + " WHERE { " + inner + "}" + tail + " } ";
      return;
    }
  }
}

}  // namespace

std::string service_query_text(const GraphPattern& inner) {
  std::string out = "SELECT";
  auto vars = in_scope_variables(inner);
  if (vars.empty()) out += " *";
  for (const auto& v : vars) out += " ?" + v;
  out += " WHERE { ";
  pattern(out, inner);
  out += "}";
  return out;
}

}  // namespace ov::rdf::sparql
