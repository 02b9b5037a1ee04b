#include "ov/text/index.hpp"

#include <xapian.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "ov/util/crypto.hpp"
#include "unicode.hpp"

namespace ov::text {

namespace {

constexpr std::size_t kQueueCapacity = 10000;
constexpr unsigned kMaxIndexThreads = 3;
// Operations a worker takes from the queue at once.
constexpr std::size_t kBatch = 256;
// The backend refuses terms longer than 245 bytes; longer ones are mapped
// to a shortened form that keeps them distinct.
constexpr std::size_t kMaxTermBytes = 240;
constexpr const char* kSchemaKey = "ov.text.schema";

std::string sha256_hex(std::string_view s) { return util::digest_hex(util::sha256(s)); }

std::string schema_fingerprint(const TextIndexSchema& s) {
  std::string out = "v1";
  for (const auto& f : s.fields) {
    out += ';';
    out += f.name;
    out += ':';
    out += f.tokenizer;
    out += f.positions ? ":pos" : ":nopos";
    out += f.stored ? ":stored" : ":unstored";
  }
  out += ";id=" + std::to_string(s.node_id_field) + ";text=" + std::to_string(s.text_field);
  return out;
}

std::string xapian_error(const Xapian::Error& e) { return e.get_description(); }

std::size_t utf8_cut(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

std::string bound_term(std::string term) {
  if (term.size() <= kMaxTermBytes) return term;
  std::string out(term.substr(0, utf8_cut(term, 170)));
  out += sha256_hex(term).substr(0, 32);
  return out;
}

// Unique term of a node id. Text terms are lowercased, so the uppercase
// prefixes cannot collide with them.
std::string id_term(std::string_view id) {
  if (id.size() + 1 <= kMaxTermBytes) {
    std::string t = "Q";
    t.append(id);
    return t;
  }
  return "XH" + sha256_hex(id);
}

Xapian::Stem& thread_stemmer() {
  thread_local Xapian::Stem stem("english");
  return stem;
}

std::string analyse_token(std::string_view tok) {
  return bound_term(thread_stemmer()(detail::unicode_lower(tok)));
}

bool is_operator_word(std::string_view w) {
  return w == "AND" || w == "OR" || w == "NOT" || w == "XOR" || w == "NEAR" || w == "ADJ";
}

// Rewrites a query so that the library's parser sees the same terms the
// analyser indexed: word runs are analysed here, operator words and the
// parser's grouping, phrase and love/hate characters are kept, and every
// other character becomes a space.
std::string rewrite_query(std::string_view q) {
  std::string out;
  out.reserve(q.size() + 8);
  std::size_t i = 0;
  auto last_is_word = [&] {
    if (out.empty()) return false;
    char c = out.back();
    return c != ' ' && c != '(' && c != ')' && c != '"' && c != '+' && c != '-';
  };
  while (i < q.size()) {
    std::size_t len = 1;
    char32_t c = detail::decode_utf8(q, i, len);
    if (detail::is_word_char(c)) {
      std::size_t start = i;
      std::size_t j = i;
      while (j < q.size()) {
        std::size_t l = 1;
        char32_t cj = detail::decode_utf8(q, j, l);
        if (!detail::is_word_char(cj)) break;
        j += l;
      }
      std::string_view word = q.substr(start, j - start);
      if (is_operator_word(word)) {
        if (last_is_word()) out.push_back(' ');
        out.append(word);
        if ((word == "NEAR" || word == "ADJ") && j + 1 < q.size() && q[j] == '/' && q[j + 1] >= '0' &&
            q[j + 1] <= '9') {
          out.push_back('/');
          ++j;
          while (j < q.size() && q[j] >= '0' && q[j] <= '9') out.push_back(q[j++]);
        }
        out.push_back(' ');
      } else {
        out += analyse_token(word);
      }
      i = j;
      continue;
    }
    if (c == '"' || c == '(' || c == ')') {
      out.push_back(static_cast<char>(c));
    } else if (c == '+') {
      out.push_back(last_is_word() ? ' ' : '+');
    } else if (c == '-') {
      bool next_word = false;
      if (i + 1 < q.size()) {
        std::size_t l = 1;
        next_word = detail::is_word_char(detail::decode_utf8(q, i + 1, l));
      }
      out.push_back((!last_is_word() || next_word) ? '-' : ' ');
    } else {
      out.push_back(' ');
    }
    i += len;
  }
  return out;
}

Xapian::Document build_document(std::string_view id, std::string_view text) {
  Xapian::Document d;
  d.set_data(std::string(id));
  d.add_boolean_term(id_term(id));
  Xapian::termpos pos = 0;
  detail::for_each_word(text, [&](std::size_t s, std::size_t e) {
    d.add_posting(analyse_token(text.substr(s, e - s)), ++pos);
  });
  return d;
}

}  // namespace

std::vector<std::string> en_stem_terms(std::string_view text) {
  std::vector<std::string> out;
  detail::for_each_word(text, [&](std::size_t s, std::size_t e) { out.push_back(analyse_token(text.substr(s, e - s))); });
  return out;
}

std::string text_index_dir_name(std::string_view name) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  // Keeps the name within common file-name limits. The short form never
  // holds '-', so a long form cannot equal any short one.
  if (out.size() > 180) {
    out.resize(120);
    out += "-" + sha256_hex(name);
  }
  if (out.empty()) out = "_";
  return out;
}

TextIndexSchema build_text_index_schema() {
  TextIndexSchema s;
  s.fields.push_back({"node_id", "raw", false, true});
  s.fields.push_back({"text", "en_stem", true, false});
  s.node_id_field = 0;
  s.text_field = 1;
  return s;
}

struct RawTextIndex::Impl {
  Xapian::WritableDatabase db;
  bool in_memory = false;
  std::string dir;
  TextIndexSchema schema;
};

RawTextIndex::RawTextIndex() = default;
RawTextIndex::RawTextIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RawTextIndex::RawTextIndex(RawTextIndex&&) noexcept = default;
RawTextIndex& RawTextIndex::operator=(RawTextIndex&&) noexcept = default;
RawTextIndex::~RawTextIndex() = default;
std::unique_ptr<RawTextIndex::Impl> RawTextIndex::release() { return std::move(impl_); }

namespace {

struct Op {
  std::uint64_t seq = 0;
  bool is_delete = false;
  std::string id;
  std::string text;
};

// An operation ready to be applied: the analysed document or a deletion.
struct Prepared {
  bool is_delete = false;
  std::string term;
  Xapian::Document doc;
};

}  // namespace

struct TextIndex::Impl {
  Xapian::WritableDatabase writer;
  Xapian::Database reader;  // the searcher's view; reloaded only on commit
  bool in_memory = false;
  std::string dir;
  std::uint32_t node_id_field = 0;
  std::uint32_t text_field = 1;

