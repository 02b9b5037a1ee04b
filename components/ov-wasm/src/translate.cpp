// Function bodies: the validation algorithm of the core format (an operand
// stack of types and a stack of control frames), with the translation to
// the internal form done in the same pass.
//
// Code is emitted only while the current frame is reachable; a frame
// entered from unreachable code is "dead" and emits nothing, although it is
// validated in full. Because reachable code has a static operand height,
// every branch is emitted with the exact number of values to keep and drop.
#include "translate.hpp"

namespace ov::wasm {
namespace {

enum class VT : std::uint8_t { I32, I64, F32, F64, FuncRef, ExternRef, Unknown };

VT vt(ValType t) { return VT(std::uint8_t(t)); }

const char* vt_name(VT t) {
  switch (t) {
    case VT::I32: return "i32";
    case VT::I64: return "i64";
    case VT::F32: return "f32";
    case VT::F64: return "f64";
    case VT::FuncRef: return "funcref";
    case VT::ExternRef: return "externref";
    default: return "any";
  }
}

bool is_ref(VT t) { return t == VT::FuncRef || t == VT::ExternRef; }

// Single-result block types point into this array.
const ValType kSingle[6] = {ValType::I32, ValType::I64, ValType::F32, ValType::F64, ValType::FuncRef,
                            ValType::ExternRef};

enum class Kind : std::uint8_t { Block, Loop, If, Else, Function };

struct Sig {
  const ValType* params = nullptr;
  std::uint32_t nparams = 0;
  const ValType* results = nullptr;
  std::uint32_t nresults = 0;
};

struct Ctrl {
  Kind kind = Kind::Block;
  Sig sig;
  std::uint32_t height = 0;
  bool unreachable = false;
  bool dead = false;  // entered from unreachable code: emits nothing
  std::uint32_t loop_pc = 0;
  std::uint32_t else_fixup = UINT32_MAX;
  std::vector<std::uint32_t> fixups;  // instructions whose target is this frame's end

