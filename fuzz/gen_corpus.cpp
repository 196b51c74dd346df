// Writes the fuzz targets' seed corpora: the modem's own descriptor sets, well-formed
// SERIAL_STATE notifications, every serial control code with the lengths and values an
// application sends, and PortName values a device's key holds. Each seed is laid out as the
// target reads it through FuzzedDataProvider: bytes taken from the front, numbers from the back.
//
//   gen_corpus <directory>     writes <directory>/<target>/<seed>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kernel/serialapi.h"
#include "modem/cdcacm.h"
#include "modem/descriptors.h"
#include "ptypacket.h"
#include "telnet.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A seed in FuzzedDataProvider's layout.
class Seed {
 public:
  // A number read with ConsumeIntegralInRange over a range needing `width` bytes (its most
  // significant byte is read first, from the very end).
  Seed& Number(uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) back_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
  }
  Seed& Data(const Bytes& bytes) {
    front_.insert(front_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Bytes Build() const {
    Bytes out = front_;
    out.insert(out.end(), back_.rbegin(), back_.rend());
    return out;
  }

 private:
  Bytes front_, back_;
};

void Write(const fs::path& dir, const std::string& name, const Bytes& bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

template <class T>
Bytes Of(const T& value) {
  Bytes bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

Bytes Utf16(const std::u16string& text) {
  Bytes bytes(text.size() * 2);
  if (!bytes.empty()) std::memcpy(bytes.data(), text.data(), bytes.size());
  return bytes;
}

constexpr int kBusModes = 3;

void Descriptors(const fs::path& dir) {
  using korva::modem::DescriptorSet;
  const struct {
    const char* name;
    DescriptorSet set;
  } sets[] = {{"standard", DescriptorSet::Standard},
              {"long", DescriptorSet::Long},
              {"three-interfaces", DescriptorSet::ThreeInterfaces},
              {"no-data-interface", DescriptorSet::NoDataInterface}};
  const Bytes device = korva::modem::BuildDeviceDescriptor({});
  for (int mode = 0; mode < kBusModes; ++mode) {
    for (const auto& s : sets) {
      // [bus mode][device length][device][configuration]
      Seed seed;
      seed.Number(mode, 1).Number(device.size(), 1).Data(device);
      seed.Data(korva::modem::BuildConfiguration(s.set));
      Write(dir, std::string(s.name) + "-" + std::to_string(mode), seed.Build());
    }
  }
}

void Notifications(const fs::path& dir) {
  using namespace korva::modem;
  const std::vector<std::pair<const char*, std::vector<uint16_t>>> scripts = {
      {"carrier", {kStateRxCarrier | kStateTxCarrier, 0}},
      {"ring", {kStateRingSignal, 0}},
      {"errors", {kStateBreak, kStateFraming, kStateParity, kStateOverrun}},
      {"all", {0x7F}},
      {"dsr", {kStateTxCarrier, 0, kStateTxCarrier}},
  };
  for (int mode = 0; mode < kBusModes; ++mode) {
    for (const auto& [name, states] : scripts) {
      // [bus mode][wait mask, 4][length, record]...
      Seed seed;
      seed.Number(mode, 1).Number(0x1FFF, 4).Number(kStateRxCarrier | kStateTxCarrier, 2);
      for (uint16_t state : states) {
        const Bytes record = SerialStateNotification(state);
        seed.Number(record.size(), 1).Data(record);
      }
      Write(dir, std::string(name) + "-" + std::to_string(mode), seed.Build());
    }
  }
}

// One control request of the control target: its code by the table's selector.
void Request(Seed& seed, ULONG function, const Bytes& input, size_t outputLength) {
  seed.Number(function - 1, 1).Number(input.size(), 2).Number(outputLength, 2).Data(input);
}

void Control(const fs::path& dir) {
  const SERIAL_BAUD_RATE baud = {115200};
  const SERIAL_LINE_CONTROL line = {STOP_BIT_1, NO_PARITY, 8};
  const SERIAL_TIMEOUTS timeouts = {0xFFFFFFFF, 0, 0, 0, 5000};
  const SERIAL_CHARS chars = {0x1A, 0, 0, 0, 0x11, 0x13};
  const SERIAL_HANDFLOW handflow = {SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_HANDSHAKE,
                                    2048, 512};
  const SERIAL_QUEUE_SIZE queue = {4096, 4096};
  const SERIAL_XOFF_COUNTER xoff = {1000, 10, 0x13};
  const ULONG mask = SERIAL_EV_RXCHAR | SERIAL_EV_RLSD | SERIAL_EV_DSR | SERIAL_EV_RING;
  const ULONG purge = SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_TXCLEAR;
  const UCHAR byte = 'A';
  // Each code with the buffers an application gives it (function number, input, output).
  const struct {
    ULONG function;
    Bytes input;
    size_t output;
  } table[] = {
      {1, Of(baud), 0},
      {2, Of(queue), 0},
      {3, Of(line), 0},
      {4, {}, 0},
      {5, {}, 0},
      {6, Of(byte), 0},
      {7, Of(timeouts), 0},
      {8, {}, sizeof(SERIAL_TIMEOUTS)},
      {9, {}, 0},
      {10, {}, 0},
      {11, {}, 0},
      {12, {}, 0},
      {13, {}, 0},
      {14, {}, 0},
      {15, {}, 0},
      {16, {}, sizeof(ULONG)},
      {17, Of(mask), 0},
      {18, {}, sizeof(ULONG)},
      {19, Of(purge), 0},
      {20, {}, sizeof(SERIAL_BAUD_RATE)},
      {21, {}, sizeof(SERIAL_LINE_CONTROL)},
      {22, {}, sizeof(SERIAL_CHARS)},
      {23, Of(chars), 0},
      {24, {}, sizeof(SERIAL_HANDFLOW)},
      {25, Of(handflow), 0},
      {26, {}, sizeof(ULONG)},
      {27, {}, sizeof(SERIAL_STATUS)},
      {28, Of(xoff), 0},
      {29, {}, sizeof(SERIAL_COMMPROP)},
      {30, {}, sizeof(ULONG)},
      {31, Of(byte), 0},
      {32, {}, sizeof(ULONG)},
      {33, {}, 64},
      {34, Bytes(64), 0},
      {35, {}, sizeof(SERIALPERF_STATS)},
      {36, {}, 0},
      {37, {}, sizeof(ULONG)},
      {38, Of(ULONG{0}), 0},
      {39, Of(ULONG{0}), 0},
  };
  for (const auto& entry : table) {
    Seed seed;
    seed.Number(0, 1);
    Request(seed, entry.function, entry.input, entry.output);
    Write(dir, "code-" + std::to_string(entry.function), seed.Build());
  }
  // What an application's SetCommState, SetCommTimeouts and SetCommMask send, then a wait.
  for (int mode = 0; mode < kBusModes; ++mode) {
    Seed seed;
    seed.Number(mode, 1);
    Request(seed, 1, Of(baud), 0);
    Request(seed, 3, Of(line), 0);
    Request(seed, 23, Of(chars), 0);
    Request(seed, 25, Of(handflow), 0);
    Request(seed, 7, Of(timeouts), 0);
    Request(seed, 17, Of(mask), 0);
    Request(seed, 18, {}, sizeof(ULONG));
    Write(dir, "application-" + std::to_string(mode), seed.Build());
  }
}

void PortName(const fs::path& dir) {
  // Type selectors of the target: 0 REG_SZ, 3 REG_EXPAND_SZ, 4 REG_MULTI_SZ, 5 REG_BINARY,
  // 6 REG_DWORD, 7 REG_NONE.
  const std::u16string longest(79, u'X');
  const struct {
    const char* name;
    int type;
    bool absent;
    Bytes data;
  } values[] = {
      {"com5", 0, false, Utf16(std::u16string(u"COM5") + u'\0')},
      {"com12", 0, false, Utf16(std::u16string(u"COM12") + u'\0')},
      {"modem", 0, false, Utf16(std::u16string(u"Modem0") + u'\0')},
      {"longest", 0, false, Utf16(longest + u'\0')},
      {"too-long", 0, false, Utf16(longest + u"X" + u'\0')},
      {"unterminated", 0, false, Utf16(u"COM5")},
      {"empty-string", 0, false, Utf16(std::u16string(1, u'\0'))},
      {"no-data", 0, false, {}},
      {"odd-length", 0, false, Bytes{'C', 0, 'O', 0, 'M', 0, '5', 0, 0, 0, 0}},
      {"separator", 0, false, Utf16(std::u16string(u"A\\COM5") + u'\0')},
      {"expand", 1, false, Utf16(std::u16string(u"COM5") + u'\0')},
      {"multi", 2, false, Utf16(std::u16string(u"COM5") + u'\0' + u'\0')},
      {"binary", 3, false, Bytes{'C', 0, 'O', 0, 'M', 0, '5', 0, 0, 0}},
      {"dword", 4, false, Bytes{5, 0, 0, 0}},
      {"absent", 0, true, {}},
  };
  const int selectors[] = {0, 3, 4, 5, 6, 7};
  for (const auto& v : values) {
    // [type selector][absent when odd][data]
    Seed seed;
    seed.Number(selectors[v.type], 1).Number(v.absent ? 1 : 0, 1).Data(v.data);
    Write(dir, v.name, seed.Build());
  }
}

void Telnet(const fs::path& dir) {
  namespace telnet = korva::tool::telnet;
  using telnet::ComPortSubnegotiation;
  using telnet::Negotiation;
  const uint8_t baud[] = {0, 0, 0x25, 0x80};  // 9600, network order
  const std::string setBaud =
      ComPortSubnegotiation(telnet::kSetBaudRate, std::string(baud, baud + sizeof(baud)));
  const std::string dataWithIac = telnet::EscapeData(reinterpret_cast<const uint8_t*>("AT\xff\r"),
                                                     4);  // a data byte 255, doubled
  const struct {
    const char* name;
    std::string stream;
  } streams[] = {
      {"client-hello", Negotiation(telnet::kWill, telnet::kOptionComPort) +
                           Negotiation(telnet::kDo, telnet::kOptionBinary) +
                           Negotiation(telnet::kWill, telnet::kOptionBinary) +
                           Negotiation(telnet::kDo, telnet::kOptionSga)},
      {"settings", setBaud + ComPortSubnegotiation(telnet::kSetDataSize, "\x08") +
                       ComPortSubnegotiation(telnet::kSetParity, "\x01") +
                       ComPortSubnegotiation(telnet::kSetStopSize, "\x01") +
                       ComPortSubnegotiation(telnet::kSetControl, "\x01")},
      {"lines", ComPortSubnegotiation(telnet::kSetControl, "\x08") +
                    ComPortSubnegotiation(telnet::kSetControl, "\x0b") +
                    ComPortSubnegotiation(telnet::kSetModemStateMask, "\xff") +
                    ComPortSubnegotiation(telnet::kPurgeData, "\x03")},
      {"data", "ATI\r" + dataWithIac + "ATZ\r"},
      {"mixed", "AT" + setBaud + "D123\r" + Negotiation(telnet::kDont, telnet::kOptionEcho)},
  };
  for (const auto& s : streams) {
    // [cut count][cuts][stream]: the stream whole, and cut every few bytes.
    for (int cuts : {0, 8}) {
      Seed seed;
      seed.Number(cuts, 1).Data(Bytes(cuts, 3));
      seed.Data(Bytes(s.stream.begin(), s.stream.end()));
      Write(dir, std::string(s.name) + "-" + std::to_string(cuts), seed.Build());
    }
  }
}

void PtyPacket(const fs::path& dir) {
  namespace pty = korva::tool::ptypacket;
  const std::vector<std::pair<const char*, std::vector<Bytes>>> reads = {
      {"data", {{pty::kData, 'A', 'T', '\r'}, {pty::kData}, {}}},
      {"flow", {{pty::kStop}, {pty::kStart}, {pty::kNoStop}, {pty::kDoStop}}},
      {"flush", {{pty::kFlushRead | pty::kFlushWrite}, {pty::kIoctl}, {pty::kData, 'x'}}},
  };
  for (const auto& [name, packets] : reads) {
    // [read length, 2][read]...
    Seed seed;
    for (const Bytes& read : packets) seed.Number(read.size(), 2).Data(read);
    Write(dir, name, seed.Build());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  Descriptors(root / "descriptors");
  Notifications(root / "notifications");
  Control(root / "control");
  PortName(root / "portname");
  Telnet(root / "telnet");
  PtyPacket(root / "ptypacket");
  return 0;
}
