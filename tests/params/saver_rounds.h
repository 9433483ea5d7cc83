#pragma once
// The values of one round of the saving helper: everything it changes is set
// from the round number alone, so a test can rebuild the file of any round.
#include <string>

#include "params/ptable.h"

inline void applySaverRound(int round) {
  auto* life = static_cast<IntParam*>(ptable::find("life"));
  life->setInRange(round);
  // The file's length changes from round to round, so a cut file shows.
  std::string text(static_cast<size_t>(round % 200), static_cast<char>('a' + round % 26));
  ptable::find("auth_wpa_addon")->set(text.c_str(), static_cast<int>(text.size()));
  std::string name = "round " + std::to_string(round);
  ptable::find("sys_name")->set(name.c_str(), -1);
  ptable::find("zem_port")->set(std::to_string(1000 + round % 60000).c_str(), -1);
  ptable::find("dns")->set(round % 2 ? "off" : "on", -1);
}