  const ValType* label_types() const { return kind == Kind::Loop ? sig.params : sig.results; }
  std::uint32_t label_arity() const { return kind == Kind::Loop ? sig.nparams : sig.nresults; }
};

// Operand types and natural alignment of the loads and stores 0x28..0x3E.
struct MemOp {
  VT type;
  std::uint8_t align;
  bool store;
};
constexpr MemOp kMemOps[] = {
    {VT::I32, 2, false}, {VT::I64, 3, false}, {VT::F32, 2, false}, {VT::F64, 3, false},  // 28-2B
    {VT::I32, 0, false}, {VT::I32, 0, false}, {VT::I32, 1, false}, {VT::I32, 1, false},  // 2C-2F
    {VT::I64, 0, false}, {VT::I64, 0, false}, {VT::I64, 1, false}, {VT::I64, 1, false},  // 30-33
    {VT::I64, 2, false}, {VT::I64, 2, false},                                            // 34-35
    {VT::I32, 2, true},  {VT::I64, 3, true},  {VT::F32, 2, true},  {VT::F64, 3, true},   // 36-39
    {VT::I32, 0, true},  {VT::I32, 1, true},  {VT::I64, 0, true},  {VT::I64, 1, true},   // 3A-3D
    {VT::I64, 2, true},                                                                  // 3E
};

// Signature of a numeric instruction 0x45..0xC4: one or two operands of
// type `in`, one result of type `out`.
struct NumSig {
  VT in;
  VT out;
  bool binary;
};

NumSig numeric_sig(std::uint8_t op) {
  auto un = [](VT i, VT o) { return NumSig{i, o, false}; };
  auto bin = [](VT i, VT o) { return NumSig{i, o, true}; };
  if (op == 0x45) return un(VT::I32, VT::I32);
  if (op <= 0x4F) return bin(VT::I32, VT::I32);
  if (op == 0x50) return un(VT::I64, VT::I32);
  if (op <= 0x5A) return bin(VT::I64, VT::I32);
  if (op <= 0x60) return bin(VT::F32, VT::I32);
  if (op <= 0x66) return bin(VT::F64, VT::I32);
  if (op <= 0x69) return un(VT::I32, VT::I32);
  if (op <= 0x78) return bin(VT::I32, VT::I32);
  if (op <= 0x7B) return un(VT::I64, VT::I64);
  if (op <= 0x8A) return bin(VT::I64, VT::I64);
  if (op <= 0x91) return un(VT::F32, VT::F32);
  if (op <= 0x98) return bin(VT::F32, VT::F32);
  if (op <= 0x9F) return un(VT::F64, VT::F64);
  if (op <= 0xA6) return bin(VT::F64, VT::F64);
  switch (op) {
    case 0xA7: return un(VT::I64, VT::I32);
    case 0xA8: case 0xA9: return un(VT::F32, VT::I32);
    case 0xAA: case 0xAB: return un(VT::F64, VT::I32);
    case 0xAC: case 0xAD: return un(VT::I32, VT::I64);
    case 0xAE: case 0xAF: return un(VT::F32, VT::I64);
    case 0xB0: case 0xB1: return un(VT::F64, VT::I64);
    case 0xB2: case 0xB3: return un(VT::I32, VT::F32);
    case 0xB4: case 0xB5: return un(VT::I64, VT::F32);
    case 0xB6: return un(VT::F64, VT::F32);
    case 0xB7: case 0xB8: return un(VT::I32, VT::F64);
    case 0xB9: case 0xBA: return un(VT::I64, VT::F64);
    case 0xBB: return un(VT::F32, VT::F64);
    case 0xBC: return un(VT::F32, VT::I32);
    case 0xBD: return un(VT::F64, VT::I64);
    case 0xBE: return un(VT::I32, VT::F32);
    case 0xBF: return un(VT::I64, VT::F64);
    case 0xC0: case 0xC1: return un(VT::I32, VT::I32);
    default: return un(VT::I64, VT::I64);  // 0xC2..0xC4
  }
}

// Input and output of the saturating truncations 0xFC 0..7.
NumSig trunc_sat_sig(std::uint32_t sub) {
  VT in = (sub & 2) ? VT::F64 : VT::F32;
  VT out = sub < 4 ? VT::I32 : VT::I64;
  return {in, out, false};
}

class Translator {
 public:
  Translator(Reader& r, ModuleView& v, std::uint32_t func_index)
      : r_(r), m_(v.m), view_(v), func_(m_.funcs[func_index]), type_(m_.types[func_.type]) {}

  void run() {
    read_locals();
    func_.entry = std::uint32_t(m_.code.size());
    Sig fsig{type_.params.data(), std::uint32_t(type_.params.size()), type_.results.data(),
             std::uint32_t(type_.results.size())};
    push_ctrl(Kind::Function, fsig, false);
    while (depth_ > 0) step();
    if (!r_.done()) r_.fail("operators remaining after end of function");
    func_.max_height = max_height_;
  }

 private:
  // ---- reading ----

  void read_locals() {
    locals_.assign(type_.params.begin(), type_.params.end());
    std::uint32_t groups = r_.count(kMaxLocals, "local groups", 2);
    std::uint64_t total = locals_.size();
    for (std::uint32_t i = 0; i < groups; ++i) {
      std::size_t at = r_.offset();
      std::uint32_t n = r_.u32();
      total += n;
      if (total > kMaxLocals) fault_at(at, fmt::format("too many locals (limit {})", kMaxLocals));
      ValType t = read_valtype(r_);
      locals_.insert(locals_.end(), n, t);
    }
    func_.nlocals = std::uint32_t(locals_.size());
  }

  Sig read_blocktype() {
    std::size_t at = r_.offset();
    std::uint8_t b = r_.peek();
    if (b == 0x40) {
      r_.byte();
      return {};
    }
    if (b >= 0x40 && b <= 0x7F) {  // a one-byte negative s33: a value type
      ValType t = read_valtype(r_);
      return Sig{nullptr, 0, &kSingle[std::uint8_t(t)], 1};
    }
    std::int64_t idx = r_.s33();
    if (idx < 0 || std::uint64_t(idx) >= m_.types.size()) fault_at(at, fmt::format("unknown type {}", idx));
    const FuncType& t = m_.types[std::size_t(idx)];
    return Sig{t.params.data(), std::uint32_t(t.params.size()), t.results.data(), std::uint32_t(t.results.size())};
  }

