// Verifier stops, the lock-order graph and the leak checks.
#include "kernel/verifier.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kernel/dispatcher.h"
#include "kernel/handles.h"
#include "kernel/kernel.h"
#include "kernel/pool.h"
#include "kernel/scheduler.h"
#include "kernel/thread.h"
#include "kernel/workitem.h"

namespace korva::kernel {

// Does not return, and callers count on that: they have no path for carrying on after a broken
// rule. It does not look at enabled() either, so a caller whose check is optional tests that
// first. Details beyond 2047 characters are cut off.
void VerifierStop(const char* rule, const char* format, ...) {
  char details[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(details, sizeof details, format, args);
  va_end(args);
  fprintf(stderr, "*** VERIFIER STOP: %s: %s\n", rule, details);
  if (Scheduler* scheduler = Scheduler::Active()) {
    fprintf(stderr, "*** schedule: %s (replay with KORVA_SCHEDULE=%s)\n", scheduler->name().c_str(),
            scheduler->name().c_str());
  }
  // abort need not flush stdio buffers, so the message is pushed out first.
  fflush(stderr);
  abort();
}

Verifier::Verifier(Kernel& kernel) : kernel_(kernel), enabled_(kernel.options().verifier) {}
Verifier::~Verifier() = default;

// Naming an address again replaces its old name. The entry stays until ForgetRange covers the
// address.
void Verifier::NameLock(const void* lock, std::string name) {
  std::lock_guard guard(mutex_);
  names_[reinterpret_cast<uintptr_t>(lock)] = std::move(name);
}

// Takes mutex_ itself, so it must be called without it. The inner scope releases the mutex before
// the pool is asked about an unnamed lock.
std::string Verifier::DescribeLock(const void* lock) const {
  {
    std::lock_guard guard(mutex_);
    auto it = names_.find(reinterpret_cast<uintptr_t>(lock));
    if (it != names_.end()) {
      char address[32];
      snprintf(address, sizeof address, "%p", lock);
      return it->second + " (" + address + ")";
    }
  }
  return "spin lock " + kernel_.pool().Describe(lock);
}

// Depth-first search along the recorded orders; the caller holds mutex_. With A->B and B->C
// recorded, Reaches(A, C) visits A, B, C and returns true. Nodes are marked as seen when pushed,
// so none is expanded twice.
bool Verifier::Reaches(uintptr_t from, uintptr_t to) const {
  std::vector<uintptr_t> stack{from};
  std::unordered_set<uintptr_t> seen{from};
  while (!stack.empty()) {
    uintptr_t node = stack.back();
    stack.pop_back();
    if (node == to) return true;
    auto it = edges_.find(node);
    if (it == edges_.end()) continue;
    for (auto& [next, site] : it->second) {
      if (seen.insert(next).second) stack.push_back(next);
    }
  }
  return false;
}

// An edge is added only when no path leads back, which keeps the graph free of cycles. If one
// thread took B while holding A, a later attempt to take A while holding B stops here, even though
// the two never actually blocked each other.
void Verifier::OnNestedAcquire(const ThreadRecord& thread, PKSPIN_LOCK lock, const void* site) {
  if (!enabled_) return;
  auto acquired = reinterpret_cast<uintptr_t>(lock);
  std::unique_lock guard(mutex_);
  for (PKSPIN_LOCK heldLock : thread.locks) {
    auto held = reinterpret_cast<uintptr_t>(heldLock);
    auto& out = edges_[held];
    // A known order passed the cycle check when it was added. Skipping it keeps the first site and
    // counts the edge once.
    if (out.count(acquired)) continue;
    // A new order held -> acquired closes a cycle when acquired already leads to held.
    if (Reaches(acquired, held)) {
      // Only a direct reverse edge has a site to show. After A->B and B->C, taking A while holding
      // C closes the cycle through B, so earlier stays null and the message says "through other
      // locks".
      const void* earlier = nullptr;
      if (auto it = edges_.find(acquired); it != edges_.end()) {
        if (auto direct = it->second.find(held); direct != it->second.end()) {
          earlier = direct->second;
        }
      }
      // DescribeLock locks mutex_ again, and std::mutex is not recursive: keeping it here would
      // deadlock instead of reporting.
      guard.unlock();
      std::string first = DescribeLock(heldLock);
      std::string second = DescribeLock(lock);
      char where[64] = "through other locks";
      if (earlier != nullptr) snprintf(where, sizeof where, "at %p", earlier);
      VerifierStop(rule::kLockOrderInversion,
                   "KfAcquireSpinLock (called at %p): %s \"%s\" acquires %s while holding %s; "
                   "the opposite order (%s before %s) was seen before, %s",
                   site, ToString(thread.kind), thread.name.c_str(), second.c_str(), first.c_str(),
                   second.c_str(), first.c_str(), where);
    }
    out.emplace(acquired, site);
    ++edgeCount_;
  }
}

// A new lock may later occupy the same address; edges left from the old one could then report an
// inversion that never happened.
void Verifier::ForgetRange(uintptr_t base, size_t size) {
  std::lock_guard guard(mutex_);
  if (edges_.empty() && names_.empty()) return;
  // Subtracting avoids overflow in base + size. The end is exclusive: for base 0x1000 and size
  // 0x10, 0x100f is inside and 0x1010 is not.
  auto inside = [&](uintptr_t address) { return address >= base && address - base < size; };
  for (auto it = edges_.begin(); it != edges_.end();) {
    if (inside(it->first)) {
      // The outgoing edges are counted off before the erase destroys them.
      edgeCount_ -= it->second.size();
      it = edges_.erase(it);
      continue;
    }
    // Locks that survive may still point into the freed range, so their incoming edges to it go
    // too.
    for (auto next = it->second.begin(); next != it->second.end();) {
      if (inside(next->first)) {
        next = it->second.erase(next);
        --edgeCount_;
      } else {
        ++next;
      }
    }
    ++it;
  }
  for (auto it = names_.begin(); it != names_.end();) {
    it = inside(it->first) ? names_.erase(it) : std::next(it);
  }
}

size_t Verifier::LockOrderEdges() const {
  std::lock_guard guard(mutex_);
  return edgeCount_;
}

// The first kind of leak found ends the run, so later kinds go unreported until it is cured. Only
// the work item check is given the driver; the others look across the whole kernel.
void Verifier::CheckDriverLeaks(PDRIVER_OBJECT driver) {
  if (!enabled_) return;
  const char* when = driver ? "the driver's last device object was deleted" : "kernel shutdown";
  ULONG tag = kernel_.options().driverTag;
  auto blocks = kernel_.pool().LiveBlocks(tag);
  if (!blocks.empty()) {
    std::string list;
    size_t bytes = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      bytes += blocks[i].size;
      // The byte total covers every block, but only eight are listed: ten blocks give eight lines
      // and "...".
      if (i >= 8) continue;
      char line[160];
      snprintf(line, sizeof line, "\n  block %p, %zu bytes, %s pool, allocated from %p",
               blocks[i].address, blocks[i].size,
               blocks[i].type == PagedPool || blocks[i].type == PagedPoolCacheAligned ? "paged"
                                                                                      : "non-paged",
               blocks[i].site);
      list += line;
    }
    if (blocks.size() > 8) list += "\n  ...";
    VerifierStop(rule::kPoolLeak, "%s: %zu block(s) of tag '%s' (%zu bytes) still allocated:%s",
                 when, blocks.size(), TagName(tag).c_str(), bytes, list.c_str());
  }
  auto threads = kernel_.handles().Describe(HandleKind::Thread);
  if (!threads.empty()) {
    std::string list;
    for (auto& thread : threads) list += "\n  " + thread;
    VerifierStop(rule::kThreadHandleLeak, "%s: %zu thread handle(s) never closed with ZwClose:%s",
                 when, threads.size(), list.c_str());
  }
  // References are counted in the thread table, apart from the handle table, so the handle check
  // above cannot stand in for this one.
  auto references = kernel_.dispatcher().threads().DescribeReferences();
  if (!references.empty()) {
    std::string list;
    for (auto& reference : references) list += "\n  " + reference;
    VerifierStop(rule::kThreadReferenceLeak,
                 "%s: %zu thread object(s) referenced with ObReferenceObjectByHandle and never "
                 "released with ObDereferenceObject:%s",
                 when, references.size(), list.c_str());
  }
  size_t items = kernel_.work().Allocated(driver);
  if (items != 0) {
    VerifierStop(rule::kWorkItemLeak, "%s: %zu work item(s) never freed with IoFreeWorkItem", when,
                 items);
  }
}

std::unique_ptr<Verifier> MakeVerifier(Kernel& kernel) {
  return std::make_unique<Verifier>(kernel);
}

void AssertIrqlAtMost(KIRQL level, const char* routine) {
  KIRQL irql = CurrentIrql();
  if (irql > level) {
    VerifierStop(rule::kIrqlTooHigh, "%s runs at IRQL %d; it must run at IRQL %d or below", routine,
                 irql, level);
  }
}

// Looks only at the caller's own record, so a lock held by another thread still stops. That list
// is touched by its own thread alone and needs no mutex.
void AssertSpinLockHeld(PKSPIN_LOCK lock, const char* routine) {
  ThreadRecord& thread = CurrentThread();
  for (PKSPIN_LOCK held : thread.locks) {
    if (held == lock) return;
  }
  VerifierStop(rule::kSpinLockNotHeld, "%s expects %s held by the calling thread \"%s\"", routine,
               Kernel::Current().verifier().DescribeLock(lock).c_str(), thread.name.c_str());
}

}  // namespace korva::kernel

using namespace korva::kernel;

VOID NTAPI KorvaPagedCodeCheck(PCSTR Routine) {
  KIRQL irql = CurrentIrql();
  // APC_LEVEL itself passes. From DISPATCH_LEVEL up, Windows cannot service a page fault, so
  // pageable code must not run there.
  if (irql > APC_LEVEL) {
    VerifierStop(rule::kPagedCodeAtRaisedIrql,
                 "%s: pageable code runs at IRQL %d (above APC_LEVEL)", Routine, irql);
  }
}
