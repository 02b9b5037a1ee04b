// Module-level decoding and validation: sections, their order, imports,
// definitions, constant expressions, segments and exports. Function bodies
// are handed to the translator (translate.cpp).
#include <algorithm>
#include <map>
#include <unordered_set>

#include "compiled.hpp"
#include "reader.hpp"
#include "translate.hpp"

namespace ov::wasm {
namespace {

constexpr std::uint32_t kMagic = 0x6D736100;  // "\0asm"
constexpr std::uint32_t kVersion = 1;
constexpr std::uint64_t kMaxPages = 65'536;
constexpr std::uint64_t kMaxTableLimit = 0xFFFF'FFFF;

}  // namespace

void unsupported(std::size_t offset, std::string_view feature) {
  fault_at(offset, fmt::format("{} is not supported", feature));
}

ValType read_valtype(Reader& r) {
  std::size_t at = r.offset();
  std::uint8_t b = r.byte();
  switch (b) {
    case 0x7F: return ValType::I32;
    case 0x7E: return ValType::I64;
    case 0x7D: return ValType::F32;
    case 0x7C: return ValType::F64;
    case 0x70: return ValType::FuncRef;
    case 0x6F: return ValType::ExternRef;
    case 0x7B: unsupported(at, "SIMD (the v128 type)");
    case 0x64: case 0x63: unsupported(at, "typed function references");
    case 0x6E: case 0x6D: case 0x6C: case 0x6B: case 0x6A: case 0x71: case 0x72: case 0x73:
      unsupported(at, "garbage collection (GC reference types)");
    case 0x69: unsupported(at, "exception handling (exnref)");
    default: fault_at(at, fmt::format("invalid value type 0x{:02x}", b));
  }
}

namespace {

ValType read_reftype(Reader& r) {
  std::size_t at = r.offset();
  ValType t = read_valtype(r);
  if (t != ValType::FuncRef && t != ValType::ExternRef) fault_at(at, "malformed reference type");
  return t;
}

// Limits of a memory (pages) or table (elements).
Limits read_limits(Reader& r, bool memory) {
  std::size_t at = r.offset();
  std::uint8_t flags = r.byte();
  if (flags & 0x04) unsupported(at, memory ? "memory64 (64-bit memory indexes)" : "table64 (64-bit table indexes)");
  if (flags & 0x02) {
    if (memory) unsupported(at, "threads (shared memory)");
    fault_at(at, "invalid table limits flags");
  }
  if (flags & 0x08) unsupported(at, "custom page sizes");
  if (flags > 0x01) fault_at(at, fmt::format("invalid limits flags 0x{:02x}", flags));
  Limits l;
  l.min = r.u32();
  if (flags & 0x01) l.max = r.u32();
  std::uint64_t bound = memory ? kMaxPages : kMaxTableLimit;
  if (l.min > bound) fault_at(at, memory ? "memory size must be at most 65536 pages (4GiB)" : "table size too large");
  if (l.max && *l.max > bound) fault_at(at, memory ? "memory size must be at most 65536 pages (4GiB)" : "table size too large");
  if (l.max && *l.max < l.min) fault_at(at, "size minimum must not be greater than maximum");
  return l;
}

struct Decoder {
  Decoder(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}

  const std::uint8_t* data;
  std::size_t size;
  CompiledModule m;
  std::vector<std::uint32_t> defined_func_types;  // from the function section
  std::optional<std::uint32_t> data_count;
  std::unordered_set<std::uint32_t> declared_refs;  // functions ref.func may name
  bool code_seen = false;

  void check_type_index(std::size_t at, std::uint32_t idx) {
    if (idx >= m.types.size()) fault_at(at, fmt::format("unknown type {}", idx));
  }

  void add_memory(std::size_t at, Limits l, bool imported) {
    if (m.memory) unsupported(at, "multiple memories");
    m.memory = l;
    m.memory_imported = imported;
  }

