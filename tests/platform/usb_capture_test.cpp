// The bus capture: every accepted URB is seen at submission and at completion, and the pcap
// file holds them in the usbmon form (link type 220) that tshark decodes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "testbed/testbed.h"
#include "testbed/urbclient.h"
#include "usb/capture.h"

namespace korva::testbed {
namespace {

constexpr ULONG kIn = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
constexpr ULONG kOut = USBD_TRANSFER_DIRECTION_OUT;

template <class T>
T Read(const std::vector<uint8_t>& bytes, size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

// One usbmon record as the file holds it.
struct Record {
  uint32_t tsSec = 0;
  uint32_t tsUsec = 0;
  uint64_t id = 0;
  char type = 0;
  uint8_t xferType = 0;
  uint8_t endpoint = 0;
  uint8_t device = 0;
  uint16_t bus = 0;
  char flagSetup = 0;
  char flagData = 0;
  int32_t status = 0;
  uint32_t length = 0;
  uint32_t captured = 0;
  std::vector<uint8_t> setup;
  int32_t interval = 0;
  uint32_t transferFlags = 0;
  std::string data;
};

struct CaptureFile {
  uint32_t magic = 0;
  uint16_t major = 0;
  uint16_t minor = 0;
  uint32_t linkType = 0;
  std::vector<Record> records;
  bool wellFormed = true;
};

CaptureFile Parse(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  CaptureFile file;
  if (bytes.size() < 24) {
    file.wellFormed = false;
    return file;
  }
  file.magic = Read<uint32_t>(bytes, 0);
  file.major = Read<uint16_t>(bytes, 4);
  file.minor = Read<uint16_t>(bytes, 6);
  file.linkType = Read<uint32_t>(bytes, 20);
  size_t at = 24;
  while (at < bytes.size()) {
    if (at + 16 > bytes.size()) {
      file.wellFormed = false;
      break;
    }
    Record r;
    r.tsSec = Read<uint32_t>(bytes, at);
    r.tsUsec = Read<uint32_t>(bytes, at + 4);
    const uint32_t included = Read<uint32_t>(bytes, at + 8);
    const uint32_t original = Read<uint32_t>(bytes, at + 12);
    at += 16;
    if (included != original || included < 64 || at + included > bytes.size()) {
      file.wellFormed = false;
      break;
    }
    const std::vector<uint8_t> p(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(at + included));
    at += included;
    r.id = Read<uint64_t>(p, 0);
    r.type = static_cast<char>(p[8]);
    r.xferType = p[9];
    r.endpoint = p[10];
    r.device = p[11];
    r.bus = Read<uint16_t>(p, 12);
    r.flagSetup = static_cast<char>(p[14]);
    r.flagData = static_cast<char>(p[15]);
    if (Read<int64_t>(p, 16) != r.tsSec || Read<int32_t>(p, 24) != static_cast<int32_t>(r.tsUsec))
      file.wellFormed = false;
    r.status = Read<int32_t>(p, 28);
    r.length = Read<uint32_t>(p, 32);
    r.captured = Read<uint32_t>(p, 36);
    r.setup.assign(p.begin() + 40, p.begin() + 48);
    r.interval = Read<int32_t>(p, 48);
    r.transferFlags = Read<uint32_t>(p, 56);
    if (r.captured != included - 64) file.wellFormed = false;
    r.data.assign(p.begin() + 64, p.end());
    file.records.push_back(std::move(r));
  }
  return file;
}

std::string RunTool(const std::string& command) {
  std::string output;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

// A bed with the scripted modem, no driver, and the bus captured into a file.
class CaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps the free-running and the deterministic runs, which CTest may run
    // at once, off each other's file.
    path_ = testing::TempDir() + "korva_capture_" +
            testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
            std::to_string(getpid()) + ".pcap";
    std::string error;
    writer_ = usb::PcapWriter::Open(path_, &error);
    ASSERT_NE(writer_, nullptr) << error;
    auto capture = std::make_shared<usb::BusCapture>();
    capture->AddSink([this](const usb::UrbEvent& event) { writer_->Write(event); });
    BedOptions options;
    options.stage = Stage::Plugged;
    options.loadDriver = false;
    options.bus.capture = capture;
    bed_ = std::make_unique<TestBed>(options);
    NTSTATUS status = STATUS_PENDING;
    std::vector<uint8_t> descriptor = modem::BuildConfiguration(modem::DescriptorSet::Standard);
    auto interfaces = SelectConfiguration(bed_->pdo(), descriptor, &status, 4096);
    ASSERT_EQ(status, STATUS_SUCCESS);
    notify_ = interfaces.at(0).pipes.at(0).PipeHandle;
    bulkIn_ = interfaces.at(1).pipes.at(0).PipeHandle;
    bulkOut_ = interfaces.at(1).pipes.at(1).PipeHandle;
  }
  void TearDown() override {
    bed_.reset();
    std::remove(path_.c_str());
  }

  NTSTATUS Transfer(USBD_PIPE_HANDLE pipe, ULONG flags, std::vector<uint8_t>* data) {
    auto urb = BulkUrb(pipe, data->data(), static_cast<ULONG>(data->size()), flags);
    UrbClient client(bed_->pdo());
    client.Submit(urb.get());
    EXPECT_TRUE(client.Wait(kBound));
    data->resize(urb->UrbBulkOrInterruptTransfer.TransferBufferLength);
    return client.status();
  }
  NTSTATUS ClassRequest(UCHAR request, USHORT value) {
    auto urb = ClassInterfaceUrb(request, value, 0, 0, nullptr, 0);
    UrbClient client(bed_->pdo());
    client.Submit(urb.get());
    EXPECT_TRUE(client.Wait(kBound));
    return client.status();
  }
  // The traffic both tests look at: configuration, DTR and RTS raised, "AT\r" out, "OK" in,
  // a SERIAL_STATE notification, and a stalled bulk-in transfer.
  void Dialogue() {
    EXPECT_EQ(ClassRequest(modem::kSetControlLineState, modem::kLineDtr | modem::kLineRts),
              STATUS_SUCCESS);
    std::vector<uint8_t> out = {'A', 'T', '\r'};
    EXPECT_EQ(Transfer(bulkOut_, kOut, &out), STATUS_SUCCESS);
    bed_->scripted().PushReceived("OK");
    std::vector<uint8_t> in(64);
    EXPECT_EQ(Transfer(bulkIn_, kIn, &in), STATUS_SUCCESS);
    bed_->scripted().PushSerialState(modem::kStateRxCarrier | modem::kStateTxCarrier);
    std::vector<uint8_t> notification(16);
    EXPECT_EQ(Transfer(notify_, kIn, &notification), STATUS_SUCCESS);
    bed_->scripted().StallEndpoint(modem::kBulkInEndpoint);
    std::vector<uint8_t> stalled(64);
    EXPECT_EQ(Transfer(bulkIn_, kIn, &stalled), STATUS_UNSUCCESSFUL);
  }
  CaptureFile Finish() {
    bed_.reset();
    EXPECT_TRUE(writer_->Close());
    return Parse(path_);
  }

  std::string path_;
  std::unique_ptr<usb::PcapWriter> writer_;
  std::unique_ptr<TestBed> bed_;
  USBD_PIPE_HANDLE notify_ = nullptr;
  USBD_PIPE_HANDLE bulkIn_ = nullptr;
  USBD_PIPE_HANDLE bulkOut_ = nullptr;
};

TEST_F(CaptureTest, FileHoldsEverySubmissionAndCompletionInUsbmonForm) {
  Dialogue();
  const CaptureFile file = Finish();
  ASSERT_TRUE(file.wellFormed);
  EXPECT_EQ(file.magic, 0xA1B2C3D4u);
  EXPECT_EQ(file.major, 2);
  EXPECT_EQ(file.minor, 4);
  EXPECT_EQ(file.linkType, 220u);

  // Each URB appears twice, submission then completion, under one id (an id may come back
  // for a later URB, as URB addresses do).
  std::map<uint64_t, const Record*> open;
  for (const Record& r : file.records) {
    EXPECT_EQ(r.bus, 1);
    EXPECT_EQ(r.device, 5);  // the first PDO's number
    if (r.type == 'S') {
      EXPECT_EQ(r.status, -EINPROGRESS);
      EXPECT_TRUE(open.emplace(r.id, &r).second) << "URB " << r.id << " submitted twice";
      continue;
    }
    ASSERT_EQ(r.type, 'C');
    const auto it = open.find(r.id);
    ASSERT_NE(it, open.end()) << "URB " << r.id << " completed without a submission";
    EXPECT_EQ(it->second->endpoint, r.endpoint);
    EXPECT_EQ(it->second->xferType, r.xferType);
    // usbmon repeats the submission's transfer flags in its completion.
    EXPECT_EQ(it->second->transferFlags, r.transferFlags) << "URB " << r.id;
    open.erase(it);
  }
  EXPECT_TRUE(open.empty());

  auto find = [&](char type, uint8_t xfer, uint8_t endpoint, int nth = 0) -> const Record* {
    for (const Record& r : file.records) {
      if (r.type == type && r.xferType == xfer && r.endpoint == endpoint && nth-- == 0) return &r;
    }
    return nullptr;
  };
  // SET_CONFIGURATION and SET_CONTROL_LINE_STATE: control OUT with their setup packets.
  const Record* config = find('S', 2, 0x00, 0);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->flagSetup, 0);
  EXPECT_EQ(config->setup, (std::vector<uint8_t>{0x00, 0x09, 1, 0, 0, 0, 0, 0}));
  const Record* lines = find('S', 2, 0x00, 1);
  ASSERT_NE(lines, nullptr);
  EXPECT_EQ(lines->setup, (std::vector<uint8_t>{0x21, 0x22, 3, 0, 0, 0, 0, 0}));
  // Bulk OUT: the data rides with the submission; the completion has none ('>').
  const Record* out = find('S', 3, 0x02);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->flagSetup, '-');
  EXPECT_EQ(out->data, "AT\r");
  EXPECT_EQ(out->length, 3u);
  const Record* outDone = find('C', 3, 0x02);
  ASSERT_NE(outDone, nullptr);
  EXPECT_EQ(outDone->flagData, '>');
  EXPECT_EQ(outDone->status, 0);
  EXPECT_EQ(outDone->length, 3u);
  // Bulk IN: asked for 64 ('<', no data), two bytes back with the completion.
  const Record* in = find('S', 3, 0x82);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->flagData, '<');
  EXPECT_EQ(in->length, 64u);
  // Submitted with USBD_SHORT_TRANSFER_OK: URB_DIR_IN without URB_SHORT_NOT_OK, both ways.
  EXPECT_EQ(in->transferFlags, 0x200u);
  const Record* inDone = find('C', 3, 0x82);
  ASSERT_NE(inDone, nullptr);
  EXPECT_EQ(inDone->transferFlags, 0x200u);
  EXPECT_EQ(inDone->data, "OK");
  EXPECT_EQ(inDone->length, 2u);
  // The stalled transfer ends with -EPIPE.
  const Record* stalled = find('C', 3, 0x82, 1);
  ASSERT_NE(stalled, nullptr);
  EXPECT_EQ(stalled->status, -EPIPE);
  // Interrupt IN: the notification record, with the endpoint's polling interval.
  const Record* notification = find('C', 1, 0x81);
  ASSERT_NE(notification, nullptr);
  EXPECT_EQ(notification->interval, modem::kNotifyInterval);
  const std::vector<uint8_t> record = modem::SerialStateNotification(3);
  EXPECT_EQ(notification->data, std::string(record.begin(), record.end()));
  // Timestamps never go backwards.
  for (size_t i = 1; i < file.records.size(); ++i) {
    const auto& a = file.records[i - 1];
    const auto& b = file.records[i];
    EXPECT_LE(static_cast<uint64_t>(a.tsSec) * 1000000 + a.tsUsec,
              static_cast<uint64_t>(b.tsSec) * 1000000 + b.tsUsec);
  }
}

