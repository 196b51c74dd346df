// A long loopback stream through the whole stack with transfer faults injected at random
// (seeded): failed bulk-out and bulk-in transactions and a stalled bulk-in pipe. The sender
// writes numbered, checksummed frames; the receiver tells corrupted, duplicated, reordered
// and missing frames apart. A bulk-out transfer that fails loses its chunk by design (no
// retry); a bulk-in transfer that fails loses nothing (the device keeps its data). So the
// bytes received must be exactly the bytes of the bulk-out transfers that succeeded, in order,
// and the bytes missing exactly those of the failed ones, which a capture of the bus counts.
//
// 4 MB by default; KORVA_SWEEP=full streams 100 MB, KORVA_STREAM_MB any size;
// KORVA_STREAM_SEED chooses the faults (1 by default).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "kernel/kernel.h"
#include "modem/descriptors.h"
#include "reliability/sweep.h"
#include "usb/capture.h"

namespace korva::reliability {
namespace {

using testbed::kBound;

constexpr uint32_t kMagic = 0x5652414B;  // "KARV", little-endian
constexpr size_t kHeader = 10;           // magic, sequence, payload length
constexpr size_t kTrailer = 4;           // CRC-32 of header and payload

uint32_t Crc32(const uint8_t* data, size_t length) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; i++) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
uint32_t Get32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void AppendFrame(std::vector<uint8_t>& out, uint32_t sequence, size_t payload,
                 std::mt19937& random) {
  const size_t start = out.size();
  Put32(out, kMagic);
  Put32(out, sequence);
  out.push_back(static_cast<uint8_t>(payload));
  out.push_back(static_cast<uint8_t>(payload >> 8));
  for (size_t i = 0; i < payload; i++) out.push_back(static_cast<uint8_t>(random()));
  Put32(out, Crc32(out.data() + start, out.size() - start));
}

// The receiver's view: frames parsed out of the byte stream, resynchronised on the magic
// after bytes that make no frame (a frame a lost chunk cut).
struct FrameCount {
  uint64_t frames = 0;      // whole frames with a good checksum
  uint64_t missing = 0;     // sequence numbers skipped
  uint64_t duplicated = 0;  // a sequence number seen before
  uint64_t reordered = 0;   // a sequence number lower than the last, not seen before
  uint64_t skipped = 0;     // bytes that made no frame
};

class FrameParser {
 public:
  explicit FrameParser(uint32_t frames) : seen_(frames, false) {}
  void Add(const std::vector<uint8_t>& bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    size_t at = 0;
    while (buffer_.size() - at >= kHeader) {
      const uint8_t* p = buffer_.data() + at;
      const size_t payload = p[8] | (p[9] << 8);
      if (Get32(p) != kMagic || payload > kMaxPayload) {
        ++at;
        ++count_.skipped;
        continue;
      }
      const size_t size = kHeader + payload + kTrailer;
      if (buffer_.size() - at < size) break;
      if (Crc32(p, kHeader + payload) != Get32(p + kHeader + payload)) {
        ++at;
        ++count_.skipped;
        continue;
      }
      Frame(Get32(p + 4));
      at += size;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(at));
  }
  // What is left at the end of the stream made no frame.
  FrameCount Finish() {
    count_.skipped += buffer_.size();
    buffer_.clear();
    for (bool seen : seen_) count_.missing += !seen;
    return count_;
  }
  static constexpr size_t kMaxPayload = 1024;

