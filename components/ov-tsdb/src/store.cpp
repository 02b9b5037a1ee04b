#include "ov/tsdb/store.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

namespace ov::tsdb {

namespace kvs = ov::kvs;

std::string TsdbError::text() const {
  switch (kind) {
    case Kind::Kvs: return "tsdb kvs error: " + detail;
    case Kind::Codec: return "tsdb codec error: " + detail;
    case Kind::FieldCountMismatch:
      return "tsdb field-count mismatch: expected " + std::to_string(expected) + ", got " + std::to_string(got);
    case Kind::Invalid: return "tsdb invalid append: " + detail;
  }
  return detail;
}

namespace {

std::string meta_key(std::string_view id) { return kvs::key::encode_str(id); }
std::string chunk_key(std::string_view id, std::uint64_t bucket) {
  return kvs::key::Builder(id.size() + 10).str(id).u64(bucket).take();
}

TsdbError kv_err(const ov::Error& e) { return TsdbError::kvs(e.message); }

void put_le(char* p, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::uint64_t get_be64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
std::uint64_t get_le(const char* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Opens the series tables for reading; none when the file never held series.
TsResult<std::optional<kvs::Table>> read_table(const kvs::Txn& txn, const char* name) {
  auto t = txn.find_table(name);
  if (!t.ok()) return kv_err(t.error());
  return std::move(t).value();
}

}  // namespace

std::string encode_series_chunk(const std::vector<std::int64_t>& ts, const std::vector<double>& values,
                                std::uint8_t f) {
  const std::size_t n = ts.size();
  std::string out(5 + 8 * n * (static_cast<std::size_t>(f) + 1), '\0');
  char* p = out.data();
  put_le(p, static_cast<std::uint32_t>(n), 4);
  p[4] = static_cast<char>(f);
  p += 5;
  for (std::int64_t t : ts) {
    put_le(p, static_cast<std::uint64_t>(t), 8);
    p += 8;
  }
  for (std::size_t i = 0; i < n * f; ++i) {
    std::uint64_t bits;
    std::memcpy(&bits, &values[i], 8);
    put_le(p, bits, 8);
    p += 8;
  }
  return out;
}

TsResult<DecodedChunk> decode_series_chunk(std::string_view blob) {
  if (blob.size() < 5) return TsdbError::codec("chunk blob shorter than header");
  const std::uint64_t n = get_le(blob.data(), 4);
  const std::uint8_t f = static_cast<std::uint8_t>(blob[4]);
  const std::uint64_t need = 5 + 8 * n * (static_cast<std::uint64_t>(f) + 1);
  if (blob.size() < need)
    return TsdbError::codec("chunk blob truncated: have " + std::to_string(blob.size()) + ", need " +
                            std::to_string(need));
  DecodedChunk c;
  c.n_fields = f;
  c.ts.resize(n);
  c.values.resize(n * f);
  const char* p = blob.data() + 5;
  for (std::uint64_t i = 0; i < n; ++i, p += 8) c.ts[i] = static_cast<std::int64_t>(get_le(p, 8));
  for (std::uint64_t i = 0; i < n * f; ++i, p += 8) {
    std::uint64_t bits = get_le(p, 8);
    std::memcpy(&c.values[i], &bits, 8);
  }
  return c;
}

TsResult<TsdbStore> open_series_store(const std::string& path) {
  auto s = kvs::Store::open(path, {.tables = {{kSeriesChunksTable, true}, {kSeriesMetaTable, true}}});
  if (!s.ok()) return kv_err(s.error());
  return TsdbStore{std::move(s).value()};
}

TsResult<TsdbStore> open_series_store_in_dir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return TsdbError::kvs("create persist dir: " + ec.message());
  return open_series_store((std::filesystem::path(dir) / "series.kvs").string());
}

TsStatus append_batch_in_txn(kvs::WriteTxn& txn, std::string_view id, std::uint64_t n_fields,
                             std::uint64_t bucket_ns, const std::vector<std::string>& field_names,
                             const std::vector<SeriesPoint>& points) {
  if (points.empty()) return Unit{};
  for (const SeriesPoint& p : points)
    if (p.values.size() != n_fields) return TsdbError::mismatch(n_fields, p.values.size());
  // The chunk header holds the field count in one byte, and a point needs a field.
  if (n_fields == 0) return TsdbError::invalid("a series needs at least one field");
  if (n_fields > 255) return TsdbError::invalid("a series has at most 255 fields");
  if (auto st = kvs::check_key(chunk_key(id, 0)); !st.ok()) return kv_err(st.error());

  auto chunks = txn.open_table(kSeriesChunksTable, true);
  if (!chunks.ok()) return kv_err(chunks.error());
  auto metas = txn.open_table(kSeriesMetaTable, true);
  if (!metas.ok()) return kv_err(metas.error());

  const std::string mkey = meta_key(id);
  SeriesMeta meta;
  {
    auto raw = txn.get_view(*metas, mkey);
    if (!raw.ok()) return kv_err(raw.error());
    if (*raw) {
      auto m = decode_series_meta(**raw);
      if (!m.ok()) return TsdbError::codec(m.message());
      meta = std::move(m).value();
      if (meta.n_fields != n_fields) return TsdbError::mismatch(meta.n_fields, n_fields);
    } else {
      meta = SeriesMeta{n_fields, bucket_ns, field_names, 0, INT64_MAX, INT64_MIN};
    }
  }
  if (meta.bucket_ns == 0) return TsdbError::invalid("bucket width must be at least 1 ns");

  std::map<std::uint64_t, std::vector<const SeriesPoint*>> buckets;
  for (const SeriesPoint& p : points) buckets[bucket_start(p.ts, meta.bucket_ns)].push_back(&p);

  const auto f = static_cast<std::size_t>(meta.n_fields);
  for (auto& [start, pts] : buckets) {
    const std::string ckey = chunk_key(id, start);
    DecodedChunk c;
    c.n_fields = static_cast<std::uint8_t>(f);
    auto raw = txn.get_view(*chunks, ckey);
    if (!raw.ok()) return kv_err(raw.error());
    if (*raw) {
      auto d = decode_series_chunk(**raw);
      if (!d.ok()) return d.error();
      c = std::move(d).value();
      if (c.n_fields != f)
        return TsdbError::codec("chunk field count " + std::to_string(c.n_fields) + " differs from the series' " +
                                std::to_string(f));
    }
    if (c.ts.size() + pts.size() > 0xFFFFFFFFull)
      return TsdbError::invalid("a bucket holds at most 4294967295 points");
    c.ts.reserve(c.ts.size() + pts.size());
    c.values.reserve(c.values.size() + pts.size() * f);
    for (const SeriesPoint* p : pts) {
      std::size_t pos = static_cast<std::size_t>(std::upper_bound(c.ts.begin(), c.ts.end(), p->ts) - c.ts.begin());
      c.ts.insert(c.ts.begin() + static_cast<std::ptrdiff_t>(pos), p->ts);
      c.values.insert(c.values.begin() + static_cast<std::ptrdiff_t>(pos * f), p->values.begin(), p->values.end());
      ++meta.count;
      meta.min_ts = std::min(meta.min_ts, p->ts);
      meta.max_ts = std::max(meta.max_ts, p->ts);
    }
    if (auto st = txn.put(*chunks, ckey, encode_series_chunk(c.ts, c.values, c.n_fields)); !st.ok())
      return kv_err(st.error());
  }
  auto enc = encode_series_meta(meta);
  if (!enc.ok()) return TsdbError::codec(enc.message());
  if (auto st = txn.put(*metas, mkey, *enc); !st.ok()) return kv_err(st.error());
  return Unit{};
}

TsStatus append_batch(TsdbStore& store, std::string_view id, std::uint64_t n_fields, std::uint64_t bucket_ns,
                      const std::vector<std::string>& field_names, const std::vector<SeriesPoint>& points) {
  if (points.empty()) return Unit{};
  auto w = store.kv.begin_write();
  if (!w.ok()) return kv_err(w.error());
  TsStatus st = append_batch_in_txn(*w, id, n_fields, bucket_ns, field_names, points);
  if (!st.ok()) {
    w->abort();
    return st;
  }
  if (auto c = w->commit(kvs::Durability::Immediate); !c.ok()) return kv_err(c.error());
  return Unit{};
}

TsResult<std::uint64_t> delete_series(TsdbStore& store, std::string_view id) {
  auto w = store.kv.begin_write();
  if (!w.ok()) return kv_err(w.error());
  auto chunks = w->open_table(kSeriesChunksTable, true);
  if (!chunks.ok()) return kv_err(chunks.error());
  auto metas = w->open_table(kSeriesMetaTable, true);
  if (!metas.ok()) return kv_err(metas.error());
  std::vector<std::string> keys;
  auto st = w->scan(*chunks, kvs::Range::between(chunk_key(id, 0), chunk_key(id, UINT64_MAX), true),
                    [&](std::string_view k, std::string_view) {
                      keys.emplace_back(k);
                      return true;
                    });
  if (!st.ok()) return kv_err(st.error());
  std::uint64_t removed = 0;
  for (const auto& k : keys) {
    auto r = w->del(*chunks, k);
    if (!r.ok()) return kv_err(r.error());
    removed += *r ? 1 : 0;
  }
  if (auto r = w->del(*metas, meta_key(id)); !r.ok()) return kv_err(r.error());
  if (auto c = w->commit(kvs::Durability::Immediate); !c.ok()) return kv_err(c.error());
  return removed;
}

TsResult<std::optional<SeriesMeta>> get_series_meta_in_txn(const kvs::Txn& txn, std::string_view id) {
  auto t = read_table(txn, kSeriesMetaTable);
  if (!t.ok()) return t.error();
  if (!*t) return std::optional<SeriesMeta>();
  auto raw = txn.get_view(**t, meta_key(id));
  if (!raw.ok()) return kv_err(raw.error());
  if (!*raw) return std::optional<SeriesMeta>();
  auto m = decode_series_meta(**raw);
  if (!m.ok()) return TsdbError::codec(m.message());
  return std::optional<SeriesMeta>(std::move(m).value());
}

TsResult<std::optional<SeriesMeta>> get_series_meta(const TsdbStore& store, std::string_view id) {
  auto r = store.kv.begin_read();
  if (!r.ok()) return kv_err(r.error());
  return get_series_meta_in_txn(*r, id);
}

TsResult<std::vector<SeriesPoint>> query_range_in_txn(const kvs::Txn& txn, std::string_view id, std::int64_t from,
                                                      std::int64_t to) {
  std::vector<SeriesPoint> out;
  auto mr = get_series_meta_in_txn(txn, id);
  if (!mr.ok()) return mr.error();
  if (!*mr) return out;
  const SeriesMeta& m = **mr;
  if (m.count == 0) return out;
  const std::int64_t lo = std::max(from, m.min_ts);
  if (lo > m.max_ts) return out;
  if (m.bucket_ns == 0) return TsdbError::codec("stored bucket width is 0");
  const std::uint64_t start = bucket_start(lo, m.bucket_ns), end = bucket_start(m.max_ts, m.bucket_ns);
  auto t = read_table(txn, kSeriesChunksTable);
  if (!t.ok()) return t.error();
  if (!*t) return out;
  if (from <= m.min_ts && to > m.max_ts && m.count <= (1ull << 32)) out.reserve(m.count);  // whole series
  std::optional<TsdbError> err;
  auto visit = [&](std::string_view k, std::string_view v) {
                       // Header checks first: a chunk that cannot decode fails the read
                       // even when none of its rows would be kept.
                       if (v.size() < 5) {
                         err = TsdbError::codec("chunk blob shorter than header");
                         return false;
                       }
                       const std::uint64_t n = get_le(v.data(), 4);
                       const std::size_t f = static_cast<unsigned char>(v[4]);
                       const std::uint64_t need = 5 + 8 * n * (static_cast<std::uint64_t>(f) + 1);
                       if (v.size() < need) {
                         err = TsdbError::codec("chunk blob truncated: have " + std::to_string(v.size()) +
                                                ", need " + std::to_string(need));
                         return false;
                       }
                       // A non-negative bucket starting at or after `to` holds no row to keep.
                       const std::uint64_t bs = k.size() >= 8 ? get_be64(k.data() + k.size() - 8) : 0;
                       if (to >= 0 && bs <= static_cast<std::uint64_t>(INT64_MAX) &&
                           bs >= static_cast<std::uint64_t>(to))
                         return true;
                       const char* tsp = v.data() + 5;
                       const char* vp = tsp + 8 * n;
                       for (std::uint64_t i = 0; i < n; ++i) {
                         const auto ts = static_cast<std::int64_t>(get_le(tsp + 8 * i, 8));
                         if (ts < from || ts >= to) continue;
                         SeriesPoint p;
                         p.ts = ts;
                         p.values.resize(f);
                         for (std::size_t j = 0; j < f; ++j) {
                           std::uint64_t bits = get_le(vp + 8 * (i * f + j), 8);
                           std::memcpy(&p.values[j], &bits, 8);
                         }
                         out.push_back(std::move(p));
                       }
                       return true;
                     };
  // Bucket keys order by the timestamps' bit patterns: negative buckets sort
  // after the non-negative ones, so a range that crosses 0 reads the
  // negative part first, then from bucket 0 on.
  const std::uint64_t first_end = start <= end ? end : UINT64_MAX;
  auto st = txn.scan(**t, kvs::Range::between(chunk_key(id, start), chunk_key(id, first_end), true), visit);
  if (st.ok() && !err && start > end)
    st = txn.scan(**t, kvs::Range::between(chunk_key(id, 0), chunk_key(id, end), true), visit);
  if (err) return *err;
  if (!st.ok()) return kv_err(st.error());
  return out;
}

TsResult<std::vector<SeriesPoint>> ts_query_range(const TsdbStore& store, std::string_view id, std::int64_t from,
                                                  std::int64_t to) {
  auto r = store.kv.begin_read();
  if (!r.ok()) return kv_err(r.error());
  return query_range_in_txn(*r, id, from, to);
}

TsResult<std::vector<std::string>> list_series_in_txn(const kvs::Txn& txn) {
  std::vector<std::string> out;
  auto t = read_table(txn, kSeriesMetaTable);
  if (!t.ok()) return t.error();
  if (!*t) return out;
  std::optional<TsdbError> err;
  auto st = txn.scan(**t, kvs::Range::all(), [&](std::string_view k, std::string_view) {
    kvs::key::Reader rd(k);
    auto s = rd.str();
    if (!s.ok()) {
      err = TsdbError::codec("undecodable series key");
      return false;
    }
    out.push_back(std::move(s).value());
    return true;
  });
  if (err) return *err;
  if (!st.ok()) return kv_err(st.error());
  return out;
}

TsResult<std::vector<std::string>> list_series(const TsdbStore& store) {
  auto r = store.kv.begin_read();
  if (!r.ok()) return kv_err(r.error());
  return list_series_in_txn(*r);
}

}  // namespace ov::tsdb
