#include "web/access.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "core/utils.h"
#include "params/lookup.h"
#include "params/ptable.h"

std::atomic<WebAccessManager*> webManager{nullptr};
std::atomic<int> pageCount{-1};

namespace {

PageEntry basicPages[] = {
    {"soSimple", 0, 1, 0, nullptr},
    {"/help/helpzh.html", 0, 0, 0, nullptr},
    {"/help/helppt.html", 0, 0, 0, nullptr},
    {"/help/helpjp.html", 0, 0, 0, nullptr},
    {"/help/helpes.html", 0, 0, 0, nullptr},
    {"/help/helpcn.html", 0, 0, 0, nullptr},
    {"/help/helpen.html", 0, 0, 0, nullptr},
    {"/help/helpfr.html", 0, 0, 0, nullptr},
    {"/help/helpkr.html", 0, 0, 0, nullptr},
    {"/help/helpde.html", 0, 0, 0, nullptr},
    {"/help/helpit.html", 0, 0, 0, nullptr},
};

}  // namespace

PageEntry* basicPageTable(int* rows) {
  *rows = int(std::size(basicPages));
  return basicPages;
}

WebAccessManager::WebAccessManager(PageEntry* table, int rows) : table_(table), rows_(rows) {
  for (int i = 0; i < rows_; ++i) {
    const char* slash = strrchr(table_[i].path, '/');
    table_[i].lastElement = slash ? slash + 1 : table_[i].path;
  }
  pageCount = rows;
}

WebAccessManager::~WebAccessManager() { pageCount = -1; }

int WebAccessManager::lookup(const char* path) const {
  if (rows_ <= 0 || !path) return -1;
  for (int i = 0; i < rows_; ++i)
    if (strcmp(table_[i].path, path) == 0) return i;
  const size_t length = strlen(path);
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
  return table_[index].handler ? table_[index].handler(request) : 1;
}

int WebAccessManager::checkAccess(int index, HttpConnection& request) {
  if (!chkPageNo(index)) return 0;
  // Without session keys every visitor is the administrator.
  Param* admin = ptable::find("admin_name");
  char name[256] = {};
  if (admin) admin->getText(name, sizeof name);
  request.setVarEscaped("SessUsr", name);
  request.setVar("SessAdm", "1", 0);
  return 1;
}

const char* WebAccessManager::currentPageSplit(const HttpConnection& request, int* folderLength) const {
  const int index = request.pageIndex;
  if (index < 0 || index >= rows_) {
    if (folderLength) *folderLength = 0;
    return "";
  }
  const PageEntry& row = table_[index];
  if (folderLength) *folderLength = row.lastElement > row.path ? int(row.lastElement - row.path) - 1 : 0;
  return row.path;
}

void WebAccessManager::setRefreshToCurrentPage(HttpConnection& request) const {
  const int index = request.pageIndex;
  request.refreshTarget = index >= 0 && index < rows_ ? table_[index].path : "/index.html";
}

int WebAccessManager::countOf(const char* name) const {
  if (!name) return 1;
  const size_t length = strlen(name);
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
  const std::string line = std::string("{.") + page + "}\n";
  [[maybe_unused]] ssize_t n = write(ends[1], line.data(), line.size());
  close(ends[1]);
  return (ends[0] << 8) | BUFFER_READ;
}

int WebAccessManager::showMessage(HttpConnection& request, const char* message) const {
  if (!request.refreshTarget) request.refreshTarget = "/start.html";
  if (message && *message) request.setVar("DisplayMsg", message, 0);
  return show_page(request, "/wait4.html");
}

int WebAccessManager::showRedirector(HttpConnection& request, bool toHttps) const {
  request.refreshDelay = toHttps ? -3 : 1;
  request.refreshTarget = "/start.html";
  return show_page(request, "/redirector.html");
}