 private:
  void Frame(uint32_t sequence) {
    if (sequence >= seen_.size()) {
      ++count_.skipped;  // a number never sent: counted with the damage
      return;
    }
    if (seen_[sequence]) {
      ++count_.duplicated;
    } else if (count_.frames != 0 && sequence < last_) {
      ++count_.reordered;
    }
    seen_[sequence] = true;
    last_ = sequence;
    ++count_.frames;
  }
  std::vector<uint8_t> buffer_;
  std::vector<bool> seen_;
  uint32_t last_ = 0;
  FrameCount count_;
};

// What the bus carried: the bytes of the bulk-out transfers in submission order, each marked
// moved or lost, matched against what the application receives.
class Carried {
 public:
  // A capture sink: quick, no kernel calls (it runs inside the host controller).
  void OnEvent(const usb::UrbEvent& event) {
    std::lock_guard lock(mutex_);
    if (event.kind == usb::UrbEvent::Kind::Submit) {
      if (event.type == usb::TransferType::Bulk && !event.in) {
        outstanding_[event.id].assign(event.data.begin(), event.data.end());
      }
      return;
    }
    auto it = outstanding_.find(event.id);
    if (it == outstanding_.end()) return;
    const std::vector<uint8_t>& data = it->second;
    const size_t moved = std::min<size_t>(event.length, data.size());
    expected_.insert(expected_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(moved));
    if (!USBD_SUCCESS(event.usbd) || !NT_SUCCESS(event.nt)) {
      ++failedTransfers_;
      lostBytes_ += data.size() - moved;
    }
    outstanding_.erase(it);
    MatchLocked();
  }
  void Received(const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(mutex_);
    received_.insert(received_.end(), bytes.begin(), bytes.end());
    receivedBytes_ += bytes.size();
    MatchLocked();
  }
  uint64_t receivedBytes() const {
    std::lock_guard lock(mutex_);
    return receivedBytes_;
  }
  uint64_t lostBytes() const {
    std::lock_guard lock(mutex_);
    return lostBytes_;
  }
  uint64_t failedTransfers() const {
    std::lock_guard lock(mutex_);
    return failedTransfers_;
  }
  // Offset of the first received byte that differs from what the bus carried, or -1.
  int64_t firstMismatch() const {
    std::lock_guard lock(mutex_);
    return firstMismatch_;
  }
  size_t unmatched() const {
    std::lock_guard lock(mutex_);
    return expected_.size() + received_.size();
  }

