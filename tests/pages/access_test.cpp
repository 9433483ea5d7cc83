// The access check over the appliance's page table with the session clock stepped: login off,
// the forms of the Cookie header, levels and the reserved slot, the idle time-out and renewal;
// and the login, logout and session-count pages as handlers, with the brake on guessed
// passwords (its pauses recorded, not waited).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/process.h"
#include "core/tlsconn.h"
#include "pages/http.h"
#include "pages/pagetable.h"
#include "params/lookup.h"
#include "params/param.h"
#include "params/pfile.h"
#include "params/ptable.h"
#include "platform/paths.h"
#include "support/session_root.h"
#include "web/access.h"
#include "web/loginguard.h"
#include "web/sessions.h"

namespace {

constexpr int64_t kSecond = 100;
constexpr int64_t kStart = 1000000;

std::atomic<int64_t> ticks{kStart};
int64_t testClock() { return ticks.load(); }

// The pauses the login asked for, in order. A pause runs what a test gave it for meanwhile
// (once), the way other connection tasks run while one waits.
std::vector<int64_t> pauses;
std::function<void()> duringPause;
void recordPause(int64_t length) {
  pauses.push_back(length);
  if (auto f = std::exchange(duringPause, nullptr)) f();
}

void setParam(const char* name, const char* value) {
  Param* p = ptable::find(name);
  ASSERT_NE(p, nullptr) << name;
  ASSERT_NE(p->set(value, -1), 0) << name << "=" << value;
}

int rowOf(const char* path) {
  for (int i = 0; i < kPageRows; ++i)
    if (strcmp(PageTable[i].path, path) == 0) return i;
  ADD_FAILURE() << "no row " << path;
  return -1;
}

std::string var(const HttpConnection& r, const char* name) {
  const char* v = r.pageVar(name);
  return v ? v : "(unset)";
}

class AccessTest : public SessionRoot {
protected:
  void SetUp() override {
    SessionRoot::SetUp();
    ticks = kStart;
    setSessionClock(testClock);
    loginGuard().clear();
    pauses.clear();
    setLoginPause(recordPause);
    webManager = new WebAccessManager(PageTable, kPageRows);
    setParam("sessKeys", "on");
    setParam("admin_pwd", "adminpass1");
    setParam("any_pwd", "userpass12");
  }

  void TearDown() override {
    delete webManager.exchange(nullptr);
    setLoginPause(nullptr);
    duringPause = nullptr;
    loginGuard().clear();
    setSessionClock(nullptr);
    SessionRoot::TearDown();
  }

  // A request for path with the Cookie header value cookie (none for null).
  std::unique_ptr<HttpConnection> request(const char* path, const char* cookie) {
    auto r = std::make_unique<HttpConnection>(nullptr);
    r->pageIndex = rowOf(path);
    cookies_.emplace_back(cookie ? cookie : "");
    r->cookie = cookie ? cookies_.back().c_str() : nullptr;
    return r;
  }

  int check(HttpConnection& r) { return webManager.load()->checkAccess(r.pageIndex, r); }

  // A login of the given level now: its key.
  std::string login(int level) {
    WebSession s;
    EXPECT_GE(sessionTable().create(level, level == 3 ? "Admin" : "User", level, ticks, &s), 0);
    return s.key;
  }

