#include "ov/compute/finance/screen.hpp"

#include <string>

namespace ov::compute::finance {

namespace {

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 |
         std::uint32_t(b[at + 3]);
}

DeltaEdge edge(std::string source, std::string target, std::string type) {
  return DeltaEdge{std::move(source), std::move(target), std::move(type), {}};
}

}  // namespace

ScreenObservationDelta build_screen_observation(const ScreenFrame& frame) {
  static constexpr std::uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  const auto& png = frame.png;
  std::uint32_t width = 0, height = 0;
  if (png.size() >= 24 && std::equal(kSignature, kSignature + 8, png.begin()) && png[12] == 'I' &&
      png[13] == 'H' && png[14] == 'D' && png[15] == 'R') {
    width = be32(png, 16);
    height = be32(png, 20);
  }
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::uint8_t b : png) {
    hash ^= b;
    hash *= 0x100000001b3ull;
  }
  const bool changed = frame.prev_hash == 0 || hash != frame.prev_hash;
  const std::uint64_t count = frame.elements.size();

  ScreenObservationDelta out;
  out.nodes.reserve(count + 2);
  out.edges.reserve(count + 2);
  const std::string session_id = "computerusesession:" + frame.session_id;
  const std::string frame_id = "screenobservation:" + frame.session_id + ":" + std::to_string(frame.frame_seq);
  out.nodes.push_back(DeltaNode{session_id, "computerusesession", {{"session_id", frame.session_id}}});
  out.nodes.push_back(DeltaNode{frame_id,
                                "screenobservation",
                                {{"session_id", frame.session_id},
                                 {"frame_seq", std::to_string(frame.frame_seq)},
                                 {"width", std::to_string(width)},
                                 {"height", std::to_string(height)},
                                 {"hash", std::to_string(hash)},
                                 {"element_count", std::to_string(count)}}});
  out.edges.push_back(edge(session_id, frame_id, "hasObservation"));
  if (changed && !frame.prev_frame_id.empty()) out.edges.push_back(edge(frame.prev_frame_id, frame_id, "succeededBy"));
  for (std::uint64_t i = 0; i < count; ++i) {
    const UiElementInput& el = frame.elements[i];
    std::string id = frame_id + ":el-" + std::to_string(i);
    out.nodes.push_back(DeltaNode{id,
                                  "uielement",
                                  {{"role", el.role},
                                   {"name", el.name},
                                   {"x", std::to_string(el.x)},
                                   {"y", std::to_string(el.y)},
                                   {"w", std::to_string(el.w)},
                                   {"h", std::to_string(el.h)},
                                   {"element_index", std::to_string(i)}}});
    out.edges.push_back(edge(frame_id, std::move(id), "hasElement"));
  }
  out.frame_id = frame_id;
  out.hash = hash;
  out.element_count = count;
  out.width = width;
  out.height = height;
  out.changed = changed;
  return out;
}

}  // namespace ov::compute::finance
