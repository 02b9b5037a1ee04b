// Label-matcher patterns: parsed into a tree, then compiled to a small
// backtracking program. The program tries alternatives and repetitions in
// the same order as a continuation-passing matcher (greedy, alternatives in
// written order, a repetition that consumed nothing never counts), so the
// captures are the same, but it keeps its backtracking state on the heap
// and counts its steps.
#include <cstdint>
#include <string>
#include <vector>

#include "ov/tsdb/promql.hpp"

namespace ov::tsdb {

namespace {

std::u32string to_chars(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    char32_t cp = 0xFFFD;
    if (len == 1) {
      cp = c;
    } else if (len > 1 && i + len <= s.size()) {
      cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      bool ok = true;
      for (int k = 1; k < len; ++k) {
        unsigned char cc = s[i + k];
        if ((cc & 0xC0) != 0x80) ok = false;
        cp = (cp << 6) | (cc & 0x3F);
      }
      if (!ok) {
        cp = 0xFFFD;
        len = 1;
      }
    } else {
      len = 1;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

using K = RegexNode::Kind;

RegexNode make(K k) {
  RegexNode n;
  n.kind = k;
  return n;
}
RegexNode literal(char32_t c) {
  RegexNode n = make(K::Literal);
  n.c = c;
  return n;
}
RegexNode wrap(K k, RegexNode inner) {
  RegexNode n = make(k);
  n.items.push_back(std::move(inner));
  return n;
}
RegexNode predefined(char32_t e) {
  RegexNode n = make(K::Class);
  switch (e) {
    case 'd': case 'D': n.ranges = {{'0', '9'}}; break;
    case 's': case 'S': n.ranges = {{' ', ' '}, {'\t', '\t'}, {'\n', '\n'}, {'\r', '\r'}}; break;
    default: n.ranges = {{'a', 'z'}, {'A', 'Z'}, {'0', '9'}, {'_', '_'}}; break;
  }
  n.negated = e == 'D' || e == 'S' || e == 'W';
  return n;
}

class Parser {
 public:
  Parser(std::u32string chars, bool capturing) : s_(std::move(chars)), capturing_(capturing) {}

  Result<RegexNode> alternation(unsigned depth) {
    std::vector<RegexNode> alts;
    OV_ASSIGN_OR_RETURN(RegexNode first, sequence(depth));
    alts.push_back(std::move(first));
    while (pos_ < s_.size() && s_[pos_] == '|') {
      ++pos_;
      OV_ASSIGN_OR_RETURN(RegexNode next, sequence(depth));
      alts.push_back(std::move(next));
    }
    if (alts.size() == 1) return std::move(alts[0]);
    RegexNode n = make(K::Alternation);
    n.items = std::move(alts);
    return n;
  }

  std::size_t pos() const { return pos_; }
  std::size_t size() const { return s_.size(); }
  unsigned groups() const { return groups_; }

 private:
  Result<RegexNode> sequence(unsigned depth) {
    std::vector<RegexNode> items;
    while (pos_ < s_.size() && s_[pos_] != '|' && s_[pos_] != ')') {
      OV_ASSIGN_OR_RETURN(RegexNode a, atom(depth));
      if (pos_ < s_.size()) {
        char32_t q = s_[pos_];
        if (q == '*' || q == '+' || q == '?') {
          ++pos_;
          a = wrap(q == '*' ? K::Star : q == '+' ? K::Plus : K::Optional, std::move(a));
        }
      }
      items.push_back(std::move(a));
    }
    if (items.empty()) return make(K::Empty);
    if (items.size() == 1) return std::move(items[0]);
    RegexNode n = make(K::Concat);
    n.items = std::move(items);
    return n;
  }

  Result<RegexNode> atom(unsigned depth) {
    char32_t c = s_[pos_];
    if (c == '(') {
      if (depth >= kRegexMaxNesting) return Error("regex nesting too deep");
      unsigned idx = capturing_ ? ++groups_ : 0;
      ++pos_;
      OV_ASSIGN_OR_RETURN(RegexNode inner, alternation(depth + 1));
      if (pos_ >= s_.size() || s_[pos_] != ')') return Error("unbalanced '(' in regex");
      ++pos_;
      if (!capturing_) return inner;
      RegexNode g = wrap(K::Group, std::move(inner));
      g.group = idx;
      return g;
    }
    if (c == '.') {
      ++pos_;
      return make(K::AnyChar);
    }
    if (c == '[') return klass();
    if (c == '\\') {
      if (pos_ + 1 >= s_.size()) return Error("dangling escape in regex");
      char32_t e = s_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case 'd': case 'D': case 's': case 'S': case 'w': case 'W': return predefined(e);
        case 'n': return literal('\n');
        case 't': return literal('\t');
        default: return literal(e);
      }
    }
    ++pos_;
    return literal(c);
  }

  Result<RegexNode> klass() {
    ++pos_;  // '['
    RegexNode n = make(K::Class);
    if (pos_ < s_.size() && s_[pos_] == '^') {
      n.negated = true;
      ++pos_;
    }
    for (;;) {
      if (pos_ >= s_.size()) return Error("unterminated character class");
      char32_t c = s_[pos_];
      if (c == ']') {
        ++pos_;
        return n;
      }
      char32_t ch;
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) return Error("dangling escape in class");
        char32_t e = s_[pos_ + 1];
        pos_ += 2;
        if (e == 'd') {
          n.ranges.emplace_back('0', '9');
          continue;
        }
        ch = e;
      } else {
        ch = c;
        ++pos_;
      }
      if (pos_ < s_.size() && s_[pos_] == '-') {
        if (pos_ + 1 >= s_.size()) return Error("unterminated class range");
        char32_t hi = s_[pos_ + 1];
        if (hi == ']') {
          n.ranges.emplace_back(ch, ch);  // the '-' is read next, as itself
          continue;
        }
        n.ranges.emplace_back(ch, hi);
        pos_ += 2;
        continue;
      }
      n.ranges.emplace_back(ch, ch);
    }
  }

