// Login, logout and the login settings' session counts.
#include <cstring>
#include <string>

#include "core/utils.h"
#include "pages/http.h"
#include "params/lookup.h"
#include "web/access.h"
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
    request.setVar(
        "ErrMsg", getmuText("The user name is incorrect. Type your user name and password again."),
        0);
    return 1;
  }
  // The stored text: what the page shows for a secret ("****") opens nothing.
  if (!password || params::text(passwordParam) != password) {
    request.setVar("ErrMsg",
                   getmuText("The password is incorrect. Check your user name, then type your "
                             "password again."),
                   0);
    request.setVarEscaped("LLoginName", name);
    return 1;
  }
  WebSession session;
  if (sessionTable().create(level, account, level, sessionTicks(), &session) < 0) {
    request.setVar(
        "ErrMsg",
        getmuText("The maximum number of users has been reached. Please try again later."), 0);
    return 1;
  }
  // The key stays away from scripts and from requests other sites make the browser send.
  const std::string cookie =
      std::string("Set-Cookie: SessKey=") + session.key + "; PATH=/; HttpOnly; SameSite=Strict";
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

int httpSecurityPage(HttpConnection& request) {
  const int result = submitForm(request);
  if (result != 1) return result;
  int admins = 0;
  int users = 0;
  sessionTable().count(&admins, &users, sessionTicks());
  request.setVarf("AnyOpenSess", "%d", users);
  request.setVarf("AdmOpenSess", "%d", admins);
  request.setVarf("UsedSess", "%d", users + admins);
  request.setVarf("AvailSess", "%d", SessionTable::kLoginSlots);
  return 1;
}
