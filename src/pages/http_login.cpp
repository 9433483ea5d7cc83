// Login, logout and the login settings' session counts.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/tlsconn.h"
#include "core/utils.h"
#include "pages/http.h"
#include "params/loginrule.h"
#include "params/lookup.h"
#include "params/ptable.h"
#include "web/access.h"
#include "web/loginguard.h"
#include "web/sessions.h"

int loginPage(HttpConnection& request) {
  // Without login the start page is the way in.
  if (!params::isOn("sessKeys")) {
    request.redirect("/start.html", false, nullptr);
    return DONE;
  }
  const char* action = request.formArg("action");
  if (!action || strcmp(action, "set") != 0) return 1;
  const char* name = request.formArg("name");
  const char* password = request.formArg("pwd");
  auto wrongPassword = [&] {
    request.setVar("ErrMsg",
                   getmuText("The password is incorrect. Check your user name, then type your "
                             "password again."),
                   0);
    request.setVarEscaped("LLoginName", name);
    return 1;
  };
  // Guessing is slowed per client address; an attempt beyond those its address may have under
  // way is refused unchecked, in the words of a wrong password.
  LoginGuard::Attempt attempt(loginGuard(), request.conn ? request.conn->peerAddr : IpAddr(),
                              sessionTicks());
  if (!attempt.admitted()) return wrongPassword();
  // The administrator's name is tried first: with equal names only its password opens it.
  std::string account;
  const char* passwordParam;
  int level;
  if (name && name == (account = params::text("admin_name"))) {
    passwordParam = "admin_pwd";
    level = 3;
  } else if (name && name == (account = params::text("any_name"))) {
    passwordParam = "any_pwd";
    level = 2;
  } else {
    attempt.failed();
    request.setVar(
        "ErrMsg", getmuText("The user name is incorrect. Type your user name and password again."),
        0);
    return 1;
  }
  // The stored text: what the page shows for a secret ("****") opens nothing.
  if (!password || params::text(passwordParam) != password) {
    attempt.failed();
    return wrongPassword();
  }
  attempt.succeeded();
  WebSession session;
  if (sessionTable().create(level, account, level, sessionTicks(), &session) < 0) {
    request.setVar(
        "ErrMsg",
        getmuText("The maximum number of users has been reached. Please try again later."), 0);
    return 1;
  }
  // The key stays away from scripts and from requests other sites make the browser send; a
  // key given over HTTPS never goes out over plain HTTP.
  const bool tls = request.conn && request.conn->tls;
  const std::string cookie = std::string("Set-Cookie: SessKey=") + session.key +
                             "; PATH=/; HttpOnly; SameSite=Strict" + (tls ? "; Secure" : "");
  request.redirect("/start.html", false, cookie.c_str());
  return DONE;
}

int exitPage(HttpConnection& request) {
  size_t length = 0;
  if (const char* key = sessionKeyOf(request.cookie, &length))
    sessionTable().end(key, length, sessionTicks());
  // The session the access check has just put into the page variables is gone.
  request.clearVars();
  WebAccessManager* manager = webManager.load();
  return manager ? manager->show_page(request, "/index.html") : 0;
}

namespace {

// The password fields of the login settings form: the parameter, the account it belongs to and
// the page variables of its least and greatest length.
struct PasswordField {
  const char* param;
  const char* account;
  const char* minVar;
  const char* maxVar;
};
constexpr PasswordField kPasswordFields[] = {
    {"admin_pwd", "Administrator", "AdminPwdMin", "AdminPwdMax"},
    {"any_pwd", "User", "AnyPwdMin", "AnyPwdMax"}};

// Why the login settings form is not taken as it was sent, "" when it is: a password field
// whose value its parameter refuses, or login left in force without an administrator's
// password. The form's fields are set one after the other, so the last value of a field that
// its parameter takes is the one that stays.
std::string loginSettingsRefusal(HttpConnection& request) {
  char text[256];
  for (const PasswordField& field : kPasswordFields) {
    Param* param = ptable::find(field.param);
    if (!param) continue;
    for (const std::string& value : request.formParamValues(field.param)) {
      // What the page shows for a stored password keeps it.
      if (value == "****" || param->validate(value.c_str())) continue;
      const ParamLimits* limits = param->limits();
      const int length = int(value.size());
      if (limits && (length < limits->min || length > limits->max))
        snprintf(text, sizeof text, getmuText("%s: the password must have %d to %d characters."),
                 getmuText(field.account), limits->min, limits->max);
      else
        snprintf(text, sizeof text,
                 getmuText("%s: the password holds characters that are not allowed."),
                 getmuText(field.account));
      return text;
    }
  }
  bool sessKeys = params::isOn("sessKeys");
  for (const std::string& value : request.formParamValues("sessKeys")) {
    if (value == "on" || value == "off") sessKeys = value == "on";
  }
  const std::vector<std::string> adminPwd = request.formParamValues("admin_pwd");
  if (params::loginWithoutPassword(sessKeys,
                                   adminPwd.empty() ? nullptr : adminPwd.back().c_str()))
    return getmuText("Login cannot be switched on without a password for the administrator.");
  return "";
}

}  // namespace

int httpSecurityPage(HttpConnection& request) {
  // A refused form sets nothing: the page shows the stored values and the reason.
  const char* action = request.formArg("action");
  const std::string refusal =
      action && strcmp(action, "set") == 0 ? loginSettingsRefusal(request) : std::string();
  if (!refusal.empty()) {
    request.setVar("ErrMsg", refusal.c_str(), 0);
  } else {
    const int result = submitForm(request);
    if (result != 1) return result;
  }
  int admins = 0;
  int users = 0;
  sessionTable().count(&admins, &users, sessionTicks());
  request.setVarNumber("AnyOpenSess", users);
  request.setVarNumber("AdmOpenSess", admins);
  request.setVarNumber("UsedSess", users + admins);
  request.setVarNumber("AvailSess", SessionTable::kLoginSlots);
  // The password fields take the lengths their parameters take.
  for (const PasswordField& field : kPasswordFields) {
    const Param* param = ptable::find(field.param);
    if (!param || !param->limits()) continue;
    request.setVarf(field.minVar, "%d", param->limits()->min);
    request.setVarf(field.maxVar, "%d", param->limits()->max);
  }
  return 1;
}
