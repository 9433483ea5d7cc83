// The access check over the appliance's page table with the session clock stepped: login off,
// the forms of the Cookie header, levels and the reserved slot, the idle time-out and renewal;
// and the login, logout and session-count pages as handlers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/process.h"
#include "pages/http.h"
#include "pages/pagetable.h"
#include "params/param.h"
#include "params/ptable.h"
#include "platform/paths.h"
#include "session_root.h"
#include "web/access.h"
#include "web/sessions.h"

namespace {

// The session clock counts hundredths of a second: 100 ticks make a second.
constexpr int64_t kSecond = 100;
constexpr int64_t kStart = 1000000;

// The clock the session code reads through testClock; the tests move it by hand.
std::atomic<int64_t> ticks{kStart};
int64_t testClock() { return ticks.load(); }

// Fails the test when the parameter is unknown or set refuses the value by returning 0.
void setParam(const char* name, const char* value) {
  Param* p = ptable::find(name);
  ASSERT_NE(p, nullptr) << name;
  ASSERT_NE(p->set(value, -1), 0) << name << "=" << value;
}

// Linear search of PageTable by path; -1 and a failure when no row matches.
int rowOf(const char* path) {
  for (int i = 0; i < kPageRows; ++i)
    if (strcmp(PageTable[i].path, path) == 0) return i;
  ADD_FAILURE() << "no row " << path;
  return -1;
}

// "(unset)" stands for a page variable that was never set, so expectations compare plain strings.
std::string var(const HttpConnection& r, const char* name) {
  const char* v = r.pageVar(name);
  return v ? v : "(unset)";
}

class AccessTest : public SessionRoot {
protected:
  // The clock is reset before the manager is built; sessKeys on turns the login checks on, and the
  // two passwords are those the login tests post.
  void SetUp() override {
    SessionRoot::SetUp();
    ticks = kStart;
    setSessionClock(testClock);
    webManager = new WebAccessManager(PageTable, kPageRows);
    setParam("sessKeys", "on");
    setParam("admin_pwd", "adminpass1");
    setParam("any_pwd", "userpass12");
  }

  void TearDown() override {
    // exchange leaves webManager null before the object is deleted, then the test clock is
    // removed.
    delete webManager.exchange(nullptr);
    setSessionClock(nullptr);
    SessionRoot::TearDown();
  }

  // A request for path with the Cookie header value cookie (none for null).
  std::unique_ptr<HttpConnection> request(const char* path, const char* cookie) {
    auto r = std::make_unique<HttpConnection>(nullptr);
    r->pageIndex = rowOf(path);
    cookies_.emplace_back(cookie ? cookie : "");
    // The connection only points at the cookie text, which is kept in cookies_.
    r->cookie = cookie ? cookies_.back().c_str() : nullptr;
    return r;
  }

  int check(HttpConnection& r) { return webManager.load()->checkAccess(r.pageIndex, r); }

  // A login of the given level now: its key.
  std::string login(int level) {
    WebSession s;
    // Level 3 logs in as Admin, any other level as User; these are the names SessUsr shows.
    EXPECT_GE(sessionTable().create(level, level == 3 ? "Admin" : "User", level, ticks, &s), 0);
    return s.key;
  }

  std::vector<std::string> cookies_{};
};

// With sessKeys off every page, protected ones too, passes with result 1 and the administrator's
// name, HTML-escaped, as SessUsr, while the request's sessionLevel stays -1.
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
  // The key is taken after the first "SessKey" in the header, which must be followed by "="
  // ("SessKeys=" and an earlier "a=SessKey" fail); text before it such as "x" does not matter, and
  // 16 characters are read, so a trailing word is ignored and 15 give an invalid key. Index, help
  // and contact pass without a session; start needs one and the IPv4 page level 3.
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
    // SessAdm and SessKey are set only for a request with a session, and the key is the session's
    // own.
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
    // The slot's last use, looked up by the 16-character key at the current tick.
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
  // 60099 ticks = 600.99 s: within the idle time, and the start page renews the session, so the
  // next step is 601 s after this check.
  ticks = renewed + 60099;
  {
    auto r = request("/start.html", cookie.c_str());
    EXPECT_EQ(check(*r), 1);
  }
  ticks += 60100;
  // The first check after 601 s finds the session timed out and removes it, so the second no
  // longer knows the key.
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
  // A million seconds, far past the 601 s that ended the session above.
  ticks += 1000000 * kSecond;
  auto r = request("/maintenance/updatecheck.html", adminCookie.c_str());
  EXPECT_EQ(check(*r), 1);
  EXPECT_EQ(sessionTable().slot(sessionTable().find(admin.data(), 16, false, ticks)).lastUse, created);
}

TEST_F(AccessTest, ReservedSlotPassesOnlyItsOwnLevel) {
  WebSession special;
  // Level 4 under the name Service, placed in the last slot, the reserved one.
  special.open(4, "Service", 4, ticks);
  sessionTable().put(SessionTable::kSlots - 1, special);
  const std::string cookie = std::string("SessKey=") + special.key;
  for (const char* path : {"/start.html", "/network/ipv4.html"}) {
    SCOPED_TRACE(path);
    auto r = request(path, cookie.c_str());
    // Level 4 is not taken as 3: pages that need a session or the administrator refuse it, though
    // SessGod marks it.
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
  // This manager checks against the two rows given here, not the appliance's table; index 1 is the
  // service page.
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
  // The handler reads the form between formStart and formEnd, so body must outlive the call.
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
  // Without action=set the handler just shows the form. A known name with a wrong, empty, missing
  // or starred password (plain or percent-encoded) names the account again; the user's name with
  // the administrator's password is refused; an unknown or missing name is not echoed.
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
    // A refused login still returns 1, with the reason in ErrMsg.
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
  // %3Cb%3E decodes to <b>, now the administrator's name, so it is shown back as &lt;b&gt;.
  EXPECT_EQ(postLogin(*escaped, "action=set&name=%3Cb%3E&pwd=x"), 1);
  EXPECT_EQ(var(*escaped, "LLoginName"), "&lt;b&gt;");
  int admins = -1;
  int users = -1;
  // None of the refused logins opened a session.
  sessionTable().count(&admins, &users, ticks);
  EXPECT_EQ(admins + users, 0);
}

TEST_F(AccessTest, LogoutAndSessionCounts) {
  login(2);
  login(2);
  const std::string admin = login(3);
  // Two user sessions and one admin session, with 16 slots still free, as the security page
  // reports them.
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
  // exitPage returns BUFFER_READ in its low byte and, above it, a descriptor to read the reply
  // from; the test reads and closes it.
  ASSERT_EQ(result & 0xff, BUFFER_READ);
  char line[64] = {};
  EXPECT_GT(read(result >> 8, line, sizeof line - 1), 0);
  close(result >> 8);
  EXPECT_STREQ(line, "{./index.html}\n");
  EXPECT_EQ(var(*r, "SessUsr"), "(unset)");
  EXPECT_EQ(var(*r, "SessKey"), "(unset)");
  // The admin key no longer matches any slot, and the same cookie is refused at the start page.
  EXPECT_EQ(sessionTable().find(admin.data(), 16, false, ticks), -1);
  auto again = request("/start.html", cookie.c_str());
  EXPECT_EQ(check(*again), 0);
}

}  // namespace
