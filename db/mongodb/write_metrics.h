// The measurements of the record writes, as the MongoDB back end makes them
// (KvSet): how many ended, by outcome and by kind of failure, how long the
// whole write and the client's call took, how long a write waited for a
// connection slot, and how many wait and how many are inside the call right
// now. Families of a metrics registry (platform/metrics/metrics.h): the
// process's from ProcessWriteMetrics, which NewMongoDriver registers before
// any write, so that the endpoint serves them from its start.
//
// Recording goes through the two tokens below, each a few relaxed atomic
// operations, from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "platform/base/error.h"
#include "platform/metrics/metrics.h"

namespace mongodb {

// Failure kinds as exposed: the label values of dbstress_write_failures_total.
inline constexpr std::array<std::string_view, 5> kFailureKinds = {"server_selection", "network",
                                                                  "command", "write", "refused"};

// The index in kFailureKinds that counts the failure `err`, by the kind the
// client adapter gave it. A failure that it did not classify did not come
// from the client's call to a server, so it counts as refused before
// sending.
size_t FailureIndex(const platform::Error& err) noexcept;

struct WriteMetrics {
  // Registers the families in `registry`, which must outlive them.
  explicit WriteMetrics(platform::metrics::Registry& registry);

  std::span<platform::metrics::Counter> writes;    // succeeded, failed
  std::span<platform::metrics::Counter> failures;  // by kFailureKinds
  platform::metrics::Histogram& write_duration;
  platform::metrics::Histogram& write_call_duration;
  platform::metrics::Histogram& connection_wait;
  platform::metrics::Gauge& waiting;
  platform::metrics::Gauge& in_flight;
};

// The process's, in platform::metrics::Global(), registered at the first call.
WriteMetrics& ProcessWriteMetrics();

// A write waiting for a connection slot: counts as waiting from its making
// until End (or its end); `bounded` (a positive max_pool_size) puts the
// wait into the connection wait histogram. Move-only.
class SlotWait {
 public:
  explicit SlotWait(bool bounded, WriteMetrics& metrics = ProcessWriteMetrics()) noexcept;
  SlotWait(SlotWait&& other) noexcept;
  SlotWait& operator=(SlotWait&&) = delete;
  ~SlotWait() { End(); }
  void End() noexcept;

 private:
  WriteMetrics* metrics_;
  platform::metrics::Clock::time_point start_;
  bool bounded_;
  bool open_;
};

// A write inside the client call: in flight from its making until End,
// which records the write's duration (from its start), the call's (from the
// making), the outcome and a failure's kind. Make it right before the client
// call and end it right after. Ended without a result (destroyed), it only
// leaves the in-flight gauge. Move-only.
class WriteCall {
 public:
  // A call of a write that began at `start` (a wait before the call is
  // part of the write's duration, not of the call's).
  explicit WriteCall(platform::metrics::Clock::time_point start,
                     WriteMetrics& metrics = ProcessWriteMetrics()) noexcept;
  WriteCall(WriteCall&& other) noexcept;
  WriteCall& operator=(WriteCall&&) = delete;
  ~WriteCall();
  void End(const platform::Error& result) noexcept;

 private:
  WriteMetrics* metrics_;
  platform::metrics::Clock::time_point start_;
  platform::metrics::Clock::time_point call_start_;
  bool open_;
};

}  // namespace mongodb