  std::vector<std::string> cookies_{};
};

TEST_F(AccessTest, LoginOffMakesEveryVisitorTheAdministrator) {
  setParam("sessKeys", "off");
  setParam("admin_name", "<Chef>");
  for (const char* path : {"/index.html", "/start.html", "/sitemap.html", "/network/ipv4.html",
                           "/maintenance/updatecheck.html", "/bin/cpu.bmp"}) {
    SCOPED_TRACE(path);
    auto r = request(path, nullptr);
    EXPECT_EQ(check(*r), 1);
    EXPECT_EQ(var(*r, "SessUsr"), "&lt;Chef&gt;");
    EXPECT_EQ(var(*r, "SessAdm"), "1");
    EXPECT_EQ(r->sessionLevel, -1);
  }
}

TEST_F(AccessTest, CookieFormsAndLevels) {
  const std::string user = login(2);
  const std::string admin = login(3);
  const std::string u = "SessKey=" + user;
  const std::string a = "SessKey=" + admin;
  const std::string notLoggedIn = "Illegal request.You are not logged in.";
  struct Row {
    const char* path;
    std::string cookie;  // "-": no Cookie header
    int result;
    std::string errMsg;   // "(unset)" when none
    std::string sessUsr;  // "(unset)" when none
    int level;            // the request's sessionLevel afterwards
  };
  const std::vector<Row> rows = {
      {"/index.html", "-", 1, "(unset)", "(unset)", -1},
      {"/help/helpen.html", "SessKey=nonsense", 1, "(unset)", "(unset)", -1},
      {"/contact.html", "-", 1, "(unset)", "(unset)", -1},
      {"/contact.html", "SessKey=0123456789abcdef", 1, "(unset)", "(unset)", -1},
      {"/contact.html", u, 1, "(unset)", "User", 2},
      {"/start.html", "-", 0, notLoggedIn, "(unset)", -1},
      {"/start.html", "SessKeys=" + user, 0, notLoggedIn, "(unset)", -1},
      {"/start.html", "a=SessKey; " + u, 0, notLoggedIn, "(unset)", -1},
      {"/start.html", "SessKey=" + user.substr(0, 15), 0, "Invalid session key", "(unset)", -1},
      {"/start.html", "SessKey=0123456789abcdef", 0, "Invalid session key", "(unset)", -1},
      {"/start.html", "x" + u, 1, "(unset)", "User", 2},
      {"/start.html", "a=1; b=2; " + u + "; c=3", 1, "(unset)", "User", 2},
      {"/start.html", u + "trailing", 1, "(unset)", "User", 2},
      {"/network/ipv4.html", u, 0, "Insufficient rights", "(unset)", -1},
      {"/network/ipv4.html", a, 1, "(unset)", "Admin", 3},
      {"/maintenance/updatecheck.html", a, 1, "(unset)", "Admin", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.path) + " Cookie: " + row.cookie);
    auto r = request(row.path, row.cookie == "-" ? nullptr : row.cookie.c_str());
    EXPECT_EQ(check(*r), row.result);
    EXPECT_EQ(var(*r, "ErrMsg"), row.errMsg);
    EXPECT_EQ(var(*r, "SessUsr"), row.sessUsr);
    EXPECT_EQ(r->sessionLevel, row.level);
    EXPECT_EQ(var(*r, "SessGod"), "(unset)");
    if (row.level >= 2) {
      EXPECT_EQ(var(*r, "SessAdm"), row.level == 3 ? "1" : "0");
      EXPECT_EQ(var(*r, "SessKey"), row.level == 3 ? admin : user);
    }
  }
}

TEST_F(AccessTest, IdleTimeOutAndRenewal) {
  const std::string key = login(2);
  const std::string cookie = "SessKey=" + key;
  auto lastUse = [&] {
    return sessionTable().slot(sessionTable().find(key.data(), 16, false, ticks)).lastUse;
  };
  // Pages that do not renew leave the last use where it was; the others move it.
  ticks += 600 * kSecond;
  for (const char* path : {"/help/helpen.html", "/contact.html"}) {
    auto r = request(path, cookie.c_str());
    EXPECT_EQ(check(*r), 1) << path;
  }
  EXPECT_EQ(lastUse(), kStart + 600 * kSecond) << "the contact page renews";
  // 600.99 s after the last renewal the session holds, 601 s after it is gone.
  const int64_t renewed = lastUse();
  ticks = renewed + 60099;
  {
    auto r = request("/start.html", cookie.c_str());
    EXPECT_EQ(check(*r), 1);
  }
  ticks += 60100;
  for (const char* reason : {"Session key timed out", "Invalid session key"}) {
    auto r = request("/start.html", cookie.c_str());
    EXPECT_EQ(check(*r), 0);
    EXPECT_EQ(var(*r, "ErrMsg"), reason);
  }
  // Without the timer a session never expires; the update check does not renew.
  setParam("sessKeyTimer", "off");
  const std::string admin = login(3);
  const std::string adminCookie = "SessKey=" + admin;
  const int64_t created = ticks;
  ticks += 1000000 * kSecond;
  auto r = request("/maintenance/updatecheck.html", adminCookie.c_str());
  EXPECT_EQ(check(*r), 1);
  EXPECT_EQ(sessionTable().slot(sessionTable().find(admin.data(), 16, false, ticks)).lastUse, created);
}

