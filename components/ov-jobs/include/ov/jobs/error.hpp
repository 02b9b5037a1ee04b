// JobStoreError, the one error of every job-store operation, and JobResult,
// a value or that error. Callers turn display() into their error replies.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ov/util/result.hpp"

namespace ov::jobs {

struct JobStoreError {
  enum class Kind { Kvs, Codec, NotFound, InvalidTransition };
  Kind kind = Kind::Kvs;
  // Kvs and Codec: the failure text; NotFound: the id asked for;
  // InvalidTransition: the job id.
  std::string text;
  std::string_view state;   // InvalidTransition: "submitted", "running", ...
  std::string_view reason;  // InvalidTransition: the refused guard

  static JobStoreError kvs(std::string t) { return {Kind::Kvs, std::move(t), {}, {}}; }
  static JobStoreError codec(std::string t) { return {Kind::Codec, std::move(t), {}, {}}; }
  static JobStoreError not_found(std::string id) { return {Kind::NotFound, std::move(id), {}, {}}; }
  static JobStoreError invalid_transition(std::string job_id, std::string_view state,
                                          std::string_view reason) {
    return {Kind::InvalidTransition, std::move(job_id), state, reason};
  }

  // "jobs kvs error: {}", "jobs codec error: {}", "job not found: {}",
  // "invalid transition on job {} in state {}: {}".
  std::string display() const;
  // Names the variant and its fields, e.g. InvalidTransition { job_id: "job-7", ... }.
  std::string debug() const;
  ov::Error to_error() const { return ov::Error(display()); }
  bool operator==(const JobStoreError&) const = default;
};

// The display text; the name callers know it by.
inline std::string fmt_job_store_error(const JobStoreError& e) { return e.display(); }

template <class T>
class [[nodiscard]] JobResult {
 public:
  JobResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  JobResult(JobStoreError e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const JobStoreError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, JobStoreError> v_;
};

template <>
class [[nodiscard]] JobResult<void> {
 public:
  JobResult() = default;
  JobResult(JobStoreError e) : err_(std::move(e)), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const JobStoreError& error() const { return err_; }

 private:
  JobStoreError err_;
  bool failed_ = false;
};

}  // namespace ov::jobs
