#include "ov/jobs/error.hpp"

#include "ov/codec/engine.hpp"

namespace ov::jobs {

std::string JobStoreError::display() const {
  switch (kind) {
    case Kind::Kvs: return "jobs kvs error: " + text;
    case Kind::Codec: return "jobs codec error: " + text;
    case Kind::NotFound: return "job not found: " + text;
    case Kind::InvalidTransition:
      return "invalid transition on job " + text + " in state " + std::string(state) + ": " + std::string(reason);
  }
  return text;
}

std::string JobStoreError::debug() const {
  using ov::codec::render_text;
  switch (kind) {
    case Kind::Kvs: return "Kvs(" + render_text(text) + ")";
    case Kind::Codec: return "Codec(" + render_text(text) + ")";
    case Kind::NotFound: return "NotFound(" + render_text(text) + ")";
    case Kind::InvalidTransition:
      return "InvalidTransition { job_id: " + render_text(text) + ", state: " + render_text(state) +
             ", reason: " + render_text(reason) + " }";
  }
  return text;
}

}  // namespace ov::jobs