  // Reads a memory index that must be 0.
  void memory_index(std::size_t at) {
    std::uint32_t mem = r_.u32();
    if (mem != 0) unsupported(at, "multiple memories");
    need_memory(at);
  }

  void need_memory(std::size_t at) {
    if (!m_.memory) fault_at(at, "unknown memory 0");
  }

  std::uint32_t table_index() {
    std::size_t at = r_.offset();
    std::uint32_t t = r_.u32();
    if (t >= m_.tables.size()) fault_at(at, fmt::format("unknown table {}", t));
    return t;
  }

  void need_data_count(std::size_t at, std::uint32_t seg) {
    if (!view_.data_count) fault_at(at, "data count section required");
    if (seg >= *view_.data_count) fault_at(at, fmt::format("unknown data segment {}", seg));
  }

  // ---- the operand and control stacks ----

  Ctrl& top() { return ctrl_[depth_ - 1]; }
  bool live() { return !top().unreachable && !top().dead; }

  void push(VT t) {
    vals_.push_back(t);
    if (vals_.size() > max_height_) {
      if (vals_.size() > kMaxValueStackSlots) r_.fail("function operand stack too deep");
      max_height_ = std::uint32_t(vals_.size());
    }
  }
  void push(ValType t) { push(vt(t)); }

  VT pop() {
    Ctrl& f = top();
    if (vals_.size() == f.height) {
      if (f.unreachable) return VT::Unknown;
      fault_at(op_at_, "type mismatch: operand stack underflow");
    }
    VT t = vals_.back();
    vals_.pop_back();
    return t;
  }

  VT pop(VT expect) {
    VT t = pop();
    if (t != expect && t != VT::Unknown && expect != VT::Unknown)
      fault_at(op_at_, fmt::format("type mismatch: expected {}, found {}", vt_name(expect), vt_name(t)));
    return t == VT::Unknown ? expect : t;
  }

  void pop_vals(const ValType* types, std::uint32_t n) {
    for (std::uint32_t i = n; i-- > 0;) pop(vt(types[i]));
  }
  void push_vals(const ValType* types, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) push(types[i]);
  }

  void push_ctrl(Kind kind, Sig sig, bool dead) {
    if (depth_ == ctrl_.size()) ctrl_.emplace_back();
    Ctrl& f = ctrl_[depth_++];
    f.kind = kind;
    f.sig = sig;
    f.height = std::uint32_t(vals_.size());
    f.unreachable = false;
    f.dead = dead;
    f.loop_pc = std::uint32_t(m_.code.size());
    f.else_fixup = UINT32_MAX;
    f.fixups.clear();
    if (kind != Kind::Function) push_vals(sig.params, sig.nparams);
  }

  // Checks the frame's results and leaves the stack at its height.
  void check_frame_end() {
    Ctrl& f = top();
    pop_vals(f.sig.results, f.sig.nresults);
    if (vals_.size() != f.height) fault_at(op_at_, "type mismatch: values remaining on stack at end of block");
  }

  void set_unreachable() {
    Ctrl& f = top();
    vals_.resize(f.height);
    f.unreachable = true;
  }

  Ctrl& label(std::uint32_t depth) {
    if (depth >= depth_) fault_at(op_at_, fmt::format("unknown label {}", depth));
    return ctrl_[depth_ - 1 - depth];
  }

  // ---- emission ----

  std::uint32_t emit(std::uint16_t op, std::uint32_t a = 0, std::uint64_t b = 0) {
    if (m_.code.size() >= kMaxCodeInstrs) fault_at(op_at_, "module code too large to translate");
    m_.code.push_back(Instr{op, 0, a, b});
    return std::uint32_t(m_.code.size() - 1);
  }

  void bind_label() { barrier_ = std::uint32_t(m_.code.size()); }

  // True when the last emitted instruction has `op`, lies after the last
  // branch target and so may be fused with the one being emitted.
  bool last_is(std::uint16_t op, std::size_t back = 1) {
    std::size_t n = m_.code.size();
    return n >= back && n - back >= barrier_ && m_.code[n - back].op == op;
  }

