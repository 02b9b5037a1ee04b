// Remote-write bodies for the benchmarks: `series` series of `samples`
// samples each (15 s apart from `first_ms`), as a Snappy block of the
// protocol-buffers form.
#pragma once
#include <snappy.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace obs_bench {

inline std::string remote_write_body(int series, int samples, std::int64_t first_ms) {
  auto varint = [](std::string& out, std::uint64_t v) {
    while (v >= 0x80) out += char((v & 0x7f) | 0x80), v >>= 7;
    out += char(v);
  };
  auto field = [&](std::string& out, int f, const std::string& b) {
    varint(out, (std::uint64_t(f) << 3) | 2);
    varint(out, b.size());
    out += b;
  };
  std::string req;
  for (int s = 0; s < series; ++s) {
    std::string ts;
    auto label = [&](const std::string& n, const std::string& v) {
      std::string l;
      field(l, 1, n);
      field(l, 2, v);
      field(ts, 1, l);
    };
    label("__name__", "bench_metric");
    label("instance", "host" + std::to_string(s % 50));
    label("job", "bench");
    label("series", std::to_string(s));
    for (int i = 0; i < samples; ++i) {
      std::string smp;
      double v = double(i);
      smp += char(9);  // field 1, 64-bit
      char raw[8];
      std::memcpy(raw, &v, 8);
      smp.append(raw, 8);
      smp += char(16);  // field 2, varint
      varint(smp, std::uint64_t(first_ms + std::int64_t(i) * 15'000));
      field(ts, 2, smp);
    }
    field(req, 1, ts);
  }
  std::string packed;
  snappy::Compress(req.data(), req.size(), &packed);
  return packed;
}

}  // namespace obs_bench
