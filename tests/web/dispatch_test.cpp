// Request dispatch: pages of a test page table and of the template tree, the language a path
// switches to, the page header, redirects and the meta refresh, the HTTPS-only redirector, page
// generators and the page statistics. Connection tasks run over socket pairs, over the
// process's own loopback where the local address counts, and over TLS; the test thread is the
// client.
#include "support/files.h"
#include "web/access.h"
#include "web/htmlstrm.h"
#include "web/httpd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/task.h"
#include "core/tlsconn.h"
#include "http_client.h"
#include "maint/certfixture.h"
#include "params/param.h"
#include "params/product.h"
#include "params/ptable.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace {

using namespace webtest;

// ---- the pages of the test table -----------------------------------------------------------------

constexpr int kStreamerStack = 20480;
constexpr int kLines = 81000;                       // "line 0000000\n": a little over 1 MB
constexpr int kWideText = 10000;                    // one printf longer than its line buffer
// 100 MiB, 104,857,600 bytes: the endless generator's ceiling. With its 100-byte lines that is at
// most 1,048,576 writes, and the client-leaving test expects it to stop well before.
constexpr int64_t kEndlessBytes = int64_t(100) << 20;
// 200 writes of 1500 bytes each give the trickle page 300,000 bytes.
constexpr int kTrickles = 200;                      // writes of a generator a FILE_READ copies
constexpr int kTrickleSize = 1500;
// The template of /t/stats.html repeats its ten digits 5000 times: 5000 × 10 = 50,000 bytes.
constexpr int kStatsLength = 50000;                 // what /t/stats.html expands to

// Built once: 10,000 characters that cycle through the 90 printable characters from '!' to 'z'.
// linesPage prints it in one printf and linesPageText appends it to the expected body.
const std::string& wideText() {
  static const std::string text = [] {
    std::string s(kWideText, ' ');
    for (size_t i = 0; i < s.size(); ++i) s[i] = char('!' + i % 90);
    return s;
  }();
  return text;
}

// The expected body of /gen/lines. It must use the same format as linesPage, line for line, or the
// byte comparison fails.
std::string linesPageText() {
  std::string out;
  char line[32];
  for (int i = 0; i < kLines; ++i) {
    snprintf(line, sizeof line, "line %07d\n", i);
    out += line;
  }
  return out + wideText();
}

// Block i is 1500 copies of one letter, 'a' + i % 26. Block 27, for example, is all 'b', so a lost
// or repeated block changes the text.
std::string trickleText(int i) { return std::string(kTrickleSize, char('a' + i % 26)); }

// The expected body of /gen/trickle: the 200 blocks of tricklePage, in order.
std::string tricklePageText() {
  std::string out;
  for (int i = 0; i < kTrickles; ++i) out += trickleText(i);
  return out;
}

// 20,001 bytes. filledPipe writes all of it before anything reads the pipe, so the text must fit
// in the pipe's buffer or the write would block the handler.
const std::string kPipeText = std::string(20000, 'p') + "\n";

// Starts a page generator; the result hands its pipe to the connection with state.
int generated(HttpConnection& r, void (*body)(PageStreamer&), int state) {
  // Set before the streamer starts, so the reply header carries it; the tests expect "text/plain;
  // charset=UTF-8".
  r.contentType = "text/plain";
  auto* streamer = new PageStreamer("PageGen");
  streamer->generator = body;
  const int fd = streamer->readEnd();
  // On a failed start the read end is closed and the streamer deleted, and the handler returns 0
  // with no descriptor.
  if (fd < 0 || streamer->start(kStreamerStack) < 0) {
    if (fd >= 0) close(fd);
    delete streamer;
    return 0;
  }
  // The handler's result packs the pipe's descriptor above the low 8 bits and the read state in
  // them. For example, descriptor 9 with PIPE_READ gives 9 * 256 + PIPE_READ.
  return fd << 8 | state;
}

// Runs in the streamer's task and writes the same bytes as linesPageText. The last printf is
// longer than the streamer's line buffer.
void linesPage(PageStreamer& out) {
  for (int i = 0; i < kLines; ++i) out.printf("line %07d\n", i);
  out.printf("%s", wideText().c_str());
}

// Writes nothing: the "no output" case still expects a 200 reply with an empty body.
void emptyPage(PageStreamer&) {}