  std::mutex mu;
  std::condition_variable not_full, not_empty, applied_cv;
  std::deque<Op> queue;
  std::uint64_t next_seq = 0;
  std::uint64_t applied = 0;
  bool stopping = false;
  std::optional<std::string> deferred_error;
  // In memory the writer is also the reader, so changes wait here, in
  // order, until the commit applies them.
  std::vector<Prepared> staged;
  std::vector<std::thread> workers;

  void enqueue(Op op) {
    std::unique_lock<std::mutex> lk(mu);
    not_full.wait(lk, [&] { return queue.size() < kQueueCapacity || stopping; });
    if (stopping) return;
    op.seq = next_seq++;
    bool was_empty = queue.empty();
    queue.push_back(std::move(op));
    lk.unlock();
    if (was_empty) not_empty.notify_one();
  }

  void apply(Prepared p) {
    if (in_memory) {
      staged.push_back(std::move(p));
      return;
    }
    try {
      if (p.is_delete) {
        writer.delete_document(p.term);
      } else {
        writer.replace_document(p.term, p.doc);
      }
    } catch (const Xapian::Error& e) {
      std::lock_guard<std::mutex> g(mu);
      if (!deferred_error) deferred_error = "text index writer: " + xapian_error(e);
    }
  }

  // Takes a run of consecutive operations at a time, analyses them in
  // parallel with the other workers, then applies them when every earlier
  // run has been applied, so the writer sees the add order.
  void worker() {
    std::vector<Op> ops;
    std::vector<Prepared> prepared;
    for (;;) {
      std::uint64_t first_seq = 0;
      ops.clear();
      {
        std::unique_lock<std::mutex> lk(mu);
        not_empty.wait(lk, [&] { return !queue.empty() || stopping; });
        if (queue.empty()) return;
        bool was_full = queue.size() >= kQueueCapacity;
        first_seq = queue.front().seq;
        while (!queue.empty() && ops.size() < kBatch) {
          ops.push_back(std::move(queue.front()));
          queue.pop_front();
        }
        if (was_full) not_full.notify_all();
        if (!queue.empty()) not_empty.notify_one();
      }
      prepared.clear();
      for (auto& op : ops) {
        Prepared p;
        p.is_delete = op.is_delete;
        p.term = id_term(op.id);
        if (!op.is_delete) {
          try {
            p.doc = build_document(op.id, op.text);
          } catch (const std::exception& e) {
            std::lock_guard<std::mutex> g(mu);
            if (!deferred_error) deferred_error = std::string("text index analyser: ") + e.what();
            p.term.clear();
          } catch (const Xapian::Error& e) {
            std::lock_guard<std::mutex> g(mu);
            if (!deferred_error) deferred_error = "text index analyser: " + xapian_error(e);
            p.term.clear();
          }
        }
        prepared.push_back(std::move(p));
      }
      {
        std::unique_lock<std::mutex> lk(mu);
        applied_cv.wait(lk, [&] { return applied == first_seq; });
      }
      // Only the holder of the next run reaches this point, so the writer
      // is used by one thread at a time.
      for (auto& p : prepared) {
        if (!p.term.empty()) apply(std::move(p));
      }
      {
        std::lock_guard<std::mutex> g(mu);
        applied += ops.size();
      }
      applied_cv.notify_all();
    }
  }

