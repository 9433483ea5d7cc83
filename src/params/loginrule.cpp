// The rule that login needs an administrator's password.
#include "params/loginrule.h"

#include <cstring>

#include "params/ptable.h"

namespace params {

bool loginWithoutPassword(bool sessKeysOn, const char* adminPwd) {
  if (!sessKeysOn) return false;
  if (adminPwd != nullptr && std::strcmp(adminPwd, "****") != 0) return adminPwd[0] == 0;
  Param* stored = ptable::find("admin_pwd");
  return stored == nullptr || stored->hasValue() == 0;
}

bool refuseLoginWithoutPassword() {
  Param* sessKeys = ptable::find("sessKeys");
  if (sessKeys == nullptr || sessKeys->isOn() == 0 || !loginWithoutPassword(true)) return false;
  Param* adminPwd = ptable::find("admin_pwd");
  if (!sessKeys->modified() && !(adminPwd != nullptr && adminPwd->modified())) return false;
  // Switched on by these lines, the store's flip clears the mark again; on from before, the
  // change to off is marked and collected.
  return sessKeys->store("off", -1) != 0;
}

}  // namespace params