// What the endless generator saw: it stops at its first failed write.
struct EndlessReport {
  // Atomics, because the generator's task writes these fields while the test thread polls them.
  std::atomic<int64_t> written{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> ended{false};
};
// One report for the process; the client-leaving test resets it before each run.
EndlessReport endless;

// Writes 100-byte lines until 100 MiB or until a write returns non-zero, the sign that the
// connection stopped reading.
void endlessPage(PageStreamer& out) {
  const std::string line = std::string(99, 'e') + "\n";
  int64_t total = 0;
  bool failed = false;
  while (total < kEndlessBytes) {
    if (out.write(line.data(), int(line.size())) != 0) {
      failed = true;
      break;
    }
    total += int64_t(line.size());
  }
  endless.written = total;
  endless.failed = failed;
  // Stored last: once the test sees ended, written and failed already hold their final values.
  endless.ended = true;
}

// Small writes with pauses: the connection's reads of the pipe come back short.
void tricklePage(PageStreamer& out) {
  // Each block is followed by a 1 ms pause, so the connection's reads of the pipe come back with
  // less than the page. A failed write ends the page early.
  for (int i = 0; i < kTrickles; ++i) {
    const std::string text = trickleText(i);
    if (out.write(text.data(), int(text.size())) != 0) return;
    std::this_thread::sleep_for(1ms);
  }
}

// A handler's result that hands over a pipe already holding all of text, read as next says.
int filledPipe(const std::string& text, int next) {
  // O_CLOEXEC keeps the descriptors out of any child process, which matters to the descriptor
  // counts TearDown compares.
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return 0;
  const bool written = write(ends[1], text.data(), text.size()) == ssize_t(text.size());
  // Closing the write end at once lets the reader see end of file right after the text. The text
  // itself is already in the pipe.
  close(ends[1]);
  // A short write leaves no pipe behind: the read end is closed too and the handler returns 0.
  if (!written) {
    close(ends[0]);
    return 0;
  }
  // Same packing as generated: descriptor above the low 8 bits, next state in them.
  return ends[0] << 8 | next;
}

// A generator's pipe that is already complete.
int pipeResult(HttpConnection&) { return filledPipe(kPipeText, PIPE_READ); }

// Sets Word twice; the "variable set twice" case expects "first", so the second setVar leaves the
// first value in place.
int twiceSet(HttpConnection& r) {
  r.setVar("Word", "first", 0);
  r.setVar("Word", "second", 0);
  return 1;
}

int refreshToHttps(HttpConnection& r) {
  r.refreshDelay = -3;
  r.refreshTarget = "/start.html";
  return 1;
}

// The redirect the handler of /t/redirect sends.
struct RedirectPlan {
  const char* path;
  bool absolute;
  const char* extra;
};
// Atomic, because the test thread sets it per case and the connection's task reads it; TearDown
// sets it back to null.
std::atomic<const RedirectPlan*> redirectPlan{nullptr};

int redirectHandler(HttpConnection& r) {
  const RedirectPlan* plan = redirectPlan.load();
  // With no plan the handler returns 0 and sends nothing itself.
  if (!plan) return 0;
  r.redirect(plan->path, plan->absolute, plan->extra);
  // The reply is out: nothing follows it.
  return 0 << 8 | DONE;
}

// A template that comes through a pipe, with a loop and a tag.
int pipedTemplate(HttpConnection&) { return filledPipe("<p>{[2]x}</p><b>ok</b>", BUFFER_READ); }

// A page whose handler would act on what the request carries: it counts the requests it got.
std::atomic<int> handled{0};
// Adds one for each request that reaches the handler. The cross-site test compares the count
// before and after each request, so a refused request must leave it unchanged.
int countedPage(HttpConnection&) {
  ++handled;
  return 1;
}

// The first three generator handlers hand over the pipe as PIPE_READ. The trickle handler uses
// FILE_READ, whose copy must go on past short reads.
int linesHandler(HttpConnection& r) { return generated(r, linesPage, PIPE_READ); }
int emptyHandler(HttpConnection& r) { return generated(r, emptyPage, PIPE_READ); }
int endlessHandler(HttpConnection& r) { return generated(r, endlessPage, PIPE_READ); }
int trickleHandler(HttpConnection& r) { return generated(r, tricklePage, FILE_READ); }

constexpr int kStatsRow = 7;

// The row /t/acts.html, marked ACTS_ON_FORM, is refused from another site only when the request
// carries a form or a non-empty query. /t/always, marked ACTS_ALWAYS, is refused from another site
// even for a bare GET or HEAD.
constexpr PageEntry kRows[] = {
    {"soSimple", 0, 1, 0, nullptr},
    {"/index.html", 0, 0, 0, nullptr},
    {"/network/index.html", 3, 0, 1, nullptr},
    {"/security/ssl.html", 3, 0, 1, nullptr},
    {"/t/page.html", 0, 0, 0, nullptr},
    {"/t/twice.html", 0, 0, 0, twiceSet},
    {"/t/refresh.html", 0, 0, 0, refreshToHttps},
    {"/t/stats.html", 0, 0, 0, nullptr},
    {"/t/pipe", 0, 1, 0, pipeResult},
    {"/t/redirect", 0, 1, 0, redirectHandler},
    {"/gen/lines", 3, 1, 1, linesHandler},
    {"/gen/empty", 3, 1, 1, emptyHandler},
    {"/gen/endless", 3, 1, 1, endlessHandler},
    {"/gen/trickle", 3, 1, 1, trickleHandler},
    {"/t/piped.html", 0, 0, 0, pipedTemplate},
    {"/t/acts.html", 0, 0, 0, countedPage, ACTS_ON_FORM},
    {"/t/always", 0, 1, 0, countedPage, ACTS_ALWAYS},
};
// Fails the build if a new row shifts /t/stats.html away from kStatsRow.
static_assert(std::string_view(kRows[kStatsRow].path) == "/t/stats.html");

// What /t/page.html expands to in English: "<p>{lang} {FileName}</p>\n" with en and page.html, 20
// bytes.
const char* const kPageBody = "<p>en page.html</p>\n";

// ---- the client side -----------------------------------------------------------------------------

// The texts of Date and Last-Modified replaced by "<date>", each checked for the form of an
// HTTP date first.
std::string masked(std::string text) {
  // Each field's value must be a 29-character HTTP date: comma at index 3, " GMT" at 25 to 28,
  // then CRLF. The value is then replaced, so replies compare byte for byte at any time. A missing
  // field is skipped.
  for (const char* field : {"\r\nDate: ", "\r\nLast-Modified: "}) {
    const size_t at = text.find(field);
    if (at == std::string::npos) continue;
    const size_t start = at + strlen(field);
    const std::string date = text.substr(start, 29);
    EXPECT_TRUE(date.size() == 29 && date[3] == ',' && date.compare(25, 4, " GMT") == 0 &&
                text.compare(start + 29, 2, "\r\n") == 0)
        << field + 2 << date;
    text.replace(start, 29, "<date>");
  }
  return text;
}

// One request over TLS on the client's descriptor (which it closes); the reply up to the close.
std::string tlsFetch(int fd, const std::string& request) {
  // 30-second send and receive limits, so a server that never answers fails the test instead of
  // hanging it.
  const timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = context ? SSL_new(context) : nullptr;
  std::string out;
  // The handshake, the write of the whole request, and the reads all have to succeed. Reading goes
  // on until SSL_read returns 0 or less, that is, until the server closes or fails.
  if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1 &&
      SSL_write(ssl, request.data(), int(request.size())) == int(request.size())) {
    char chunk[16384];
    int n;
    while ((n = SSL_read(ssl, chunk, sizeof chunk)) > 0) out.append(chunk, size_t(n));
  } else {
    ADD_FAILURE() << "TLS client handshake or write failed";
  }
  // Reached on both paths; the OpenSSL free functions accept null, which covers a failed
  // SSL_CTX_new or SSL_new.
  SSL_free(ssl);
  SSL_CTX_free(context);
  close(fd);
  return out;
}

