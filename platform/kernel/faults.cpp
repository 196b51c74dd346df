// Seeded, targeted fault injection.
#include "kernel/faults.h"

#include <random>
#include <unordered_map>
#include <unordered_set>

#include "kernel/kernel.h"
#include "kernel/pool.h"

namespace korva::kernel {

namespace {
class Injector final : public FaultInjector {
 public:
  void Arm(const FaultPlan& plan) override {
    std::lock_guard lock(mutex_);
    plan_ = plan;
    armed_ = true;
    count_ = 0;
    failures_ = 0;
    random_.seed(plan.seed);
  }

  void Disarm() override {
    std::lock_guard lock(mutex_);
    armed_ = false;
  }

  bool ShouldFail(FaultKind kind, ULONG tag, const void* site) override {
    std::lock_guard lock(mutex_);
    auto index = static_cast<size_t>(kind);
    if (seen_[index].insert(site).second) sites_[index].push_back(site);
    ++calls_[index][site];
    if (!Matches(kind, tag, site)) return false;
    ++count_;
    if (!armed_) return false;
    bool fail = false;
    if (plan_.nth != 0) fail = count_ == plan_.nth || (plan_.andAllAfter && count_ > plan_.nth);
    if (!fail && plan_.probability > 0.0) {
      fail = std::uniform_real_distribution<double>(0.0, 1.0)(random_) < plan_.probability;
    }
    failures_ += fail;
    return fail;
  }

  uint64_t Count() const override {
    std::lock_guard lock(mutex_);
    return count_;
  }

  std::vector<const void*> Sites(FaultKind kind) const override {
    std::lock_guard lock(mutex_);
    return sites_[static_cast<size_t>(kind)];
  }

  uint64_t SiteCalls(FaultKind kind, const void* site) const override {
    std::lock_guard lock(mutex_);
    const auto& calls = calls_[static_cast<size_t>(kind)];
    auto it = calls.find(site);
    return it != calls.end() ? it->second : 0;
  }

  uint64_t Failures() const override {
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  // Unarmed, every call of any kind counts, so Count() tells how many a scenario makes.
  bool Matches(FaultKind kind, ULONG tag, const void* site) const {
    if (!armed_) return true;
    const FaultTarget& target = plan_.target;
    if (kind != target.kind) return false;
    if (target.site != nullptr && site != target.site) return false;
    if (kind == FaultKind::Pool && target.tag != 0 && tag != target.tag) return false;
    if (kind == FaultKind::Pool && target.tag == 0 && tag == kKernelTag) return false;
    return true;
  }

  mutable std::mutex mutex_;  // guards everything below
  FaultPlan plan_;
  bool armed_ = false;
  uint64_t count_ = 0;
  uint64_t failures_ = 0;
  std::mt19937_64 random_;
  static constexpr size_t kKinds = static_cast<size_t>(FaultKind::RegistryWrite) + 1;
  std::vector<const void*> sites_[kKinds];  // in order of first use
  std::unordered_set<const void*> seen_[kKinds];
  std::unordered_map<const void*, uint64_t> calls_[kKinds];  // every call, by site
};
}  // namespace

std::unique_ptr<FaultInjector> MakeFaultInjector(Kernel&) {
  return std::make_unique<Injector>();
}

}  // namespace korva::kernel