  void wait_drained() {
    std::unique_lock<std::mutex> lk(mu);
    applied_cv.wait(lk, [&] { return applied == next_seq; });
  }

  ~Impl() {
    {
      std::lock_guard<std::mutex> g(mu);
      // Uncommitted work is dropped: only what is already taken finishes.
      next_seq -= queue.size();
      queue.clear();
      stopping = true;
    }
    not_empty.notify_all();
    not_full.notify_all();
    for (auto& t : workers) {
      if (t.joinable()) t.join();
    }
    if (!in_memory) {
      try {
        writer.cancel_transaction();
      } catch (const Xapian::Error&) {
      }
    }
    try {
      writer.close();
    } catch (const Xapian::Error&) {
    }
  }
};

TextIndex::TextIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TextIndex::TextIndex(TextIndex&&) noexcept = default;
TextIndex& TextIndex::operator=(TextIndex&&) noexcept = default;
TextIndex::~TextIndex() = default;

Result<RawTextIndex> create_in_memory_text_index(const TextIndexSchema& schema) {
  auto impl = std::make_unique<RawTextIndex::Impl>();
  try {
    impl->db = Xapian::WritableDatabase(std::string(), Xapian::DB_BACKEND_INMEMORY);
    impl->db.set_metadata(kSchemaKey, schema_fingerprint(schema));
  } catch (const Xapian::Error& e) {
    return Error(xapian_error(e));
  }
  impl->in_memory = true;
  impl->schema = schema;
  return RawTextIndex(std::move(impl));
}

Result<TextIndex> open_text_index_in_dir(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto st = fs::status(dir, ec);
  if (ec || !fs::exists(st)) {
    return Error("cannot open text index directory " + dir + ": " +
                 (ec ? ec.message() : std::string("No such file or directory")));
  }
  if (!fs::is_directory(st)) return Error("cannot open text index directory " + dir + ": Not a directory");

  const auto schema = build_text_index_schema();
  const auto want = schema_fingerprint(schema);
  bool exists = false;
  for (const char* stamp : {"iamglass", "iamchert", "iamhoney"}) {
    if (fs::exists(fs::path(dir) / stamp, ec)) exists = true;
  }
  auto impl = std::make_unique<RawTextIndex::Impl>();
  impl->dir = dir;
  impl->schema = schema;
  try {
    if (exists) {
      {
        Xapian::Database ro(dir);
        auto have = ro.get_metadata(kSchemaKey);
        if (have != want) {
          return Error("schema mismatch: the index in " + dir + " was written with another schema");
        }
      }
      impl->db = Xapian::WritableDatabase(dir, Xapian::DB_OPEN);
    } else {
      impl->db = Xapian::WritableDatabase(dir, Xapian::DB_CREATE_OR_OPEN | Xapian::DB_BACKEND_GLASS);
      impl->db.set_metadata(kSchemaKey, want);
      impl->db.commit();
    }
  } catch (const Xapian::Error& e) {
    return Error(xapian_error(e));
  }
  return open_text_index(RawTextIndex(std::move(impl)));
}

Result<TextIndex> open_text_index(RawTextIndex index) {
  auto raw = index.release();
  if (!raw) return Error("text index: no index to open");
  const auto schema = build_text_index_schema();
  if (!(raw->schema == schema)) return Error("schema mismatch: the index was created with another schema");

  unsigned cpus = std::thread::hardware_concurrency();
  if (cpus == 0) return Error("I/O error: cannot determine the number of processors");

  auto impl = std::make_unique<TextIndex::Impl>();
  impl->in_memory = raw->in_memory;
  impl->dir = raw->dir;
  impl->node_id_field = schema.node_id_field;
  impl->text_field = schema.text_field;
  try {
    impl->writer = std::move(raw->db);
    if (impl->in_memory) {
      impl->reader = impl->writer;
    } else {
      impl->reader = Xapian::Database(impl->dir);
      // Changes stay out of the files until the commit; dropping the index
      // without a commit discards them.
      impl->writer.begin_transaction(false);
    }
  } catch (const Xapian::Error& e) {
    return Error(xapian_error(e));
  }
  unsigned threads = std::min(cpus, kMaxIndexThreads);
  TextIndex::Impl* p = impl.get();
  for (unsigned t = 0; t < threads; ++t) p->workers.emplace_back([p] { p->worker(); });
  return TextIndex(std::move(impl));
}

void add_text_document(TextIndex& index, std::string_view node_id, std::string_view text) {
  Op op;
  op.id.assign(node_id);
  op.text.assign(text);
  index.impl().enqueue(std::move(op));
}

void delete_text_documents(TextIndex& index, std::string_view node_id) {
  Op op;
  op.is_delete = true;
  op.id.assign(node_id);
  index.impl().enqueue(std::move(op));
}

Status commit_text_index(TextIndex& index) {
  auto& x = index.impl();
  x.wait_drained();
  {
    std::lock_guard<std::mutex> g(x.mu);
    if (x.deferred_error) {
      std::string e = std::move(*x.deferred_error);
      x.deferred_error.reset();
      return Error(e);
    }
  }
  try {
    if (x.in_memory) {
      auto staged = std::move(x.staged);
      x.staged.clear();
      for (auto& p : staged) {
        if (p.is_delete) {
          x.writer.delete_document(p.term);
        } else {
          x.writer.replace_document(p.term, p.doc);
        }
      }
      x.writer.commit();
    } else {
      x.writer.commit_transaction();
      x.writer.commit();
      x.writer.begin_transaction(false);
      x.reader.reopen();
    }
  } catch (const Xapian::Error& e) {
    if (!x.in_memory) {
      try {
        x.writer.begin_transaction(false);
      } catch (const Xapian::Error&) {
      }
    }
    return Error(xapian_error(e));
  }
  return {};
}

std::vector<std::pair<std::string, float>> search_text_index(TextIndex& index, std::string_view query,
                                                             std::uint64_t limit) {
  std::vector<std::pair<std::string, float>> out;
  if (limit == 0) return out;
  bool blank = true;
  for (std::size_t i = 0; i < query.size();) {
    std::size_t len = 1;
    if (!detail::is_unicode_space(detail::decode_utf8(query, i, len))) {
      blank = false;
      break;
    }
    i += len;
  }
  if (blank) return out;

  auto& x = index.impl();
  try {
    Xapian::QueryParser qp;
    qp.set_default_op(Xapian::Query::OP_OR);
    qp.set_stemming_strategy(Xapian::QueryParser::STEM_NONE);
    Xapian::Query q = qp.parse_query(rewrite_query(query));
    if (q.empty()) return out;
    Xapian::Enquire enq(x.reader);
    enq.set_query(q);
    enq.set_weighting_scheme(Xapian::BM25Weight());
    Xapian::doccount total = x.reader.get_doccount();
    if (total == 0) return out;
    auto want = static_cast<Xapian::doccount>(std::min<std::uint64_t>(limit, total));
    Xapian::MSet mset = enq.get_mset(0, want);
    for (auto it = mset.begin(); it != mset.end(); ++it) {
      try {
        out.emplace_back(it.get_document().get_data(), static_cast<float>(it.get_weight()));
      } catch (const Xapian::Error&) {
        // An unreadable hit is skipped; the rest of the list stands.
      }
    }
  } catch (const Xapian::Error&) {
    return out;
  }
  return out;
}

}  // namespace ov::text
