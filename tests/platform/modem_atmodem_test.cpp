// The AT-command modem as the host sees it through the bus: command lines and result codes,
// dialling with its outcomes, online data and the escape to command state, incoming calls with
// RING and RI, and hang-up by ATH, DTR and the remote party. Every delay runs on the kernel's
// clock, so these hold on the deterministic schedule's virtual clock too.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "modem/atmodem.h"
#include "testbed/testbed.h"
#include "testbed/urbclient.h"

namespace korva::testbed {
namespace {

using modem::AtModem;
using modem::DialOutcome;
using modem::ModemState;

constexpr ULONG kIn = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
constexpr ULONG kOut = USBD_TRANSFER_DIRECTION_OUT;
constexpr uint16_t kDsr = modem::kStateTxCarrier;
constexpr uint16_t kDcd = modem::kStateRxCarrier;
constexpr uint16_t kRi = modem::kStateRingSignal;

double MillisecondsSince(ULONGLONG start) {
  return static_cast<double>(KeQueryInterruptTime() - start) / 10000.0;
}

// The host side of the modem: the configuration selected, and bounded reads of the bulk-in and
// notification pipes that keep one transfer pending while they wait, as a driver does.
class AtModemTest : public testing::Test {
 protected:
  void Build(modem::AtModemOptions at = {}) {
    BedOptions options;
    options.stage = Stage::Plugged;
    options.loadDriver = false;
    options.personality = Personality::AtModem;
    options.atModem = std::move(at);
    bed_ = std::make_unique<TestBed>(options);
    std::vector<uint8_t> descriptor = modem::BuildConfiguration(modem::DescriptorSet::Standard);
    NTSTATUS status = STATUS_PENDING;
    auto interfaces = SelectConfiguration(bed_->pdo(), descriptor, &status, 4096);
    ASSERT_EQ(status, STATUS_SUCCESS);
    notify_ = interfaces.at(0).pipes.at(0).PipeHandle;
    bulkIn_ = interfaces.at(1).pipes.at(0).PipeHandle;
    bulkOut_ = interfaces.at(1).pipes.at(1).PipeHandle;
  }
  AtModem& modem() { return bed_->atModem(); }

  void Send(std::string_view text) {
    std::vector<uint8_t> data(text.begin(), text.end());
    auto urb = BulkUrb(bulkOut_, data.data(), static_cast<ULONG>(data.size()), kOut);
    UrbClient client(bed_->pdo());
    client.Submit(urb.get());
    ASSERT_TRUE(client.Wait(kBound));
    ASSERT_EQ(client.status(), STATUS_SUCCESS);
  }

  // One bounded read of a pipe; false (the transfer cancelled) when nothing came.
  bool ReadOnce(USBD_PIPE_HANDLE pipe, ULONG length, std::vector<uint8_t>* data) {
    data->assign(length, 0);
    auto urb = BulkUrb(pipe, data->data(), length, kIn);
    UrbClient client(bed_->pdo());
    client.Submit(urb.get());
    if (!client.Wait(kBound)) {
      client.Cancel();
      EXPECT_TRUE(client.Wait(kBound));
      return false;
    }
    EXPECT_EQ(client.status(), STATUS_SUCCESS);
    data->resize(urb->UrbBulkOrInterruptTransfer.TransferBufferLength);
    return client.status() == STATUS_SUCCESS;
  }