// ---- connections ---------------------------------------------------------------------------------

// How the test thread reaches the connection task: a socket pair (no local address), TCP over
// the loopback as IPv4, IPv6, or IPv4 through an IPv6 listener, or TLS over a socket pair.
enum class Via { kPair, kIpv4, kIpv6, kMapped, kTls };

// An empty Link, with no server and client -1, means the link could not be made.
struct Link {
  Connection* server = nullptr;
  int client = -1;
};

// The server's Connection is filled in by hand as already connected. A Unix socket has no IP
// address, so replies that need the local address must fall back to the Host line.
Link pairLink() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
  auto* c = new Connection(nullptr, nullptr, -1);
  c->fd = pair[0];
  c->family = AF_UNIX;
  c->type = SOCK_STREAM;
  c->state = SOCK_STATE_CONNECTED;
  return {c, pair[1]};
}

// Fills an IPv4 or IPv6 address with the port in network order and writes its length to *length.
// Any family other than AF_INET is taken as IPv6.
sockaddr_storage addressOf(const char* text, int family, uint16_t port, socklen_t* length) {
  sockaddr_storage a{};
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, text, &in->sin_addr);
    *length = sizeof *in;
  } else {
    auto* in = reinterpret_cast<sockaddr_in6*>(&a);
    in->sin6_family = AF_INET6;
    in->sin6_port = htons(port);
    inet_pton(AF_INET6, text, &in->sin6_addr);
    *length = sizeof *in;
  }
  return a;
}

