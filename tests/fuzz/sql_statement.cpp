// SQL texts as clients send them: parsing, binding and writing them for
// SQLite must end in a plan or an error text, never a crash, however the
// text is formed.
#include <cstdint>
#include <string_view>

#include "ov/query/sql/exec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto view = [] {
    auto v = std::make_shared<ov::core::GraphView>();
    v->view_add_node("a", ov::codec::Bytes{0x81, 0xa1, 'k', 0x05});
    v->view_add_node("b", ov::codec::Bytes{0x81, 0xa1, 's', 0xa1, 'x'});
    v->view_add_edge("a", "b", ov::codec::Bytes{0x80});
    return v;
  }();
  ov::query::sql::GraphSqlInputs in;
  in.view = view;
  in.views = {{"v", "SELECT k FROM nodes"}};
  (void)ov::query::sql::plan_sql_on_graph(std::move(in), std::string_view(reinterpret_cast<const char*>(data), size),
                                          ov::query::sql::SqlEngineOptions{});
  return 0;
}
