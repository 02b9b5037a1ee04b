// Relational-to-RDF mappings (OBDA text and R2RML documents), their
// execution over named row sources, and SPARQL over the mapped rows in a
// private graph. Nothing is stored; every call owns what it builds.
// An rr:sqlQuery text is only ever a row-source name: it is never run as SQL.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ov/rdf/sparql/algebra.hpp"
#include "ov/rdf/sparql/eval.hpp"
#include "ov/rdf/term.hpp"
#include "ov/util/result.hpp"

namespace ov::rdf::mapping {

struct ColumnLiteral {
  std::string column;
};
struct ColumnDatatype {
  std::string column, datatype;
};
struct ColumnLanguage {
  std::string column, language;
};
struct Template {
  std::string template_text;
};
struct ConstantIri {
  std::string iri;
};
struct ConstantLiteral {
  std::string value;
};
struct ConstantTyped {
  std::string value, datatype;
};
using ObjectMap =
    std::variant<ColumnLiteral, ColumnDatatype, ColumnLanguage, Template, ConstantIri, ConstantLiteral, ConstantTyped>;

struct PredicateObjectMap {
  std::string predicate;
  ObjectMap object;
};
struct TriplesMap {
  std::string source;
  std::string subject;  // IRI template
  std::vector<PredicateObjectMap> predicate_object_maps;
  std::optional<std::string> class_iri;
};
using Mapping = std::vector<TriplesMap>;

ov::Result<Mapping> parse_obda_mapping(std::string_view text);
ov::Result<Mapping> parse_r2rml_mapping(std::string_view text);
// R2RML when the text holds "r2rml#" or "TriplesMap", else OBDA text.
ov::Result<Mapping> parse_mapping(std::string_view text);

struct PredicateFootprint {
  std::set<std::string> predicates;  // bare IRIs
  bool any_predicate = false;
};
// Also walks the patterns of EXISTS and NOT EXISTS: a predicate used only
// there must still be materialised for the test to see it.
void query_predicate_footprint(const sparql::GraphPattern& p, PredicateFootprint& out);

// A column name to its text; a null cell has no entry.
using Row = std::map<std::string, std::string>;
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual std::vector<std::string> column_names() const = 0;
  virtual ov::Result<std::vector<Row>> rows(const std::set<std::string>& needed) const = 0;
};
using RowSources = std::map<std::string, std::shared_ptr<const RowSource>>;

// Rows held in memory (tests, callers that already hold the rows).
class MemoryRowSource : public RowSource {
 public:
  MemoryRowSource(std::vector<std::string> columns, std::vector<Row> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}
  std::vector<std::string> column_names() const override { return columns_; }
  ov::Result<std::vector<Row>> rows(const std::set<std::string>& needed) const override;

 private:
  std::vector<std::string> columns_;
  std::vector<Row> rows_;
};

std::optional<std::string> expand_template(std::string_view tmpl, const Row& row);
void template_columns(std::string_view tmpl, std::set<std::string>& out);
ov::Result<std::vector<RdfTriple>> execute_mapping(const Mapping& m, const RowSources& sources,
                                                   const std::optional<std::set<std::string>>& predicates);

ov::Result<sparql::SparqlOutcome> run_virtual_sparql(const Mapping& m, const RowSources& sources,
                                                     std::string_view query,
                                                     const sparql::SparqlNamingOptions& naming = {});
// The reply table: solutions as they are, ASK as vars ["_ask"] and one row
// "true"/"false", a graph answer as no vars and no rows.
sparql::SparqlTable virtual_answer_table(const sparql::SparqlOutcome& outcome);

}  // namespace ov::rdf::mapping
