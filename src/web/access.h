#pragma once
// The web access manager: the table of the paths served as pages, with the access level each
// needs and the handler that prepares it, the access check, and the template language's
// questions about parameters. One manager exists while the web server runs (webManager).
#include <atomic>

#include "web/httpd.h"

// When a request for a page changes the appliance's state (settings, files, sessions, a
// restart). A POST does whatever the page: it is a form action or an upload.
enum PageActs : int {
  ACTS_NEVER = 0,    // a page view, whatever the request carries
  ACTS_ON_FORM = 1,  // the handler acts on form fields: a request with a query
  ACTS_ALWAYS = 2,   // the handler acts on every request (logout, restart, reset, removal)
};

// One row of the page table.
struct PageEntry {
  const char* path;        // the request path, compared exactly
  int level;               // access level: 0 open ... 3 administrator
  int kind;                // 0 template page, 1 raw output
  int renewSession;        // a valid session key renews its session
  HttpHandler handler;     // null: the page's own file
  PageActs acts = ACTS_NEVER;
  const char* lastElement = nullptr;  // behind the last '/' of path
};

class WebAccessManager {
public:
  // The table stays the caller's and must outlive the manager.
  WebAccessManager(PageEntry* table, int rows);
  virtual ~WebAccessManager();
  // The product's name, from its identity record.
  virtual const char* productName() const;
  virtual int isActive() const { return 1; }
  // Finds each row's file name (lastElement).
  void indexLastElements();
  WebAccessManager(const WebAccessManager&) = delete;
  WebAccessManager& operator=(const WebAccessManager&) = delete;

  // The row of the path; no row: 0 for any file but an ".html" page (and for paths of up to
  // five characters), else -1.
  int lookup(const char* path) const;
  // Whether index names a row; prints the refusal otherwise.
  bool chkPageNo(int index) const;
  bool isRawPage(int index) const;
  // The row's handler's result; 1 for a row without one, 0 for a bad index.
  int callHandler(int index, HttpConnection& request) const;
  // 1 when the request may have the page, 0 (with ErrMsg set) when not.
  virtual int checkAccess(int index, HttpConnection& request);
  // Whether serving the request would change the appliance's state (see PageActs); index
  // may name no row.
  bool changesState(int index, const HttpConnection& request) const;
  // The request's page path, with the length of its folder part (without the last '/').
  const char* currentPageSplit(const HttpConnection& request, int* folderLength) const;
  // The message pages go back to the request's page afterwards.
  void setRefreshToCurrentPage(HttpConnection& request) const;
  // Members of a family ("zem_tag_"), options of a list, 1 for another parameter, 0 for none.
  virtual int countOf(const char* name) const;
  // A parameter's text: member index of a family, option index of a list in a loop.
  virtual int valueOf(const char* name, int index, char* buffer, int size) const;
  // Answers the request with the template of another page (one include of it).
  int show_page(HttpConnection& request, const char* page) const;
  // The message page /wait4.html, going on to the refresh target (/start.html by default).
  int showMessage(HttpConnection& request, const char* message) const;
  // The page that sends the browser on, to HTTPS with toHttps.
  int showRedirector(HttpConnection& request, bool toHttps) const;

  const char* modelDir = nullptr;  // templates of this model first, under /romfs
  int rows() const { return rows_; }
  const PageEntry& row(int index) const { return table_[index]; }

private:
  PageEntry* table_;
  int rows_;
};

// The manager while the web server runs; null otherwise.
extern std::atomic<WebAccessManager*> webManager;
// Rows of the manager's table, -1 without a manager.
extern std::atomic<int> pageCount;

// The manager the web server runs with: the registered page table (WebHooks, web/hooks.h), and the session table
// carried over an orderly restart (read when the manager is made, written when it goes).
class PersistentAccessManager : public WebAccessManager {
public:
  PersistentAccessManager();
  ~PersistentAccessManager() override;
  const char* productName() const override;
};