// A TCP connection over the loopback, accepted the way the listener accepts.
Link loopbackLink(int listenFamily, const char* listenAddress, int clientFamily,
                  const char* clientAddress) {
  // Bound to port 0 so the kernel picks a free port, which getsockname then reads back; parallel
  // runs do not collide on a fixed port.
  const int l = socket(listenFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l < 0) return {};
  const int off = 0;
  if (listenFamily == AF_INET6) setsockopt(l, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  socklen_t length;
  sockaddr_storage at = addressOf(listenAddress, listenFamily, 0, &length);
  Link link;
  if (bind(l, reinterpret_cast<sockaddr*>(&at), length) == 0 && listen(l, 1) == 0 &&
      getsockname(l, reinterpret_cast<sockaddr*>(&at), &length) == 0) {
    const uint16_t port = ntohs(listenFamily == AF_INET
                                    ? reinterpret_cast<sockaddr_in*>(&at)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&at)->sin6_port);
    socklen_t toLength;
    sockaddr_storage to = addressOf(clientAddress, clientFamily, port, &toLength);
    link.client = socket(clientFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // connect returns once the kernel has queued the connection in the backlog of one, so the
    // accept that follows does not wait.
    if (link.client >= 0 && connect(link.client, reinterpret_cast<sockaddr*>(&to), toLength) == 0) {
      auto* c = new Connection(nullptr, nullptr, -1);
      c->family = listenFamily;
      c->type = SOCK_STREAM;
      if (c->acceptFrom(l)) {
        c->state = SOCK_STATE_CONNECTED;
        link.server = c;
      } else {
        delete c;
      }
    }
  }
  // The listener is no longer needed once the one connection is accepted, and it is closed on
  // every path. If no server side came of it, the client is closed as well and the Link is empty.
  close(l);
  if (!link.server && link.client >= 0) {
    close(link.client);
    link.client = -1;
  }
  return link;
}

// kTls and kPair both take a socket pair; the TLS layer comes from startTask's tls flag, not from
// the link.
Link linkVia(Via via) {
  switch (via) {
    case Via::kIpv4: return loopbackLink(AF_INET, "127.0.0.1", AF_INET, "127.0.0.1");
    case Via::kIpv6: return loopbackLink(AF_INET6, "::1", AF_INET6, "::1");
    case Via::kMapped: return loopbackLink(AF_INET6, "::ffff:127.0.0.1", AF_INET, "127.0.0.1");
    default: return pairLink();
  }
}

// Runs the connection task on the server's end, as the listener does for an accepted
// connection on port.
int startTask(Link link, int port, bool tls) {
  if (!link.server) return -1;
  // The port the listener would have accepted on. It decides, for example, whether Location
  // carries ":443" or ":8080".
  link.server->port = port;
  // Set for kTls, so the task waits for the handshake that tlsFetch starts on the client end.
  link.server->tlsPending = tls;
  auto* task = new HttpConnection(link.server);
  // The task gets a 64 KiB stack. The client's descriptor is returned either way, and -1 only when
  // there is no server side.
  if (task->start(65536) < 0) delete task;
  return link.client;
}

std::string textOf(Param* p) {
  // Zeroed, so a null parameter reads as "" and a value is cut at 255 characters.
  char text[256] = {};
  if (p) p->getText(text, sizeof text);
  return text;
}

void setParam(const char* name, const char* value) {
  Param* p = ptable::find(name);
  ASSERT_NE(p, nullptr) << name;
  // The read-back check catches a value the parameter refuses or rewrites. The ASSERTs end only
  // this helper, not the calling test.
  p->set(value, -1);
  ASSERT_EQ(textOf(p), value) << name;
}

// ---- the fixture ---------------------------------------------------------------------------------

class DispatchTest : public testing::Test {
protected:
  static void SetUpTestSuite() {
    // A write to a client that has left would otherwise kill the process. With the signal ignored,
    // the write fails and the connection's task ends, as the client-leaving test expects.
    signal(SIGPIPE, SIG_IGN);
    // A server pair for the TLS connections.
    EVP_PKEY* key = certfixture::newEcKey();
    certfixture::CertSpec spec;
    // CN box.example matches the Host the TLS cases send. The key and certificate are kept as PEM
    // text and written to /flash by installPair or the HTTPS-only cases.
    spec.subject = {{"CN", "box.example"}};
    X509* certificate = certfixture::makeCert(spec, key);
    keyPem_ = certfixture::pem(key);
    certificatePem_ = certfixture::pem(certificate);
    X509_free(certificate);
    EVP_PKEY_free(key);
    // The wide text is built here, once and before any test, so no test's generator is the first
    // to build it.
    wideText();
    // The first connection that ends makes the descriptor through which the listener learns
    // of it; it lives as long as the process, so it is made before any test counts.
    const int client = startTask(pairLink(), 80, false);
    ASSERT_GE(client, 0);
    close(client);
    ASSERT_TRUE(eventually([] { return httpTaskCount() == 0; }));
  }

  void SetUp() override {
    // A fresh tree under the test's own temporary folder, which platform::setRoot makes the root
    // of every path the server uses.
    for (const char* d : {"/tmp", "/etc", "/flash", "/romfs/templates/t",
                          "/romfs/templates/network", "/romfs/templates/security"})
      fs::create_directories(root_ + d);
    platform::setRoot(root_);
    ptable::build();
    useTable(true);
    putTemplate("/index.html", "lang={lang}\n");
    putTemplate("/foo.html", "foo {lang}\n");
    putTemplate("/foo.htm", "raw {lang} {Word}\n");
    putTemplate("/network/index.html", "net {SubDir} {FileName}\n");
    putTemplate("/security/ssl.html", "ssl {FileName}\n");
    putTemplate("/t/page.html", "<p>{lang} {FileName}</p>\n");
    putTemplate("/t/twice.html", "{Word}\n");
    putTemplate("/t/refresh.html", "{MetaAutoRefresh}");
    putTemplate("/t/stats.html", "{[5000]0123456789}");
    putTemplate("/redirector.html", "{MetaAutoRefresh}");
    putTemplate("/t/acts.html", "acts {lang}\n");
    putTemplate("/t/always", "always\n");
    // Counted after the table and templates are set up, so TearDown compares against the state
    // from which each test starts.
    tasks_ = Task::count();
    descriptors_ = openDescriptors();
  }

  void TearDown() override {
    // Every task ends once its client is gone, and leaves nothing open.
    EXPECT_TRUE(eventually([&] { return httpTaskCount() == 0 && Task::count() == tasks_; }));
    EXPECT_EQ(httpTaskCount(), 0);
    EXPECT_EQ(Task::count(), tasks_);
    eventually([&] { return openDescriptors() == descriptors_; }, 2s);
    EXPECT_EQ(openDescriptors(), descriptors_);
    redirectPlan = nullptr;
    // Deleted before ptable::destroyAll, in the opposite order of SetUp's build and useTable.
    delete webManager.exchange(nullptr);
    ptable::destroyAll();
    platform::setRoot("/");
  }

  // The test table, with or without its row for /network/index.html.
  void useTable(bool networkIndex) {
    // A running task may still use the manager, so it is replaced only once no connection task is
    // left.
    ASSERT_TRUE(eventually([] { return httpTaskCount() == 0; }));
    delete webManager.exchange(nullptr);
    // The manager keeps table_.data(), so the vector is changed only after the old manager is
    // gone, and stays unchanged while the new one lives.
    table_.clear();
    for (const PageEntry& row : kRows)
      if (networkIndex || strcmp(row.path, "/network/index.html") != 0) table_.push_back(row);
    webManager = new WebAccessManager(table_.data(), int(table_.size()));
  }

  void putTemplate(const std::string& path, const std::string& text) {
    std::ofstream(root_ + "/romfs/templates" + path, std::ios::binary) << text;
  }

  void putFlash(const char* name, const std::string& text) {
    std::ofstream(root_ + "/flash/" + name, std::ios::binary) << text;
  }

  // The key and certificate the TLS connections use.
  void installPair() {
    putFlash("cert_srv.pem", certificatePem_);
    putFlash("cert_pkey.pem", keyPem_);
  }

  // One request on a new connection of that kind, accepted on port; the reply up to the close.
  std::string fetch(const std::string& request, Via via = Via::kPair, int port = 80) {
    const int fd = startTask(linkVia(via), port, via == Via::kTls);
    if (fd < 0) {
      ADD_FAILURE() << "no connection";
      return "";
    }
    if (via == Via::kTls) return tlsFetch(fd, request);
    Client c(fd);
    EXPECT_TRUE(c.send(request));
    std::string raw;
    EXPECT_TRUE(c.readToClose(raw)) << "not closed";
    return raw;
  }

  // The language in the saved parameter file, "" when it has none.
  std::string savedLanguage() {
    // Reads `name = value` lines; the first line for language counts, and a quoted value such as
    // "fr" in quotes comes back as fr.
    std::ifstream in(root_ + "/etc/params.dat");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string name, equals, value;
      if (fields >> name >> equals >> value && name == "language" && equals == "=") {
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
          value = value.substr(1, value.size() - 2);
        return value;
      }
    }
    return "";
  }

  static inline std::string keyPem_;
  static inline std::string certificatePem_;
  // Declared before root_, so the folder exists when root_ copies its path: members are set up in
  // the order they are declared.
  const pmxtest::TempDir temp_{"pmx-dispatch."};
  const std::string root_ = temp_.path();
  std::vector<PageEntry> table_;
  int tasks_ = 0;
  std::set<std::string> descriptors_;
};

