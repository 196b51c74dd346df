// Seeded, targeted fault injection. A test arms a plan; the kernel routines that can fail
// (pool and IRP allocation, work-item allocation, thread creation, registry reads and writes) ask
// ShouldFail before they do their work and fail the published way when it says so.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "kernel/ntapi.h"

namespace korva::kernel {

// DeviceObject: IoCreateDevice (its device object and extension come from the I/O manager,
// not from the driver's pool). RegistryWrite: RtlWriteRegistryValue, ZwSetValueKey and
// RtlDeleteRegistryValue (a registry write that fails, as a full hive makes it).
enum class FaultKind { Pool, Irp, WorkItem, Thread, RegistryRead, DeviceObject, RegistryWrite };

// Which calls a plan aims at. Calls that do not match are neither counted nor failed.
struct FaultTarget {
  FaultKind kind = FaultKind::Pool;
  // For Pool: only allocations with this tag (0: any tag but the kernel's own).
  ULONG tag = 0;
  // Only calls made from this return address (nullptr: any). Sites are what Sites() lists.
  const void* site = nullptr;
};

struct FaultPlan {
  FaultTarget target;
  // Fail the Nth matching call (1-based); 0 disables counting-based failure.
  uint64_t nth = 0;
  // Fail every matching call after the Nth as well.
  bool andAllAfter = false;
  // Fail each matching call with this probability, drawn from a generator seeded by seed.
  double probability = 0.0;
  uint64_t seed = 0;
};

class FaultInjector {
 public:
  virtual ~FaultInjector() = default;
  virtual void Arm(const FaultPlan& plan) = 0;
  virtual void Disarm() = 0;
  // Called by the failable routines. site is the caller's return address.
  virtual bool ShouldFail(FaultKind kind, ULONG tag, const void* site) = 0;
  // Matching calls seen since Arm (or since construction when never armed).
  virtual uint64_t Count() const = 0;
  // Distinct call sites seen for a kind, in order of first use: a sweep runs a scenario once
  // to list them, then once per site and ordinal with that site failed.
  virtual std::vector<const void*> Sites(FaultKind kind) const = 0;
  // Calls a site of a kind has made (armed or not), so that a sweep knows its ordinals.
  virtual uint64_t SiteCalls(FaultKind kind, const void* site) const = 0;
  virtual uint64_t Failures() const = 0;
};

}  // namespace korva::kernel