  // A branch to `depth` from the current (live) height, which must still
  // hold the label's values on top.
  void emit_branch(std::uint16_t op, std::uint32_t depth) {
    Ctrl& t = label(depth);
    std::uint32_t arity = t.label_arity();
    std::uint32_t drop = std::uint32_t(vals_.size()) - t.height - arity;
    if (t.kind == Kind::Function && op == kBr) {
      emit(kReturn, arity);
      return;
    }
    std::uint32_t idx = emit(op, 0, pack_keep_drop(arity, drop));
    if (t.kind == Kind::Loop)
      m_.code[idx].a = t.loop_pc;
    else
      t.fixups.push_back(idx);
  }

  // ---- one instruction ----

  void step() {
    op_at_ = r_.offset();
    std::uint8_t op = r_.byte();
    switch (op) {
      case 0x00:
        if (live()) emit(kUnreachable);
        set_unreachable();
        break;
      case 0x01: break;
      case 0x02:
      case 0x03:
      case 0x04: {
        Sig sig = read_blocktype();
        if (op == 0x04) pop(VT::I32);
        pop_vals(sig.params, sig.nparams);
        bool was_live = live();
        std::uint32_t cond = UINT32_MAX;
        if (op == 0x04 && was_live) cond = emit(kBrUnless);
        push_ctrl(op == 0x02 ? Kind::Block : op == 0x03 ? Kind::Loop : Kind::If, sig, !was_live);
        top().else_fixup = cond;
        if (op == 0x03) bind_label();
        break;
      }
      case 0x05: {
        Ctrl& f = top();
        if (f.kind != Kind::If) fault_at(op_at_, "else found outside an if block");
        check_frame_end();
        if (live()) f.fixups.push_back(emit(kJump));
        if (f.else_fixup != UINT32_MAX) m_.code[f.else_fixup].a = std::uint32_t(m_.code.size());
        f.else_fixup = UINT32_MAX;
        f.kind = Kind::Else;
        f.unreachable = false;
        bind_label();
        push_vals(f.sig.params, f.sig.nparams);
        break;
      }
      case 0x0B: end(); break;
      case 0x0C: {
        std::uint32_t depth = r_.u32();
        Ctrl& t = label(depth);
        pop_vals(t.label_types(), t.label_arity());
        if (live()) {
          push_vals(t.label_types(), t.label_arity());
          emit_branch(kBr, depth);
        }
        set_unreachable();
        break;
      }
      case 0x0D: {
        std::uint32_t depth = r_.u32();
        pop(VT::I32);
        Ctrl& t = label(depth);
        pop_vals(t.label_types(), t.label_arity());
        push_vals(t.label_types(), t.label_arity());
        if (live()) {
          if (last_is(0x45)) {  // i32.eqz; br_if: branch on zero
            m_.code.pop_back();
            emit_branch(kBrIfI32Eqz, depth);
          } else {
            emit_branch(kBrIf, depth);
          }
        }
        break;
      }
      case 0x0E: br_table(); break;
      case 0x0F:
        pop_vals(type_.results.data(), std::uint32_t(type_.results.size()));
        if (live()) emit(kReturn, std::uint32_t(type_.results.size()));
        set_unreachable();
        break;
      case 0x10: {
        std::size_t at = r_.offset();
        std::uint32_t f = r_.u32();
        if (f >= m_.funcs.size()) fault_at(at, fmt::format("unknown function {}", f));
        const FuncType& t = m_.types[m_.funcs[f].type];
        call(t);
        if (live()) emit(kCall, f);
        break;
      }
      case 0x11: {
        std::size_t at = r_.offset();
        std::uint32_t ti = r_.u32();
        if (ti >= m_.types.size()) fault_at(at, fmt::format("unknown type {}", ti));
        std::uint32_t table = table_index();
        if (m_.tables[table].elem != ValType::FuncRef) fault_at(at, "type mismatch: call_indirect on a non-funcref table");
        pop(VT::I32);
        call(m_.types[ti]);
        if (live()) emit(kCallIndirect, m_.canon[ti], table);
        break;
      }
      case 0x12: case 0x13: unsupported(op_at_, "tail calls");
      case 0x14: case 0x15: unsupported(op_at_, "typed function references");
      case 0x06: case 0x07: case 0x08: case 0x09: case 0x0A: case 0x18: case 0x19: case 0x1F:
        unsupported(op_at_, "exception handling");
      case 0x1A:
        pop();
        if (live()) emit(kDrop);
        break;
      case 0x1B: {
        pop(VT::I32);
        VT a = pop();
        VT b = pop();
        if (is_ref(a) || is_ref(b)) fault_at(op_at_, "type mismatch: select without a type needs numeric operands");
        if (a != b && a != VT::Unknown && b != VT::Unknown)
          fault_at(op_at_, fmt::format("type mismatch: select operands {} and {}", vt_name(b), vt_name(a)));
        push(a == VT::Unknown ? b : a);
        if (live()) emit(kSelect);
        break;
      }
      case 0x1C: {
        std::uint32_t n = r_.u32();
        if (n != 1) fault_at(op_at_, "invalid result arity of select");
        VT t = vt(read_valtype(r_));
        pop(VT::I32);
        pop(t);
        pop(t);
        push(t);
        if (live()) emit(kSelect);
        break;
      }
      case 0x20: case 0x21: case 0x22: {
        std::size_t at = r_.offset();
        std::uint32_t x = r_.u32();
        if (x >= locals_.size()) fault_at(at, fmt::format("unknown local {}", x));
        VT t = vt(locals_[x]);
        if (op == 0x20) {
          push(t);
          if (live()) emit(kLocalGet, x);
        } else {
          pop(t);
          if (op == 0x22) push(t);
          if (live()) emit(op == 0x21 ? kLocalSet : kLocalTee, x);
        }
        break;
      }
      case 0x23: case 0x24: {
        std::size_t at = r_.offset();
        std::uint32_t x = r_.u32();
        if (x >= m_.globals.size()) fault_at(at, fmt::format("unknown global {}", x));
        const GlobalDef& g = m_.globals[x];
        if (op == 0x23) {
          push(g.type);
          if (live()) emit(kGlobalGet, x);
        } else {
          if (!g.mut) fault_at(at, "global is immutable");
          pop(vt(g.type));
          if (live()) emit(kGlobalSet, x);
        }
        break;
      }
      case 0x25: {
        std::uint32_t t = table_index();
        pop(VT::I32);
        push(m_.tables[t].elem);
        if (live()) emit(kTableGet, t);
        break;
      }
      case 0x26: {
        std::uint32_t t = table_index();
        pop(vt(m_.tables[t].elem));
        pop(VT::I32);
        if (live()) emit(kTableSet, t);
        break;
      }
      case 0x3F: case 0x40: {
        memory_index(op_at_ + 1);
        if (op == 0x40) pop(VT::I32);
        push(VT::I32);
        if (live()) emit(op == 0x3F ? kMemorySize : kMemoryGrow);
        break;
      }
      case 0x41: {
        std::uint64_t v = std::uint32_t(r_.s32());
        push(VT::I32);
        if (live()) emit(kConst, 0, v);
        break;
      }
      case 0x42: {
        std::uint64_t v = std::uint64_t(r_.s64());
        push(VT::I64);
        if (live()) emit(kConst, 0, v);
        break;
      }
      case 0x43: {
        std::uint64_t v = r_.fixed32();
        push(VT::F32);
        if (live()) emit(kConst, 0, v);
        break;
      }
      case 0x44: {
        std::uint64_t v = r_.fixed64();
        push(VT::F64);
        if (live()) emit(kConst, 0, v);
        break;
      }
      case 0xD0: {
        VT t = vt(read_valtype(r_));
        if (!is_ref(t)) fault_at(op_at_, "malformed reference type");
        push(t);
        if (live()) emit(kConst, 0, 0);
        break;
      }
      case 0xD1: {
        VT t = pop();
        if (!is_ref(t) && t != VT::Unknown) fault_at(op_at_, "type mismatch: ref.is_null needs a reference");
        push(VT::I32);
        if (live()) emit(kRefIsNull);
        break;
      }
      case 0xD2: {
        std::size_t at = r_.offset();
        std::uint32_t f = r_.u32();
        if (f >= m_.funcs.size()) fault_at(at, fmt::format("unknown function {}", f));
        if (!view_.declared_refs.count(f)) fault_at(at, "undeclared function reference");
        push(VT::FuncRef);
        if (live()) emit(kConst, 0, std::uint64_t(f) + 1);
        break;
      }
      case 0xD3: case 0xD4: case 0xD5: case 0xD6: unsupported(op_at_, "typed function references");
      case 0xFB: unsupported(op_at_, "garbage collection");
      case 0xFC: prefixed(); break;
      case 0xFD: unsupported(op_at_, "SIMD");
      case 0xFE: unsupported(op_at_, "threads (atomic instructions)");
      default:
        if (op >= 0x28 && op <= 0x3E) {
          memory_op(op);
        } else if (op >= kOpNumericFirst && op <= kOpNumericLast) {
          numeric(op);
        } else {
          fault_at(op_at_, fmt::format("illegal opcode 0x{:02x}", op));
        }
    }
  }

