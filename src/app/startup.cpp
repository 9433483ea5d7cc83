#include "app/startup.h"

#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "app/hubwatcher.h"
#include "app/wiring.h"
#include "core/blinker.h"
#include "core/files.h"
#include "core/gpio.h"
#include "core/loadgraph.h"
#include "core/process.h"
#include "core/signals.h"
#include "core/task.h"
#include "core/ticks.h"
#include "core/tlsconn.h"
#include "core/udp.h"
#include "core/utils.h"
#include "devices/gpio_task.h"
#include "maint/certgen.h"
#include "maint/certstore.h"
#include "maint/sdcard.h"
#include "maint/update.h"
#include "net/arpping.h"
#include "net/bootp.h"
#include "net/ipfilter.h"
#include "net/linkwatch.h"
#include "net/mdns.h"
#include "net/netif.h"
#include "net/netparams.h"
#include "net/ntp.h"
#include "net/slp.h"
#include "net/syslog.h"
#include "net/wifi.h"
#include "net/wlan.h"
#include "notify/notify.h"
#include "notify/relay.h"
#include "params/lookup.h"
#include "params/pfile.h"
#include "params/product.h"
#include "params/ptable.h"
#include "params/runtime.h"
#include "platform/gpio_port.h"
#include "platform/gpio_sim.h"
#include "platform/paths.h"
#include "platform/usb_sim.h"
#include "snmp/agent.h"
#include "snmp/snmpdconf.h"
#include "usbserver/portevents.h"
#include "usbserver/server.h"
#include "usbserver/session.h"
#include "usbserver/usbport.h"
#include "web/httpd.h"