TEST_F(CaptureTest, TsharkDecodesTheCapture) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "tshark is not installed (scripts/install-deps installs it; CI runs this)";
  }
  Dialogue();
  Finish();
  // One line per record: URB type, transfer type, endpoint, request, wValue, data, and the
  // summary (bulk data that looks like AT commands is handed to tshark's AT dissector).
  const std::string fields = RunTool(
      "tshark -r '" + path_ +
      "' -T fields -E separator=, -e usb.urb_type -e usb.transfer_type -e usb.endpoint_address"
      " -e usb.setup.bRequest -e usb.setup.wValue -e usb.capdata -e _ws.col.Info 2>&1");
  SCOPED_TRACE(fields);
  EXPECT_EQ(fields.find("Malformed"), std::string::npos);
  std::istringstream lines(fields);
  std::string line;
  int controlLines = 0;
  bool sawOut = false;
  bool sawIn = false;
  bool sawNotification = false;
  while (std::getline(lines, line)) {
    std::erase(line, ':');  // tshark versions differ in how they print bytes
    if (line.find(",34,0x0003") != std::string::npos) ++controlLines;  // SET_CONTROL_LINE_STATE
    if (line.find("'S',0x03,0x02") != std::string::npos &&
        (line.find("41540d") != std::string::npos ||
         line.find("AT Command AT") != std::string::npos))
      sawOut = true;
    if (line.find("'C',0x03,0x82") != std::string::npos && line.find("4f4b") != std::string::npos)
      sawIn = true;
    if (line.find("'C',0x01,0x81") != std::string::npos &&
        line.find("a1200000000002000300") != std::string::npos)
      sawNotification = true;
  }
  EXPECT_EQ(controlLines, 1);
  EXPECT_TRUE(sawOut);
  EXPECT_TRUE(sawIn);
  EXPECT_TRUE(sawNotification);
}

}  // namespace
}  // namespace korva::testbed