 private:
  void MatchLocked() {
    while (!expected_.empty() && !received_.empty()) {
      if (expected_.front() != received_.front() && firstMismatch_ < 0) {
        firstMismatch_ = static_cast<int64_t>(matched_);
      }
      expected_.pop_front();
      received_.pop_front();
      ++matched_;
    }
  }
  mutable std::mutex mutex_;  // guards everything below
  std::unordered_map<uint64_t, std::vector<uint8_t>> outstanding_;
  std::deque<uint8_t> expected_;
  std::deque<uint8_t> received_;
  uint64_t matched_ = 0;
  uint64_t receivedBytes_ = 0;
  uint64_t lostBytes_ = 0;
  uint64_t failedTransfers_ = 0;
  int64_t firstMismatch_ = -1;
};

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// 100 MB in the full sweep; else 4 MB, and 1 MB under ThreadSanitizer or a deterministic
// schedule, which run every step of the stack many times slower.
size_t StreamBytes() {
  if (const char* mb = getenv("KORVA_STREAM_MB"); mb != nullptr && atoi(mb) > 0) {
    return static_cast<size_t>(atoi(mb)) << 20;
  }
  if (FullSweep()) return 100u << 20;
  const char* schedule = getenv("KORVA_SCHEDULE");
  const bool deterministic =
      schedule != nullptr && schedule[0] != '\0' && strncmp(schedule, "free", 4) != 0;
  return (kThreadSanitizer || deterministic ? 1u : 4u) << 20;
}

uint32_t StreamSeed() {
  const char* seed = getenv("KORVA_STREAM_SEED");
  return seed != nullptr ? static_cast<uint32_t>(strtoul(seed, nullptr, 10)) : 1u;
}

TEST(FaultedStream, LosesExactlyTheChunksOfFailedTransfers) {
  const size_t total = StreamBytes();
  const uint32_t seed = StreamSeed();
  SCOPED_TRACE("KORVA_STREAM_SEED=" + std::to_string(seed) + ", " + std::to_string(total) +
               " bytes");
  auto carried = std::make_shared<Carried>();
  auto capture = std::make_shared<usb::BusCapture>();
  capture->AddSink([carried](const usb::UrbEvent& event) { carried->OnEvent(event); });

  testbed::BedOptions options;
  options.personality = testbed::Personality::Loopback;
  options.stage = testbed::Stage::Opened;
  options.bus.timing = usb::Timing::Instant;
  options.bus.capture = capture;
  testbed::TestBed bed(options);
  app::Port& port = bed.app();
  SERIAL_TIMEOUTS timeouts{};
  timeouts.ReadTotalTimeoutConstant = 100;  // ms: an idle read ends, so the reader can stop
  ASSERT_EQ(port.ControlIn(IOCTL_SERIAL_SET_TIMEOUTS, timeouts).status, STATUS_SUCCESS);

  // The frames, made up front so that the receiver knows how many were sent.
  std::mt19937 random(seed);
  std::vector<std::vector<uint8_t>> writes;
  uint32_t frames = 0;
  size_t written = 0;
  while (written < total) {
    std::vector<uint8_t> write;
    // Writes of at most 4096 bytes: the driver takes a write into its transmit ring whole
    // only up to 5119 bytes.
    for (;;) {
      const size_t payload =
          std::uniform_int_distribution<size_t>(50, FrameParser::kMaxPayload)(random);
      if (write.size() + kHeader + payload + kTrailer > 4096 || written + write.size() >= total) {
        break;
      }
      AppendFrame(write, frames++, payload, random);
    }
    written += write.size();
    writes.push_back(std::move(write));
  }

  FrameParser parser(frames);
  std::atomic<bool> stop{false};
  auto reader = bed.kernel().StartThread("stream reader", [&] {
    while (!stop) {
      app::Result read = port.Read(8192, kBound);
      if (read.status != STATUS_SUCCESS) {
        ADD_FAILURE() << "a read failed: " << std::hex << read.status;
        return;
      }
      if (read.data.empty()) continue;
      carried->Received(read.data);
      parser.Add(read.data);
    }
  });

  // A fault before about one write in twenty: a failed bulk-out transaction (its chunk is
  // lost), a failed bulk-in transaction or a stalled bulk-in pipe (nothing is lost).
  unsigned injected = 0;
  size_t sent = 0;  // bytes of the writes that succeeded
  for (const std::vector<uint8_t>& write : writes) {
    if (std::uniform_int_distribution<int>(0, 19)(random) == 0) {
      ++injected;
      switch (std::uniform_int_distribution<int>(0, 3)(random)) {
        case 0:
        case 1:
          bed.modem().FailNext(modem::kBulkOutEndpoint, 1, USBD_STATUS_CRC);
          break;
        case 2:
          bed.modem().FailNext(modem::kBulkInEndpoint, 1, USBD_STATUS_DEV_NOT_RESPONDING);
          break;
        default:
          bed.modem().StallEndpoint(modem::kBulkInEndpoint);
          break;
      }
    }
    app::Result wrote = port.Write(write, kBound);
    if (wrote.status != STATUS_SUCCESS || wrote.information != write.size()) {
      ADD_FAILURE() << "a write gave " << std::hex << wrote.status << " with " << std::dec
                    << wrote.information << " of " << write.size() << " bytes";
      break;
    }
    sent += write.size();
  }
  // Everything sent arrives or is counted lost; the bound is on progress, not on the whole.
  for (uint64_t before = ~0ull;;) {
    const uint64_t now = carried->receivedBytes() + carried->lostBytes();
    if (now >= sent || now == before) break;
    before = now;
    testbed::Eventually([&] { return carried->receivedBytes() + carried->lostBytes() != now; });
  }
  stop = true;
  reader->Join();
  const FrameCount count = parser.Finish();

  const uint64_t received = carried->receivedBytes();
  const uint64_t lost = carried->lostBytes();
  printf("stream of %zu bytes, seed %u: %u faults injected, %" PRIu64
         " bulk transfers failed, %" PRIu64 " bytes lost with them, %" PRIu64
         " received; frames: %u sent, %" PRIu64 " whole, %" PRIu64 " missing, %" PRIu64
         " bytes of cut frames\n",
         written, seed, injected, carried->failedTransfers(), lost, received, frames, count.frames,
         count.missing, count.skipped);
  EXPECT_EQ(carried->firstMismatch(), -1) << "a byte received is not the byte the bus carried";
  EXPECT_EQ(carried->unmatched(), 0u) << "bytes the bus carried never arrived, or extra arrived";
  EXPECT_EQ(sent - received, lost) << "missing bytes other than the failed transfers' chunks";
  EXPECT_EQ(count.duplicated, 0u);
  EXPECT_EQ(count.reordered, 0u);
  // A lost chunk of at most 64 bytes cuts at most two frames (every frame is longer).
  EXPECT_LE(count.missing, 2 * carried->failedTransfers());
  EXPECT_EQ(count.frames + count.missing, frames);
  EXPECT_GT(injected, 0u);
  EXPECT_GT(lost, 0u) << "no bulk-out chunk was lost: the faults were not exercised";
}

}  // namespace
}  // namespace korva::reliability
