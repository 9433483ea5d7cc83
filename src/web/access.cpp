/*
 * Keeps the table of served paths and decides, for each request, which row it is and whether it
 * may have it. The constructor records each row's name behind its last '/' and publishes the row
 * count in pageCount. checkAccess compares the session key from the cookie with the row's level
 * and sets the template variables describing the session. show_page and its callers answer with
 * another template through a pipe. PersistentAccessManager takes its table from the hooks, so
 * setWebHooks must run before it is built, and it carries the session table across its life in one
 * file.
 */
#include "web/access.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/utils.h"
#include "params/lookup.h"
#include "params/product.h"
#include "params/ptable.h"
#include "web/hooks.h"
#include "web/sessions.h"

std::atomic<WebAccessManager*> webManager{nullptr};
std::atomic<int> pageCount{-1};

namespace {

// Shared by the load in the constructor and the save in the destructor, so sessions outlive one
// manager.
constexpr const char* kSessionFile = "/var/sessions.raw";

// Written once by wireProgram before the first thread; read by every thread afterwards.
WebHooks g_hooks;

}  // namespace

void setWebHooks(const WebHooks& hooks) { g_hooks = hooks; }

const WebHooks& webHooks() { return g_hooks; }

PersistentAccessManager::PersistentAccessManager()
    : WebAccessManager(g_hooks.pageTable, g_hooks.pageRows) {
  sessionTable().load(kSessionFile, sessionTicks());
  // findPage then looks under /romfs/QAR505 before the common template folder.
  if (productParams().product_id == 365) modelDir = "QAR505";
}

PersistentAccessManager::~PersistentAccessManager() {
  sessionTable().save(kSessionFile, sessionTicks());
}

const char* PersistentAccessManager::productName() const { return WebAccessManager::productName(); }

WebAccessManager::WebAccessManager(PageEntry* table, int rows) : table_(table), rows_(rows) {
  indexLastElements();
  pageCount = rows;
}

WebAccessManager::~WebAccessManager() { pageCount = -1; }

void WebAccessManager::indexLastElements() {
  for (int i = 0; i < rows_; ++i) {
    const char* slash = strrchr(table_[i].path, '/');
    // "/cfg/net.html" gives "net.html"; a path without '/' is its own last element.
    table_[i].lastElement = slash ? slash + 1 : table_[i].path;
  }
}

const char* WebAccessManager::productName() const { return productParams().product_name; }

int WebAccessManager::lookup(const char* path) const {
  if (rows_ <= 0 || !path) return -1;
  for (int i = 0; i < rows_; ++i)
    if (strcmp(table_[i].path, path) == 0) return i;
  const size_t length = strlen(path);
  // Unknown paths: "/x.js" (five characters) gives 0, "/a.html" gives -1, "/logo.png" gives 0, so
  // row 0 takes any unknown non-page file.
  if (length <= 5) return 0;
  return strcmp(path + length - 5, ".html") == 0 ? -1 : 0;
}

bool WebAccessManager::chkPageNo(int index) const {
  if (index >= 0 && index < rows_) return true;
  fprintf(stderr, "%s ERROR illegal pageIDX !! 0 <= %d < %d\n", "chkPageNo", index, rows_);
  return false;
}

bool WebAccessManager::isRawPage(int index) const { return chkPageNo(index) && table_[index].kind == 1; }

int WebAccessManager::callHandler(int index, HttpConnection& request) const {
  if (!chkPageNo(index)) return 0;
  // A result of 1 makes dispatch serve the row's own file.
  return table_[index].handler ? table_[index].handler(request) : 1;
}