  std::u32string s_;
  std::size_t pos_ = 0;
  bool capturing_;
  unsigned groups_ = 0;
};

}  // namespace

// ------------------------------------------------------------ program

struct RegexProgram {
  enum class Op : std::uint8_t { Char, Any, Class, Split, Jmp, SetReg, ClearReg, Check, Save, Match };
  struct Inst {
    Op op;
    char32_t c = 0;
    int x = 0, y = 0;  // Split targets (x preferred), Jmp target, reg / save slot, class index
  };
  std::vector<Inst> code;
  std::vector<const RegexNode*> classes;
  std::shared_ptr<const RegexNode> root;
  int regs = 0;
  int slots = 0;  // capture slots (2 per group, group 0 excluded)
};

namespace {

using Op = RegexProgram::Op;

class Compiler {
 public:
  explicit Compiler(RegexProgram& p) : p_(p) {}
  int emit(Op op, int x = 0, int y = 0, char32_t c = 0) {
    p_.code.push_back({op, c, x, y});
    return static_cast<int>(p_.code.size()) - 1;
  }
  int here() const { return static_cast<int>(p_.code.size()); }

  void node(const RegexNode& n) {
    switch (n.kind) {
      case K::Empty: break;
      case K::Literal: emit(Op::Char, 0, 0, n.c); break;
      case K::AnyChar: emit(Op::Any); break;
      case K::Class:
        p_.classes.push_back(&n);
        emit(Op::Class, static_cast<int>(p_.classes.size()) - 1);
        break;
      case K::Concat:
        for (const auto& i : n.items) node(i);
        break;
      case K::Alternation: {
        std::vector<int> jumps;
        for (std::size_t a = 0; a < n.items.size(); ++a) {
          if (a + 1 < n.items.size()) {
            int split = emit(Op::Split);
            p_.code[split].x = here();
            node(n.items[a]);
            jumps.push_back(emit(Op::Jmp));
            p_.code[split].y = here();
          } else {
            node(n.items[a]);
          }
        }
        for (int j : jumps) p_.code[j].x = here();
        break;
      }
      case K::Star: {
        int reg = p_.regs++;
        int loop = emit(Op::Split);
        p_.code[loop].x = here();
        emit(Op::SetReg, reg);
        node(n.items[0]);
        emit(Op::Check, reg);
        emit(Op::Jmp, loop);
        p_.code[loop].y = here();
        break;
      }
      case K::Plus: {
        int reg = p_.regs++;
        emit(Op::ClearReg, reg);  // the first repetition may consume nothing
        int body = here();
        node(n.items[0]);
        emit(Op::Check, reg);
        int split = emit(Op::Split);
        p_.code[split].x = here();
        emit(Op::SetReg, reg);
        emit(Op::Jmp, body);
        p_.code[split].y = here();
        break;
      }
      case K::Optional: {
        int split = emit(Op::Split);
        p_.code[split].x = here();
        node(n.items[0]);
        p_.code[split].y = here();
        break;
      }
      case K::Group: {
        int slot = 2 * static_cast<int>(n.group - 1);
        p_.slots = std::max(p_.slots, slot + 2);
        emit(Op::Save, slot);
        node(n.items[0]);
        emit(Op::Save, slot + 1);
        break;
      }
    }
  }

