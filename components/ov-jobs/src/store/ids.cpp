#include "ov/jobs/ids.hpp"

#include <string_view>

#include "ov/util/crypto.hpp"
#include "ov/util/hex.hpp"

namespace ov::jobs {

namespace {

std::string first_16_hex(const ov::util::Sha256Digest& d) {
  return ov::util::to_hex(std::string_view(reinterpret_cast<const char*>(d.data()), 16));
}

}  // namespace

std::string format_job_id(std::uint64_t n) {
  static const char* hex = "0123456789abcdef";
  std::string id = "job-0000000000000000";
  for (int i = 0; i < 16; ++i) id[19 - i] = hex[(n >> (4 * i)) & 15];
  return id;
}

std::string compute_params_digest(const ov::codec::Json& params) {
  ov::util::Sha256 h;
  h.update("ov-jobs.params_digest.v1");
  h.update(std::string_view("\0", 1));
  h.update(ov::codec::to_json_text(params, true));
  return first_16_hex(h.finish());
}

std::string compute_result_ref(const InputSnapshotHandle& snapshot, const AlgoVersion& algo) {
  char version[8];
  for (int i = 0; i < 8; ++i) version[i] = char((snapshot.version >> (8 * i)) & 0xff);
  const std::string_view items[] = {"ov-jobs.result_ref.v1", snapshot.graph,     {version, 8},
                                    algo.family,             algo.algorithm,     algo.params_digest,
                                    algo.code_version,       algo.env_version};
  ov::util::Sha256 h;
  bool first = true;
  for (std::string_view item : items) {
    if (!first) h.update(std::string_view("\0", 1));
    first = false;
    h.update(item);
  }
  return "result:" + first_16_hex(h.finish());
}

}  // namespace ov::jobs