TEST_F(AccessTest, ReservedSlotPassesOnlyItsOwnLevel) {
  WebSession special;
  special.open(4, "Service", 4, ticks);
  sessionTable().put(SessionTable::kSlots - 1, special);
  const std::string cookie = std::string("SessKey=") + special.key;
  for (const char* path : {"/start.html", "/network/ipv4.html"}) {
    SCOPED_TRACE(path);
    auto r = request(path, cookie.c_str());
    EXPECT_EQ(check(*r), 0);
    EXPECT_EQ(var(*r, "ErrMsg"), "Insufficient rights");
    EXPECT_EQ(var(*r, "SessGod"), "1");
  }
  auto open = request("/contact.html", cookie.c_str());
  EXPECT_EQ(check(*open), 1);
  EXPECT_EQ(var(*open, "SessGod"), "1");
  EXPECT_EQ(var(*open, "SessAdm"), "0");
  // A table with a row of level 4: the reserved session passes it, an administrator does not.
  PageEntry rows[] = {{"soSimple", 0, 1, 0, nullptr}, {"/service.html", 4, 0, 1, nullptr}};
  WebAccessManager manager(rows, 2);
  HttpConnection god(nullptr);
  god.cookie = cookie.c_str();
  EXPECT_EQ(manager.checkAccess(1, god), 1);
  EXPECT_EQ(god.sessionLevel, 4);
  const std::string adminCookie = "SessKey=" + login(3);
  HttpConnection admin(nullptr);
  admin.cookie = adminCookie.c_str();
  EXPECT_EQ(manager.checkAccess(1, admin), 0);
  EXPECT_STREQ(admin.pageVar("ErrMsg"), "Insufficient rights");
}

// A login form posted to the login page; the handler's result.
int postLogin(HttpConnection& r, const std::string& body) {
  r.formStart = body.c_str();
  r.formEnd = body.c_str() + body.size();
  return loginPage(r);
}

