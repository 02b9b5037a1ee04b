// The interpreter: threaded dispatch over the internal form with explicit
// frame and value stacks, so a guest call never recurses on the host stack.
//
// Invariants the translator guarantees and the loop relies on: operand types
// are right, a function's operand stack never exceeds its max_height, and
// branch targets and keep/drop counts are exact. The loop itself checks only
// what depends on run-time values: memory and table bounds, divisors,
// conversions, indirect call signatures, stack depth and fuel.
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "instance_state.hpp"

namespace ov::wasm {
namespace {

inline float f32(std::uint64_t v) { return std::bit_cast<float>(std::uint32_t(v)); }
inline double f64(std::uint64_t v) { return std::bit_cast<double>(v); }
inline std::uint64_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
inline std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

template <class F>
F wasm_min(F a, F b) {
  if (std::isnan(a) || std::isnan(b)) return a + b;
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
template <class F>
F wasm_max(F a, F b) {
  if (std::isnan(a) || std::isnan(b)) return a + b;
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

// Float-to-int truncation: `lo` and `hi` are exclusive bounds of the inputs
// whose truncation fits the target type (NaN fails both comparisons).
template <class I, class F>
bool trunc_checked(F x, F lo, F hi, I& out) {
  if (!(x > lo && x < hi)) return false;
  out = static_cast<I>(x);
  return true;
}
template <class I, class F>
I trunc_sat(F x) {
  if (std::isnan(x)) return 0;
  if (x <= F(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (x >= F(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(x);
}

constexpr std::uint64_t kBulkBytesPerFuel = 64;

}  // namespace

Trap InstanceState::invoke(std::uint32_t func, std::span<const std::uint64_t> args) {
  const FuncInfo* funcs = m.funcs.data();
  const Instr* const code = m.code.data();
  const FuncInfo& entry = funcs[func];

  std::size_t need = std::size_t(entry.nlocals) + entry.max_height;
  if (need > kMaxValueStackSlots) return Trap::StackExhausted;
  if (stack.size() < need + 64) stack.resize(need + 64);
  std::uint64_t* base = stack.data();
  std::copy(args.begin(), args.end(), base);
  std::fill(base + entry.nparams, base + entry.nlocals, 0);
  std::uint64_t* fp = base;
  std::uint64_t* sp = fp + entry.nlocals;
  frames_.clear();
  frames_.push_back(Frame{nullptr, 0});
  const Instr* pc = code + entry.entry;

  std::int64_t fuel_left = fuel;
  std::uint8_t* mem = this->mem;
  std::uint64_t memsz = this->mem_size;
  Trap trap = Trap::None;
  std::uint32_t callee = 0;

#define TRAP(t)   \
  do {            \
    trap = (t);   \
    goto out;     \
  } while (0)
#define DISPATCH()                               \
  do {                                           \
    if (--fuel_left < 0) TRAP(Trap::OutOfFuel);  \
    goto* labels[pc->op];                        \
  } while (0)
#define NEXT() \
  {            \
    ++pc;      \
    DISPATCH(); \
  }          
#define CHARGE(units)                            \
  do {                                           \
    fuel_left -= std::int64_t(units);            \
    if (fuel_left < 0) TRAP(Trap::OutOfFuel);    \
  } while (0)
#define ADJUST(kd)                                                  \
  do {                                                              \
    std::uint32_t keep_ = std::uint32_t(kd);                        \
    std::uint32_t drop_ = std::uint32_t((kd) >> 32);                \
    if (drop_) {                                                    \
      std::memmove(sp - keep_ - drop_, sp - keep_, keep_ * 8u);     \
      sp -= drop_;                                                  \
    }                                                               \
  } while (0)
#define I32_BIN(expr)                           \
  {                                             \
    std::uint32_t b = std::uint32_t(sp[-1]);    \
    std::uint32_t a = std::uint32_t(sp[-2]);    \
    --sp;                                       \
    sp[-1] = std::uint32_t(expr);               \
    NEXT();                                     \
  }          
#define I64_BIN(expr)                           \
  {                                             \
    std::uint64_t b = sp[-1];                   \
    std::uint64_t a = sp[-2];                   \
    --sp;                                       \
    sp[-1] = std::uint64_t(expr);               \
    NEXT();                                     \
  }          
#define I32_CMP64(expr) I64_BIN(std::uint32_t(expr))
#define F32_BIN(expr)                           \
  {                                             \
    float b = f32(sp[-1]);                      \
    float a = f32(sp[-2]);                      \
    --sp;                                       \
    sp[-1] = bits(float(expr));                 \
    NEXT();                                     \
  }          
#define F64_BIN(expr)                           \
  {                                             \
    double b = f64(sp[-1]);                     \
    double a = f64(sp[-2]);                     \
    --sp;                                       \
    sp[-1] = bits(double(expr));                \
    NEXT();                                     \
  }          
#define F32_CMP(expr)                           \
  {                                             \
    float b = f32(sp[-1]);                      \
    float a = f32(sp[-2]);                      \
    --sp;                                       \
    sp[-1] = (expr) ? 1u : 0u;                  \
    NEXT();                                     \
  }          
#define F64_CMP(expr)                           \
  {                                             \
    double b = f64(sp[-1]);                     \
    double a = f64(sp[-2]);                     \
    --sp;                                       \
    sp[-1] = (expr) ? 1u : 0u;                  \
    NEXT();                                     \
  }          
#define UN(expr)                                \
  {                                             \
    std::uint64_t a = sp[-1];                   \
    sp[-1] = (expr);                            \
    NEXT();                                     \
  }          
#define LOAD(T, size, conv)                                                   \
  {                                                                           \
    std::uint64_t ea = std::uint64_t(std::uint32_t(sp[-1])) + pc->b;          \
    if (ea + (size) > memsz) TRAP(Trap::MemoryOutOfBounds);                   \
    T v;                                                                      \
    std::memcpy(&v, mem + ea, size);                                          \
    sp[-1] = conv;                                                            \
    NEXT();                                                                   \
  }          
#define STORE(T, size)                                                        \
  {                                                                           \
    std::uint64_t ea = std::uint64_t(std::uint32_t(sp[-2])) + pc->b;          \
    if (ea + (size) > memsz) TRAP(Trap::MemoryOutOfBounds);                   \
    T v = T(sp[-1]);                                                          \
    std::memcpy(mem + ea, &v, size);                                          \
    sp -= 2;                                                                  \
    NEXT();                                                                   \
  }          
#define TRUNC(I, F, getf, lo, hi, store)                                      \
  {                                                                           \
    I r_;                                                                     \
    if (!trunc_checked<I, F>(getf(sp[-1]), F(lo), F(hi), r_)) {              \
      TRAP(Trap::InvalidConversion);                                          \
    }                                                                         \
    sp[-1] = store(r_);                                                       \
    NEXT();                                                                   \
  }          

  // The handler of every internal opcode, filled once per process; each
  // handler jumps to the next through it (one indirect branch per handler
  // predicts far better than one shared switch).
  static void* labels[kOpCount];
  static std::atomic<bool> labels_ready{false};
  if (!labels_ready.load(std::memory_order_acquire)) {
    static std::mutex fill_mu;
    std::lock_guard g(fill_mu);
    if (!labels_ready.load(std::memory_order_relaxed)) {
      for (auto& l : labels) l = &&L_default;
      labels[kUnreachable] = &&L_kUnreachable;
      labels[kBr] = &&L_kBr;
      labels[kBrIf] = &&L_kBrIf;
      labels[kBrIfI32Eqz] = &&L_kBrIfI32Eqz;
      labels[kBrUnless] = &&L_kBrUnless;
      labels[kJump] = &&L_kJump;
      labels[kBrTable] = &&L_kBrTable;
      labels[kReturn] = &&L_kReturn;
      labels[kCall] = &&L_kCall;
      labels[kCallIndirect] = &&L_kCallIndirect;
      labels[kDrop] = &&L_kDrop;
      labels[kSelect] = &&L_kSelect;
      labels[kLocalGet] = &&L_kLocalGet;
      labels[kLocalSet] = &&L_kLocalSet;
      labels[kLocalTee] = &&L_kLocalTee;
      labels[kGlobalGet] = &&L_kGlobalGet;
      labels[kGlobalSet] = &&L_kGlobalSet;
      labels[kConst] = &&L_kConst;
      labels[kRefIsNull] = &&L_kRefIsNull;
      labels[kLocalGetI32AddConst] = &&L_kLocalGetI32AddConst;
      labels[kI32AddConst] = &&L_kI32AddConst;
      labels[kTableGet] = &&L_kTableGet;
      labels[kTableSet] = &&L_kTableSet;
      labels[kTableSize] = &&L_kTableSize;
      labels[kTableGrow] = &&L_kTableGrow;
      labels[kTableFill] = &&L_kTableFill;
      labels[kTableCopy] = &&L_kTableCopy;
      labels[kTableInit] = &&L_kTableInit;
      labels[kElemDrop] = &&L_kElemDrop;
      labels[kMemorySize] = &&L_kMemorySize;
      labels[kMemoryGrow] = &&L_kMemoryGrow;
      labels[kMemoryFill] = &&L_kMemoryFill;
      labels[kMemoryCopy] = &&L_kMemoryCopy;
      labels[kMemoryInit] = &&L_kMemoryInit;
      labels[kDataDrop] = &&L_kDataDrop;
      labels[0x28] = &&L_0x28;
      labels[0x29] = &&L_0x29;
      labels[0x2A] = &&L_0x2A;
      labels[0x2B] = &&L_0x2B;
      labels[0x2C] = &&L_0x2C;
      labels[0x2D] = &&L_0x2D;
      labels[0x2E] = &&L_0x2E;
      labels[0x2F] = &&L_0x2F;
      labels[0x30] = &&L_0x30;
      labels[0x31] = &&L_0x31;
      labels[0x32] = &&L_0x32;
      labels[0x33] = &&L_0x33;
      labels[0x34] = &&L_0x34;
      labels[0x35] = &&L_0x35;
      labels[0x36] = &&L_0x36;
      labels[0x37] = &&L_0x37;
      labels[0x38] = &&L_0x38;
      labels[0x39] = &&L_0x39;
      labels[0x3A] = &&L_0x3A;
      labels[0x3B] = &&L_0x3B;
      labels[0x3C] = &&L_0x3C;
      labels[0x3D] = &&L_0x3D;
      labels[0x3E] = &&L_0x3E;
      labels[0x45] = &&L_0x45;
      labels[0x46] = &&L_0x46;
      labels[0x47] = &&L_0x47;
      labels[0x48] = &&L_0x48;
      labels[0x49] = &&L_0x49;
      labels[0x4A] = &&L_0x4A;
      labels[0x4B] = &&L_0x4B;
      labels[0x4C] = &&L_0x4C;
      labels[0x4D] = &&L_0x4D;
      labels[0x4E] = &&L_0x4E;
      labels[0x4F] = &&L_0x4F;
      labels[0x50] = &&L_0x50;
      labels[0x51] = &&L_0x51;
      labels[0x52] = &&L_0x52;
      labels[0x53] = &&L_0x53;
      labels[0x54] = &&L_0x54;
      labels[0x55] = &&L_0x55;
      labels[0x56] = &&L_0x56;
      labels[0x57] = &&L_0x57;
      labels[0x58] = &&L_0x58;
      labels[0x59] = &&L_0x59;
      labels[0x5A] = &&L_0x5A;
      labels[0x5B] = &&L_0x5B;
      labels[0x5C] = &&L_0x5C;
      labels[0x5D] = &&L_0x5D;
      labels[0x5E] = &&L_0x5E;
      labels[0x5F] = &&L_0x5F;
      labels[0x60] = &&L_0x60;
      labels[0x61] = &&L_0x61;
      labels[0x62] = &&L_0x62;
      labels[0x63] = &&L_0x63;
      labels[0x64] = &&L_0x64;
      labels[0x65] = &&L_0x65;
      labels[0x66] = &&L_0x66;
      labels[0x67] = &&L_0x67;
      labels[0x68] = &&L_0x68;
      labels[0x69] = &&L_0x69;
      labels[0x6A] = &&L_0x6A;
      labels[0x6B] = &&L_0x6B;
      labels[0x6C] = &&L_0x6C;
      labels[0x6D] = &&L_0x6D;
      labels[0x6E] = &&L_0x6E;
      labels[0x6F] = &&L_0x6F;
      labels[0x70] = &&L_0x70;
      labels[0x71] = &&L_0x71;
      labels[0x72] = &&L_0x72;
      labels[0x73] = &&L_0x73;
      labels[0x74] = &&L_0x74;
      labels[0x75] = &&L_0x75;
      labels[0x76] = &&L_0x76;
      labels[0x77] = &&L_0x77;
      labels[0x78] = &&L_0x78;
      labels[0x79] = &&L_0x79;
      labels[0x7A] = &&L_0x7A;
      labels[0x7B] = &&L_0x7B;
      labels[0x7C] = &&L_0x7C;
      labels[0x7D] = &&L_0x7D;
      labels[0x7E] = &&L_0x7E;
      labels[0x7F] = &&L_0x7F;
      labels[0x80] = &&L_0x80;
      labels[0x81] = &&L_0x81;
      labels[0x82] = &&L_0x82;
      labels[0x83] = &&L_0x83;
      labels[0x84] = &&L_0x84;
      labels[0x85] = &&L_0x85;
      labels[0x86] = &&L_0x86;
      labels[0x87] = &&L_0x87;
      labels[0x88] = &&L_0x88;
      labels[0x89] = &&L_0x89;
      labels[0x8A] = &&L_0x8A;
      labels[0x8B] = &&L_0x8B;
      labels[0x8C] = &&L_0x8C;
      labels[0x8D] = &&L_0x8D;
      labels[0x8E] = &&L_0x8E;
      labels[0x8F] = &&L_0x8F;
      labels[0x90] = &&L_0x90;
      labels[0x91] = &&L_0x91;
      labels[0x92] = &&L_0x92;
      labels[0x93] = &&L_0x93;
      labels[0x94] = &&L_0x94;
      labels[0x95] = &&L_0x95;
      labels[0x96] = &&L_0x96;
      labels[0x97] = &&L_0x97;
      labels[0x98] = &&L_0x98;
      labels[0x99] = &&L_0x99;
      labels[0x9A] = &&L_0x9A;
      labels[0x9B] = &&L_0x9B;
      labels[0x9C] = &&L_0x9C;
      labels[0x9D] = &&L_0x9D;
      labels[0x9E] = &&L_0x9E;
      labels[0x9F] = &&L_0x9F;
      labels[0xA0] = &&L_0xA0;
      labels[0xA1] = &&L_0xA1;
      labels[0xA2] = &&L_0xA2;
      labels[0xA3] = &&L_0xA3;
      labels[0xA4] = &&L_0xA4;
      labels[0xA5] = &&L_0xA5;
      labels[0xA6] = &&L_0xA6;
      labels[0xA7] = &&L_0xA7;
      labels[0xA8] = &&L_0xA8;
      labels[0xA9] = &&L_0xA9;
      labels[0xAA] = &&L_0xAA;
      labels[0xAB] = &&L_0xAB;
      labels[0xAC] = &&L_0xAC;
      labels[0xAE] = &&L_0xAE;
      labels[0xAF] = &&L_0xAF;
      labels[0xB0] = &&L_0xB0;
      labels[0xB1] = &&L_0xB1;
      labels[0xB2] = &&L_0xB2;
      labels[0xB3] = &&L_0xB3;
      labels[0xB4] = &&L_0xB4;
      labels[0xB5] = &&L_0xB5;
      labels[0xB6] = &&L_0xB6;
      labels[0xB7] = &&L_0xB7;
      labels[0xB8] = &&L_0xB8;
      labels[0xB9] = &&L_0xB9;
      labels[0xBA] = &&L_0xBA;
      labels[0xBB] = &&L_0xBB;
      labels[0xC0] = &&L_0xC0;
      labels[0xC1] = &&L_0xC1;
      labels[0xC2] = &&L_0xC2;
      labels[0xC3] = &&L_0xC3;
      labels[0xC4] = &&L_0xC4;
      labels[kTruncSatFirst + 0] = &&L_TruncSat0;
      labels[kTruncSatFirst + 1] = &&L_TruncSat1;
      labels[kTruncSatFirst + 2] = &&L_TruncSat2;
      labels[kTruncSatFirst + 3] = &&L_TruncSat3;
      labels[kTruncSatFirst + 4] = &&L_TruncSat4;
      labels[kTruncSatFirst + 5] = &&L_TruncSat5;
      labels[kTruncSatFirst + 6] = &&L_TruncSat6;
      labels[kTruncSatFirst + 7] = &&L_TruncSat7;
      labels_ready.store(true, std::memory_order_release);
    }
  }
  DISPATCH();
      // ---- control ----
      L_kUnreachable: TRAP(Trap::Unreachable);
      L_kBr:
        ADJUST(pc->b);
        pc = code + pc->a;
        DISPATCH();
      L_kBrIf:
        if (std::uint32_t(*--sp)) {
          ADJUST(pc->b);
          pc = code + pc->a;
          DISPATCH();
        }
        NEXT();
      L_kBrIfI32Eqz:
        --fuel_left;
        if (!std::uint32_t(*--sp)) {
          ADJUST(pc->b);
          pc = code + pc->a;
          DISPATCH();
        }
        NEXT();
      L_kBrUnless:
        if (!std::uint32_t(*--sp)) {
          pc = code + pc->a;
          DISPATCH();
        }
        NEXT();
      L_kJump:
        pc = code + pc->a;
        DISPATCH();
      L_kBrTable: {
        std::uint32_t i = std::uint32_t(*--sp);
        std::uint32_t n = pc->a;
        const Instr& t = pc[1 + (i < n ? i : n)];
        ADJUST(t.b);
        pc = code + t.a;
        DISPATCH();
      }
      L_kReturn: {
        std::uint32_t n = pc->a;
        std::uint64_t* src = sp - n;
        if (src != fp) std::memmove(fp, src, n * 8u);
        sp = fp + n;
        Frame f = frames_.back();
        frames_.pop_back();
        if (!f.ret_pc) goto done;
        pc = f.ret_pc;
        fp = base + f.fp;
        DISPATCH();
      }
      L_kCall:
        callee = pc->a;
        goto do_call;
      L_kCallIndirect: {
        const auto& table = tables[pc->b];
        std::uint32_t i = std::uint32_t(*--sp);
        if (i >= table.size()) TRAP(Trap::TableOutOfBounds);
        std::uint64_t ref = table[i];
        if (!ref) TRAP(Trap::UninitializedElement);
        callee = std::uint32_t(ref - 1);
        if (funcs[callee].canon != pc->a) TRAP(Trap::IndirectCallTypeMismatch);
        goto do_call;
      }

      // ---- parametric and variables ----
      L_kDrop: --sp; NEXT();
      L_kSelect: {
        std::uint32_t c = std::uint32_t(sp[-1]);
        sp -= 2;
        if (!c) sp[-1] = sp[0];
        NEXT();
      }
      L_kLocalGet: *sp++ = fp[pc->a]; NEXT();
      L_kLocalSet: fp[pc->a] = *--sp; NEXT();
      L_kLocalTee: fp[pc->a] = sp[-1]; NEXT();
      L_kGlobalGet: *sp++ = globals[pc->a]; NEXT();
      L_kGlobalSet: globals[pc->a] = *--sp; NEXT();
      L_kConst: *sp++ = pc->b; NEXT();
      L_kRefIsNull: sp[-1] = sp[-1] == 0 ? 1u : 0u; NEXT();
      L_kLocalGetI32AddConst:
        fuel_left -= 2;
        *sp++ = std::uint32_t(std::uint32_t(fp[pc->a]) + std::uint32_t(pc->b));
        NEXT();
      L_kI32AddConst:
        --fuel_left;
        sp[-1] = std::uint32_t(std::uint32_t(sp[-1]) + std::uint32_t(pc->b));
        NEXT();

      // ---- tables ----
      L_kTableGet: {
        const auto& table = tables[pc->a];
        std::uint32_t i = std::uint32_t(sp[-1]);
        if (i >= table.size()) TRAP(Trap::TableOutOfBounds);
        sp[-1] = table[i];
        NEXT();
      }
      L_kTableSet: {
        auto& table = tables[pc->a];
        std::uint32_t i = std::uint32_t(sp[-2]);
        if (i >= table.size()) TRAP(Trap::TableOutOfBounds);
        table[i] = sp[-1];
        sp -= 2;
        NEXT();
      }
      L_kTableSize: *sp++ = std::uint32_t(tables[pc->a].size()); NEXT();
      L_kTableGrow: {
        auto& table = tables[pc->a];
        std::uint64_t n = std::uint32_t(sp[-1]);
        std::uint64_t init = sp[-2];
        --sp;
        std::uint64_t old = table.size();
        if (old + n > table_max[pc->a]) {
          sp[-1] = UINT32_MAX;
          NEXT();
        }
        CHARGE(n);
        table.resize(old + n, init);
        sp[-1] = std::uint32_t(old);
        NEXT();
      }
      L_kTableFill: {
        auto& table = tables[pc->a];
        std::uint64_t n = std::uint32_t(sp[-1]);
        std::uint64_t val = sp[-2];
        std::uint64_t i = std::uint32_t(sp[-3]);
        sp -= 3;
        if (i + n > table.size()) TRAP(Trap::TableOutOfBounds);
        CHARGE(n);
        std::fill(table.begin() + std::ptrdiff_t(i), table.begin() + std::ptrdiff_t(i + n), val);
        NEXT();
      }
      L_kTableCopy: {
        auto& dst = tables[pc->a];
        auto& src = tables[pc->b];
        std::uint64_t n = std::uint32_t(sp[-1]);
        std::uint64_t s = std::uint32_t(sp[-2]);
        std::uint64_t d = std::uint32_t(sp[-3]);
        sp -= 3;
        if (s + n > src.size() || d + n > dst.size()) TRAP(Trap::TableOutOfBounds);
        CHARGE(n);
        if (n) std::memmove(dst.data() + d, src.data() + s, n * 8u);
        NEXT();
      }
      L_kTableInit: {
        auto& table = tables[pc->b];
        const auto& seg = elem_values[pc->a];
        std::uint64_t n = std::uint32_t(sp[-1]);
        std::uint64_t s = std::uint32_t(sp[-2]);
        std::uint64_t d = std::uint32_t(sp[-3]);
        sp -= 3;
        if (s + n > seg.size() || d + n > table.size()) TRAP(Trap::TableOutOfBounds);
        CHARGE(n);
        if (n) std::memcpy(table.data() + d, seg.data() + s, n * 8u);
        NEXT();
      }
      L_kElemDrop:
        elem_values[pc->a].clear();
        elem_values[pc->a].shrink_to_fit();
        NEXT();

      // ---- memory ----
      L_kMemorySize: *sp++ = std::uint32_t(memsz / kPageBytes); NEXT();
      L_kMemoryGrow: {
        sp[-1] = memory_grow(std::uint32_t(sp[-1]));
        mem = this->mem;
        memsz = this->mem_size;
        NEXT();
      }
      L_kMemoryFill: {
        std::uint64_t n = std::uint32_t(sp[-1]);
        std::uint8_t val = std::uint8_t(sp[-2]);
        std::uint64_t d = std::uint32_t(sp[-3]);
        sp -= 3;
        if (d + n > memsz) TRAP(Trap::MemoryOutOfBounds);
        CHARGE(n / kBulkBytesPerFuel);
        if (n) std::memset(mem + d, val, n);
        NEXT();
      }
      L_kMemoryCopy: {
        std::uint64_t n = std::uint32_t(sp[-1]);
        std::uint64_t s = std::uint32_t(sp[-2]);
        std::uint64_t d = std::uint32_t(sp[-3]);
        sp -= 3;
        if (s + n > memsz || d + n > memsz) TRAP(Trap::MemoryOutOfBounds);
        CHARGE(n / kBulkBytesPerFuel);
        if (n) std::memmove(mem + d, mem + s, n);
        NEXT();
      }
      L_kMemoryInit: {
        const auto& seg = m.datas[pc->a].bytes;
        std::uint64_t seg_size = data_dropped[pc->a] ? 0 : seg.size();
        std::uint64_t n = std::uint32_t(sp[-1]);
        std::uint64_t s = std::uint32_t(sp[-2]);
        std::uint64_t d = std::uint32_t(sp[-3]);
        sp -= 3;
        if (s + n > seg_size || d + n > memsz) TRAP(Trap::MemoryOutOfBounds);
        CHARGE(n / kBulkBytesPerFuel);
        if (n) std::memcpy(mem + d, seg.data() + s, n);
        NEXT();
      }
      L_kDataDrop: data_dropped[pc->a] = 1; NEXT();

      L_0x28: LOAD(std::uint32_t, 4, v);
      L_0x29: LOAD(std::uint64_t, 8, v);
      L_0x2A: LOAD(std::uint32_t, 4, v);
      L_0x2B: LOAD(std::uint64_t, 8, v);
      L_0x2C: LOAD(std::int8_t, 1, std::uint32_t(std::int32_t(v)));
      L_0x2D: LOAD(std::uint8_t, 1, v);
      L_0x2E: LOAD(std::int16_t, 2, std::uint32_t(std::int32_t(v)));
      L_0x2F: LOAD(std::uint16_t, 2, v);
      L_0x30: LOAD(std::int8_t, 1, std::uint64_t(std::int64_t(v)));
      L_0x31: LOAD(std::uint8_t, 1, v);
      L_0x32: LOAD(std::int16_t, 2, std::uint64_t(std::int64_t(v)));
      L_0x33: LOAD(std::uint16_t, 2, v);
      L_0x34: LOAD(std::int32_t, 4, std::uint64_t(std::int64_t(v)));
      L_0x35: LOAD(std::uint32_t, 4, v);
      L_0x36: STORE(std::uint32_t, 4);
      L_0x37: STORE(std::uint64_t, 8);
      L_0x38: STORE(std::uint32_t, 4);
      L_0x39: STORE(std::uint64_t, 8);
      L_0x3A: STORE(std::uint8_t, 1);
      L_0x3B: STORE(std::uint16_t, 2);
      L_0x3C: STORE(std::uint8_t, 1);
      L_0x3D: STORE(std::uint16_t, 2);
      L_0x3E: STORE(std::uint32_t, 4);

      // ---- i32 ----
      L_0x45: UN(std::uint32_t(a) == 0 ? 1u : 0u);
      L_0x46: I32_BIN(a == b);
      L_0x47: I32_BIN(a != b);
      L_0x48: I32_BIN(std::int32_t(a) < std::int32_t(b));
      L_0x49: I32_BIN(a < b);
      L_0x4A: I32_BIN(std::int32_t(a) > std::int32_t(b));
      L_0x4B: I32_BIN(a > b);
      L_0x4C: I32_BIN(std::int32_t(a) <= std::int32_t(b));
      L_0x4D: I32_BIN(a <= b);
      L_0x4E: I32_BIN(std::int32_t(a) >= std::int32_t(b));
      L_0x4F: I32_BIN(a >= b);
      // ---- i64 comparisons ----
      L_0x50: UN(a == 0 ? 1u : 0u);
      L_0x51: I32_CMP64(a == b);
      L_0x52: I32_CMP64(a != b);
      L_0x53: I32_CMP64(std::int64_t(a) < std::int64_t(b));
      L_0x54: I32_CMP64(a < b);
      L_0x55: I32_CMP64(std::int64_t(a) > std::int64_t(b));
      L_0x56: I32_CMP64(a > b);
      L_0x57: I32_CMP64(std::int64_t(a) <= std::int64_t(b));
      L_0x58: I32_CMP64(a <= b);
      L_0x59: I32_CMP64(std::int64_t(a) >= std::int64_t(b));
      L_0x5A: I32_CMP64(a >= b);
      // ---- float comparisons ----
      L_0x5B: F32_CMP(a == b);
      L_0x5C: F32_CMP(a != b);
      L_0x5D: F32_CMP(a < b);
      L_0x5E: F32_CMP(a > b);
      L_0x5F: F32_CMP(a <= b);
      L_0x60: F32_CMP(a >= b);
      L_0x61: F64_CMP(a == b);
      L_0x62: F64_CMP(a != b);
      L_0x63: F64_CMP(a < b);
      L_0x64: F64_CMP(a > b);
      L_0x65: F64_CMP(a <= b);
      L_0x66: F64_CMP(a >= b);
      // ---- i32 arithmetic ----
      L_0x67: UN(std::uint32_t(std::countl_zero(std::uint32_t(a))));
      L_0x68: UN(std::uint32_t(std::countr_zero(std::uint32_t(a))));
      L_0x69: UN(std::uint32_t(std::popcount(std::uint32_t(a))));
      L_0x6A: I32_BIN(a + b);
      L_0x6B: I32_BIN(a - b);
      L_0x6C: I32_BIN(a * b);
      L_0x6D: {
        std::int32_t b = std::int32_t(sp[-1]), a = std::int32_t(sp[-2]);
        if (b == 0) TRAP(Trap::IntegerDivideByZero);
        if (a == std::numeric_limits<std::int32_t>::min() && b == -1) TRAP(Trap::IntegerOverflow);
        --sp;
        sp[-1] = std::uint32_t(a / b);
        NEXT();
      }
      L_0x6E: {
        std::uint32_t b = std::uint32_t(sp[-1]), a = std::uint32_t(sp[-2]);
        if (b == 0) TRAP(Trap::IntegerDivideByZero);
        --sp;
        sp[-1] = a / b;
        NEXT();
      }
      L_0x6F: {
        std::int32_t b = std::int32_t(sp[-1]), a = std::int32_t(sp[-2]);
        if (b == 0) TRAP(Trap::IntegerDivideByZero);
        --sp;
        sp[-1] = b == -1 ? 0u : std::uint32_t(a % b);
        NEXT();
      }
      L_0x70: {
        std::uint32_t b = std::uint32_t(sp[-1]), a = std::uint32_t(sp[-2]);
        if (b == 0) TRAP(Trap::IntegerDivideByZero);
        --sp;
        sp[-1] = a % b;
        NEXT();
      }
      L_0x71: I32_BIN(a & b);
      L_0x72: I32_BIN(a | b);
      L_0x73: I32_BIN(a ^ b);
      L_0x74: I32_BIN(a << (b & 31));
      L_0x75: I32_BIN(std::int32_t(a) >> (b & 31));
      L_0x76: I32_BIN(a >> (b & 31));
      L_0x77: I32_BIN(std::rotl(a, int(b & 31)));
      L_0x78: I32_BIN(std::rotr(a, int(b & 31)));
      // ---- i64 arithmetic ----
      L_0x79: UN(std::uint64_t(std::countl_zero(a)));
      L_0x7A: UN(std::uint64_t(std::countr_zero(a)));
      L_0x7B: UN(std::uint64_t(std::popcount(a)));
      L_0x7C: I64_BIN(a + b);
      L_0x7D: I64_BIN(a - b);
      L_0x7E: I64_BIN(a * b);
      L_0x7F: {
        std::int64_t b = std::int64_t(sp[-1]), a = std::int64_t(sp[-2]);
        if (b == 0) TRAP(Trap::IntegerDivideByZero);
        if (a == std::numeric_limits<std::int64_t>::min() && b == -1) TRAP(Trap::IntegerOverflow);
        --sp;
        sp[-1] = std::uint64_t(a / b);
        NEXT();
      }
      L_0x80: {
        std::uint64_t b = sp[-1], a = sp[-2];
        if (b == 0) TRAP(Trap::IntegerDivideByZero);
        --sp;
        sp[-1] = a / b;
        NEXT();
      }
      L_0x81: {
        std::int64_t b = std::int64_t(sp[-1]), a = std::int64_t(sp[-2]);
        if (b == 0) TRAP(Trap::IntegerDivideByZero);
        --sp;
        sp[-1] = b == -1 ? 0u : std::uint64_t(a % b);
        NEXT();
      }
      L_0x82: {
        std::uint64_t b = sp[-1], a = sp[-2];
        if (b == 0) TRAP(Trap::IntegerDivideByZero);
        --sp;
        sp[-1] = a % b;
        NEXT();
      }
      L_0x83: I64_BIN(a & b);
      L_0x84: I64_BIN(a | b);
      L_0x85: I64_BIN(a ^ b);
      L_0x86: I64_BIN(a << (b & 63));
      L_0x87: I64_BIN(std::int64_t(a) >> (b & 63));
      L_0x88: I64_BIN(a >> (b & 63));
      L_0x89: I64_BIN(std::rotl(a, int(b & 63)));
      L_0x8A: I64_BIN(std::rotr(a, int(b & 63)));
      // ---- f32 arithmetic ----
      L_0x8B: UN(a & 0x7FFF'FFFFu);
      L_0x8C: UN(a ^ 0x8000'0000u);
      L_0x8D: UN(bits(std::ceil(f32(a))));
      L_0x8E: UN(bits(std::floor(f32(a))));
      L_0x8F: UN(bits(std::trunc(f32(a))));
      L_0x90: UN(bits(std::nearbyint(f32(a))));
      L_0x91: UN(bits(std::sqrt(f32(a))));
      L_0x92: F32_BIN(a + b);
      L_0x93: F32_BIN(a - b);
      L_0x94: F32_BIN(a * b);
      L_0x95: F32_BIN(a / b);
      L_0x96: F32_BIN(wasm_min(a, b));
      L_0x97: F32_BIN(wasm_max(a, b));
      L_0x98: {
        std::uint64_t b = sp[-1], a = sp[-2];
        --sp;
        sp[-1] = (a & 0x7FFF'FFFFu) | (b & 0x8000'0000u);
        NEXT();
      }
      // ---- f64 arithmetic ----
      L_0x99: UN(a & 0x7FFF'FFFF'FFFF'FFFFull);
      L_0x9A: UN(a ^ 0x8000'0000'0000'0000ull);
      L_0x9B: UN(bits(std::ceil(f64(a))));
      L_0x9C: UN(bits(std::floor(f64(a))));
      L_0x9D: UN(bits(std::trunc(f64(a))));
      L_0x9E: UN(bits(std::nearbyint(f64(a))));
      L_0x9F: UN(bits(std::sqrt(f64(a))));
      L_0xA0: F64_BIN(a + b);
      L_0xA1: F64_BIN(a - b);
      L_0xA2: F64_BIN(a * b);
      L_0xA3: F64_BIN(a / b);
      L_0xA4: F64_BIN(wasm_min(a, b));
      L_0xA5: F64_BIN(wasm_max(a, b));
      L_0xA6: {
        std::uint64_t b = sp[-1], a = sp[-2];
        --sp;
        sp[-1] = (a & 0x7FFF'FFFF'FFFF'FFFFull) | (b & 0x8000'0000'0000'0000ull);
        NEXT();
      }
      // ---- conversions ----
      L_0xA7: UN(std::uint32_t(a));
      L_0xA8: TRUNC(std::int32_t, float, f32, -2147483904.0, 2147483648.0, std::uint32_t);
      L_0xA9: TRUNC(std::uint32_t, float, f32, -1.0, 4294967296.0, std::uint32_t);
      L_0xAA: TRUNC(std::int32_t, double, f64, -2147483649.0, 2147483648.0, std::uint32_t);
      L_0xAB: TRUNC(std::uint32_t, double, f64, -1.0, 4294967296.0, std::uint32_t);
      L_0xAC: UN(std::uint64_t(std::int64_t(std::int32_t(a))));
      L_0xAE: TRUNC(std::int64_t, float, f32, -9223373136366403584.0, 9223372036854775808.0, std::uint64_t);
      L_0xAF: TRUNC(std::uint64_t, float, f32, -1.0, 18446744073709551616.0, std::uint64_t);
      L_0xB0: TRUNC(std::int64_t, double, f64, -9223372036854777856.0, 9223372036854775808.0, std::uint64_t);
      L_0xB1: TRUNC(std::uint64_t, double, f64, -1.0, 18446744073709551616.0, std::uint64_t);
      L_0xB2: UN(bits(float(std::int32_t(a))));
      L_0xB3: UN(bits(float(std::uint32_t(a))));
      L_0xB4: UN(bits(float(std::int64_t(a))));
      L_0xB5: UN(bits(float(a)));
      L_0xB6: UN(bits(float(f64(a))));
      L_0xB7: UN(bits(double(std::int32_t(a))));
      L_0xB8: UN(bits(double(std::uint32_t(a))));
      L_0xB9: UN(bits(double(std::int64_t(a))));
      L_0xBA: UN(bits(double(a)));
      L_0xBB: UN(bits(double(f32(a))));
      L_0xC0: UN(std::uint32_t(std::int32_t(std::int8_t(a))));
      L_0xC1: UN(std::uint32_t(std::int32_t(std::int16_t(a))));
      L_0xC2: UN(std::uint64_t(std::int64_t(std::int8_t(a))));
      L_0xC3: UN(std::uint64_t(std::int64_t(std::int16_t(a))));
      L_0xC4: UN(std::uint64_t(std::int64_t(std::int32_t(a))));
      L_TruncSat0: UN(std::uint32_t(trunc_sat<std::int32_t>(f32(a))));
      L_TruncSat1: UN(std::uint32_t(trunc_sat<std::uint32_t>(f32(a))));
      L_TruncSat2: UN(std::uint32_t(trunc_sat<std::int32_t>(f64(a))));
      L_TruncSat3: UN(std::uint32_t(trunc_sat<std::uint32_t>(f64(a))));
      L_TruncSat4: UN(std::uint64_t(trunc_sat<std::int64_t>(f32(a))));
      L_TruncSat5: UN(std::uint64_t(trunc_sat<std::uint64_t>(f32(a))));
      L_TruncSat6: UN(std::uint64_t(trunc_sat<std::int64_t>(f64(a))));
      L_TruncSat7: UN(std::uint64_t(trunc_sat<std::uint64_t>(f64(a))));
      L_default:
        // The translator emits no other opcode.
        TRAP(Trap::Unreachable);

  do_call: {
    const FuncInfo& f = funcs[callee];
    if (frames_.size() >= kMaxCallDepth) TRAP(Trap::StackExhausted);
    std::uint64_t* nfp = sp - f.nparams;
    std::size_t need = std::size_t(nfp - base) + f.nlocals + f.max_height;
    if (need > stack.size()) {
      if (need > kMaxValueStackSlots) TRAP(Trap::StackExhausted);
      std::size_t fp_off = std::size_t(fp - base), nfp_off = std::size_t(nfp - base);
      stack.resize(std::min<std::size_t>(std::max(need, stack.size() * 2), kMaxValueStackSlots));
      base = stack.data();
      fp = base + fp_off;
      nfp = base + nfp_off;
    }
    frames_.push_back(Frame{pc + 1, std::size_t(fp - base)});
    std::fill(nfp + f.nparams, nfp + f.nlocals, 0);
    fp = nfp;
    sp = fp + f.nlocals;
    pc = code + f.entry;
    DISPATCH();
  }

#undef TRAP
#undef NEXT
#undef DISPATCH
#undef CHARGE
#undef ADJUST
#undef I32_BIN
#undef I64_BIN
#undef I32_CMP64
#undef F32_BIN
#undef F64_BIN
#undef F32_CMP
#undef F64_CMP
#undef UN
#undef LOAD
#undef STORE
#undef TRUNC

done:
  fuel = fuel_left;
  return Trap::None;
out:
  fuel = fuel_left < 0 ? 0 : fuel_left;
  return trap;
}

}  // namespace ov::wasm