// ---- finding and dispatching pages ---------------------------------------------------------------

TEST_F(DispatchTest, PagesFoundByTableAndTemplateTree) {
  struct Case {
    const char* name;
    std::string request;
    bool networkIndex;  // the table has its row for /network/index.html
    int port;
    int status;
    std::string body;   // "": not compared (404 bodies)
    std::vector<const char*> has;
    std::vector<const char*> lacks;
    const char* language;  // stored afterwards
  };
  // The raw .htm body is 18 bytes: "raw {lang} {Word}\n" goes out unexpanded, as 3 + 1 + 6 + 1 + 6
  // + 1. The ssl.xyz case is served by ssl.html, and the pipe case asks for keep-alive yet gets a
  // close with no length.
  const Case cases[] = {
      {"language in the path switches the stored one", "GET /index_fr.html HTTP/1.0\r\n\r\n",
       true, 80, 200, "lang=fr\n", {}, {}, "fr"},
      {".html file without row", "GET /foo.html HTTP/1.0\r\n\r\n", true, 80, 404, "", {}, {}, "en"},
      {".htm file without row is raw", "GET /foo.htm HTTP/1.0\r\n\r\n", true, 80, 200,
       "raw {lang} {Word}\n", {"\r\nContent-Length: 18\r\n"}, {"Cache-Control"}, "en"},
      {"folder with its index row", "GET /network/ HTTP/1.0\r\n\r\n", true, 80, 200,
       "net network index.html\n", {}, {}, "en"},
      {"folder without its index row", "GET /network/ HTTP/1.0\r\n\r\n", false, 80, 404, "", {}, {},
       "en"},
      {"missing file, another extension", "GET /security/ssl.xyz HTTP/1.0\r\n\r\n", true, 80, 200,
       "ssl ssl.html\n", {}, {}, "en"},
      {"pipe result", "GET /t/pipe HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", true, 80, 200,
       kPipeText, {"\r\nConnection: close\r\n"}, {"Content-Length", "Keep-Alive"}, "en"},
      {"variable set twice", "GET /t/twice.html HTTP/1.0\r\n\r\n", true, 80, 200, "first\n", {},
       {}, "en"},
      {"refresh delay -3 on plain HTTP",
       "GET /t/refresh.html HTTP/1.0\r\nHost: box.example:8080\r\n\r\n", true, 8080, 200,
       "<meta http-equiv=\"refresh\" content=\"3; url=https://box.example/start_en.html\"/>\n", {},
       {}, "en"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case rebuilds the table, so a case without the network index row does not leak into the
    // next one.
    useTable(k.networkIndex);
    setParam("language", "en");
    const Reply r = parse(fetch(k.request, Via::kPair, k.port));
    EXPECT_EQ(r.status, k.status) << r.head << r.body;
    if (!k.body.empty()) {
      EXPECT_EQ(r.body, k.body);
    }
    for (const char* text : k.has) EXPECT_TRUE(r.has(text)) << text << "\n" << r.head;
    for (const char* text : k.lacks) EXPECT_FALSE(r.has(text)) << text << "\n" << r.head;
    // The task may still be saving the language after the reply, so the parameter is read only
    // once no task is left.
    ASSERT_TRUE(eventually([] { return httpTaskCount() == 0; }));
    EXPECT_EQ(textOf(ptable::find("language")), k.language);
    // A switch is saved at once.
    if (strcmp(k.language, "en") != 0) {
      EXPECT_EQ(savedLanguage(), k.language);
    }
  }
}

TEST_F(DispatchTest, TemplatePageHeaderInOrder) {
  const std::string body = kPageBody;
  // The expected header in full, in this exact order; Date and Last-Modified are compared after
  // masked. The length here is 20, the size of kPageBody.
  auto header = [&](const std::string& connection) {
    return "HTTP/1.1 200 OK\r\nDate: <date>\r\nServer: Kor HTTP Server\r\n" + connection +
           "Accept-Charset: UTF-8\r\nCache-Control: no-cache\r\nX-Frame-Options: deny\r\n"
           "Content-Length: " + std::to_string(body.size()) +
           "\r\nLast-Modified: <date>\r\nContent-Type: text/html; charset=UTF-8\r\n"
           "Pragma: No-cache\r\n\r\n";
  };
  const std::string closing = "Connection: close\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string head;
    std::string body;
  };
  const Case cases[] = {
      {"keep-alive", "GET /t/page.html HTTP/1.1\r\nConnection: keep-alive\r\n\r\n",
       header("Connection: Keep-Alive\r\nKeep-Alive: timeout=5, max=15\r\n"), body},
      {"HTTP/1.0", "GET /t/page.html HTTP/1.0\r\n\r\n", header(closing), body},
      // The page reply keeps its header on HTTP/0.9.
      {"HTTP/0.9", "GET /t/page.html\r\n", header(closing), body},
      {"HEAD", "HEAD /t/page.html HTTP/1.0\r\n\r\n", header(closing), ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int fd = startTask(pairLink(), 80, false);
    ASSERT_GE(fd, 0);
    Client c(fd);
    ASSERT_TRUE(c.send(k.request));
    const Reply r = c.reply();
    EXPECT_EQ(masked(r.head), k.head);
    EXPECT_EQ(r.body, k.body);
    std::string rest;
    // After a Keep-Alive reply the same connection takes a second, HTTP/1.0 request, which then
    // closes it. In every case nothing may follow the last reply.
    if (k.head.find("Keep-Alive") != std::string::npos) {
      // The connection serves the next request.
      ASSERT_TRUE(c.send("GET /t/page.html HTTP/1.0\r\n\r\n"));
      const Reply next = c.reply();
      EXPECT_EQ(next.status, 200) << next.head;
      EXPECT_EQ(next.body, body);
    }
    EXPECT_TRUE(c.readToClose(rest));
    EXPECT_EQ(rest, "");
  }
}

TEST_F(DispatchTest, PageStatsRecordExpandedPage) {
  // No other page of these tests comes near this one's length or leaves less room.
  const Reply r = parse(fetch("GET /t/stats.html HTTP/1.0\r\n\r\n"));
  ASSERT_EQ(r.status, 200) << r.head;
  ASSERT_EQ(r.body.size(), size_t(kStatsLength));
  // The page buffer depends on the product's USB port count. For 6 or fewer ports it is 57,344
  // bytes plus the template's size; above 6 it is 10,240 per port minus 4096, for example 77,824
  // for 8 ports. At 6 ports both sides give 57,344.
  const int ports = int(productParams().usb_ports_phy);
  // The template "{[5000]0123456789}" is 18 bytes, so with 6 or fewer ports the buffer is 57,362
  // and the spare after the 50,000-byte page is 7,362.
  const int buffer = int(fs::file_size(root_ + "/romfs/templates/t/stats.html")) +
                     (ports > 6 ? 10240 * ports - 4096 : 57344);
  const WebStats s = webStats();
  EXPECT_EQ(s.largestLength, kStatsLength);
  EXPECT_EQ(s.largestPage, kStatsRow);
  EXPECT_EQ(s.largestBuffer, buffer);
  EXPECT_EQ(s.largestSpare, buffer - kStatsLength);
  EXPECT_EQ(s.smallestSpare, buffer - kStatsLength);
  EXPECT_EQ(s.smallestSparePage, kStatsRow);
  EXPECT_EQ(s.smallestSpareLength, kStatsLength);
  EXPECT_EQ(s.smallestSpareBuffer, buffer);
}

// The {[2]x} loop must give "xx" even though its text came through a pipe.
TEST_F(DispatchTest, TemplateThroughAPipeIsExpandedWhole) {
  // Loops read their body again, which a pipe cannot give: its text is read whole first.
  const Reply r = parse(fetch("GET /t/piped.html HTTP/1.0\r\n\r\n"));
  ASSERT_EQ(r.status, 200) << r.head;
  EXPECT_EQ(r.body, "<p>xx</p><b>ok</b>");
}

// ---- redirects and the HTTPS-only rule -----------------------------------------------------------

TEST_F(DispatchTest, RedirectRepliesByteExact) {
  // "/" plus 200 x plus "_en.html" is 209 characters, and the "Location cut" case expects only the
  // first 126 of them.
  const std::string longPath = "/" + std::string(200, 'x') + ".html";
  const char* cookie = "Set-Cookie: SessKey=0123456789abcdef; PATH=/";
  struct Case {
    const char* name;
    Via via;
    int port;
    const char* host;  // the Host line's value, null: none
    const char* language;
    RedirectPlan plan;
    std::string location;
  };
  const Case cases[] = {
      {"relative, German", Via::kPair, 80, nullptr, "de", {"/index.html", false, nullptr},
       "/index_de.html"},
      {"relative, German, with a cookie line", Via::kPair, 80, nullptr, "de",
       {"/index.html", false, cookie}, "/index_de.html"},
      {"TLS on 443", Via::kTls, 443, "box.example", "en", {"/index.html", true, nullptr},
       "https://box.example/index_en.html"},
      {"TLS on 80", Via::kTls, 80, "box.example", "en", {"/index.html", true, nullptr},
       "https://box.example:80/index_en.html"},
      {"plain on 80", Via::kPair, 80, "box.example", "en", {"/index.html", true, nullptr},
       "http://box.example/index_en.html"},
      {"plain on 443", Via::kPair, 443, "box.example", "en", {"/index.html", true, nullptr},
       "http://box.example:443/index_en.html"},
      {"plain on 8080", Via::kPair, 8080, "box.example:8080", "en",
       {"/index.html", true, nullptr}, "http://box.example:8080/index_en.html"},
      {"IPv4 local address", Via::kIpv4, 80, nullptr, "en", {"/index.html", true, nullptr},
       "http://127.0.0.1/index_en.html"},
      {"IPv6 local address", Via::kIpv6, 80, nullptr, "en", {"/index.html", true, nullptr},
       "http://[::1]/index_en.html"},
      {"IPv4 client of an IPv6 listener", Via::kMapped, 80, nullptr, "en",
       {"/index.html", true, nullptr}, "http://127.0.0.1/index_en.html"},
      {"Host that is no host name", Via::kIpv4, 80, "a\"><b>", "en",
       {"/index.html", true, nullptr}, "http://127.0.0.1/index_en.html"},
      {"Location cut", Via::kPair, 80, nullptr, "en", {longPath.c_str(), false, nullptr},
       ("/" + std::string(200, 'x') + "_en.html").substr(0, 126)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The TLS cases need the server's key and certificate in /flash before their connection
    // starts.
    if (k.via == Via::kTls) installPair();
    setParam("language", k.language);
    // Points at the case's plan; the array outlives the loop, and TearDown clears the pointer.
    redirectPlan = &k.plan;
    const std::string request = std::string("GET /t/redirect HTTP/1.0\r\n") +
                                (k.host ? std::string("Host: ") + k.host + "\r\n" : "") + "\r\n";
    const std::string expected =
        "HTTP/1.1 302 Moved Temporarily\r\nDate: <date>\r\nServer: Kor HTTP Server\r\n"
        "Connection: close\r\nAccept-Charset: UTF-8\r\nContent-Type: text/html; charset=UTF-8\r\n"
        "Location: " + k.location + "\r\n" + (k.plan.extra ? std::string(k.plan.extra) + "\r\n" : "") +
        "\r\n<HTML><HEAD><TITLE>302 Moved Temporarily</TITLE></HEAD>\n<BODY>\n<H1>302 Moved</H1>"
        "The document has moved\n<A HREF=\"" + k.location + "\">here</A>.\n</BODY></HTML>\n";
    EXPECT_EQ(masked(fetch(request, k.via, k.port)), expected);
    // The next case changes the language and the plan, so the previous connection must be gone
    // first.
    ASSERT_TRUE(eventually([] { return httpTaskCount() == 0; }));
  }
}

TEST_F(DispatchTest, HttpsOnlyRedirector) {
  enum Files { kNone, kKey, kFsrv, kPair };
  struct Case {
    const char* name;
    Files files;
    const char* httpAllowed;
    Via via;
    const char* host;
    const char* url;  // the redirector's target; null: the page itself
  };
  // A plain request is sent to the redirector when cert_pkey.pem or cert_fsrv.pem is present and
  // http_allowed is off. It is not sent when neither file is there, when plain HTTP is allowed, or
  // when the request already came over TLS, and the page itself is served instead.
  const Case cases[] = {
      {"key, Host", kKey, "off", Via::kPair, "box.example", "https://box.example/start_en.html"},
      {"key, IPv4", kKey, "off", Via::kIpv4, nullptr, "https://127.0.0.1/start_en.html"},
      {"key, IPv6", kKey, "off", Via::kIpv6, nullptr, "https://[::1]/start_en.html"},
      {"key, Host that is no host name", kKey, "off", Via::kIpv4, "a\"><b>",
       "https://127.0.0.1/start_en.html"},
      {"other certificate file", kFsrv, "off", Via::kPair, "box.example",
       "https://box.example/start_en.html"},
      {"no certificate file", kNone, "off", Via::kPair, "box.example", nullptr},
      {"plain HTTP allowed", kKey, "on", Via::kPair, "box.example", nullptr},
      {"over TLS", kPair, "off", Via::kTls, "box.example", nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The files are cleared between cases, so each case sees only the files it puts.
    for (const char* name : {"cert_srv.pem", "cert_pkey.pem", "cert_fsrv.pem"})
      fs::remove(root_ + "/flash/" + name);
    if (k.files == kKey) putFlash("cert_pkey.pem", keyPem_);
    if (k.files == kFsrv) putFlash("cert_fsrv.pem", certificatePem_);
    if (k.files == kPair) installPair();
    setParam("http_allowed", k.httpAllowed);
    const std::string request = std::string("GET /t/page.html HTTP/1.0\r\n") +
                                (k.host ? std::string("Host: ") + k.host + "\r\n" : "") + "\r\n";
    const Reply r = parse(fetch(request, k.via, 80));
    // The redirector is a page with status 200, not a 302; the move happens in the browser,
    // through the meta refresh.
    EXPECT_EQ(r.status, 200) << r.head << r.body;
    if (k.url) {
      // The redirector's one-line template ends with its own newline.
      EXPECT_EQ(r.body, std::string("<meta http-equiv=\"refresh\" content=\"3; url=") + k.url +
                            "\"/>\n\n");
    } else {
      EXPECT_EQ(r.body, kPageBody);
    }
    ASSERT_TRUE(eventually([] { return httpTaskCount() == 0; }));
  }
}

// ---- requests that other sites' pages make the browser send --------------------------------------

TEST_F(DispatchTest, CrossSiteRequestsThatWouldChangeStateAreRefused) {
  installPair();
  // A three-byte form body, "a=1", matching its Content-Length.
  const std::string form =
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=1";
  auto post = [&](const char* path, const std::string& lines) {
    return std::string("POST ") + path + " HTTP/1.0\r\n" + lines + form;
  };
  auto get = [](const char* path, const std::string& lines, const char* method = "GET") {
    return std::string(method) + " " + path + " HTTP/1.0\r\n" + lines + "\r\n";
  };
  const std::string box = "Host: box.example\r\n";
  const std::string evil = box + "Referer: http://evil.example/x.html\r\n";
  struct Case {
    const char* name;
    Via via;
    std::string request;
    int status;  // 200: the handler ran
  };
  // A POST passes with no Origin or with one that equals the request's own scheme, host and port,
  // and with no Referer or an empty one. An Origin of another site, port or scheme, "null", a
  // foreign Referer or a missing Host is refused. For a GET, Sec-Fetch-Site lets only same-origin
  // and none through.
  const Case cases[] = {
      {"form from the device's page", Via::kPair,
       post("/t/acts.html", box + "Origin: http://box.example\r\n"), 200},
      {"form from a scripted client", Via::kPair, post("/t/acts.html", box), 200},
      {"form from another site", Via::kPair,
       post("/t/acts.html", box + "Origin: http://evil.example\r\n"), 403},
      {"form from another port", Via::kPair,
       post("/t/acts.html", box + "Origin: http://box.example:8080\r\n"), 403},
      {"form from a file", Via::kPair, post("/t/acts.html", box + "Origin: null\r\n"), 403},
      {"form from the device's Origin and another site's Referer", Via::kPair,
       post("/t/acts.html", evil + "Origin: http://box.example\r\n"), 403},
      {"form with an empty Referer", Via::kPair, post("/t/acts.html", box + "Referer: \r\n"), 200},
      {"form without Host", Via::kPair, post("/t/acts.html", "Origin: http://box.example\r\n"),
       403},
      // Whatever page a POST names, it is a form action or an upload.
      {"form to a page view", Via::kPair,
       post("/t/page.html", box + "Origin: http://evil.example\r\n"), 403},
      {"query from another site", Via::kPair, get("/t/acts.html?a=1", evil), 403},
      {"query from the device's page", Via::kPair,
       get("/t/acts.html?a=1", box + "Referer: http://box.example/t/page.html\r\n"), 200},
      {"query typed in", Via::kPair, get("/t/acts.html?a=1", box), 200},
      {"view from another site", Via::kPair, get("/t/acts.html", evil), 200},
      {"empty query from another site", Via::kPair, get("/t/acts.html?", evil), 200},
      {"language and query from another site", Via::kPair, get("/t/acts_fr.html?a=1", evil), 403},
      {"acting page from another site", Via::kPair, get("/t/always", evil), 403},
      {"acting page from another site, HEAD", Via::kPair, get("/t/always", evil, "HEAD"), 403},
      {"acting page typed in", Via::kPair, get("/t/always", box), 200},
      {"browser says cross-site", Via::kPair,
       get("/t/acts.html?a=1", box + "Sec-Fetch-Site: cross-site\r\n"), 403},
      {"browser says same-site", Via::kPair,
       get("/t/acts.html?a=1", box + "Sec-Fetch-Site: same-site\r\n"), 403},
      {"browser says same-origin", Via::kPair,
       get("/t/acts.html?a=1", box + "Sec-Fetch-Site: same-origin\r\n"), 200},
      {"browser says typed in", Via::kPair,
       get("/t/acts.html?a=1", box + "Sec-Fetch-Site: none\r\n"), 200},
      {"TLS, form from the device's page", Via::kTls,
       post("/t/acts.html", box + "Origin: https://box.example\r\n"), 200},
      {"TLS, Host with port 443", Via::kTls,
       post("/t/acts.html", "Host: box.example:443\r\nOrigin: https://box.example\r\n"), 200},
      {"TLS, form from the device's plain HTTP page", Via::kTls,
       post("/t/acts.html", box + "Origin: http://box.example\r\n"), 403},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    setParam("language", "en");
    const int before = handled.load();
    const Reply r = parse(fetch(k.request, k.via, 80));
    EXPECT_EQ(r.status, k.status) << r.head << r.body;
    ASSERT_TRUE(eventually([] { return httpTaskCount() == 0; }));
    // A 200 must come from exactly one run of countedPage, and a refused request from none.
    EXPECT_EQ(handled.load() - before, k.status == 200 ? 1 : 0);
    // A refused request changes nothing, not even the language its path names.
    EXPECT_EQ(textOf(ptable::find("language")), "en");
    if (k.status == 403) {
      EXPECT_TRUE(r.has("\r\nConnection: close\r\n")) << r.head;
      // A HEAD reply has no body, so only the close is checked for it.
      if (k.request.rfind("HEAD", 0) != 0) {
        EXPECT_NE(r.body.find("<TITLE>403 Forbidden</TITLE>"), std::string::npos) << r.body;
      }
    }
  }
}

// ---- page generators -----------------------------------------------------------------------------

TEST_F(DispatchTest, GeneratedPagesArriveWhole) {
  struct Case {
    const char* name;
    const char* path;
    std::string body;
  };
  const Case cases[] = {
      {"1 MB of lines and one long printf", "/gen/lines", linesPageText()},
      {"no output", "/gen/empty", ""},
      // The pipe's reads come back short; the copy goes on to its end.
      {"pipe sent in one go", "/gen/trickle", tricklePageText()},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The client asks for keep-alive, but a generated page has no length, so the connection must
    // close to end the body.
    const Reply r = parse(
        fetch(std::string("GET ") + k.path + " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_TRUE(r.has("\r\nConnection: close\r\n")) << r.head;
    EXPECT_FALSE(r.has("Content-Length")) << r.head;
    EXPECT_TRUE(r.has("\r\nContent-Type: text/plain; charset=UTF-8\r\n")) << r.head;
    EXPECT_EQ(r.body.size(), k.body.size());
    // EXPECT_TRUE, not EXPECT_EQ, so a failure does not print a megabyte of text; the size
    // comparison before it already shows how far the bodies differ.
    EXPECT_TRUE(r.body == k.body);
  }
}

TEST_F(DispatchTest, ClientLeavingEndsConnectionAndGenerator) {
  // Reset by hand, because the report is global and outlives every test.
  endless.written = 0;
  endless.failed = false;
  endless.ended = false;
  {
    const int fd = startTask(pairLink(), 80, false);
    ASSERT_GE(fd, 0);
    Client c(fd);
    ASSERT_TRUE(c.send("GET /gen/endless HTTP/1.0\r\n\r\n"));
    // The first 1024 bytes show that the generator is running and the reply started with 200; the
    // rest of the 100 MiB is never read.
    const std::string start = c.atLeast(1024);
    ASSERT_GE(start.size(), 1024u);
    EXPECT_EQ(parse(start).status, 200);
  }
  // The connection's task ends at its next write, and the generator at its own; the tasks
  // and descriptors are back where they were (TearDown).
  EXPECT_TRUE(eventually([] { return httpTaskCount() == 0; }, 30s));
  EXPECT_TRUE(eventually([] { return endless.ended.load(); }, 30s));
  EXPECT_TRUE(endless.failed);
  // Fewer bytes than the ceiling shows that the generator stopped at a failed write and did not
  // simply run out its 100 MiB.
  EXPECT_LT(endless.written, kEndlessBytes);
}

}  // namespace
