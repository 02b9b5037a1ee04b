#include "ov/ann/persist.hpp"

#include "ov/util/durable_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

namespace ov::ann {

namespace {

using ov::util::os_error;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

Result<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  while (true) {
    const ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (r == 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

template <class T>
void put(std::vector<std::uint8_t>& out, T v) {
  const auto at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &v, sizeof(T));  // little-endian hosts only
}

template <class T>
void put_seq(std::vector<std::uint8_t>& out, const std::vector<T>& v) {
  put<std::uint64_t>(out, v.size());
  const auto at = out.size();
  out.resize(at + v.size() * sizeof(T));
  if (!v.empty()) std::memcpy(out.data() + at, v.data(), v.size() * sizeof(T));
}

class Reader {
 public:
  Reader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  template <class T>
  bool get(T& v) {
    if (n_ - pos_ < sizeof(T)) return false;
    std::memcpy(&v, p_ + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }
  // The count is not trusted: reserve at most 1 MiB up front, grow as data arrives.
  template <class T>
  bool get_seq(std::vector<T>& v) {
    std::uint64_t count;
    if (!get(count)) return false;
    v.clear();
    v.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, (1u << 20) / sizeof(T))));
    for (std::uint64_t i = 0; i < count; ++i) {
      T x;
      if (!get(x)) return false;
      v.push_back(x);
    }
    return true;
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

// Sizes the search and add paths rely on; checked so a damaged directory
// can never make them read outside a buffer.
Status check_consistent(const IvfPqIndex& x) {
  auto bad = [](const char* what) { return Error(std::string("invalid index files: ") + what); };
  const std::uint64_t n = x.ids.size();
  std::uint64_t dm, dd, book, nm, nd;
  if (x.m == 0 || __builtin_mul_overflow(x.dsub, x.m, &dm) || dm != x.dim) return bad("dim, m and dsub disagree");
  if (__builtin_mul_overflow(x.dim, x.dim, &dd) || x.rotation.size() != dd) return bad("rotation size");
  if (__builtin_mul_overflow(x.dim, std::uint64_t{256}, &book) || x.codebooks.size() != book)
    return bad("codebook size");
  if (__builtin_mul_overflow(n, x.m, &nm) || __builtin_mul_overflow(n, x.dim, &nd)) return bad("vector count");
  if (x.dim > 0 && (x.centroids.size() % x.dim != 0 || x.centroids.size() / x.dim > x.nlist)) return bad("centroid count");
  if (x.dim == 0 && !x.centroids.empty()) return bad("centroid count");
  if (x.refine_min.size() != n || x.refine_scale.size() != n || x.list_of.size() != n || x.deleted.size() != n)
    return bad("per-vector sequence lengths");
  if (x.codes.size() != nm) return bad("codes.bin length");
  if (!x.refine_codes.empty() && x.refine_codes.size() != nd) return bad("refine.bin length");
  const std::uint64_t nc = x.dim == 0 ? 0 : x.centroids.size() / x.dim;
  // Lists are rebuilt from nlist on load; bound what a damaged count can allocate.
  if (x.nlist > (std::uint64_t{1} << 32) || (x.nlist > nc && x.nlist > (std::uint64_t{1} << 22)))
    return bad("list count");
  if (n > std::numeric_limits<std::uint32_t>::max()) return bad("vector count");
  for (auto l : x.list_of)
    if (l >= nc) return bad("list number out of range");
  return {};
}

}  // namespace

std::vector<std::uint8_t> encode_meta(const IvfPqIndex& x) {
  const std::size_t n = x.ids.size();
  std::vector<std::uint8_t> out;
  out.reserve(104 + 4 * (x.rotation.size() + x.centroids.size() + x.codebooks.size()) + 21 * n);
  put<std::uint64_t>(out, x.dim);
  put<std::uint64_t>(out, x.nlist);
  put<std::uint64_t>(out, x.m);
  put<std::uint64_t>(out, x.dsub);
  put_seq(out, x.rotation);
  put_seq(out, x.centroids);
  put_seq(out, x.codebooks);
  put_seq(out, x.refine_min);
  put_seq(out, x.refine_scale);
  put_seq(out, x.ids);
  put_seq(out, x.list_of);
  put_seq(out, x.deleted);
  put<std::uint64_t>(out, n);
  return out;
}

Result<std::vector<std::uint8_t>> read_mapped(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (st.st_size == 0) return std::vector<std::uint8_t>{};
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > static_cast<std::uint64_t>(PTRDIFF_MAX))
    return Error("memory map length overflows isize");
  const auto len = static_cast<std::size_t>(st.st_size);
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (p == MAP_FAILED) return os_error(errno);
  std::vector<std::uint8_t> out(static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + len);
  ::munmap(p, len);
  return out;
}

Status save_index_files(const IvfPqIndex& index, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  OV_TRY(ov::util::replace_file_durably(dir / "meta.bin", encode_meta(index)));
  OV_TRY(ov::util::replace_file_durably(dir / "codes.bin", index.codes));
  OV_TRY(ov::util::replace_file_durably(dir / "refine.bin", index.refine_codes));
  return {};
}

Result<IvfPqIndex> load_index_files(const std::filesystem::path& dir) {
  OV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> meta, read_whole(dir / "meta.bin"));
  IvfPqIndex x;
  Reader r(meta.data(), meta.size());
  std::uint64_t item_count;
  if (!r.get(x.dim) || !r.get(x.nlist) || !r.get(x.m) || !r.get(x.dsub) || !r.get_seq(x.rotation) ||
      !r.get_seq(x.centroids) || !r.get_seq(x.codebooks) || !r.get_seq(x.refine_min) || !r.get_seq(x.refine_scale) ||
      !r.get_seq(x.ids) || !r.get_seq(x.list_of) || !r.get_seq(x.deleted) || !r.get(item_count))
    return Error("meta.bin: unexpected end of data");
  OV_ASSIGN_OR_RETURN(x.codes, read_mapped(dir / "codes.bin"));
  OV_ASSIGN_OR_RETURN(x.refine_codes, read_mapped(dir / "refine.bin"));
  OV_TRY(check_consistent(x));
  rebuild_lists(x);
  return x;
}