  void add_function(std::uint32_t type) {
    FuncInfo f;
    f.type = type;
    f.canon = m.canon[type];
    f.nparams = std::uint32_t(m.types[type].params.size());
    f.nresults = std::uint32_t(m.types[type].results.size());
    m.funcs.push_back(f);
  }

  // ---- sections ----

  void type_section(Reader& r) {
    std::uint32_t n = r.count(kMaxTypes, "types", 3);
    std::map<FuncType, std::uint32_t, bool (*)(const FuncType&, const FuncType&)> seen(
        [](const FuncType& a, const FuncType& b) {
          return std::tie(a.params, a.results) < std::tie(b.params, b.results);
        });
    m.types.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::size_t at = r.offset();
      std::uint8_t form = r.byte();
      if (form == 0x4E || form == 0x50 || form == 0x4F || form == 0x5E || form == 0x5F)
        unsupported(at, "garbage collection (struct, array and recursive types)");
      if (form != 0x60) fault_at(at, fmt::format("invalid function type form 0x{:02x}", form));
      FuncType t;
      std::uint32_t np = r.count(kMaxFuncArity, "params");
      t.params.reserve(np);
      for (std::uint32_t k = 0; k < np; ++k) t.params.push_back(read_valtype(r));
      std::uint32_t nr = r.count(kMaxFuncArity, "results");
      t.results.reserve(nr);
      for (std::uint32_t k = 0; k < nr; ++k) t.results.push_back(read_valtype(r));
      auto [it, fresh] = seen.emplace(t, std::uint32_t(m.canon.size()));
      m.canon.push_back(fresh ? std::uint32_t(m.canon.size()) : it->second);
      m.types.push_back(std::move(t));
    }
  }

  void import_section(Reader& r) {
    std::uint32_t n = r.count(kMaxFunctions, "imports", 4);
    for (std::uint32_t i = 0; i < n; ++i) {
      Import imp;
      imp.module = r.name();
      imp.field = r.name();
      std::size_t at = r.offset();
      std::uint8_t kind = r.byte();
      switch (kind) {
        case 0x00: {
          std::size_t tat = r.offset();
          std::uint32_t t = r.u32();
          check_type_index(tat, t);
          if (m.funcs.size() >= kMaxFunctions) fault_at(at, "too many functions");
          add_function(t);
          ++m.imported_funcs;
          imp.kind = ExternKind::Func;
          break;
        }
        case 0x01: {
          TableDef t;
          t.elem = read_reftype(r);
          t.limits = read_limits(r, false);
          if (m.tables.size() >= kMaxSegments) fault_at(at, "too many tables");
          m.tables.push_back(t);
          ++m.imported_tables;
          imp.kind = ExternKind::Table;
          break;
        }
        case 0x02:
          add_memory(at, read_limits(r, true), true);
          imp.kind = ExternKind::Memory;
          break;
        case 0x03: {
          GlobalDef g;
          g.type = read_valtype(r);
          g.mut = read_mutability(r);
          if (m.globals.size() >= kMaxGlobals) fault_at(at, "too many globals");
          m.globals.push_back(g);
          ++m.imported_globals;
          imp.kind = ExternKind::Global;
          break;
        }
        case 0x04: unsupported(at, "exception handling (tags)");
        default: fault_at(at, fmt::format("invalid import kind 0x{:02x}", kind));
      }
      m.imports.push_back(std::move(imp));
    }
  }

  bool read_mutability(Reader& r) {
    std::size_t at = r.offset();
    std::uint8_t b = r.byte();
    if (b > 1) fault_at(at, "malformed mutability");
    return b == 1;
  }

  void function_section(Reader& r) {
    std::uint32_t n = r.count(kMaxFunctions, "functions");
    if (m.funcs.size() + n > kMaxFunctions) r.fail("too many functions");
    defined_func_types.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::size_t at = r.offset();
      std::uint32_t t = r.u32();
      check_type_index(at, t);
      defined_func_types.push_back(t);
      add_function(t);
    }
  }