 private:
  RegexProgram& p_;
};

std::shared_ptr<const RegexProgram> build(std::shared_ptr<const RegexNode> root) {
  auto p = std::make_shared<RegexProgram>();
  p->root = root;
  Compiler c(*p);
  c.node(*root);
  c.emit(Op::Match);
  return p;
}

// Runs the program over the whole text. Returns whether it matched; on a
// match `caps` holds the capture slots (-1 = unset).
Result<bool> run(const RegexProgram& p, const std::u32string& s, std::vector<std::int64_t>* caps) {
  struct Frame {
    enum Kind : std::uint8_t { Branch, Reg, Cap } kind;
    int idx;           // pc for Branch; register / slot otherwise
    std::int64_t val;  // position for Branch; old value otherwise
  };
  std::vector<std::int64_t> regs(static_cast<std::size_t>(p.regs), -1);
  std::vector<std::int64_t> slots(static_cast<std::size_t>(p.slots), -1);
  std::vector<Frame> stack;
  std::uint64_t work = 0;
  int pc = 0;
  std::size_t pos = 0;
  const std::size_t n = s.size();
  for (;;) {
    if (++work > kRegexWorkLimit) return Error(kRegexWorkError);
    const auto& in = p.code[static_cast<std::size_t>(pc)];
    bool fail = false;
    switch (in.op) {
      case Op::Char:
        if (pos < n && s[pos] == in.c) {
          ++pos;
          ++pc;
        } else {
          fail = true;
        }
        break;
      case Op::Any:
        if (pos < n) {
          ++pos;
          ++pc;
        } else {
          fail = true;
        }
        break;
      case Op::Class: {
        if (pos >= n) {
          fail = true;
          break;
        }
        const RegexNode& cls = *p.classes[static_cast<std::size_t>(in.x)];
        bool found = false;
        for (auto [lo, hi] : cls.ranges)
          if (lo <= s[pos] && s[pos] <= hi) {
            found = true;
            break;
          }
        if (found != cls.negated) {
          ++pos;
          ++pc;
        } else {
          fail = true;
        }
        break;
      }
      case Op::Split:
        stack.push_back({Frame::Branch, in.y, static_cast<std::int64_t>(pos)});
        pc = in.x;
        break;
      case Op::Jmp: pc = in.x; break;
      case Op::SetReg:
      case Op::ClearReg:
        stack.push_back({Frame::Reg, in.x, regs[static_cast<std::size_t>(in.x)]});
        regs[static_cast<std::size_t>(in.x)] = in.op == Op::SetReg ? static_cast<std::int64_t>(pos) : -1;
        ++pc;
        break;
      case Op::Check:
        if (static_cast<std::int64_t>(pos) > regs[static_cast<std::size_t>(in.x)]) ++pc;
        else fail = true;
        break;
      case Op::Save:
        stack.push_back({Frame::Cap, in.x, slots[static_cast<std::size_t>(in.x)]});
        slots[static_cast<std::size_t>(in.x)] = static_cast<std::int64_t>(pos);
        ++pc;
        break;
      case Op::Match:
        if (pos == n) {
          if (caps) *caps = std::move(slots);
          return true;
        }
        fail = true;
        break;
    }
    if (!fail) continue;
    for (;;) {
      if (stack.empty()) return false;
      Frame f = stack.back();
      stack.pop_back();
      if (f.kind == Frame::Branch) {
        pc = f.idx;
        pos = static_cast<std::size_t>(f.val);
        break;
      }
      if (++work > kRegexWorkLimit) return Error(kRegexWorkError);
      if (f.kind == Frame::Reg) regs[static_cast<std::size_t>(f.idx)] = f.val;
      else slots[static_cast<std::size_t>(f.idx)] = f.val;
    }
  }
}

template <class Out>
Result<Out> compile(std::string_view pattern, bool capturing) {
  Parser ps(to_chars(pattern), capturing);
  OV_ASSIGN_OR_RETURN(RegexNode root, ps.alternation(0));
  if (ps.pos() < ps.size())
    return Error("invalid regex '" + std::string(pattern) + "': unexpected char at " + std::to_string(ps.pos()));
  Out out;
  out.root = std::make_shared<const RegexNode>(std::move(root));
  out.prog = build(out.root);
  if constexpr (std::is_same_v<Out, CaptureRegex>) out.groups = ps.groups();
  else out.pattern = std::string(pattern);
  return out;
}

}  // namespace

