#pragma once
// Login (sessKeys on) is in force only with a password for the administrator: with an empty
// admin_pwd, anyone who types the administrator's name would be let in. Every way of changing
// sessKeys or admin_pwd goes through this rule: the login settings form, the SNMP write, the
// mail command and the parameter upload. A parameter file read at the start is taken as it is.

namespace params {

// Whether login would be in force without an administrator's password: sessKeysOn is the
// sessKeys a change leaves, adminPwd the admin_pwd it leaves (null, or the "****" a page shows
// for a stored password: the stored one stays).
bool loginWithoutPassword(bool sessKeysOn, const char* adminPwd = nullptr);

// For lines of parameters applied but not yet collected (an upload, a mail command): when they
// switched sessKeys on, or emptied admin_pwd, and login is now on without an administrator's
// password, sessKeys goes back off (the value refused). True when it did.
bool refuseLoginWithoutPassword();

}  // namespace params
