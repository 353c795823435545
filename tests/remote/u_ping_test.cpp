#include "remote/u_ping.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "support/netns.h"

namespace {

struct TProbeResult {
  int Returned = -99;
  int Notified = -99;
  int Notifications = 0;
  TObject* Sender = nullptr;
  TPing::TSocketKind Kind = TPing::skNone;
  double Seconds = 0;
  std::string Error;
};

// One probe the way the copy job thread makes it: address set once, the notification attached.
TProbeResult Probe(const std::string& Address, int TimeoutMs = 4000) {
  TPing ping;
  TProbeResult result;
  ping.SetOnEchoReply([&](TObject* Sender, TObject*, int Replies) {
    result.Notified = Replies;
    result.Sender = Sender;
    ++result.Notifications;
  });
  ping.SetAddress(Address);
  ping.SetTimeout(TimeoutMs);
  auto start = std::chrono::steady_clock::now();
  result.Returned = ping.Ping();
  result.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.Kind = ping.SocketKind();
  result.Error = ping.ErrorText();
  return result;
}

uint16_t Checksum(const uint8_t* Data, size_t Length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < Length; i += 2) sum += static_cast<uint32_t>(Data[i] << 8 | Data[i + 1]);
  if (Length % 2) sum += static_cast<uint32_t>(Data[Length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Answers echo requests on a host whose kernel does not: with a correct reply, or with replies that
// look alike but belong to no request of ours.
enum TAnswer { anCorrect, anStray };

class TEchoResponder {
 public:
  TEchoResponder(const std::string& Namespace, TAnswer Answer) : FAnswer(Answer) {
    TNetNamespacePair::RunIn(Namespace, [&] { FFd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP); });
    if (FFd < 0) throw std::runtime_error("no raw socket for the responder");
    FThread = std::thread([this] { Serve(); });
  }
  ~TEchoResponder() {
    FStop = true;
    FThread.join();
    close(FFd);
  }
  int Requests() const { return FRequests; }
  int Size() const { return FSize; }
  int TTL() const { return FTTL; }

 private:
  void Send(std::vector<uint8_t> Icmp, const sockaddr_in& To) {
    Icmp[2] = Icmp[3] = 0;
    uint16_t sum = Checksum(Icmp.data(), Icmp.size());
    Icmp[2] = static_cast<uint8_t>(sum >> 8);
    Icmp[3] = static_cast<uint8_t>(sum);
    sendto(FFd, Icmp.data(), Icmp.size(), 0, reinterpret_cast<const sockaddr*>(&To), sizeof(To));
  }

  void Serve() {
    std::vector<uint8_t> buffer(65536);
    while (!FStop) {
      pollfd p{FFd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      ssize_t n = recvfrom(FFd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) continue;
      size_t header = static_cast<size_t>(buffer[0] & 0x0F) * 4;
      if (static_cast<size_t>(n) < header + 8 || buffer[header] != ICMP_ECHO) continue;
      ++FRequests;
      FTTL = buffer[8];
      std::vector<uint8_t> request(buffer.begin() + static_cast<long>(header), buffer.begin() + n);
      FSize = static_cast<int>(request.size()) - 8;
      std::vector<uint8_t> reply = request;
      reply[0] = ICMP_ECHOREPLY;
      if (FAnswer == anCorrect) {
        Send(reply, from);
        continue;
      }
      std::vector<uint8_t> wrongSequence = reply;
      wrongSequence[7] ^= 0x01;
      std::vector<uint8_t> wrongIdentifier = reply;
      wrongIdentifier[5] ^= 0x01;
      std::vector<uint8_t> wrongPayload = reply;
      wrongPayload.back() ^= 0xFF;
      std::vector<uint8_t> shorter(reply.begin(), reply.end() - 8);
      std::vector<uint8_t> notAReply = reply;
      notAReply[0] = ICMP_ECHO;
      for (auto* stray : {&wrongSequence, &wrongIdentifier, &wrongPayload, &shorter, &notAReply}) Send(*stray, from);
    }
  }

  TAnswer FAnswer;
  int FFd = -1;
  std::atomic<bool> FStop{false};
  std::atomic<int> FRequests{0};
  std::atomic<int> FSize{0};
  std::atomic<int> FTTL{0};
  std::thread FThread;
};

}  // namespace

// "At once" is measured against a long time-out, so a busy machine does not make an answer look late.
TEST(Ping, LoopbackAnswersAtOnceWithOneReply) {
  TProbeResult r = Probe("127.0.0.1", 30000);
  EXPECT_EQ(r.Returned, 1) << r.Error;
  EXPECT_EQ(r.Notified, 1);
  EXPECT_EQ(r.Notifications, 1);
  EXPECT_NE(r.Sender, nullptr);
  EXPECT_LT(r.Seconds, 15.0);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(Probe("localhost").Returned, 1);  // a name, resolved from the hosts file
}

TEST(Ping, UnresolvableAddressesGiveNoReply) {
  TIsolatedNamespace isolated;
  if (!isolated.Ok()) GTEST_SKIP() << "an isolated network namespace needs root";
  for (const char* address : {"", "pallaston-no-such-host.invalid", "300.1.2.3"}) {
    SCOPED_TRACE(address);
    TProbeResult r;
    // No name server can be reached from there, so the lookup fails without leaving this machine.
    TNetNamespacePair::RunIn(isolated.Name(), [&] { r = Probe(address); });
    EXPECT_EQ(r.Returned, 0);
    EXPECT_EQ(r.Notified, 0);
    EXPECT_EQ(r.Notifications, 1);
    EXPECT_NE(r.Error.find("cannot resolve"), std::string::npos) << r.Error;
  }
}

// The probe runs on a client host of a test subnet against a target host, once with a ping socket and
// once, where the client's group may not open one, with the raw socket.
class PingOnTestSubnet : public ::testing::TestWithParam<TPing::TSocketKind> {
 protected:
  void SetUp() override {
    if (!FPair.Ok()) GTEST_SKIP() << "no test subnet (" << FPair.Error() << ")";
    std::string range = GetParam() == TPing::skDatagram ? "0 2147483647" : "1 0";
    ASSERT_TRUE(TNetNamespacePair::Exec(FPair.Client(), "sysctl -qw net.ipv4.ping_group_range=\"" + range + "\""));
  }
  TProbeResult ProbeTarget(int TimeoutMs = 4000) {
    TProbeResult r;
    TNetNamespacePair::RunIn(FPair.Client(), [&] { r = Probe(TNetNamespacePair::TargetAddress, TimeoutMs); });
    EXPECT_EQ(r.Kind, GetParam());
    return r;
  }
  void SilenceTarget() {
    ASSERT_TRUE(TNetNamespacePair::Exec(FPair.Target(), "sysctl -qw net.ipv4.icmp_echo_ignore_all=1"));
  }
  TNetNamespacePair FPair;
};

TEST_P(PingOnTestSubnet, AnsweringHostGivesOneReply) {
  TProbeResult r = ProbeTarget(30000);
  EXPECT_EQ(r.Returned, 1) << r.Error;
  EXPECT_EQ(r.Notified, 1);
  EXPECT_LT(r.Seconds, 15.0);
}

TEST_P(PingOnTestSubnet, SilentHostGivesNoReplyAfterTheFullTimeout) {
  SilenceTarget();
  TProbeResult r = ProbeTarget();
  EXPECT_EQ(r.Returned, 0);
  EXPECT_EQ(r.Notified, 0);
  EXPECT_EQ(r.Notifications, 1);
  EXPECT_GE(r.Seconds, 3.9);
  EXPECT_LT(r.Seconds, 30.0);
}

TEST_P(PingOnTestSubnet, OnlyTheReplyToOurRequestCounts) {
  SilenceTarget();
  {
    // The responder proves that replies built this way do reach the probe...
    TEchoResponder responder(FPair.Target(), anCorrect);
    TProbeResult r = ProbeTarget(1500);
    EXPECT_EQ(r.Returned, 1) << r.Error;
    EXPECT_EQ(responder.Requests(), 1);
    EXPECT_EQ(responder.Size(), 56);
    EXPECT_EQ(responder.TTL(), 64);
  }
  {
    // ...so that stray replies are refused for what they are.
    TEchoResponder responder(FPair.Target(), anStray);
    TProbeResult r = ProbeTarget(1500);
    EXPECT_EQ(r.Returned, 0);
    EXPECT_EQ(responder.Requests(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Sockets, PingOnTestSubnet, ::testing::Values(TPing::skDatagram, TPing::skRaw),
                         [](const auto& Info) { return Info.param == TPing::skDatagram ? "PingSocket" : "RawSocket"; });