Result<LabelRegex> compile_label_regex(std::string_view pattern) { return compile<LabelRegex>(pattern, false); }
Result<CaptureRegex> compile_capture_regex(std::string_view pattern) { return compile<CaptureRegex>(pattern, true); }

Result<bool> regex_full_match(const LabelRegex& re, std::string_view text) {
  if (!re.prog) return Error("regex not compiled");
  return run(*re.prog, to_chars(text), nullptr);
}

Result<std::optional<std::vector<CaptureSpan>>> capture_full_match(const CaptureRegex& re, std::string_view text) {
  if (!re.prog) return Error("regex not compiled");
  std::u32string chars = to_chars(text);
  std::vector<std::int64_t> slots;
  OV_ASSIGN_OR_RETURN(bool m, run(*re.prog, chars, &slots));
  if (!m) return std::optional<std::vector<CaptureSpan>>();
  std::vector<CaptureSpan> out(re.groups + 1);
  out[0] = std::make_pair(std::size_t{0}, chars.size());
  for (unsigned g = 1; g <= re.groups; ++g) {
    std::size_t i = 2 * (g - 1);
    if (i + 1 < slots.size() + 1 && i + 1 < slots.size() && slots[i] >= 0 && slots[i + 1] >= 0)
      out[g] = std::make_pair(static_cast<std::size_t>(slots[i]), static_cast<std::size_t>(slots[i + 1]));
  }
  return std::optional<std::vector<CaptureSpan>>(std::move(out));
}

namespace {

// "$n", "${n}" and "$$" expansion; unknown or absent references insert nothing.
std::string expand(const std::string& repl, const std::vector<std::optional<std::string>>& groups) {
  std::string out;
  auto insert_ref = [&](std::string_view name) {
    std::string_view d = name;
    if (!d.empty() && d[0] == '+') d.remove_prefix(1);
    if (d.empty()) return;
    std::uint64_t v = 0;
    for (char c : d) {
      if (c < '0' || c > '9') return;
      if (v > (UINT64_MAX - 9) / 10) return;  // overflow: not a number
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v < groups.size() && groups[v]) out += *groups[v];
  };
  std::size_t i = 0;
  while (i < repl.size()) {
    char c = repl[i];
    if (c != '$') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= repl.size()) {
      out.push_back('$');
      ++i;
      continue;
    }
    char nx = repl[i + 1];
    if (nx == '$') {
      out.push_back('$');
      i += 2;
    } else if (nx == '{') {
      std::size_t close = repl.find('}', i + 2);
      std::size_t stop = close == std::string::npos ? repl.size() : close;
      insert_ref(std::string_view(repl).substr(i + 2, stop - (i + 2)));
      i = close == std::string::npos ? repl.size() : close + 1;
    } else if (nx >= '0' && nx <= '9') {
      std::size_t j = i + 1;
      while (j < repl.size() && repl[j] >= '0' && repl[j] <= '9') ++j;
      insert_ref(std::string_view(repl).substr(i + 1, j - (i + 1)));
      i = j;
    } else {
      out.push_back('$');
      ++i;
    }
  }
  return out;
}

}  // namespace

Result<PromqlVector> apply_label_replace(PromqlVector samples, const std::string& dst_label,
                                         const std::string& replacement, const std::string& src_label,
                                         const std::string& pattern) {
  OV_ASSIGN_OR_RETURN(CaptureRegex re, compile_capture_regex(pattern));
  for (PromqlSample& s : samples) {
    auto it = s.labels.find(src_label);
    std::string src = it == s.labels.end() ? std::string() : it->second;
    OV_ASSIGN_OR_RETURN(auto caps, capture_full_match(re, src));
    if (!caps) continue;
    std::u32string chars = to_chars(src);
    std::vector<std::optional<std::string>> groups(caps->size());
    groups[0] = src;
    for (std::size_t g = 1; g < caps->size(); ++g) {
      if (!(*caps)[g]) continue;
      std::string t;
      for (std::size_t k = (*caps)[g]->first; k < (*caps)[g]->second && k < chars.size(); ++k)
        append_utf8(t, chars[k]);
      groups[g] = std::move(t);
    }
    std::string v = expand(replacement, groups);
    if (v.empty()) s.labels.erase(dst_label);
    else s.labels[dst_label] = std::move(v);
  }
  return samples;
}

}  // namespace ov::tsdb
