#pragma once
// The web server: the listener task "HTTPD", which owns the HTTP and HTTPS listening sockets of
// the LAN interface and its VLANs and accepts, and one task per connection, which serves one
// request ("HTTP_1") and, when the client asked for keep-alive, hands the connection to a
// successor ("HTTP_2") for the next one. A request is served by stepping a small state
// machine: header, form body or upload, then the reply (a file, a generator's pipe or an
// expanded page). Every byte before a body passes through the connection's output area.
#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

#include "core/listeners.h"
#include "core/task.h"

class Connection;
class NetIf;
class Param;
struct ParsedTemplate;

// The state of a connection task. 0-3 are also the line scanner's states while the header is
// read; 4 and 5 only ever name the multipart phase.
enum HttpState : int {
  READ_HEADER = 0,   // inside a header line
  ONE_CR = 1,        // a CR ended a line
  ONE_LF = 2,        // a line ended with LF
  TWO_CR = 3,        // CR after a line end
  NO_MP = 4,         // multipart phase: the request's own header lines
  SKIP_MP = 5,       // multipart phase: skipping to the boundary
  BODY_READ = 6,     // read the next body chunk
  BODY_WRITE = 7,    // consume the body chunk at hand
  ZIPCO_READ = 8,    // never entered
  FILE_READ = 9,     // send the open file in one go
  PIPE_READ = 10,    // fill the output window from the generator's pipe
  FILE_WRITE = 11,   // write the full output window, then read again
  FILE_DONE = 12,    // write the rest of the output window, then end
  BUFFER_READ = 13,  // expand the template into the page buffer
  BUFFER_WRITE = 14, // send header and page buffer
  DONE = 15,         // flush the output area, then end
  DEAD = 16,         // end without further output
};

// Request methods.
constexpr int HTTP_GET = 1;
constexpr int HTTP_HEAD = 2;
constexpr int HTTP_POST = 4;

constexpr int kHttpAreaSize = 8192;        // input and output areas
constexpr int kHttpUrlSize = 2049;         // request target and its terminator
constexpr int kKeepAliveBudget = 15;       // further requests on one connection ("max")
constexpr int kKeepAliveSeconds = 5;       // advertised keep-alive time-out
constexpr int64_t kMaxUpload = 8192000;    // larger uploads are read and dropped
constexpr int kMaxHttpTasks = 32;          // connection tasks at a time

// Idle limits in ticks: the whole header after the handshake, a kept-alive connection's next
// request, each wait for body bytes, each wait for room to write.
constexpr int64_t kHeaderTicks = 2000;
constexpr int64_t kKeepAliveTicks = kKeepAliveSeconds * 100;
constexpr int64_t kBodyTicks = 2000;
constexpr int32_t kWriteTicks = 1000;

class HttpListener : public Task {
public:
  // Ports <= 0 open no listener of that kind; both negative is reported.
  HttpListener(int httpPort, int httpsPort, NetIf* netIf);
  ~HttpListener() override;

protected:
  // Opens the listeners, then accepts; rebuilds them after a network change.
  void run() override;
  // MSG_NETWORK_CHANGED asks for new listeners.
  int onMessage(TaskMessage& msg) override;

private:
  void openListeners();
  void acceptOne(Connection* listener, bool tls);
  static int acceptCallback(EpollEntry* entry, uint32_t events);
  static int taskEndedCallback(EpollEntry* entry, uint32_t events);

  int httpPort_;
  int httpsPort_;
  NetIf* netIf_;
  bool rebuild_ = false;
  ListenerSlots listeners_{this, acceptCallback};
  EpollEntry taskEnded_;
};

class HttpConnection;
// A page handler: its result is < 1 for a failure, 1 to serve the page's own file, else
// (descriptor << 8) | the next HttpState.
using HttpHandler = int (*)(HttpConnection& request);

// For tests: the handler of one path, called where the page table's handler would be.
void setTestHandler(const char* path, HttpHandler handler);

// Connection tasks running now (each connection counts once, whatever its successors).
int httpTaskCount();
// The ports the web server was started with (the page variables HttpPort and HttpsPort).
int httpPort();
int httpsPort();

// Sizes of expanded pages and page-variable areas, for the information pages.
struct WebStats {
  int largestLength = 0;     // the largest page: its length, page, buffer size and spare
  int largestPage = -1;
  int largestBuffer = 0;
  int largestSpare = 0;
  int smallestSpare = INT32_MAX;  // the least room a page left: spare, page, length, buffer
  int smallestSparePage = -1;
  int smallestSpareLength = 0;
  int smallestSpareBuffer = 0;
  int64_t varCapacity = 4080;     // the largest page-variable area, and the most used of one
  int64_t varUsed = 0;
  int varUsedPage = -1;
};
WebStats webStats();
void notePage(int pageIndex, int length, int bufferSize);

class HttpConnection : public Task {
public:
  // "HTTP_1": takes the accepted connection over.
  explicit HttpConnection(Connection* connection);
  // "HTTP_2": takes the predecessor's connection, its message pipe and the input that followed
  // its request.
  explicit HttpConnection(HttpConnection& predecessor);
  ~HttpConnection() override;

