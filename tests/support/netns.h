#pragma once
// Test hosts of our own: two network namespaces joined by a veth pair, so that tests can send traffic to
// a computer that is not this one without ever leaving the machine. The client side has 192.0.2.1/30,
// the target 192.0.2.2/30 (a documentation range, used only inside the pair). Everything is removed
// when the object goes, also when a test fails. Needs root; Ok() tells whether the pair stands.

#include <functional>
#include <string>

class TNetNamespacePair {
 public:
  static constexpr const char* ClientAddress = "192.0.2.1";
  static constexpr const char* TargetAddress = "192.0.2.2";
  static constexpr const char* BroadcastAddress = "192.0.2.3";

  TNetNamespacePair();
  TNetNamespacePair(const TNetNamespacePair&) = delete;
  TNetNamespacePair& operator=(const TNetNamespacePair&) = delete;
  ~TNetNamespacePair();

  bool Ok() const { return FOk; }
  const std::string& Error() const { return FError; }
  const std::string& Client() const { return FClient; }
  const std::string& Target() const { return FTarget; }

  // Runs a shell command inside namespace Name (`ip netns exec`); true when it exits with 0.
  static bool Exec(const std::string& Name, const std::string& Command);
  // Runs Work on a thread of its own that lives in namespace Name: sockets it opens belong there.
  static void RunIn(const std::string& Name, const std::function<void()>& Work);

 private:
  bool FOk = false;
  std::string FError;
  std::string FClient;
  std::string FTarget;
};

// A namespace with nothing but a loopback interface that is down: nothing sent from it goes anywhere,
// so name lookups fail at once without reaching a name server.
class TIsolatedNamespace {
 public:
  TIsolatedNamespace();
  TIsolatedNamespace(const TIsolatedNamespace&) = delete;
  TIsolatedNamespace& operator=(const TIsolatedNamespace&) = delete;
  ~TIsolatedNamespace();
  bool Ok() const { return FOk; }
  const std::string& Name() const { return FName; }

 private:
  bool FOk = false;
  std::string FName;
};