namespace {

constexpr uint32_t COMPAT_IPV6 = 0x80;
// The service ports where nothing set them before.
constexpr int kHttpPort = 80;
constexpr int kHttpsPort = 443;
constexpr int kSnmpPort = 161;
constexpr const char* kCodeName = "pmx";

// Every task the appliance runs at its peak fits the task table: the sessions of the USB
// server (one more than its cap is served), the web connections with a page generator each,
// and the named tasks (SND, GPio, WPA Supplicant, WLan, WpaCfg, WpaWps, ArpPing, HTTPD, NTP,
// Bootp, SLP, Bonjour, UsbSrvd, NET-SNMPD, Notify, Blinker, LazyHubWatcher, ShutDown,
// CertGenerator, Flash Falden).
constexpr int kNamedTasks = 20;
static_assert(kMaxSessions + 1 + 2 * kMaxHttpTasks + kNamedTasks <= TASK_PEAK);

// The web and SNMP ports: -1 until start-up sets them.
int webPort = -1;
int webTlsPort = -1;

// Supervision state of main's loop.
int64_t lastSecondTick = 0;  // the last once-a-second pass
int displayCadence = 0;      // the display refresh runs every second pass
int32_t loadCountdown = 0;   // seconds to the next load sample
int cardPresence = 0;        // product 337's card reader
uint32_t powerInputs = 0;    // the relay model's event inputs
LinkWatch linkWatch(lanNetIf);

bool hasIpv6() { return (productParams().compat_id & COMPAT_IPV6) != 0; }

// Writeback after one second: the flash must not lag far behind the parameters.
void setDirtyWriteback() {
  // The simulated appliance keeps its kernel settings under its own root.
  if (platform::simulated()) {
    std::string dir;
    for (const char* part : {"/proc", "/sys", "/vm"}) {
      dir += part;
      mkdir(platform::path(dir).c_str(), 0755);
    }
  }
  for (const char* file : {"/proc/sys/vm/dirty_expire_centisecs", "/proc/sys/vm/dirty_writeback_centisecs"}) {
    const std::string path = platform::simulated() ? platform::path(file) : std::string(file);
    writeTextFile(path.c_str(), "100");
  }
}

template <typename T>
void startTask(T* task, int stackSize) {
  if (task->start(stackSize) < 0) delete task;
}

void printBanner() {
  char address[32] = {}, mask[32] = {};
  if (Param* p = ptable::find("ip_addr")) p->getText(address, sizeof address);
  if (Param* p = ptable::find("ip_mask")) p->getText(mask, sizeof mask);
  printf("\n#\n##\n#### %s Master running on %s ip:%s/%s HTTP:%d HTTPS:%d KickOff:%d ####\n##\n#\n", kCodeName,
         activeNetIf.load()->name(), address, mask, webPort, webTlsPort, startCount.load());
}

// Before the first thread: the layers tied to each other, the SNMP library's environment and
// the time zone.
void prepareProcess() {
  // The core reaches the layers above it only through what is wired here.
  wireProgram();
  // Before the first thread: the SNMP library's environment and settings.
  prepareSnmpEnvironment();
  // TZ stays in the environment from here on, so that the time client only ever replaces
  // its value while other threads read it (the inherited value, else "": UTC).
  const char* tz = getenv("TZ");
  setenv("TZ", tz ? tz : "", 1);
  tzset();
}

// The parameter table with the saved configuration, and the LAN's interface object.
void loadParameters(const std::string& paramFile) {
  // Translations and the parameter table exist before any task runs.
  initTranslations();
  ptable::build();
  // The interface object exists before anything may ask it.
  lanNetIf.setName("eth0");
  lanNetIf.openSocket();

  // The saved configuration, then the model's rules over it: the rules hide
  // what this model lacks, so such values are read but not written back.
  ptable::load(paramFile.c_str());
  setRuntimeEnv();
}

// The simulated USB host comes with the devices plugged at power-up and its control socket
// (./dev usb).
void startSimulation() {
  if (!platform::simulated()) return;
  platform::simUsb().plugDefaults();
  addPortTableCommand();
  addServerCommands();
  addUpdateCommands();
  addMailCommands();
  addCertCommands();
  platform::addTickCommand();
  platform::simUsb().startControl();
}

// The memory card, the start count and the front panel.
void startDevices(const std::string& paramFile) {
  setDirtyWriteback();

  // The memory card; at a cold start its task gets a second to restore the card's backup.
  if ((swFeatures() & FEATURE_CARD) && params::isOn("autoSync")) {
    startTask(new SdCardTask, 65536);
    if (startCount == 0) sleep(1);
  }

  // Count the start. The first collection also applies the side effects of
  // every loaded value that differs from its default.
  if (auto* life = static_cast<IntParam*>(ptable::find("life"))) {
    const int32_t starts = life->value();
    if (starts < INT32_MAX) life->setInRange(starts + 1);
  }
  if (resetModified() & CHG_SAVE) ptable::save(paramFile.c_str());

  // The front panel and its buttons.
  if (gpioDevice.open()) startTask(new GpioTask(gpioDevice), TASK_STACK);
}

// The link: the wired one awaited, then the wireless client or IEEE 802.1X on the wire.
void startLink() {
  // The LAN interface and its link.
  linkWatch.waitForNetwork();

  // From here SIGINT and SIGTERM stop the process in order, SIGPIPE only prints.
  installStopHandlers();
  activeNetIf = &lanNetIf;

  // The wireless interface: the supplicant on "wlan0" and its event client; without a wired
  // link the services run on the air and the network block is configured. Whether the device
  // runs on the air is recorded on every product.
  const bool wireless = (productParams().compat_id & COMPAT_WIRELESS) != 0;
  if (wireless && params::isOn("wifi")) {
    wlanNetIf.setName("wlan0");
    wlanNetIf.openSocket();
    startWpaSupplicant(true, "wlan0");
    auto* wlan = new WLanTask(true);
    WpaCfgTask* cfg = linkWatch.wiredLink() ? nullptr : new WpaCfgTask(*wlan, false);
    startTask(wlan, TASK_STACK);
    if (cfg) {
      activeNetIf = &wlanNetIf;
      startTask(cfg, TASK_STACK);
    }
  }
  if (Param* onAir = ptable::find("wifi_onair")) onAir->set(linkWatch.wiredLink() ? "off" : "on", -1);
  // IEEE 802.1X on the wired port of a wired product.
  if (!wireless && !params::listIs("auth_typ", "---")) {
    startWpaSupplicant(false, "eth0");
    auto* wlan = new WLanTask(false);
    auto* cfg = new WpaCfgTask(*wlan, false);
    startTask(wlan, TASK_STACK);
    startTask(cfg, TASK_STACK);
  }
}

// The service ports and the banner, the web templates and the certificates.
void prepareServices() {
  // The service ports, and the banner.
  if (webPort == -1) webPort = kHttpPort;
  if (webTlsPort == -1) webTlsPort = kHttpsPort;
  if (snmpPort == -1) snmpPort = kSnmpPort;
  printBanner();

  // The web templates, translations and the USB ID list.
  if (!mountRomfs()) {
    unmountRomfs();
    mountRomfs();
  }

  // Certificates: an imported key without its certificate is of no use, the root link is
  // repaired, and the random generator is seeded with the link check's result.
  const std::string importedKey = platform::path(certPath(CERT_IMPORTED_KEY));
  const std::string importedCert = platform::path(certPath(CERT_IMPORTED));
  if (fileSize(importedKey.c_str()) > 1 && fileSize(importedCert.c_str()) <= 0)
    removeCertFile(CERT_IMPORTED_KEY);
  seedTlsRandom(uint32_t(checkRootCert()));
  // Without a generated key: the default certificate, made by "CertGenerator".
  startDefaultCertificate();
}

// The active interface: resolver, IPv6, the packet filter, the address and the remote syslog.
void configureInterface(const std::string& paramFile) {
  // The interface: resolver and IPv6 first.
  activeNetIf.load()->setUp();
  writeResolvConf();
  if (hasIpv6()) setIpv6Enabled(params::isOn("ipv6"));

  // The old LED interface has only its status LED words.
  if (!gpioDevice.ledController()) {
    gpioDevice.ioctl(platform::gpioreq::STATUS_LED, reinterpret_cast<void*>(uintptr_t(0x228)));
    gpioDevice.ioctl(platform::gpioreq::STATUS_LED, reinterpret_cast<void*>(uintptr_t(0x3000000)));
  }

  // Address, routes, IPv6 and the VLANs; on a link-local address the address may be given
  // by ARP and ping.
  // The packet filter goes in before the VLANs, on an address that is not link-local. A
  // crash skips the clean-up, so rules an earlier run left go first in any case.
  flushInputRules();
  {
    Ip4Address* ipAddr = netparams::ip4("ip_addr");
    if (ipAddr != nullptr && ipAddr->hasValue() && !ipAddr->isLinkLocal()) applyIpFilter(paramFile.c_str());
  }
  configureAddress(*activeNetIf.load());
  if (netparams::address("ip_addr").isLinkLocal() && params::isOn("ip_auto"))
    startTask(new ArpPingTask(*activeNetIf.load()), TASK_STACK);
  SysLog::start();

  // The wireless adapter's address, once, before the pages may show it.
  if (ptable::find("wifi_serial")) readWifiSerial();
}

// The service tasks on the active interface, from the web server to the hub watcher.
void startServices() {
  startTask(new HttpListener(webPort, webTlsPort, activeNetIf.load()), TASK_STACK);
  startTask(new NtpTask(*activeNetIf.load()), TASK_STACK);
  if (params::isOn("ip_bootp") || params::isOn("ip_dhcp")) {
    while (!activeNetIf.load()->isRunning()) sleep(1);
    startTask(new BootpTask(*activeNetIf.load()), TASK_STACK);
  }
  startTask(new SlpTask(*activeNetIf.load()), TASK_STACK);
  if (params::isOn("bonjour")) startBonjour(*activeNetIf.load(), httpPort(), httpsPort());
  startTask(new UsbSrvd, TASK_STACK);
  // The SNMP agent with its file, which decides whether "Notify" sends traps, and through
  // which they go.
  TrapSender* traps = nullptr;
  if (params::isOn("snmpv1") || params::isOn("snmpv3")) {
    auto* agent = new NetSnmpdTask;
    writeSnmpdConf(trapSinkConfigured);
    const int pipe = agent->pipeFd();
    fcntl(pipe, F_SETFL, fcntl(pipe, F_GETFL) & ~O_NONBLOCK);
    traps = &agentTrapSender();
    startTask(agent, 65536);
  }
  if (swFeatures() & FEATURE_MAIL) {
    // The simulated appliance's Notify clock steps over a wait when a test asks.
    NotifyClock* clock = platform::simulated() ? &steppedNotifyClock() : nullptr;
    startTask(new NotifyTask(trapSinkConfigured, clock, traps), TASK_STACK);
  }
  if (!gpioDevice.ledController()) startTask(new BlinkerTask(blinkerStatusKind), TASK_STACK);
  startTask(new LazyHubWatcherTask, TASK_STACK);
}

// The start made known: the relay's restart event and the address announced on the network.
void announceStart() {
  relayOnEvent(RELAY_RESTART);
  lastSecondTick = nowTicks();
  activeNetIf.load()->sendGratuitousArp(netparams::address("ip_addr"));
}

}  // namespace