  // One step of the state machine: 0 ends the task.
  int step();
  // Once the steps have ended: the task for the next request on this connection, not
  // started, or null when the connection ends with this request. The connection goes with it.
  HttpConnection* successor();
  // Sets the deadline of the first request's header: the handshake is over.
  void startHeaderClock();

  // Request reading.
  int readHeader();
  int parseRequestLine();
  int parseHeaderLine();
  int decodeAuthorization();
  int readBody();
  int writeBody();
  int readBodyRest(int count);
  void writeUpload(const char* data, int count);
  int sendFileStep();
  int readPipe();
  int writeOutput();

  // The decoded value of form field name: from the query of a GET, or from a form body. The
  // name matches at the start of the data or after '&'; the value ends at '&', NUL or the
  // end of the data. With start, that text (up to its NUL) is searched instead. The value
  // lives as long as the request; the form data stays as it was. Null when not found.
  const char* formArg(const char* name, const char* start = nullptr);
  // Sets every visible parameter the form names; with prefix, fields "<Prefix part>N" set
  // bit N of *mask. The number of parameters whose value changed.
  int setParamsFromForm(const char* prefix, uint32_t* mask);
  // The values the form gives the parameter name, in form order, each as setParamsFromForm
  // hands it to the parameter (decoded, trailing blanks cut). Empty when the form names it not.
  std::vector<std::string> formParamValues(const char* name);

