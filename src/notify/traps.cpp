// The bindings of event traps and the trap sender.
#include "notify/traps.h"

#include <string>

#include "notify/hooks.h"
#include "notify/notify.h"

namespace {

struct KindRow {
  uint32_t bits;
  int kind;
  const char* text;
};
constexpr KindRow kKinds[] = {
    {NOTIFY_USB_CONNECT, 5, "device connected: "},
    {NOTIFY_USB_DISCONNECT, 6, "device disconnected"},
    {NOTIFY_USB_ATTACH, 3, "device attached"},
    {NOTIFY_USB_DETACH, 4, "device detached"},
    {NOTIFY_POWER, 11, "power supply event"},
    {NOTIFY_CARD_IN, 12, " SDCard is plugged in"},
    {NOTIFY_CARD_OUT, 13, " SDCard is plugged out"},
    {NOTIFY_CARD_MISSING, 14, " SDCard is missing"},
    {NOTIFY_CARD_UNUSABLE, 15, " SDCard is unusable"},
    {NOTIFY_CARD_READONLY, 16, " SDCard is write protected"},
    {NOTIFY_LINK, 17, "network link event"},
};
constexpr KindRow kUnknown = {0, 1, "device unknown event"};

const KindRow& rowOf(uint32_t bits) {
  for (const KindRow& row : kKinds)
    if (row.bits == bits) return row;
  return kUnknown;
}

// Events with any of these bits carry no device texts.
constexpr uint32_t kWithoutTexts = NOTIFY_POWER | NOTIFY_CARD_IN | NOTIFY_CARD_OUT |
                                    NOTIFY_CARD_MISSING | NOTIFY_CARD_UNUSABLE |
                                    NOTIFY_CARD_READONLY | NOTIFY_LINK;

// The address in a port's owner text ("name (ADDRESS)" or "ADDRESS", the address "ddd.ddd.ddd.ddd"
// or "----" for an IPv6 client); empty when the text holds none.
std::string ownerAddress(const char* owner) {
  std::string text(owner);
  if (!text.empty() && text.back() == ')') {
    const size_t open = text.rfind('(');
    if (open == std::string::npos) return {};
    text = text.substr(open + 1, text.size() - open - 2);
  }
  if (text == "----") return text;
  if (text.size() != 15) return {};
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dot = i % 4 == 3;
    if (dot ? text[i] != '.' : (text[i] < '0' || text[i] > '9')) return {};
  }
  return text;
}

}  // namespace

int trapKind(uint32_t bits) { return rowOf(bits).kind; }

const char* trapText(uint32_t bits) { return rowOf(bits).text; }

std::vector<TrapBinding> NotifyTask::trapVarbinds(const NotifyEvent& entry) {
  std::string text = trapText(entry.bits);
  if (entry.bits == NOTIFY_USB_CONNECT) {
    // The holder of the event: by the time the trap goes out the client may have gone or
    // another one taken the port over, so the port table is asked only when the event's
    // owner text holds no address.
    const std::string recorded = ownerAddress(entry.owner);
    char address[64];
    const auto lookup = notifyHooks().portOwner;
    if (!recorded.empty()) {
      text += recorded;
    } else if (lookup && lookup(entry.port, address, sizeof address) > 0) {
      text += address;
    }
  }
  std::vector<TrapBinding> out{
      {{2, 51, 1}, TrapBinding::kInteger, trapKind(entry.bits), {}},
      {{2, 51, 2}, TrapBinding::kInteger, entry.port, {}},
      {{2, 51, 3}, TrapBinding::kOctetString, 0, std::move(text)},
  };
  if (!(entry.bits & kWithoutTexts)) {
    out.push_back({{2, 51, 4}, TrapBinding::kOctetString, 0, entry.manufacturer});
    out.push_back({{2, 51, 6}, TrapBinding::kOctetString, 0, entry.product});
    out.push_back({{2, 51, 8}, TrapBinding::kOctetString, 0, entry.serial});
  }
  return out;
}
