// Pool: blocks from the C heap, recorded per shard of addresses with per-tag statistics.
#include "kernel/pool.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "kernel/dispatcher.h"
#include "kernel/faults.h"
#include "kernel/kernel.h"
#include "kernel/scheduler.h"
#include "kernel/verifier.h"

namespace korva::kernel {

namespace {
// New blocks are filled with this so that reading memory before writing it misbehaves the
// same way every run.
constexpr int kFreshFill = 0xA5;
// How many of its latest freed addresses each shard remembers to tell a double free from an
// unknown one. A ring of fixed size: a kernel that runs for long (korva serve) frees without
// end, and a set that grows until it is cleared held megabytes at its fullest.
constexpr size_t kFreedMemory = 1024;

bool IsPaged(POOL_TYPE type) {
  return type == PagedPool || type == PagedPoolCacheAligned;
}
}  // namespace

std::string TagName(ULONG tag) {
  std::string name;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    name += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return name;
}

struct Pool::Shard {
  std::mutex mutex;  // guards the rest of the shard
  std::unordered_map<const void*, PoolBlock> live;
  std::array<const void*, kFreedMemory> freed{};  // a ring; next is where the next one goes
  size_t next = 0;
  std::unordered_map<ULONG, PoolTagStats> stats;
};

Pool::Pool(Kernel& kernel)
    : kernel_(kernel), shards_(std::make_unique<std::array<Shard, kShards>>()) {}

Pool::~Pool() {
  for (Shard& shard : *shards_) {
    for (auto& [address, block] : shard.live) std::free(const_cast<void*>(address));
  }
}

Pool::Shard& Pool::ShardOf(const void* address) const {
  return (*shards_)[(reinterpret_cast<uintptr_t>(address) >> 4) % kShards];
}

void* Pool::Allocate(POOL_TYPE type, size_t size, ULONG tag, const void* site, bool system) {
  // A zero-byte request still gets a distinct block, as on Windows.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) return nullptr;
  std::memset(block, kFreshFill, size);
  Shard& shard = ShardOf(block);
  std::lock_guard lock(shard.mutex);
  shard.live[block] = PoolBlock{block, size, tag, type, site, system};
  PoolTagStats& stats = shard.stats[tag];
  ++stats.allocations;
  ++stats.liveBlocks;
  stats.liveBytes += size;
  return block;
}

void Pool::Free(void* block, ULONG tag, const char* routine) {
  Shard& shard = ShardOf(block);
  size_t size;
  {
    std::lock_guard lock(shard.mutex);
    auto it = shard.live.find(block);
    if (it == shard.live.end()) {
      // A freed address that came back as a live block was found above; one in the ring that
      // is not live is a block freed again.
      if (std::find(shard.freed.begin(), shard.freed.end(), block) != shard.freed.end()) {
        VerifierStop(rule::kPoolDoubleFree, "%s: block %p was already freed", routine, block);
      }
      VerifierStop(rule::kPoolUnknownFree, "%s: %p is not the start of a pool block", routine,
                   block);
    }
    const PoolBlock& info = it->second;
    if (tag != 0 && tag != info.tag) {
      VerifierStop(rule::kPoolTagMismatch, "%s: block %p has tag '%s', freed with tag '%s'",
                   routine, block, TagName(info.tag).c_str(), TagName(tag).c_str());
    }
    if (IsPaged(info.type) && CurrentIrql() > APC_LEVEL) {
      VerifierStop(rule::kIrqlTooHigh, "%s: paged block %p freed at IRQL %d (above APC_LEVEL)",
                   routine, block, CurrentIrql());
    }
    size = info.size;
    PoolTagStats& stats = shard.stats[info.tag];
    ++stats.frees;
    --stats.liveBlocks;
    stats.liveBytes -= info.size;
    shard.live.erase(it);
    shard.freed[shard.next] = block;
    shard.next = (shard.next + 1) % kFreedMemory;
  }
  // Events and spin locks that lived in the block are gone with it.
  kernel_.dispatcher().ForgetRange(block, size);
  std::free(block);
}

void Pool::CountFailure(ULONG tag) {
  Shard& shard = ShardOf(&tag);
  std::lock_guard lock(shard.mutex);
  ++shard.stats[tag].failures;
}

PoolTagStats Pool::Stats(ULONG tag) const {
  PoolTagStats total;
  for (Shard& shard : *shards_) {
    std::lock_guard lock(shard.mutex);
    auto it = shard.stats.find(tag);
    if (it == shard.stats.end()) continue;
    total.allocations += it->second.allocations;
    total.frees += it->second.frees;
    total.failures += it->second.failures;
    total.liveBlocks += it->second.liveBlocks;
    total.liveBytes += it->second.liveBytes;
  }
  return total;
}

std::vector<PoolBlock> Pool::LiveBlocks(std::optional<ULONG> tag, bool includeSystem) const {
  std::vector<PoolBlock> blocks;
  for (Shard& shard : *shards_) {
    std::lock_guard lock(shard.mutex);
    for (auto& [address, block] : shard.live) {
      if (tag && block.tag != *tag) continue;
      if (block.system && !includeSystem) continue;
      blocks.push_back(block);
    }
  }
  return blocks;
}

std::optional<PoolBlock> Pool::BlockContaining(const void* address) const {
  auto target = reinterpret_cast<uintptr_t>(address);
  for (Shard& shard : *shards_) {
    std::lock_guard lock(shard.mutex);
    for (auto& [start, block] : shard.live) {
      auto base = reinterpret_cast<uintptr_t>(start);
      if (target >= base && target - base < std::max<size_t>(block.size, 1)) return block;
    }
  }
  return std::nullopt;
}

std::string Pool::Describe(const void* address) const {
  char text[160];
  auto block = BlockContaining(address);
  if (!block) {
    snprintf(text, sizeof text, "%p", address);
  } else {
    snprintf(text, sizeof text, "%p (inside pool block %p, tag '%s', %zu bytes, at +%zu)", address,
             block->address, TagName(block->tag).c_str(), block->size,
             static_cast<size_t>(reinterpret_cast<uintptr_t>(address) -
                                 reinterpret_cast<uintptr_t>(block->address)));
  }
  return text;
}

std::unique_ptr<Pool> MakePool(Kernel& kernel) {
  return std::make_unique<Pool>(kernel);
}

void* SystemAllocate(POOL_TYPE type, size_t size, ULONG tag) {
  return Kernel::Current().pool().Allocate(type, size, tag, __builtin_return_address(0), true);
}

void SystemFree(void* block) {
  Kernel::Current().pool().Free(block, 0, "SystemFree");
}

namespace {
PVOID AllocateForDriver(POOL_TYPE type, SIZE_T size, ULONG tag, const void* site,
                        const char* routine) {
  SchedulePoint();
  Kernel& kernel = Kernel::Current();
  KIRQL irql = CurrentIrql();
  if (kernel.verifier().enabled()) {
    if (IsPaged(type) && irql > APC_LEVEL) {
      VerifierStop(rule::kIrqlTooHigh, "%s: paged pool requested at IRQL %d (above APC_LEVEL)",
                   routine, irql);
    }
    if (irql > DISPATCH_LEVEL) {
      VerifierStop(rule::kIrqlTooHigh, "%s called at IRQL %d (above DISPATCH_LEVEL)", routine,
                   irql);
    }
  }
  // Must-succeed pool cannot fail by definition (Windows stops the system instead).
  if (type != NonPagedPoolMustSucceed && kernel.faults().ShouldFail(FaultKind::Pool, tag, site)) {
    kernel.pool().CountFailure(tag);
    return nullptr;
  }
  return kernel.pool().Allocate(type, size, tag, site, false);
}

void FreeForDriver(PVOID block, ULONG tag, const char* routine) {
  Kernel& kernel = Kernel::Current();
  KIRQL irql = CurrentIrql();
  if (kernel.verifier().enabled() && irql > DISPATCH_LEVEL) {
    VerifierStop(rule::kIrqlTooHigh, "%s called at IRQL %d (above DISPATCH_LEVEL)", routine, irql);
  }
  kernel.pool().Free(block, tag, routine);
}
}  // namespace

}  // namespace korva::kernel

using korva::kernel::AllocateForDriver;
using korva::kernel::FreeForDriver;

__attribute__((noinline)) PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType,
                                                            SIZE_T NumberOfBytes, ULONG Tag) {
  return AllocateForDriver(PoolType, NumberOfBytes, Tag, __builtin_return_address(0),
                           "ExAllocatePoolWithTag");
}

__attribute__((noinline)) PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
  return AllocateForDriver(PoolType, NumberOfBytes, korva::kernel::kNoneTag,
                           __builtin_return_address(0), "ExAllocatePool");
}

VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag) {
  FreeForDriver(P, Tag, "ExFreePoolWithTag");
}

VOID NTAPI ExFreePool(PVOID P) {
  FreeForDriver(P, 0, "ExFreePool");
}