  void end() {
    Ctrl& f = top();
    check_frame_end();
    if (f.kind == Kind::If) {
      bool same = f.sig.nparams == f.sig.nresults &&
                  std::equal(f.sig.params, f.sig.params + f.sig.nparams, f.sig.results);
      if (!same) fault_at(op_at_, "type mismatch: if without else must have matching param and result types");
    }
    std::uint32_t here = std::uint32_t(m_.code.size());
    if (f.kind == Kind::Function) {
      for (std::uint32_t i : f.fixups) m_.code[i].a = here;
      emit(kReturn, f.sig.nresults);
      --depth_;
      return;
    }
    for (std::uint32_t i : f.fixups) m_.code[i].a = here;
    if (f.else_fixup != UINT32_MAX) m_.code[f.else_fixup].a = here;
    bind_label();
    Sig sig = f.sig;
    --depth_;
    push_vals(sig.results, sig.nresults);
  }

  void br_table() {
    std::uint32_t n = r_.count(kMaxFunctions, "br_table labels");
    std::vector<std::uint32_t> labels(n + 1);
    for (std::uint32_t i = 0; i <= n; ++i) labels[i] = r_.u32();
    pop(VT::I32);
    Ctrl& def = label(labels[n]);
    std::uint32_t arity = def.label_arity();
    for (std::uint32_t i = 0; i < n; ++i) {
      Ctrl& t = label(labels[i]);
      if (t.label_arity() != arity) fault_at(op_at_, "type mismatch: br_table labels of different arity");
      pop_vals(t.label_types(), arity);
      push_vals(t.label_types(), arity);
    }
    pop_vals(def.label_types(), arity);
    if (live()) {
      push_vals(def.label_types(), arity);
      emit(kBrTable, n);
      for (std::uint32_t i = 0; i <= n; ++i) {
        Ctrl& t = label(labels[i]);
        std::uint32_t drop = std::uint32_t(vals_.size()) - t.height - arity;
        std::uint32_t idx = emit(kBrTarget, 0, pack_keep_drop(arity, drop));
        if (t.kind == Kind::Loop)
          m_.code[idx].a = t.loop_pc;
        else
          t.fixups.push_back(idx);
      }
    }
    set_unreachable();
  }