  // Reads bulk-in until `count` bytes have come; returns them (fewer when the bound passed).
  std::string Receive(size_t count) {
    while (received_.size() < count) {
      std::vector<uint8_t> data;
      if (!ReadOnce(bulkIn_, 64, &data)) break;
      received_.append(data.begin(), data.end());
    }
    std::string out = received_.substr(0, count);
    received_.erase(0, out.size());
    return out;
  }
  // Reads the next `expected.size()` bytes and checks that they are `expected` and that the
  // modem has nothing more for the host.
  void Expect(std::string_view expected) {
    EXPECT_EQ(Receive(expected.size()), expected);
    EXPECT_EQ(received_, "");
  }
  uint16_t NextLineState() {
    std::vector<uint8_t> record;
    if (!ReadOnce(notify_, 16, &record)) return 0xFFFF;
    EXPECT_EQ(record.size(), 10u);
    if (record.size() != 10) return 0xFFFF;
    const std::vector<uint8_t> header = modem::SerialStateNotification(0);
    EXPECT_TRUE(std::equal(header.begin(), header.begin() + 8, record.begin()));
    return static_cast<uint16_t>(record[8] | record[9] << 8);
  }
  std::vector<uint16_t> LineStates(size_t count) {
    std::vector<uint16_t> states;
    while (states.size() < count) states.push_back(NextLineState());
    return states;
  }
  void ControlLines(uint16_t value) {
    auto urb = ClassInterfaceUrb(modem::kSetControlLineState, value, 0, 0, nullptr, 0);
    UrbClient client(bed_->pdo());
    client.Submit(urb.get());
    ASSERT_TRUE(client.Wait(kBound));
    ASSERT_EQ(client.status(), STATUS_SUCCESS);
  }
  // Silence on the line toward the modem for `span`: the input an escape sequence needs.
  static void Quiet(std::chrono::nanoseconds span) {
    LARGE_INTEGER interval;
    interval.QuadPart = -usb::ToTicks(span);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
  // Dials and checks the CONNECT, the DCD notification and the delay before them.
  void Connect(std::chrono::milliseconds dialDelay = std::chrono::milliseconds(300)) {
    const ULONGLONG start = KeQueryInterruptTime();
    Send("ATD555-0100\r");
    Expect("\r\nCONNECT 57600\r\n");
    const double ms = MillisecondsSince(start);
    EXPECT_GE(ms, static_cast<double>(dialDelay.count()));
    EXPECT_LT(ms, static_cast<double>(dialDelay.count()) + 20000.0);
    EXPECT_EQ(NextLineState(), kDsr | kDcd);
    EXPECT_EQ(modem().State(), ModemState::Online);
  }

  std::unique_ptr<TestBed> bed_;
  USBD_PIPE_HANDLE notify_ = nullptr;
  USBD_PIPE_HANDLE bulkIn_ = nullptr;
  USBD_PIPE_HANDLE bulkOut_ = nullptr;
  std::string received_;
};

// ---- Command state -------------------------------------------------------------------------

TEST_F(AtModemTest, CommandLinesGiveHayesResultCodes) {
  Build();
  struct Step {
    const char* send;
    const char* expect;
  };
  // One modem, one step after another: the settings each line makes carry to the next.
  const Step steps[] = {
      {"AT\r", "AT\r\r\nOK\r\n"},      // echo on from the factory
      {"ATE0\r", "ATE0\r\r\nOK\r\n"},  // the line itself is still echoed
      {"AT\r", "\r\nOK\r\n"},          // verbose: <CR><LF>text<CR><LF>
      {"at\r", "\r\nOK\r\n"},          // either case
      {"noise AT\r", "\r\nOK\r\n"},    // text before "AT" is not a command
      {"ATI\r", "\r\nkorva simulated AT modem\r\n\r\nOK\r\n"},
      {"ATI3\r", "\r\nfirmware 1.0\r\n\r\nOK\r\n"},
      {"ATI7\r", "\r\nERROR\r\n"},
      {"ATY\r", "\r\nERROR\r\n"},
      {"ATS0=2\r", "\r\nOK\r\n"},
      {"ATS0?\r", "\r\n002\r\n\r\nOK\r\n"},
      {"ATS99=1\r", "\r\nERROR\r\n"},
      {"ATS0=256\r", "\r\nERROR\r\n"},
      {"AT&D3\r", "\r\nERROR\r\n"},
      {"AT&D1 L1 M0 X4\r", "\r\nOK\r\n"},
      {"ATS7?\x08=1\r", "\r\nOK\r\n"},  // backspace edits the line: ATS7=1
      {"ATS7?\r", "\r\n001\r\n\r\nOK\r\n"},
      {"A/", "\r\n001\r\n\r\nOK\r\n"},  // repeats the last line at once
      {"ATO\r", "\r\nNO CARRIER\r\n"},  // no call to go back to
      {"ATH\r", "\r\nOK\r\n"},
      {"ATD\r", "\r\nERROR\r\n"},  // nothing to dial
      {"ATV0\r", "0\r"},           // numeric: code<CR>
      {"ATY\r", "4\r"},
      {"ATI\r", "korva simulated AT modem\r\n0\r"},
      {"ATO\r", "3\r"},
      {"ATQ1\r", ""},          // quiet: no result codes
      {"ATS0?\r", "002\r\n"},  // information text still comes
      {"ATQ0V1\r", "\r\nOK\r\n"},
      {"AT&F\r", "\r\nOK\r\n"},  // factory settings: echo is back on
      {"ATS0?\r", "ATS0?\r\r\n000\r\n\r\nOK\r\n"},
      {"ATE0\r", "ATE0\r\r\nOK\r\n"},
      {"ATS0=1E1Z\r", "\r\nOK\r\n"},  // Z resets what came before it on the line
      {"ATS0?\r", "ATS0?\r\r\n000\r\n\r\nOK\r\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.send);
    Send(step.send);
    Expect(step.expect);
  }
  EXPECT_EQ(modem().PendingToHost(), 0u);
}

TEST_F(AtModemTest, OverlongCommandLineIsAnError) {
  Build();
  Send("ATE0\r");
  Receive(std::string_view("ATE0\r\r\nOK\r\n").size());
  Send("AT" + std::string(AtModem::kMaxCommandLine + 10, 'L') + "\r");
  Expect("\r\nERROR\r\n");
  Send("AT\r");
  Expect("\r\nOK\r\n");
}

// ---- Dialling ------------------------------------------------------------------------------

TEST_F(AtModemTest, DialConnectsAfterTheDelayWithDcdThenCarriesDataToTheRemoteParty) {
  Build();
  Send("ATE0\r");
  Receive(std::string_view("ATE0\r\r\nOK\r\n").size());
  Connect();
  // The remote party is an echo; what the host sends reaches it.
  Send("hello, remote");
  Expect("hello, remote");
  EXPECT_TRUE(modem().WaitRemoteReceived(13, kBound));
  EXPECT_EQ(modem().RemoteReceived(), "hello, remote");
  // "AT" while online is data, not a command.
  Send("ATH\r");
  Expect("ATH\r");
  EXPECT_EQ(modem().State(), ModemState::Online);
}

struct OutcomeCase {
  const char* name;
  DialOutcome outcome;
  const char* verbose;
  const char* numeric;
};

class AtModemOutcomes : public AtModemTest, public testing::WithParamInterface<OutcomeCase> {};

TEST_P(AtModemOutcomes, MarkedNumberEndsTheCallWithItsResultAndNoCarrierDetect) {
  modem::AtModemOptions options;
  options.outcomes["5550199"] = GetParam().outcome;
  Build(options);
  Send("ATE0\r");
  Receive(std::string_view("ATE0\r\r\nOK\r\n").size());
  for (bool verbose : {true, false}) {
    Send(verbose ? "ATV1\r" : "ATV0\r");
    Receive(verbose ? 6 : 2);
    const ULONGLONG start = KeQueryInterruptTime();
    Send("ATDT 555-0199\r");  // modifiers and spaces are not part of the number
    Expect(verbose ? GetParam().verbose : GetParam().numeric);
    EXPECT_GE(MillisecondsSince(start), 300.0);
    EXPECT_EQ(modem().State(), ModemState::Command);
  }
  EXPECT_EQ(modem().LineState(), kDsr);
  EXPECT_EQ(modem().PendingToHost(), 0u);  // no notification went out
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, AtModemOutcomes,
    testing::Values(OutcomeCase{"Busy", DialOutcome::Busy, "\r\nBUSY\r\n", "7\r"},
                    OutcomeCase{"NoCarrier", DialOutcome::NoCarrier, "\r\nNO CARRIER\r\n", "3\r"},
                    OutcomeCase{"NoAnswer", DialOutcome::NoAnswer, "\r\nNO ANSWER\r\n", "8\r"},
                    OutcomeCase{"NoDialtone", DialOutcome::NoDialtone, "\r\nNO DIALTONE\r\n",
                                "6\r"}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

TEST_F(AtModemTest, KeyPressWhileDiallingAbortsTheCall) {
  modem::AtModemOptions options;
  options.dialDelay = std::chrono::seconds(60);
  Build(options);
  Send("ATE0\r");
  Receive(std::string_view("ATE0\r\r\nOK\r\n").size());
  Send("ATD5550100\r");
  EXPECT_EQ(modem().State(), ModemState::Dialling);
  Send(" ");
  Expect("\r\nNO CARRIER\r\n");
  EXPECT_EQ(modem().State(), ModemState::Command);
  EXPECT_EQ(modem().LineState(), kDsr);
}

// ---- Escape, online command state, hang-up -------------------------------------------------

TEST_F(AtModemTest, EscapeWithGuardTimeHoldsTheCallAndOGoesBackOnline) {
  Build();
  Send("ATE0S12=5\r");  // guard time 5/50 s
  Receive(std::string_view("ATE0S12=5\r\r\nOK\r\n").size());
  constexpr auto kGuard = std::chrono::milliseconds(100);
  Connect();

  // "+++" right after data is data: no guard time before it.
  Send("x+++");
  Expect("x+++");
  Quiet(3 * kGuard);
  EXPECT_EQ(modem().State(), ModemState::Online);
  EXPECT_EQ(received_, "");

  // Silence, "+++", silence: command state, and OK only after the guard time.
  Quiet(kGuard);
  const ULONGLONG start = KeQueryInterruptTime();
  Send("+++");
  Expect("+++");  // the remote party heard them: they are data until the guard time passes
  Expect("\r\nOK\r\n");
  EXPECT_GE(MillisecondsSince(start), 100.0);
  EXPECT_EQ(modem().State(), ModemState::OnlineCommand);
  EXPECT_EQ(modem().LineState(), kDsr | kDcd);  // the call is held

  Send("ATS12?\r");
  Expect("\r\n005\r\n\r\nOK\r\n");
  Send("ATO\r");
  Expect("\r\nCONNECT 57600\r\n");
  Send("back");
  Expect("back");

  Quiet(kGuard);
  Send("+++");
  Expect("+++");
  Expect("\r\nOK\r\n");
  Send("ATH\r");
  Expect("\r\nOK\r\n");
  EXPECT_EQ(NextLineState(), kDsr);
  EXPECT_EQ(modem().State(), ModemState::Command);
  EXPECT_EQ(modem().RemoteReceived(), "x++++++back+++");
}

TEST_F(AtModemTest, DataWithinTheGuardTimeAfterTheEscapeCancelsIt) {
  Build();
  Send("ATE0S12=5\r");
  Receive(std::string_view("ATE0S12=5\r\r\nOK\r\n").size());
  Connect();
  Quiet(std::chrono::milliseconds(100));
  Send("+++y");
  Expect("+++y");
  Quiet(std::chrono::milliseconds(300));
  EXPECT_EQ(modem().State(), ModemState::Online);
  EXPECT_EQ(modem().PendingToHost(), 0u);
}

struct DtrCase {
  const char* name;
  unsigned mode;
  ModemState after;
  const char* result;
  uint16_t lines;
};

class AtModemDtr : public AtModemTest, public testing::WithParamInterface<DtrCase> {};

TEST_P(AtModemDtr, DtrDropActsAsAndDSays) {
  Build();
  ControlLines(modem::kLineDtr | modem::kLineRts);
  Send("ATE0&D" + std::to_string(GetParam().mode) + "\r");
  Receive(std::string_view("ATE0&D0\r\r\nOK\r\n").size());
  Connect();
  ControlLines(modem::kLineRts);
  EXPECT_EQ(modem().State(), GetParam().after);
  Expect(GetParam().result);
  EXPECT_EQ(modem().LineState(), GetParam().lines);
  if (GetParam().lines == kDsr) {
    EXPECT_EQ(NextLineState(), kDsr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, AtModemDtr,
    testing::Values(DtrCase{"Ignored", 0, ModemState::Online, "", kDsr | kDcd},
                    DtrCase{"CommandState", 1, ModemState::OnlineCommand, "\r\nOK\r\n",
                            kDsr | kDcd},
                    DtrCase{"HangUp", 2, ModemState::Command, "\r\nNO CARRIER\r\n", kDsr}),
    [](const testing::TestParamInfo<DtrCase>& info) { return std::string(info.param.name); });

TEST_F(AtModemTest, ScriptedPeerGreetsRepliesAndHangsUp) {
  modem::AtModemOptions options;
  options.greeting = "welcome\r\n";
  options.peer = [](std::string_view text) {
    std::string reply(text);
    for (char& c : reply) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return reply;
  };
  Build(options);
  Send("ATE0\r");
  Receive(std::string_view("ATE0\r\r\nOK\r\n").size());
  Send("ATD5550100\r");
  Expect("\r\nCONNECT 57600\r\nwelcome\r\n");
  EXPECT_EQ(NextLineState(), kDsr | kDcd);
  Send("quiet please");
  Expect("QUIET PLEASE");
  modem().RemoteSend("from afar");
  Expect("from afar");
  modem().RemoteHangUp();
  Expect("\r\nNO CARRIER\r\n");
  EXPECT_EQ(NextLineState(), kDsr);
  EXPECT_EQ(modem().State(), ModemState::Command);
  // Back in command state: lines are commands again.
  Send("AT\r");
  Expect("\r\nOK\r\n");
}

// ---- Incoming calls ------------------------------------------------------------------------

TEST_F(AtModemTest, IncomingCallRingsWithRiAndIsAnsweredAfterS0Rings) {
  modem::AtModemOptions options;
  options.ringPeriod = std::chrono::milliseconds(600);  // RI on for 200 ms of each
  options.answerDelay = std::chrono::milliseconds(300);
  Build(options);
  ControlLines(modem::kLineDtr);
  Send("ATE0S0=2\r");
  Receive(std::string_view("ATE0S0=2\r\r\nOK\r\n").size());
  const ULONGLONG start = KeQueryInterruptTime();
  modem().IncomingCall();
  // RI toggles with each ring; the modem answers after the second and raises DCD.
  EXPECT_EQ(LineStates(5),
            (std::vector<uint16_t>{kDsr | kRi, kDsr, kDsr | kRi, kDsr, kDsr | kDcd}));
  EXPECT_GE(MillisecondsSince(start), 600.0 + 300.0);
  Expect("\r\nRING\r\n\r\nRING\r\n\r\nCONNECT 57600\r\n");
  EXPECT_EQ(modem().State(), ModemState::Online);
  Send("hi");
  Expect("hi");
}

TEST_F(AtModemTest, IncomingCallIsAnsweredByAta) {
  modem::AtModemOptions options;
  options.ringPeriod = std::chrono::seconds(30);  // one ring while the test answers
  Build(options);
  Send("ATE0\r");
  Receive(std::string_view("ATE0\r\r\nOK\r\n").size());
  Send("ATA\r");  // nobody calling: no carrier comes
  Expect("\r\nNO CARRIER\r\n");
  modem().IncomingCall();
  Expect("\r\nRING\r\n");
  EXPECT_EQ(modem().Register(1), 1u);  // S1 counts the rings
  Send("ATA\r");
  Expect("\r\nCONNECT 57600\r\n");
  // Off-hook ends the ring at once.
  EXPECT_EQ(LineStates(3), (std::vector<uint16_t>{kDsr | kRi, kDsr, kDsr | kDcd}));
  EXPECT_EQ(modem().Register(1), 0u);
}

}  // namespace
}  // namespace korva::testbed