int WebAccessManager::checkAccess(int index, HttpConnection& request) {
  if (!chkPageNo(index)) return 0;
  // Without login every visitor is the administrator.
  if (!params::isOn("sessKeys")) {
    Param* admin = ptable::find("admin_name");
    // Zeroed, so a missing admin_name parameter yields an empty user name.
    char name[256] = {};
    if (admin) admin->getText(name, sizeof name);
    request.setVarEscaped("SessUsr", name);
    request.setVar("SessAdm", "1", 0);
    return 1;
  }
  const PageEntry& row = table_[index];
  if (row.level == 0) return 1;
  size_t length = 0;
  const char* key = sessionKeyOf(request.cookie, &length);
  if (!key) {
    // Level 1 rows serve visitors without a session, but still set the session variables when a
    // key is valid.
    if (row.level == 1) return 1;
    request.setVar("ErrMsg", "Illegal request.You are not logged in.", 0);
    return 0;
  }
  WebSession session;
  // A negative slot means no usable session: -2 when it timed out, any other negative value when
  // the key is unknown.
  const int slot = sessionTable().find(key, length, row.renewSession != 0, sessionTicks(), &session);
  if (slot < 0) {
    if (row.level == 1) return 1;
    request.setVar("ErrMsg", slot == -2 ? "Session key timed out" : "Invalid session key", 0);
    return 0;
  }
  // The reserved slot opens only the rows made for it.
  const bool special = slot == SessionTable::kSlots - 1;
  // Level 1 rows take any valid session. A level 3 session passes a level 2 row, but from the
  // reserved slot it passes only level 4 rows, and only with a level of at least 4.
  if (row.level >= 2 && (session.level < row.level || (special && row.level != 4))) {
    request.setVar("ErrMsg", "Insufficient rights", 0);
    if (special) request.setVar("SessGod", "1", 0);
    return 0;
  }
  request.setVar("SessKey", session.key, 0);
  request.setVarEscaped("SessUsr", session.user.c_str());
  request.setVar("SessAdm", session.level == 3 ? "1" : "0", 0);
  if (special) request.setVar("SessGod", "1", 0);
  request.sessionLevel = session.level;
  return 1;
}

bool WebAccessManager::changesState(int index, const HttpConnection& request) const {
  if (request.method == HTTP_POST) return true;
  if (index < 0 || index >= rows_) return false;
  switch (table_[index].acts) {
    case ACTS_ALWAYS: return true;
    // A request with a non-empty query.
    case ACTS_ON_FORM: return request.formStart && *request.formStart;
    default: return false;
  }
}

const char* WebAccessManager::currentPageSplit(const HttpConnection& request, int* folderLength) const {
  const int index = request.pageIndex;
  if (index < 0 || index >= rows_) {
    if (folderLength) *folderLength = 0;
    return "";
  }
  const PageEntry& row = table_[index];
  // "/cfg/net.html" gives 4 ("/cfg"); "/index.html" gives 0.
  if (folderLength) *folderLength = row.lastElement > row.path ? int(row.lastElement - row.path) - 1 : 0;
  return row.path;
}

void WebAccessManager::setRefreshToCurrentPage(HttpConnection& request) const {
  const int index = request.pageIndex;
  request.refreshTarget = index >= 0 && index < rows_ ? table_[index].path : "/index.html";
}

int WebAccessManager::countOf(const char* name) const {
  // A null name counts as one value.
  if (!name) return 1;
  const size_t length = strlen(name);
  // A name ending in '_' ("zem_tag_") counts its family's members. A lone "_" is looked up as a
  // plain name.
  if (length > 1 && name[length - 1] == '_') return ptable::maxIndex(name, int(length));
  Param* p = ptable::find(name);
  return p ? p->count() : 0;
}

int WebAccessManager::valueOf(const char* name, int index, char* buffer, int size) const {
  const size_t length = strlen(name);
  Param* p;
  uint32_t selector = uint32_t(index);
  if (index >= 0 && length >= 3 && name[length - 1] == '_') {
    p = ptable::find(name, int(length), uint32_t(index));
    // The top bit is set only for a family member, so getTextAt is told which kind of index it
    // got.
    selector = uint32_t(index) | 0x80000000u;
  } else {
    p = ptable::find(name);
  }
  if (!p || size <= 0) return 0;
  return p->getTextAt(selector, buffer, size);
}

int WebAccessManager::show_page(HttpConnection& request, const char* page) const {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    fprintf(stderr, "show_page %s:%d pipe failed: %s\n", "http", 3020, strerror(errno));
    return -1;
  }
  request.contentType = "text/html";
  request.attachmentName.clear();
  // One include line of the page, "{./wait4.html}" for showMessage, which the template reader
  // expands.
  const std::string line = std::string("{.") + page + "}\n";
  [[maybe_unused]] ssize_t n = write(ends[1], line.data(), line.size());
  // Closing the write end ends the pipe after the line, so the reader stops there.
  close(ends[1]);
  // dispatch takes result >> 8 as the descriptor and the low byte as the next state.
  return (ends[0] << 8) | BUFFER_READ;
}

int WebAccessManager::showMessage(HttpConnection& request, const char* message) const {
  // A target chosen earlier, as by setRefreshToCurrentPage, is kept.
  if (!request.refreshTarget) request.refreshTarget = "/start.html";
  if (message && *message) request.setVar("DisplayMsg", message, 0);
  return show_page(request, "/wait4.html");
}

int WebAccessManager::showRedirector(HttpConnection& request, bool toHttps) const {
  request.refreshDelay = toHttps ? -3 : 1;
  request.refreshTarget = "/start.html";
  return show_page(request, "/redirector.html");
}
