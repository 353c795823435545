#include "remote/u_wol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "support/netns.h"

namespace {

// A UDP socket bound to Address on a free port (or on Port), receiving with a bounded wait.
class TUdpReceiver {
 public:
  explicit TUdpReceiver(const char* Address = "127.0.0.1", uint16_t Port = 0) {
    FFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Port);
    inet_pton(AF_INET, Address, &a.sin_addr);
    if (bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) throw std::runtime_error("bind failed");
    socklen_t length = sizeof(a);
    getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &length);
    FPort = ntohs(a.sin_port);
  }
  ~TUdpReceiver() { close(FFd); }
  int Port() const { return FPort; }
  // The next datagram, or nothing after two seconds.
  std::vector<uint8_t> Receive() {
    pollfd p{FFd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return {};
    std::vector<uint8_t> data(2048);
    ssize_t n = recv(FFd, data.data(), data.size(), 0);
    data.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return data;
  }

 private:
  int FFd;
  int FPort = 0;
};

std::vector<uint8_t> ExpectedPacket(std::vector<uint8_t> Mac) {
  std::vector<uint8_t> packet(6, 0xFF);
  for (int i = 0; i < 16; ++i) packet.insert(packet.end(), Mac.begin(), Mac.end());
  return packet;
}

}  // namespace

TEST(WakeOnLan, PacketBytesOnTheWire) {
  struct TCase {
    const char* Mac;
    std::vector<uint8_t> Bytes;
  };
  const TCase cases[] = {
      {"00-1A-2b-3C-4d-5E", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
      {"00:00:00:00:00:00", {0, 0, 0, 0, 0, 0}},
      {"  -  -  -  -  -  ", {0, 0, 0, 0, 0, 0}},        // the editor's mask, unfilled
      {"__-__-__-__-__-__", {0, 0, 0, 0, 0, 0}},
      {"AB-  -CD-  -EF-  ", {0xAB, 0, 0xCD, 0, 0xEF, 0}}, // partly filled
      {"001A2B3C4D5E", {0x00, 0xA2, 0x3C, 0xD5, 0x00, 0x00}},
      {"", {0, 0, 0, 0, 0, 0}},
      {"ff.ee/dd cc+bb:aa", {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA}},  // any single separator
      {"00-11-22-33-44-5", {0x00, 0x11, 0x22, 0x33, 0x44, 0x05}},   // cut short: one digit
      {"0G-1 -x1-12-34-56", {0, 0, 0, 0x12, 0x34, 0x56}},           // not hexadecimal
      {"01\xE2\x80\x93" "02\xE2\x80\x93" "03\xE2\x80\x93" "04\xE2\x80\x93" "05\xE2\x80\x93" "06",
       {1, 2, 3, 4, 5, 6}},  // a separator of several bytes is still one character
      {"0\xC3\xA4-11-22-33-44-55", {0, 0x11, 0x22, 0x33, 0x44, 0x55}},
  };
  TUdpReceiver receiver;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Mac);
    WakeOnLan(c.Mac, "127.0.0.1", receiver.Port());
    std::vector<uint8_t> packet = receiver.Receive();
    ASSERT_EQ(packet.size(), 102u);
    EXPECT_EQ(packet, ExpectedPacket(c.Bytes));
  }
}

TEST(WakeOnLan, SendsToNamesAndToPortsNobodyListensOn) {
  TUdpReceiver receiver;
  WakeOnLan("00-1A-2B-3C-4D-5E", "localhost", receiver.Port());
  EXPECT_EQ(receiver.Receive(), ExpectedPacket({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));

  int unused;
  {
    TUdpReceiver closed;
    unused = closed.Port();
  }
  EXPECT_NO_THROW(WakeOnLan("00-1A-2B-3C-4D-5E", "127.0.0.1", unused));
  EXPECT_NO_THROW(WakeOnLan("00-1A-2B-3C-4D-5E", "127.0.0.1", unused));
}

TEST(WakeOnLan, ReachesTheDirectedBroadcastAddressOfASubnet) {
  TNetNamespacePair pair;
  if (!pair.Ok()) GTEST_SKIP() << "no test subnet: " << pair.Error();
  std::vector<uint8_t> packet;
  std::string failure;
  // The receiver listens on the target host; the sender is on the client host of the same subnet.
  std::unique_ptr<TUdpReceiver> receiver;
  TNetNamespacePair::RunIn(pair.Target(), [&] { receiver = std::make_unique<TUdpReceiver>("0.0.0.0", 9); });
  TNetNamespacePair::RunIn(pair.Client(), [&] {
    try {
      WakeOnLan("de:ad:be:ef:00:01", TNetNamespacePair::BroadcastAddress, 9);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  EXPECT_EQ(failure, "");
  packet = receiver->Receive();
  EXPECT_EQ(packet, ExpectedPacket({0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01}));
}

TEST(WakeOnLan, ResolutionAndSocketErrorsAreRaisedWithAMessage) {
  struct TCase {
    const char* Host;
    int Port;
    const char* InMessage;
  };
  const TCase cases[] = {
      {"", 9, "cannot resolve \"\""},
      {"pallaston-no-such-host.invalid", 9, "pallaston-no-such-host.invalid"},
      {"127.0.0.1", 70000, "invalid port"},
      {"127.0.0.1", -1, "invalid port"},
      {"127.0.0.1", 0, "cannot send"},
  };
  // Name lookups run where no name server can be reached, so no query leaves this machine.
  TIsolatedNamespace isolated;
  if (!isolated.Ok()) GTEST_SKIP() << "an isolated network namespace needs root";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Host + std::string(" ") + std::to_string(c.Port));
    std::string message;
    TNetNamespacePair::RunIn(isolated.Name(), [&] {
      // The loopback of the isolated namespace is down; bring nothing up, datagrams to it fail too.
      try {
        WakeOnLan("00-11-22-33-44-55", c.Host, c.Port);
      } catch (const EWakeOnLanError& e) {
        message = e.what();
      }
    });
    EXPECT_NE(message.find(c.InMessage), std::string::npos) << message;
  }
}