  void call(const FuncType& t) {
    pop_vals(t.params.data(), std::uint32_t(t.params.size()));
    push_vals(t.results.data(), std::uint32_t(t.results.size()));
  }

  void memory_op(std::uint8_t op) {
    const MemOp& mo = kMemOps[op - 0x28];
    std::size_t at = r_.offset();
    std::uint32_t align = r_.u32();
    if (align & 0x40) unsupported(at, "multiple memories");
    std::uint32_t offset = r_.u32();
    need_memory(op_at_);
    if (align > mo.align) fault_at(at, "alignment must not be larger than natural");
    if (mo.store) {
      pop(mo.type);
      pop(VT::I32);
    } else {
      pop(VT::I32);
      push(mo.type);
    }
    if (live()) emit(op, 0, offset);
  }

  void numeric(std::uint8_t op) {
    NumSig s = numeric_sig(op);
    pop(s.in);
    if (s.binary) pop(s.in);
    push(s.out);
    if (!live()) return;
    // i64.extend_i32_u and the reinterpretations leave the bits as they are.
    if (op == 0xAD || (op >= 0xBC && op <= 0xBF)) return;
    if (op == 0x6A && last_is(kConst)) {  // i32.add of a constant
      std::uint64_t c = m_.code.back().b;
      m_.code.pop_back();
      if (last_is(kLocalGet)) {
        m_.code.back().op = kLocalGetI32AddConst;
        m_.code.back().b = c;
      } else {
        emit(kI32AddConst, 0, c);
      }
      return;
    }
    emit(op);
  }

