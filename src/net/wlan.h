#pragma once
// The supplicant's task and its clients. "WPA Supplicant" runs the supplicant's event loop in
// its own thread; "WLan" attaches to the supplicant's interface control socket and reacts to
// its event lines; "WpaCfg" builds one network block from the wifi_ and auth_ parameters and
// enables it; "WpaWps" starts push-button or PIN setup. On a wireless product with wifi on they
// serve "wlan0", on a wired product with IEEE 802.1X they serve "eth0".
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/task.h"

class Socket;
struct WifiScanEntry;

// WPS progress, process-wide: 0 idle, 1 started, 2 a credential was received.
extern std::atomic<int> wpsState;

// Control requests. wpaCommand: 0 when the reply is exactly "OK\n", else -1.
int wpaCommand(Socket& socket, const char* request, int length);
// "SET_NETWORK <id> " followed by the formatted setting, through wpaCommand. A request that
// does not fit 255 characters is not sent (-1), as a refused one.
int wpaSetNetwork(Socket& socket, const char* networkId, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// A client socket of the supplicant's control interface, used by the thread that made it: a
// Unix datagram socket bound to an automatic path under /var, which it removes again when it
// closes (a file per request would otherwise pile up there).
class ControlClient {
public:
  explicit ControlClient(Task* owner);
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // Connects to "/var/wifi/<ifname>" (under the path root): up to attempts tries, one second
  // apart (a framework wait in a task). False when none succeeded.
  bool connect(const char* ifname, int attempts);
  // Closes the socket and removes its file.
  void close();

  Socket& socket() { return *socket_; }

private:
  std::unique_ptr<Socket> socket_;
  std::string bound_;
};

// The settings of the network block for the interface (wireless: "wlan0", else "eth0"), in
// the order they are sent, from the current parameters.
std::vector<std::string> networkSettings(bool wireless);

// The standard 2.4 GHz channel of a frequency in MHz (1..14), 0 for any other.
int channelOfFrequency(int mhz);
// One "key=value" line of a BSS reply into the entry (bssid, freq, capabilities, level, flags,
// ssid, ie); other keys are ignored, an ie of odd length or with a non-hex digit too.
void parseBssLine(WifiScanEntry& entry, const char* line, int length);
// A whole BSS reply, line by line.
void parseBssReply(WifiScanEntry& entry, const char* reply, int length);

// Step 5 of a connection with a received credential: the 128-byte record (as the mailbox
// holds it) into the parameters when its SSID is the connected one. 1 stored (saved when
// needed; the caller restarts), -1 refused: another network ("ERR: Connected not to desired
// AP"), an SSID length of 0 (an empty mailbox) or above 32, a key length above 64 or a key index above 4.
int applyWpsCredential(const uint8_t record[128], const std::string& connectedSsid);

// The WPS PIN of a hardware address: its last three bytes modulo 10,000,000, followed by the
// checksum digit.
uint32_t wpsDefaultPin(const uint8_t mac[6]);

// The network block's state, shared by "WLan" and the "WpaCfg" that configures its network
// (WpaCfg may outlive a WLan that gave up). Read and written under its mutex.
struct WlanNetwork {
  explicit WlanNetwork(bool wirelessFlag) : wireless(wirelessFlag) {}
  const bool wireless;
  std::mutex mutex;
  std::string networkId;  // ADD_NETWORK's reply, at most 15 characters
  std::string ssid;       // the wifi_name sent in the block
  bool configured = false;
  bool adhoc = false;
  const char* ifname() const { return wireless ? "wlan0" : "eth0"; }
};

// Builds and enables the network block on a socket of the calling thread: 1 enabled, 0 a
// setting was refused (the block stays disabled), -1 the control socket or ADD_NETWORK failed.
int configureNetwork(WlanNetwork& network);

class WLanTask : public Task {
public:
  using EventCallback = void (*)(const char* line, int length, void* user);

  explicit WLanTask(bool wireless);
  ~WLanTask() override;

  const std::shared_ptr<WlanNetwork>& network() const { return network_; }
  int configureNetwork() { return ::configureNetwork(*network_); }

  // Handlers run newest registration first; each gets every line its prefix begins.
  void addEventHandler(const char* prefix, EventCallback callback, void* user);
  void registerHandlers();
  void dispatchEvent(const char* line, int length);

  static void onScanResults(const char* line, int length, void* user);
  static void onWpaConnected(const char* line, int length, void* user);
  static void onWpaDisconnected(const char* line, int length, void* user);
  static void onWpsCredReceived(const char* line, int length, void* user);
  static void onWpsFailed(const char* line, int length, void* user);

protected:
  void run() override;

private:
  struct Handler {
    std::string prefix;
    EventCallback callback;
    void* user;
  };
  std::shared_ptr<WlanNetwork> network_;
  std::vector<Handler> handlers_;  // newest first
  std::unique_ptr<ControlClient> control_;
};

class WpaCfgTask : public Task {
public:
  WpaCfgTask(WLanTask& wlan, bool skip);

protected:
  void run() override;

private:
  std::shared_ptr<WlanNetwork> network_;
  bool skip_;
};

class WpaWpsTask : public Task {
public:
  WpaWpsTask(bool pushButton, uint32_t pin) : Task("WpaWps"), pushButton_(pushButton), pin_(pin) {}
  // "AP_SCAN 1", then "WPS_PBC" or "WPS_PIN any %08d" on a socket of the calling thread to
  // "/var/wifi/wlan0": 0 when the start was answered "OK\n" (LED pattern 3, WPS state 1).
  int startWps();

protected:
  void run() override;

private:
  bool pushButton_;
  uint32_t pin_;
};

class WpaSupplicantTask : public Task {
public:
  WpaSupplicantTask(bool wireless, const char* ifname);
  ~WpaSupplicantTask() override;

protected:
  void run() override;

private:
  bool wireless_;
  char ifname_[32];
};

// Runs the supplicant for one interface until its loop ends; messages arriving on pipeFd
// (>= 0) are read by the loop: a terminate ends it in order, others are dropped. The loop's
// result, -1 when the start failed.
int startSupplicant(const char* ifname, bool wireless, int pipeFd);
// Creates and starts "WPA Supplicant" once per process: its id, 0 when one exists, -1 when
// the start failed.
int startWpaSupplicant(bool wireless, const char* ifname);
// Starts "WpaWps" in push-button mode with the product's PIN (the '0' button on product 357).
void startWpsButton();
