// The graph records of one screen frame of a computer-use session: a
// session node, an observation node for the frame, one node per interface
// element, and the edges joining them. Nothing is stored; the caller
// returns the records. A pure function of the frame.
#pragma once

#include "ov/compute/finance/records.hpp"

namespace ov::compute::finance {

// Ids: "computerusesession:{session}", "screenobservation:{session}:{seq}"
// (the frame id), "{frame id}:el-{i}". The image is not decoded: its size
// comes from the PNG IHDR header when present (else 0 x 0) and its hash is
// 64-bit FNV-1a over all its bytes. A succeededBy edge from prev_frame_id
// is made only when the frame changed (prev_hash 0 or a new hash).
ScreenObservationDelta build_screen_observation(const ScreenFrame& frame);

}  // namespace ov::compute::finance
