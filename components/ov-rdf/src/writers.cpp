// N-Triples, N-Quads, TriG and Turtle writers.
#include <string>

#include <fmt/format.h>

#include "ov/rdf/formats.hpp"
#include "ov/util/text.hpp"

namespace ov::rdf {
namespace {

ov::Status utf8_check(const std::string& s) {
  if (ov::util::valid_utf8(s)) return {};
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    std::size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : ov::util::decode_utf8(s, i, cp);
    if (n == 0) break;
    i += n;
  }
  return ov::Error(fmt::format("invalid utf-8 sequence at byte {}", i));
}

ov::Result<std::string> finish(std::string out, const char* prefix) {
  auto ok = utf8_check(out);
  if (!ok) return ov::Error(fmt::format("{} utf8: {}", prefix, ok.message()));
  return out;
}

bool digits(std::string_view s, std::size_t& i) {
  std::size_t from = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > from;
}

// Whether a literal's lexical form is the Turtle abbreviation of its datatype.
bool bare_form(const RdfTerm& l) {
  if (l.literal_kind() != LiteralKind::Typed) return false;
  std::string_view dt = l.datatype();
  std::string_view v = l.text();
  if (dt == vocab::kXsdBoolean) return v == "true" || v == "false";
  std::size_t i = 0;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  if (dt == vocab::kXsdInteger) return digits(v, i) && i == v.size();
  if (dt == vocab::kXsdDecimal) {
    digits(v, i);
    if (i >= v.size() || v[i] != '.') return false;
    ++i;
    return digits(v, i) && i == v.size();
  }
  if (dt == vocab::kXsdDouble) {
    bool mant = digits(v, i);
    if (i < v.size() && v[i] == '.') {
      ++i;
      mant = digits(v, i) || mant;
    }
    if (!mant || i >= v.size() || (v[i] != 'e' && v[i] != 'E')) return false;
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    return digits(v, i) && i == v.size();
  }
  return false;
}

void append_turtle_term(std::string& out, const RdfTerm& t, bool predicate) {
  if (predicate && t.is_iri() && t.text() == vocab::kRdfType) {
    out.push_back('a');
    return;
  }
  if (t.is_literal() && bare_form(t)) {
    out += t.text();
    return;
  }
  append_term_text(out, t);
}

// The layout state of one TriG document being written.
class TrigWriter {
 public:
  void write(const Quad& q) {
    const RdfTriple& t = q.triple;
    bool same_graph = open_ && graph_ == q.graph;
    if (!same_graph) {
      end_statement();
      close_graph();
      if (!q.graph.is_default()) {
        append_term_text(out_, *q.graph.term);
        out_ += " {\n";
        indent_ = "\t";
      }
      graph_ = q.graph;
      open_ = true;
    }
    if (has_subject_ && subject_ == t.subject) {
      if (predicate_ == t.predicate) {
        out_ += " , ";
      } else {
        out_ += " ;\n";
        out_ += indent_;
        out_ += '\t';
        append_turtle_term(out_, t.predicate, true);
        out_ += ' ';
        predicate_ = t.predicate;
      }
    } else {
      end_statement();
      out_ += indent_;
      append_turtle_term(out_, t.subject, false);
      out_ += ' ';
      append_turtle_term(out_, t.predicate, true);
      out_ += ' ';
      subject_ = t.subject;
      predicate_ = t.predicate;
      has_subject_ = true;
    }
    append_turtle_term(out_, t.object, false);
  }

  std::string finish() {
    end_statement();
    close_graph();
    return std::move(out_);
  }

 private:
  void end_statement() {
    if (!has_subject_) return;
    out_ += " .\n";
    has_subject_ = false;
  }
  void close_graph() {
    if (open_ && !graph_.is_default()) out_ += "}\n";
    open_ = false;
    indent_.clear();
  }

  std::string out_;
  std::string indent_;
  bool open_ = false;
  GraphName graph_;
  bool has_subject_ = false;
  RdfTerm subject_, predicate_;
};

}  // namespace

ov::Result<Quad> triple_to_quad(const RdfTriple& t, const std::optional<std::string>& graph) {
  Quad q{t, {}};
  if (graph) {
    auto ok = check_absolute_iri(*graph);
    if (!ok) return ov::Error(fmt::format("bad graph iri {}: {}", *graph, ok.message()));
    q.graph.term = RdfTerm::iri_unchecked(*graph);
  }
  return q;
}

ov::Result<std::string> serialize_ntriples(const std::vector<RdfTriple>& triples) {
  std::string out;
  out.reserve(triples.size() * 96);
  for (const auto& t : triples) {
    append_triple_text(out, t);
    out += " .\n";
  }
  return finish(std::move(out), "nt");
}

ov::Result<std::string> serialize_nquads(const std::vector<RdfTriple>& triples,
                                         const std::optional<std::string>& graph) {
  std::string out;
  out.reserve(triples.size() * 112);
  for (const auto& t : triples) {
    OV_ASSIGN_OR_RETURN(auto q, triple_to_quad(t, graph));
    out += quad_text(q);
    out += " .\n";
  }
  return finish(std::move(out), "nq");
}

ov::Result<std::string> serialize_trig(const std::vector<RdfTriple>& triples,
                                       const std::optional<std::string>& graph) {
  TrigWriter w;
  for (const auto& t : triples) {
    OV_ASSIGN_OR_RETURN(auto q, triple_to_quad(t, graph));
    w.write(q);
  }
  return finish(w.finish(), "trig");
}

ov::Result<std::string> serialize_turtle(const std::vector<RdfTriple>& triples) {
  TrigWriter w;
  for (const auto& t : triples) w.write(Quad{t, {}});
  return finish(w.finish(), "ttl");
}

}  // namespace ov::rdf