  void table_section(Reader& r) {
    std::uint32_t n = r.count(kMaxSegments, "tables", 2);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::size_t at = r.offset();
      TableDef t;
      if (r.peek() == 0x40) unsupported(at, "table initializer expressions");
      t.elem = read_reftype(r);
      t.limits = read_limits(r, false);
      if (m.tables.size() >= kMaxSegments) fault_at(at, "too many tables");
      m.tables.push_back(t);
    }
  }

  void memory_section(Reader& r) {
    std::uint32_t n = r.count(kMaxSegments, "memories", 2);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::size_t at = r.offset();
      add_memory(at, read_limits(r, true), false);
    }
  }

  // A constant expression of `type`, ended by 0x0B. global.get may name the
  // first `global_limit` globals (imported ones for global initializers).
  ConstExpr const_expr(Reader& r, ValType type, std::size_t global_limit) {
    std::size_t at = r.offset();
    std::uint8_t op = r.byte();
    ConstExpr e;
    ValType got;
    switch (op) {
      case 0x41: e.value = std::uint32_t(r.s32()); got = ValType::I32; break;
      case 0x42: e.value = std::uint64_t(r.s64()); got = ValType::I64; break;
      case 0x43: e.value = r.fixed32(); got = ValType::F32; break;
      case 0x44: e.value = r.fixed64(); got = ValType::F64; break;
      case 0xD0: got = read_reftype(r); e.value = 0; break;
      case 0xD2: {
        std::size_t fat = r.offset();
        e.kind = ConstExpr::RefFunc;
        e.index = r.u32();
        if (e.index >= m.funcs.size()) fault_at(fat, fmt::format("unknown function {}", e.index));
        declared_refs.insert(e.index);
        got = ValType::FuncRef;
        break;
      }
      case 0x23: {
        std::size_t gat = r.offset();
        e.kind = ConstExpr::GlobalGet;
        e.index = r.u32();
        if (e.index >= global_limit) fault_at(gat, fmt::format("unknown global {}", e.index));
        if (m.globals[e.index].mut) fault_at(gat, "constant expression required");
        got = m.globals[e.index].type;
        break;
      }
      case 0x0B: fault_at(at, "type mismatch: constant expression is empty");
      case 0xFD: unsupported(at, "SIMD");
      default: fault_at(at, "constant expression required");
    }
    std::size_t end_at = r.offset();
    std::uint8_t end = r.byte();
    if (end != 0x0B) {
      if (end == 0x41 || end == 0x42 || end == 0x23 || end == 0x6A || end == 0x6B || end == 0x6C || end == 0x7C ||
          end == 0x7D || end == 0x7E)
        unsupported(end_at, "extended constant expressions");
      fault_at(end_at, "constant expression required");
    }
    if (got != type) fault_at(at, "type mismatch in constant expression");
    return e;
  }

  void global_section(Reader& r) {
    std::uint32_t n = r.count(kMaxGlobals, "globals", 3);
    if (m.globals.size() + n > kMaxGlobals) r.fail("too many globals");
    for (std::uint32_t i = 0; i < n; ++i) {
      GlobalDef g;
      g.type = read_valtype(r);
      g.mut = read_mutability(r);
      g.init = const_expr(r, g.type, m.imported_globals);
      m.globals.push_back(g);
    }
  }

  void export_section(Reader& r) {
    std::uint32_t n = r.count(kMaxExports, "exports", 3);
    std::unordered_set<std::string> names;
    for (std::uint32_t i = 0; i < n; ++i) {
      std::size_t at = r.offset();
      Export e;
      e.name = r.name();
      std::size_t kat = r.offset();
      std::uint8_t kind = r.byte();
      e.index = r.u32();
      switch (kind) {
        case 0x00:
          if (e.index >= m.funcs.size()) fault_at(kat, fmt::format("unknown function {}", e.index));
          e.kind = ExternKind::Func;
          declared_refs.insert(e.index);
          break;
        case 0x01:
          if (e.index >= m.tables.size()) fault_at(kat, fmt::format("unknown table {}", e.index));
          e.kind = ExternKind::Table;
          break;
        case 0x02:
          if (!m.memory || e.index != 0) fault_at(kat, fmt::format("unknown memory {}", e.index));
          e.kind = ExternKind::Memory;
          break;
        case 0x03:
          if (e.index >= m.globals.size()) fault_at(kat, fmt::format("unknown global {}", e.index));
          e.kind = ExternKind::Global;
          break;
        case 0x04: unsupported(kat, "exception handling (tags)");
        default: fault_at(kat, fmt::format("invalid export kind 0x{:02x}", kind));
      }
      if (!names.insert(e.name).second) fault_at(at, "duplicate export name");
      m.exports.push_back(std::move(e));
    }
  }

  void start_section(Reader& r) {
    std::size_t at = r.offset();
    std::uint32_t f = r.u32();
    if (f >= m.funcs.size()) fault_at(at, fmt::format("unknown function {}", f));
    const FuncType& t = m.types[m.funcs[f].type];
    if (!t.params.empty() || !t.results.empty()) fault_at(at, "start function must have type [] -> []");
    m.start = f;
  }

  void check_table(std::size_t at, std::uint32_t t) {
    if (t >= m.tables.size()) fault_at(at, fmt::format("unknown table {}", t));
  }

  void element_section(Reader& r) {
    std::uint32_t n = r.count(kMaxSegments, "element segments");
    m.elems.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::size_t at = r.offset();
      std::uint32_t flags = r.u32();
      if (flags > 7) fault_at(at, fmt::format("invalid element segment flags {}", flags));
      ElemSegment s;
      bool passive_or_declarative = flags & 0x01;
      bool explicit_table = flags & 0x02;
      bool exprs = flags & 0x04;
      if (!passive_or_declarative) {
        s.mode = ElemSegment::Active;
        std::size_t tat = r.offset();
        s.table = explicit_table ? r.u32() : 0;
        check_table(tat, s.table);
        s.offset = const_expr(r, ValType::I32, m.globals.size());
      } else {
        s.mode = explicit_table ? ElemSegment::Declarative : ElemSegment::Passive;
      }
      // Flags 0 and 4 have an implied funcref type; the others name it.
      if (flags == 0 || flags == 4) {
        s.type = ValType::FuncRef;
      } else if (!exprs) {
        std::size_t kat = r.offset();
        if (r.byte() != 0x00) fault_at(kat, "malformed element kind");
        s.type = ValType::FuncRef;
      } else {
        s.type = read_reftype(r);
      }
      std::uint32_t count = r.count(kMaxFunctions, "elements");
      s.items.reserve(count);
      for (std::uint32_t k = 0; k < count; ++k) {
        if (exprs) {
          s.items.push_back(const_expr(r, s.type, m.globals.size()));
        } else {
          std::size_t fat = r.offset();
          ConstExpr e;
          e.kind = ConstExpr::RefFunc;
          e.index = r.u32();
          if (e.index >= m.funcs.size()) fault_at(fat, fmt::format("unknown function {}", e.index));
          declared_refs.insert(e.index);
          s.items.push_back(e);
        }
      }
      if (s.mode == ElemSegment::Active && m.tables[s.table].elem != s.type) fault_at(at, "type mismatch in element segment");
      m.elems.push_back(std::move(s));
    }
  }

  void data_count_section(Reader& r) { data_count = r.u32(); }

  void code_section(Reader& r) {
    std::size_t at = r.offset();
    std::uint32_t n = r.count(kMaxFunctions, "function bodies");
    if (n != defined_func_types.size()) fault_at(at, "function and code section have inconsistent lengths");
    code_seen = true;
    ModuleView view{m, data_count, declared_refs};
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint32_t body_size = r.u32();
      std::size_t begin = r.skip(body_size);
      Reader body(data, begin, begin + body_size);
      translate_function(body, view, m.imported_funcs + i);
    }
  }

  void data_section(Reader& r) {
    std::size_t at = r.offset();
    std::uint32_t n = r.count(kMaxSegments, "data segments");
    if (data_count && *data_count != n) fault_at(at, "data count and data section have inconsistent lengths");
    m.datas.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::size_t sat = r.offset();
      std::uint32_t flags = r.u32();
      DataSegment d;
      if (flags == 0 || flags == 2) {
        if (flags == 2) {
          std::size_t mat = r.offset();
          std::uint32_t mem = r.u32();
          if (mem != 0) unsupported(mat, "multiple memories");
        }
        if (!m.memory) fault_at(sat, "unknown memory 0");
        d.active = true;
        d.offset = const_expr(r, ValType::I32, m.globals.size());
      } else if (flags != 1) {
        fault_at(sat, fmt::format("invalid data segment flags {}", flags));
      }
      std::uint32_t len = r.u32();
      std::size_t begin = r.skip(len);
      d.bytes.assign(r.at(begin), r.at(begin) + len);
      m.datas.push_back(std::move(d));
    }
  }

  std::unique_ptr<CompiledModule> run() {
    if (size > kMaxModuleBytes)
      fault_at(0, fmt::format("module of {} bytes exceeds the limit of {} bytes", size, kMaxModuleBytes));
    Reader r(data, 0, size);
    if (size < 4 || r.fixed32() != kMagic) fault_at(0, "magic header not detected");
    if (size < 8) fault_at(4, "unexpected end");
    std::uint32_t version = r.fixed32();
    if (version != kVersion) {
      if (version == 0x0001000D) fault_at(4, "the component model is not supported");
      fault_at(4, fmt::format("unknown binary version {}", version));
    }
    // Non-custom sections appear at most once, in this order.
    auto rank = [](std::uint8_t id) -> int {
      switch (id) {
        case 1: return 1;   // type
        case 2: return 2;   // import
        case 3: return 3;   // function
        case 4: return 4;   // table
        case 5: return 5;   // memory
        case 6: return 7;   // global
        case 7: return 8;   // export
        case 8: return 9;   // start
        case 9: return 10;  // element
        case 12: return 11; // data count
        case 10: return 12; // code
        case 11: return 13; // data
        default: return -1;
      }
    };
    int last = 0;
    while (!r.done()) {
      std::size_t at = r.offset();
      std::uint8_t id = r.byte();
      std::uint32_t len = r.u32();
      std::size_t begin = r.skip(len);
      Reader s(data, begin, begin + len);
      if (id == 0) {
        s.name();  // custom section: only its name must be well formed
        continue;
      }
      if (id == 13) unsupported(at, "exception handling (tag section)");
      int k = rank(id);
      if (k < 0) fault_at(at, fmt::format("malformed section id {}", id));
      if (k <= last) fault_at(at, "unexpected section: out of order or duplicate");
      last = k;
      switch (id) {
        case 1: type_section(s); break;
        case 2: import_section(s); break;
        case 3: function_section(s); break;
        case 4: table_section(s); break;
        case 5: memory_section(s); break;
        case 6: global_section(s); break;
        case 7: export_section(s); break;
        case 8: start_section(s); break;
        case 9: element_section(s); break;
        case 12: data_count_section(s); break;
        case 10: code_section(s); break;
        case 11: data_section(s); break;
      }
      if (!s.done()) fault_at(s.offset(), "section size mismatch");
    }
    if (!defined_func_types.empty() && !code_seen) fault_at(size, "function and code section have inconsistent lengths");
    if (data_count && *data_count != m.datas.size())
      fault_at(size, "data count and data section have inconsistent lengths");
    return std::make_unique<CompiledModule>(std::move(m));
  }
};

}  // namespace

ov::Result<std::unique_ptr<CompiledModule>> compile_module(const std::uint8_t* data, std::size_t size) {
  try {
    Decoder d(data, size);
    return d.run();
  } catch (const CompileFault& f) {
    return ov::Error(f.message);
  } catch (const std::bad_alloc&) {
    return ov::Error("module too large to compile: out of memory");
  }
}

}  // namespace ov::wasm