IvfPqIndex compact_index(const IvfPqIndex& x) {
  IvfPqIndex out;
  out.dim = x.dim;
  out.nlist = x.nlist;
  out.m = x.m;
  out.dsub = x.dsub;
  out.rotation = x.rotation;
  out.centroids = x.centroids;
  out.codebooks = x.codebooks;
  const bool has_refine = !x.refine_codes.empty();
  for (std::size_t p = 0; p < x.ids.size(); ++p) {
    if (x.deleted[p] != 0) continue;
    out.codes.insert(out.codes.end(), x.codes.begin() + static_cast<std::ptrdiff_t>(p * x.m),
                     x.codes.begin() + static_cast<std::ptrdiff_t>((p + 1) * x.m));
    if (has_refine)
      out.refine_codes.insert(out.refine_codes.end(), x.refine_codes.begin() + static_cast<std::ptrdiff_t>(p * x.dim),
                              x.refine_codes.begin() + static_cast<std::ptrdiff_t>((p + 1) * x.dim));
    out.refine_min.push_back(x.refine_min[p]);
    out.refine_scale.push_back(x.refine_scale[p]);
    out.ids.push_back(x.ids[p]);
    out.list_of.push_back(x.list_of[p]);
    out.deleted.push_back(0);
  }
  rebuild_lists(out);
  return out;
}

Status write_ids_file(const std::filesystem::path& path, const std::vector<std::string>& node_ids) {
  std::vector<std::uint8_t> out;
  put<std::uint64_t>(out, node_ids.size());
  for (const auto& s : node_ids) {
    put<std::uint32_t>(out, static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  return ov::util::replace_file_durably(path, out);
}

namespace {

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Each maximal invalid prefix becomes one U+FFFD (the WHATWG / Unicode
// "substitution of maximal subparts" practice).
std::string utf8_lossy(const std::uint8_t* p, std::size_t n) {
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t need;
    std::uint32_t cp;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) { need = 1; cp = b & 0x1F; }
    else if (b >= 0xE0 && b <= 0xEF) {
      need = 2; cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3; cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j <= need; ++j) {
      if (i + j >= n) break;
      const std::uint8_t c = p[i + j];
      const std::uint8_t l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (j > need) {
      append_utf8(out, cp);
      i += need + 1;
    } else {
      out += "\xEF\xBF\xBD";
      i += j;
    }
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> read_ids_file(const std::filesystem::path& path) {
  OV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> data, read_whole(path));
  Reader r(data.data(), data.size());
  std::uint64_t count;
  if (!r.get(count)) return Error("corrupt ids.bin");
  std::vector<std::string> out;
  // Every entry takes at least four bytes, which bounds the reservation.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, (data.size() - 8) / 4)));
  std::size_t pos = 8;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (data.size() - pos < 4) return Error("corrupt ids.bin");
    std::uint32_t len;
    std::memcpy(&len, data.data() + pos, 4);
    pos += 4;
    if (data.size() - pos < len) return Error("corrupt ids.bin");
    out.push_back(utf8_lossy(data.data() + pos, len));
    pos += len;
  }
  return out;
}

}  // namespace ov::ann