TEST_F(AccessTest, RefusedLogins) {
  const std::string wrongPassword =
      "The password is incorrect. Check your user name, then type your password again.";
  const std::string wrongName = "The user name is incorrect. Type your user name and password again.";
  struct Row {
    std::string body;
    std::string errMsg;
    std::string shownName;
  };
  const std::vector<Row> rows = {
      {"name=Admin&pwd=adminpass1", "(unset)", "(unset)"},  // no action=set: the form
      {"action=set&name=Admin&pwd=wrong", wrongPassword, "Admin"},
      {"action=set&name=Admin&pwd=****", wrongPassword, "Admin"},
      {"action=set&name=Admin&pwd=%2A%2A%2A%2A", wrongPassword, "Admin"},
      {"action=set&name=Admin", wrongPassword, "Admin"},
      {"action=set&name=Admin&pwd=", wrongPassword, "Admin"},
      {"action=set&name=User&pwd=adminpass1", wrongPassword, "User"},
      {"action=set&name=Nobody&pwd=x", wrongName, "(unset)"},
      {"action=set&pwd=adminpass1", wrongName, "(unset)"},
      {"action=set&name=%3Cb%3E&pwd=x", wrongName, "(unset)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    auto r = request("/index.html", nullptr);
    EXPECT_EQ(postLogin(*r, row.body), 1);
    EXPECT_EQ(var(*r, "ErrMsg"), row.errMsg);
    EXPECT_EQ(var(*r, "LLoginName"), row.shownName);
  }
  // With both accounts of one name only the administrator's password opens it.
  setParam("any_name", "Admin");
  auto r = request("/index.html", nullptr);
  EXPECT_EQ(postLogin(*r, "action=set&name=Admin&pwd=userpass12"), 1);
  EXPECT_EQ(var(*r, "ErrMsg"), wrongPassword);
  // The entered name comes back escaped.
  setParam("admin_name", "<b>");
  auto escaped = request("/index.html", nullptr);
  EXPECT_EQ(postLogin(*escaped, "action=set&name=%3Cb%3E&pwd=x"), 1);
  EXPECT_EQ(var(*escaped, "LLoginName"), "&lt;b&gt;");
  int admins = -1;
  int users = -1;
  sessionTable().count(&admins, &users, ticks);
  EXPECT_EQ(admins + users, 0);
}

// The login settings form is taken whole or not at all: a password its parameter refuses, or
// login left on without an administrator's password, is named on the page and sets nothing.
TEST_F(AccessTest, LoginSettingsFormTakesAllFieldsOrNone) {
  mkdir((root_ + "/etc").c_str(), 0700);
  const std::string adminRange = "Administrator: the password must have 8 to 64 characters.";
  const std::string userRange = "User: the password must have 8 to 64 characters.";
  const std::string noAdmin =
      "Login cannot be switched on without a password for the administrator.";
  const std::string changed = "Parameters have been changed.";
  // The fields as the page's form sends them: the check box's hidden "off", then its "on".
  const std::string on = "action=set&sessKeys=off&sessKeys=on";
  struct Row {
    const char* what;
    const char* stored;  // sessKeys and admin_pwd before, any_pwd empty
    std::string form;
    std::string errMsg, headInfo;
    const char* sessKeys;  // after, and the passwords as stored
    std::string adminPwd, anyPwd;
  };
  const std::vector<Row> rows = {
      {"7 characters", "off", on + "&admin_pwd=short7x&any_pwd=userpass12", adminRange, "(unset)",
       "off", "", ""},
      {"7 characters, login off", "off", "action=set&sessKeys=off&admin_pwd=short7x", adminRange,
       "(unset)", "off", "", ""},
      {"65 characters", "off", on + "&admin_pwd=" + std::string(65, 'a'), adminRange, "(unset)",
       "off", "", ""},
      {"the user's too short", "off", on + "&admin_pwd=adminpass1&any_pwd=short7x", userRange,
       "(unset)", "off", "", ""},
      {"a control character", "off", on + "&admin_pwd=admin%0Apass1",
       "Administrator: the password holds characters that are not allowed.", "(unset)", "off", "",
       ""},
      {"login without a password", "off", on + "&admin_pwd=&any_pwd=userpass12", noAdmin,
       "(unset)", "off", "", ""},
      {"login without the field", "off", on + "&sys_name=kept", noAdmin, "(unset)", "off", "", ""},
      {"the last field of a name stays", "off", on + "&admin_pwd=adminpass1&admin_pwd=", noAdmin,
       "(unset)", "off", "", ""},
      {"login with both passwords", "off", on + "&admin_pwd=adminpass1&any_pwd=userpass12", "(unset)",
       changed, "on", "adminpass1", "userpass12"},
      {"a password of 8 and one of 64", "off",
       on + "&admin_pwd=adminpa8&any_pwd=" + std::string(64, 'u'), "(unset)", changed, "on",
       "adminpa8", std::string(64, 'u')},
      {"the shown passwords sent back", "on", on + "&admin_pwd=****&any_pwd=****", "(unset)",
       "(unset)", "on", "adminpass1", ""},
      {"the password emptied while on", "on", on + "&admin_pwd=", noAdmin, "(unset)", "on",
       "adminpass1", ""},
      {"login off, passwords emptied", "on", "action=set&sessKeys=off&admin_pwd=&any_pwd=",
       "(unset)", changed, "off", "", ""},
      {"not sent", "off", "sessKeys=on&admin_pwd=short7x", "(unset)", "(unset)", "off", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    setParam("sessKeys", "off");
    setParam("admin_pwd", std::strcmp(row.stored, "on") == 0 ? "adminpass1" : "");
    setParam("sessKeys", row.stored);
    ptable::find("any_pwd")->set("", -1);
    ptable::find("sys_name")->set("", -1);
    ptable::commit();
    struct stat before {};
    stat((root_ + "/etc/params.dat").c_str(), &before);
    auto r = request("/security/http.html", nullptr);
    r->formStart = row.form.c_str();
    r->formEnd = row.form.c_str() + row.form.size();
    EXPECT_EQ(httpSecurityPage(*r), 1);
    EXPECT_EQ(var(*r, "ErrMsg"), row.errMsg);
    EXPECT_EQ(var(*r, "HeadInfo"), row.headInfo);
    EXPECT_EQ(params::text("admin_pwd"), row.adminPwd);
    EXPECT_EQ(params::text("any_pwd"), row.anyPwd);
    EXPECT_EQ(params::isOn("sessKeys"), std::strcmp(row.sessKeys, "on") == 0);
    EXPECT_EQ(params::text("sys_name"), "");
    // A form that changes nothing saves nothing.
    if (row.headInfo == "(unset)") {
      struct stat after {};
      stat((root_ + "/etc/params.dat").c_str(), &after);
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
    // The fields' lengths come from the parameters.
    EXPECT_EQ(var(*r, "AdminPwdMin") + ".." + var(*r, "AdminPwdMax"), "8..64");
    EXPECT_EQ(var(*r, "AnyPwdMin") + ".." + var(*r, "AnyPwdMax"), "8..64");
  }
}

TEST_F(AccessTest, LogoutAndSessionCounts) {
  login(2);
  login(2);
  const std::string admin = login(3);
  auto stats = request("/security/http.html", nullptr);
  EXPECT_EQ(httpSecurityPage(*stats), 1);
  for (const auto& [name, value] :
       {std::pair{"AnyOpenSess", "2"}, {"AdmOpenSess", "1"}, {"UsedSess", "3"}, {"AvailSess", "16"}})
    EXPECT_EQ(var(*stats, name), value) << name;
  // The logout finds the key behind other cookies, ends the session and shows the login form
  // without the session's variables.
  const std::string cookie = "a=1; b=2; SessKey=" + admin;
  auto r = request("/exit.html", cookie.c_str());
  ASSERT_EQ(check(*r), 1);
  EXPECT_EQ(var(*r, "SessUsr"), "Admin");
  const int result = exitPage(*r);
  ASSERT_EQ(result & 0xff, BUFFER_READ);
  char line[64] = {};
  EXPECT_GT(read(result >> 8, line, sizeof line - 1), 0);
  close(result >> 8);
  EXPECT_STREQ(line, "{./index.html}\n");
  EXPECT_EQ(var(*r, "SessUsr"), "(unset)");
  EXPECT_EQ(var(*r, "SessKey"), "(unset)");
  EXPECT_EQ(sessionTable().find(admin.data(), 16, false, ticks), -1);
  auto again = request("/start.html", cookie.c_str());
  EXPECT_EQ(check(*again), 0);
}

// A login form posted from a client address: the handler's result and the message it set.
struct Posted {
  int result = -1;
  std::string message;
};

Posted postFrom(const std::string& address, const std::string& body) {
  auto* c = new Connection(nullptr, nullptr, -1);
  c->peerAddr.fromText(address.c_str());
  HttpConnection r(c);
  r.pageIndex = rowOf("/index.html");
  const int result = postLogin(r, body);
  return {result, var(r, "ErrMsg")};
}

const std::string kWrong = "action=set&name=Admin&pwd=guess";
const std::string kRight = "action=set&name=Admin&pwd=adminpass1";

TEST_F(AccessTest, FailedLoginsPausedByClientAddress) {
  struct Step {
    int64_t at;  // ticks after the row's start
    std::string from;
    std::string form;
    int64_t pause;  // ticks; 0: answered at once
  };
  // Attempts of one form from an address at one time, with the pauses in seconds they ask for.
  auto tries = [](int64_t at, const std::string& from, const std::string& form,
                  std::vector<int64_t> seconds) {
    std::vector<Step> steps;
    for (int64_t s : seconds) steps.push_back({at, from, form, s * kSecond});
    return steps;
  };
  auto cat = [](std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> steps;
    for (const auto& p : parts) steps.insert(steps.end(), p.begin(), p.end());
    return steps;
  };
  // One failure each from 63 addresses.
  auto others = [&](int64_t at) {
    std::vector<Step> steps;
    for (int i = 1; i <= 63; ++i)
      steps.push_back({at, "198.51.100." + std::to_string(i), kWrong, 0});
    return steps;
  };
  const std::string a = "192.0.2.7";
  const std::string noName = "action=set&name=Nobody&pwd=adminpass1";
  const std::string noPassword = "action=set&name=User";
  constexpr int64_t kMinute = 60 * kSecond;
  const std::vector<std::pair<const char*, std::vector<Step>>> rows = {
      {"doubling from the third failure up to 30 s",
       tries(0, a, kWrong, {0, 0, 1, 2, 4, 8, 16, 30, 30})},
      {"unknown names and missing passwords count as failures",
       cat({tries(0, a, noName, {0, 0, 1}), tries(0, a, noPassword, {2})})},
      {"a login starts the address afresh",
       cat({tries(0, a, kWrong, {0, 0, 1}), tries(0, a, kRight, {0}), tries(0, a, kWrong, {0, 0, 1})})},
      {"15 minutes after the last failure the address starts afresh",
       cat({tries(0, a, kWrong, {0, 0, 1}), tries(15 * kMinute - 1, a, kWrong, {2}),
            tries(30 * kMinute - 1, a, kWrong, {0, 0, 1})})},
      {"each address counts its own; an IPv4 client mapped or not is one",
       cat({tries(0, a, kWrong, {0, 0, 1, 2}), tries(0, "192.0.2.8", kWrong, {0, 0}),
            tries(0, "192.0.2.8", kRight, {0}), tries(0, a, kWrong, {4}),
            tries(0, "::ffff:192.0.2.7", kWrong, {8}), tries(0, "2001:db8::7", kWrong, {0})})},
      {"64 addresses tracked: a new one pushes out the one idle longest",
       cat({tries(0, "192.0.2.9", kWrong, {0}), tries(0, a, kWrong, {0, 0}),
            tries(kSecond, "192.0.2.9", kWrong, {0}), others(2 * kSecond),
            tries(3 * kSecond, "192.0.2.9", kWrong, {1}), tries(3 * kSecond, a, kWrong, {0})})},
  };
  for (const auto& [what, steps] : rows) {
    SCOPED_TRACE(what);
    loginGuard().clear();
    sessionTable().clearAll();
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& step = steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + " from " + step.from + ": " + step.form);
      ticks = kStart + step.at;
      pauses.clear();
      const Posted posted = postFrom(step.from, step.form);
      EXPECT_EQ(posted.result, step.form == kRight ? int(DONE) : 1) << posted.message;
      EXPECT_EQ(pauses, step.pause ? std::vector<int64_t>{step.pause} : std::vector<int64_t>{});
    }
  }
}

TEST_F(AccessTest, ThirdAttemptOfAnAddressUnderWayRefusedUnchecked) {
  const std::string a = "192.0.2.7";
  for (int i = 0; i < 2; ++i) postFrom(a, kWrong);
  // The third failure pauses; meanwhile a fourth fails and pauses too. While both wait, the
  // right password from their address is refused without a pause, another address logs in.
  Posted refused;
  Posted other;
  duringPause = [&] {
    duringPause = [&] {
      refused = postFrom(a, kRight);
      other = postFrom("192.0.2.8", kRight);
    };
    EXPECT_EQ(postFrom(a, kWrong).result, 1);
  };
  EXPECT_EQ(postFrom(a, kWrong).result, 1);
  EXPECT_EQ(pauses, (std::vector<int64_t>{1 * kSecond, 2 * kSecond}));
  EXPECT_EQ(refused.result, 1);
  EXPECT_EQ(refused.message,
            "The password is incorrect. Check your user name, then type your password again.");
  EXPECT_EQ(other.result, int(DONE));
  int admins = 0;
  int users = 0;
  sessionTable().count(&admins, &users, ticks);
  EXPECT_EQ(admins, 1);
  // The refused attempt was no failure, and both places are free again.
  pauses.clear();
  EXPECT_EQ(postFrom(a, kWrong).result, 1);
  EXPECT_EQ(pauses, std::vector<int64_t>{4 * kSecond});
  EXPECT_EQ(postFrom(a, kRight).result, int(DONE));
}

}  // namespace
