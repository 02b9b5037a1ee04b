#include "server/handlers/query/evidence.hpp"

#include <algorithm>

#include "ov/stores/blob.hpp"

namespace ov::server::query {

namespace {

constexpr const char* kNote = "resolved via the engine's blob CAS (CasEvidenceResolver)";

std::string source_id(const ov::doxal::EvidenceAnchor& a) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        namespace d = ov::doxal;
        if constexpr (std::is_same_v<T, d::DocumentSpan> || std::is_same_v<T, d::PageBox>) return x.document_id;
        else if constexpr (std::is_same_v<T, d::TableCellRange>) return x.table_id;
        else if constexpr (std::is_same_v<T, d::ImageRegion>) return x.image_id;
        else if constexpr (std::is_same_v<T, d::AudioSegment>) return x.audio_id;
        else if constexpr (std::is_same_v<T, d::VideoShot> || std::is_same_v<T, d::VideoFrameRange>) return x.video_id;
        else if constexpr (std::is_same_v<T, d::MetricWindow>) return x.metric;
        else if constexpr (std::is_same_v<T, d::RowVersion>) return x.table;
        else if constexpr (std::is_same_v<T, d::CodeSymbol>) return x.file_path;
        else return x.trace_id;
      },
      a);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Reads the blob's chunks in order until `enough` says the bytes so far
// cover the span; none when the manifest or a chunk is missing.
template <class Enough>
std::optional<std::string> read_prefix(ov::stores::BlobStore& store, const std::string& digest, Enough&& enough) {
  auto m = store.get_manifest(digest);
  if (!m.ok() || !m.value()) return std::nullopt;
  std::string out;
  for (const auto& c : (*m.value()).chunks) {
    auto chunk = store.get_chunk(c);
    if (!chunk.ok() || !chunk.value()) return std::nullopt;
    out += *chunk.value();
    if (enough(out)) break;
  }
  return out;
}

}  // namespace

std::u32string decode_utf8_lossy(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    int len = 0;
    char32_t c = 0, min = 0;
    if (b < 0x80) { out += b; ++i; continue; }
    if (b >= 0xC2 && b <= 0xDF) { len = 2; c = b & 0x1F; min = 0x80; }
    else if (b >= 0xE0 && b <= 0xEF) { len = 3; c = b & 0x0F; min = 0x800; }
    else if (b >= 0xF0 && b <= 0xF4) { len = 4; c = b & 0x07; min = 0x10000; }
    std::size_t j = 1;
    if (len > 0) {
      for (; j < static_cast<std::size_t>(len) && i + j < s.size(); ++j) {
        const auto cb = static_cast<unsigned char>(s[i + j]);
        if ((cb & 0xC0) != 0x80) break;
        c = (c << 6) | (cb & 0x3F);
      }
    }
    if (len > 0 && j == static_cast<std::size_t>(len) && c >= min && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF)) {
      out += c;
      i += j;
    } else {
      out += U'\uFFFD';
      i += std::max<std::size_t>(1, len > 0 ? j : 1);
    }
  }
  return out;
}

std::optional<records::ResolvedArtifact> CasEvidenceResolver::resolve(const ov::doxal::EvidenceAnchor& anchor) const {
  if (!view_) return std::nullopt;
  auto props = view_->view_node_properties(source_id(anchor));
  if (!props) return std::nullopt;
  auto it = props->find("blob_ref");
  if (it == props->end() || !it->second.is_string()) return std::nullopt;
  return resolve_in_blob(anchor, it->second.as_string());
}

std::optional<records::ResolvedArtifact> CasEvidenceResolver::resolve_in_blob(
    const ov::doxal::EvidenceAnchor& anchor, const std::optional<std::string>& blob_ref) const {
  if (!store_ || !blob_ref) return std::nullopt;
  const std::string source = source_id(anchor);
  records::ResolvedArtifact r;
  r.artifact_id = source;
  if (const auto* span = std::get_if<ov::doxal::DocumentSpan>(&anchor)) {
    // Characters are at least the bytes that start one: past end + 1 of
    // those, every character of the span is whole.
    auto bytes = read_prefix(*store_, *blob_ref, [&](const std::string& sofar) {
      std::uint64_t starts = 0;
      for (char ch : sofar)
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++starts;
      return starts > span->end;
    });
    if (!bytes) return std::nullopt;
    const auto chars = decode_utf8_lossy(*bytes);
    const std::uint64_t n = chars.size();
    const std::uint64_t a = std::min(span->start, n), b = std::min(std::max(span->end, a), n);
    std::string text;
    for (std::uint64_t k = a; k < b; ++k) append_utf8(text, chars[k]);
    r.kind = "text";
    r.excerpt = std::move(text);
    r.note = kNote;
    return r;
  }
  if (const auto* sym = std::get_if<ov::doxal::CodeSymbol>(&anchor)) {
    auto bytes = read_prefix(*store_, *blob_ref, [&](const std::string& sofar) {
      return static_cast<std::uint64_t>(std::count(sofar.begin(), sofar.end(), '\n')) >= sym->end_line;
    });
    if (!bytes) return std::nullopt;
    std::string decoded;
    for (char32_t c : decode_utf8_lossy(*bytes)) append_utf8(decoded, c);
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < decoded.size()) {
      std::size_t nl = decoded.find('\n', from);
      std::string line = decoded.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
      if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      if (nl == std::string::npos) break;
      from = nl + 1;
    }
    const std::uint64_t n = lines.size();
    const std::uint64_t a = std::min<std::uint64_t>(sym->start_line, n);
    const std::uint64_t b = std::min<std::uint64_t>(std::max<std::uint64_t>(sym->end_line, a), n);
    std::string text;
    for (std::uint64_t k = a; k < b; ++k) {
      if (k > a) text += '\n';
      text += lines[k];
    }
    r.kind = "text";
    r.excerpt = std::move(text);
    r.note = kNote;
    return r;
  }
  r.kind = "blob";
  r.blob_ref = blob_ref;
  r.note = kNote;
  return r;
}

}  // namespace ov::server::query