// The phases in their order; each relies on those before it.
void startUp() {
  prepareProcess();
  const std::string paramFile = platform::path("/etc/params.dat");
  loadParameters(paramFile);
  startSimulation();
  startDevices(paramFile);
  startLink();
  prepareServices();
  configureInterface(paramFile);
  startServices();
  announceStart();
}

void superviseDevices() {
  const int64_t now = nowTicks();
  const bool secondPassed = now - lastSecondTick >= 101;
  if (secondPassed && productParams().product_id == 337) watchCardReader(gpioDevice, cardPresence);
  if (secondPassed) {
    if (loadSampleDue(loadCountdown, params::intValue("cpuLoadPoll"))) sampleLoad();
    // The device restarts to change between the wired and the wireless interface.
    if (linkWatch.interfaceSwitchDue()) ++shutdownCount;
    if (++displayCadence >= 2) {
      gpioDevice.display()->refresh();
      displayCadence = 0;
    }
    linkWatch.watchLink();
    if ((swFeatures() & FEATURE_RELAY) && params::listIs("relay_ctrl", "eve"))
      watchPowerInputs(gpioDevice, powerInputs);
    lastSecondTick = now;
  }
  // Ports whose power-off period is over get their power back.
  portPowerTick();
}

void cleanUpDevices() {
  // The stopping line needs the address, which the next step takes away.
  stopSysLog();
  NetIf& net = *activeNetIf.load();
  net.setAddress(ipAnyV4);
  net.setDown();
  if (hasIpv6() && params::isOn("ipv6")) {
    net.setIpv6Address(false);
    net.setIpv6Route(false);
  }
  gpioDevice.close();
  CertRequest::release();
  flushInputRules();
  if (platform::simulated()) platform::simUsb().stopControl();
  if (swFeatures() & FEATURE_ACCESS) net.removeAllEntries();
  // Also installs an image an update left, for the next start.
  unmountRomfs();
  // Tasks still running may hold parameters: the frame then ends the process
  // without freeing anything, and so does this.
  if (Task::count() == 0) ptable::destroyAll();
}