  // Page variables, the template's values set by handlers. Every newline is stored as "<br>"
  // and the newline; the first value set for a name is the one found.
  void setVar(const char* name, const char* value, int length);
  // The same for text from outside (user names, device strings): HTML-escaped first.
  void setVarEscaped(const char* name, const char* value);
  void setVarAt(const char* name, int index, const char* value);
  void setVarAtEscaped(const char* name, int index, const char* value);
  void setVarf(const char* name, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // The number in decimal.
  void setVarNumber(const char* name, int64_t value);
  void setVarAtf(const char* name, int index, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  // Empties the page-variable area.
  void clearVars();
  // Enters the variable whose name (nameLength bytes at nameAt) and value start in vars_.
  void indexVar(size_t nameAt, size_t nameLength, size_t valueAt);
  void setCurrentTime();
  void setPageInfo();
  // A page variable (with index >= 0: the one named name + index); null when not set.
  const char* pageVar(const char* name, int index = -1) const;
  // The count variable "name#"; -1 when not set.
  int varCount(const char* name);
  // varCount, else the manager's count of parameters or options.
  int countOf(const char* name);
  // The text of a template name (see template.h) into buffer: its length, -1 for no name.
  // escape is set for text from outside the templates and handlers (parameters, identity,
  // certificates), which the page shows HTML-escaped.
  int resolveName(const char* name, int index, char* buffer, int size, bool* escape = nullptr);
  // The 302 to path with the page's language suffix; absolute with scheme, host and port.
  int redirect(const char* path, bool absolute, const char* extra);
  // The meta refresh element to refreshTarget, "" without one.
  int metaRefresh(char* buffer, int size);

  // Dispatch.
  int prepareRequest();
  int findPage(const char* path);
  int dispatch();
  int expandTemplate();

  // The output area and the reply header lines.
  void put(const char* text);
  int flushOutput();
  int flushPage();
  void putContentType();
  void putContentLength(int64_t n);
  void putLastModified();
  void putConnection();
  void putDateServer();
  void putCacheControl();
  void putFrameOptions();
  void putPragma();
  void sendOkHeader();
  int sendPage();
  static void cutForEcho(char* text);

  // Status replies; each closes the connection after it.
  void replyRedirect(const char* location, const char* extra);
  void replyBadRequest();
  void replyNotFound();
  // A request another site's page made the browser send that would change the state.
  void replyForbidden();
  void replyServerError();
  void replyNotImplemented();

  // The request, as handlers read it.
  const char* reqContentType = nullptr;
  const char* contentType = nullptr;  // reply's type; null: by the path's extension
  std::string attachmentName;          // reply's download name; empty: none
  const char* reqContentLength = nullptr;
  const char* userAgent = nullptr;
  const char* referer = nullptr;
  const char* origin = nullptr;
  const char* fetchSite = nullptr;     // Sec-Fetch-Site: how the browser relates the page
  std::string authDecoded;             // decoded Basic credentials
  const char* cookie = nullptr;
  const char* host = nullptr;
  char langCode[3] = {};
  const char* refreshTarget = nullptr;
  int refreshDelay = 6;
  int fileFd = -1;
  std::string filePath;
  int http09 = 1;
  int keepAlive = 0;                   // 0 not asked, 1 close, 2 keep-alive
  int keepAliveLeft = kKeepAliveBudget;
  int64_t bodyLength = 0;
  int64_t bodyDone = 0;
  int method = HTTP_GET;
  const char* requestLine = nullptr;
  const char* version = "HTTP/0.9";
  int status = 500;
  const char* ifModifiedSince = nullptr;
  time_t lastModified = 0;
  const char* authorization = nullptr;
  int uploadFd = -1;
  std::string uploadName;              // the part's filename= value, quotes included
  int pageIndex = -1;
  const char* formStart = nullptr;
  const char* formEnd = nullptr;
  int sessionLevel = -1;
  char url[kHttpUrlSize] = {};
  Connection* conn = nullptr;
  int state = READ_HEADER;
  int partPhase = NO_MP;

protected:
  // Steps until the request is done, then hands the connection on or closes it.
  void run() override;

private:
  void reset(Connection* connection);
  // Every field of a form (neither multipart nor absent) in order: its name as sent, the
  // parameter it sets (null when it sets none) and the value as that parameter receives it.
  void forEachFormField(
      const std::function<void(const std::string& field, Param* param, const std::string& value)>&
          visit);
  // Ends the request: no reply, no successor.
  int fail();
  // Reads into at, up to size bytes, until deadline (ticks): the count, or <= 0 when the
  // client closed, the read failed or the deadline passed.
  int receive(char* at, int size, int64_t deadline);
  // The request header has ended at the blank line: body set-up or dispatch.
  int headerEnded();
  // A line of the header has ended at lineEnd.
  int lineEnded();
  int startBody();
  int finishUpload();
  // Writes the rest of the output window; false when the client is gone.
  bool writeWindow();
  // Ends our side and reads what the client still sends until it closes, so that the close is
  // orderly.
  void drainInput();
  void closeConnection();
  // The host for absolute URLs: Host, else the local address; and ":port" unless the default.
  std::string hostText() const;
  static std::string portText(int port, bool https);
  // Whether the browser says the request comes from another site's page: an Origin or Referer
  // naming another host or port than the Host it was sent to, or Sec-Fetch-Site saying so.
  // Scripted clients send none of these and are never taken for another site.
  bool crossSite() const;
  // Applies a language code found in the path, or the stored language.
  void applyLanguage(const char* found);
  // A status reply: its status line, the common lines and headerLines, then the body.
  void replyStatus(int code, const char* statusLine, const std::string& headerLines,
                   const std::string& body);
  bool multipart() const { return !boundary_.empty(); }

  int inLength = 0;
  int inCursor = 0;
  int lineStart = 0;   // offsets into the input area while the header is scanned
  int lineEnd = 0;
  int bodyStart = 0;   // where the body of a multipart request begins
  char* window = nullptr;     // the data at hand: body chunk or output
  char* windowEnd = nullptr;
  int outSent = 0;
  int outLength = 0;
  int pageSent = 0;
  int pageLength = 0;
  // An expanded page: pageLength bytes of a buffer sized for the page's template. It is not
  // cleared (the expansion writes the bytes sent; its last byte is the terminator), so a
  // large buffer costs only the pages the expansion touches. The buffer (pageRoom_ bytes)
  // stays with the connection: the task of its next request takes it over.
  std::unique_ptr<char[]> page_;
  size_t pageRoom_ = 0;
  bool pageExpanded_ = false;  // page_ holds this request's page
  struct stat fileStat_ {};     // the status of the page's file as the request found it
  std::shared_ptr<const ParsedTemplate> keptPage_;  // the page's template text, kept unchanged
  std::string vars_;            // page variables: name, NUL, value, NUL, ...
  size_t varCapacity_ = 4080;
  // Where the first value of each name starts in vars_: an open-addressing table whose keys
  // are the names' own bytes in vars_. A name read as a name and a loop index ("port12":
  // "port" at 12, "port1" at 2) is also kept under that part of it and the index. The
  // table and vars_ go to the successor, emptied, with the room they have grown to.
  struct VarSlot {
    uint32_t hash;
    uint32_t nameAt;      // the key's bytes in vars_
    uint32_t nameLength;
    int32_t index;        // -1: the whole name
    uint32_t valueAt;     // 0: the slot is free
  };
  std::vector<VarSlot> varSlots_;  // a power of two of them, at most three quarters used
  size_t varSlotsUsed_ = 0;
  // The slot of the key, or the free slot where it would go (varSlots_ must not be empty).
  size_t varSlot(const char* name, size_t length, int32_t index, uint32_t hash) const;
  void addVarKey(size_t nameAt, size_t length, int32_t index, uint32_t hash, size_t valueAt);
  std::string boundary_;        // "--" and the multipart boundary
  std::deque<std::string> decoded_;  // the values formArg handed out
  int64_t contentLength_ = -1;
  bool lengthTwice_ = false;    // a second Content-Length header
  std::string hostValue_;       // the first Host header's value, port included
  int64_t headerDeadline_ = 0;  // 0: not yet running
  int64_t firstByteDeadline_ = 0;
  bool finished_ = false;       // the steps ran to the end (successor was asked)
  char out_[kHttpAreaSize];
  char in_[kHttpAreaSize + 1];  // one more byte for a terminator
};