  void prefixed() {
    std::size_t at = r_.offset();
    std::uint32_t sub = r_.u32();
    if (sub <= 7) {
      NumSig s = trunc_sat_sig(sub);
      pop(s.in);
      push(s.out);
      if (live()) emit(std::uint16_t(kTruncSatFirst + sub));
      return;
    }
    switch (sub) {
      case 8: {  // memory.init
        std::size_t sat = r_.offset();
        std::uint32_t seg = r_.u32();
        memory_index(r_.offset());
        need_data_count(sat, seg);
        pop_n_i32(3);
        if (live()) emit(kMemoryInit, seg);
        return;
      }
      case 9: {  // data.drop
        std::size_t sat = r_.offset();
        std::uint32_t seg = r_.u32();
        need_data_count(sat, seg);
        if (live()) emit(kDataDrop, seg);
        return;
      }
      case 10:  // memory.copy
        memory_index(r_.offset());
        memory_index(r_.offset());
        pop_n_i32(3);
        if (live()) emit(kMemoryCopy);
        return;
      case 11:  // memory.fill
        memory_index(r_.offset());
        pop_n_i32(3);
        if (live()) emit(kMemoryFill);
        return;
      case 12: {  // table.init
        std::size_t sat = r_.offset();
        std::uint32_t seg = r_.u32();
        if (seg >= m_.elems.size()) fault_at(sat, fmt::format("unknown elem segment {}", seg));
        std::uint32_t t = table_index();
        if (m_.tables[t].elem != m_.elems[seg].type) fault_at(sat, "type mismatch: table.init element type");
        pop_n_i32(3);
        if (live()) emit(kTableInit, seg, t);
        return;
      }
      case 13: {  // elem.drop
        std::size_t sat = r_.offset();
        std::uint32_t seg = r_.u32();
        if (seg >= m_.elems.size()) fault_at(sat, fmt::format("unknown elem segment {}", seg));
        if (live()) emit(kElemDrop, seg);
        return;
      }
      case 14: {  // table.copy dst src
        std::uint32_t dst = table_index();
        std::uint32_t src = table_index();
        if (m_.tables[dst].elem != m_.tables[src].elem) fault_at(at, "type mismatch: table.copy element types");
        pop_n_i32(3);
        if (live()) emit(kTableCopy, dst, src);
        return;
      }
      case 15: {  // table.grow
        std::uint32_t t = table_index();
        pop(VT::I32);
        pop(vt(m_.tables[t].elem));
        push(VT::I32);
        if (live()) emit(kTableGrow, t);
        return;
      }
      case 16: {  // table.size
        std::uint32_t t = table_index();
        push(VT::I32);
        if (live()) emit(kTableSize, t);
        return;
      }
      case 17: {  // table.fill
        std::uint32_t t = table_index();
        pop(VT::I32);
        pop(vt(m_.tables[t].elem));
        pop(VT::I32);
        if (live()) emit(kTableFill, t);
        return;
      }
      default:
        fault_at(at, fmt::format("illegal opcode 0xfc {}", sub));
    }
  }

  void pop_n_i32(int n) {
    for (int i = 0; i < n; ++i) pop(VT::I32);
  }

  Reader& r_;
  CompiledModule& m_;
  ModuleView& view_;
  FuncInfo& func_;
  const FuncType& type_;
  std::vector<ValType> locals_;
  std::vector<VT> vals_;
  std::vector<Ctrl> ctrl_;
  std::size_t depth_ = 0;
  std::uint32_t max_height_ = 0;
  std::uint32_t barrier_ = 0;
  std::size_t op_at_ = 0;
};

}  // namespace

void translate_function(Reader& body, ModuleView& view, std::uint32_t func_index) {
  Translator t(body, view, func_index);
  t.run();
}

}  // namespace ov::wasm
