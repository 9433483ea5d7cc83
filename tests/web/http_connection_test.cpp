// The connection task over socket pairs: request reading, form fields and parameters, uploads,
// the reply writers, kept-alive successors with their idle limit and the messages they get.
// The test thread plays the client; a test handler reports what the request looked like from
// inside, as the 200 body of its reply.
#include "pages/pagetable.h"
#include "support/files.h"
#include "web/access.h"
#include "web/httpd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/task.h"
#include "core/tlsconn.h"
#include "http_client.h"
#include "params/param.h"
#include "params/ptable.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace {

using namespace webtest;

constexpr const char* kHandlerPath = "/t/h";
constexpr const char* kBoundary = "----pmxUpload7f3a";
constexpr const char* kSmallCss = "/t/small.css";

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i * 7 + i / 251);
  return s;
}

std::string sha256(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  char two[3];
  for (unsigned char b : digest) {
    snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// A text as one report line: null visible, CR and LF escaped.
std::string visible(const char* text) {
  if (!text) return "(null)";
  std::string out;
  for (; *text; ++text) {
    if (*text == '\r') out += "\\r";
    else if (*text == '\n') out += "\\n";
    else out += *text;
  }
  return out;
}

// The handler result that sends text as the 200 body (0, a failure, when no descriptor).
int replyWith(const std::string& text) {
  const int fd = memfd_create("reply", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, text.data(), text.size()) != ssize_t(text.size()) || lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return 0;
  }
  return fd << 8 | FILE_READ;
}

// What a handler sees: the upload, the stored header values, form fields, then the
// parameters set from the form. The fields are looked up first: a lookup must leave the form
// as it was for setParamsFromForm.
int report(HttpConnection& r) {
  std::string text;
  if (r.uploadFd >= 0) {
    std::string bytes;
    char chunk[65536];
    ssize_t n;
    while ((n = read(r.uploadFd, chunk, sizeof chunk)) > 0) bytes.append(chunk, size_t(n));
    text += "upload=" + std::to_string(bytes.size()) + "\nsha=" + sha256(bytes) + "\n";
  } else {
    text += "upload=none\n";
  }
  text += "name=" + visible(r.uploadName.c_str()) + "\n";
  text += "type=" + visible(r.reqContentType) + "\n";
  text += "host=" + visible(r.host) + "\n";
  text += "cookie=" + visible(r.cookie) + "\n";
  text += "referer=" + visible(r.referer) + "\n";
  for (const char* name : {"k", "ip", "a", "sys_name"})
    text += std::string("arg:") + name + "=" + visible(r.formArg(name)) + "\n";
  text += "set=" + std::to_string(r.setParamsFromForm(nullptr, nullptr)) + "\n";
  char value[80] = {};
  ptable::find("sys_name")->getText(value, sizeof value);
  text += std::string("sys_name=") + value + "\n";
  return replyWith(text);
}

int maskReport(HttpConnection& r) {
  uint32_t mask = 0xffffffffu;
  const int count = r.setParamsFromForm("Port_x", &mask);
  char text[64];
  snprintf(text, sizeof text, "count=%d\nmask=%08x\n", count, mask);
  return replyWith(text);
}

int attachment(HttpConnection& r) {
  r.contentType = "text/plain";
  r.attachmentName = "x.txt";
  return replyWith("hello");
}

int emptyReply(HttpConnection&) { return replyWith(""); }

// A generator's pipe with more than one output window of bytes, already complete.
int pipeReply(HttpConnection&) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return 0;
  const std::string bytes = pattern(20000);
  const bool written = write(ends[1], bytes.data(), bytes.size()) == ssize_t(bytes.size());
  close(ends[1]);
  if (!written) {
    close(ends[0]);
    return 0;
  }
  return ends[0] << 8 | PIPE_READ;
}

// Runs the connection task on one end of a socket pair, as the listener does for an accepted
// connection; the other end is the client's.
std::unique_ptr<Client> startConnection() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
  auto* c = new Connection(nullptr, nullptr, -1);
  c->fd = pair[0];
  c->family = AF_UNIX;
  c->type = SOCK_STREAM;
  c->state = SOCK_STATE_CONNECTED;
  auto* task = new HttpConnection(c);
  if (task->start(65536) < 0) delete task;
  return std::make_unique<Client>(pair[1]);
}

// Posts code to the task of that name once it is there (a successor appears only after its
// predecessor's reply).
bool postTo(const char* name, uint32_t code) {
  return eventually([&] { return Task::sendByName(name, TaskMessage{.code = code}) > 0; });
}

std::string partHeader() {
  return std::string("--") + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a b.bin\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n";
}

std::string closingLine() { return std::string("\r\n--") + kBoundary + "--\r\n"; }

// A multipart POST asking keep-alive, with a quoted boundary.
std::string uploadRequest(const std::string& body) {
  return std::string("POST ") + kHandlerPath +
         " HTTP/1.1\r\nHost: pmx\r\nConnection: keep-alive\r\n"
         "Content-Type: multipart/form-data; boundary=\"" + kBoundary + "\"\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string formPost(const std::string& form, const char* extraHeaders = "") {
  return std::string("POST ") + kHandlerPath + " HTTP/1.0\r\n" + extraHeaders +
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(form.size()) + "\r\n\r\n" + form;
}

const std::string kGetKeepAlive =
    std::string("GET ") + kSmallCss + " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
const std::string kGetClose = std::string("GET ") + kSmallCss + " HTTP/1.0\r\n\r\n";

class HttpConnectionTest : public testing::Test {
protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    // The program's pages: every file but an ".html" one is an open raw page.
    webManager = new WebAccessManager(PageTable, kPageRows);
    // The first connection that ends makes the descriptor through which the listener learns
    // of it; it lives as long as the process, so it is made before any test counts.
    std::unique_ptr<Client> c = startConnection();
    ASSERT_NE(c, nullptr);
    c.reset();
    ASSERT_TRUE(eventually([] { return httpTaskCount() == 0; }));
  }

  static void TearDownTestSuite() { delete webManager.exchange(nullptr); }

  void SetUp() override {
    fs::create_directories(root_ + "/tmp");
    fs::create_directories(root_ + "/romfs/templates/t");
    platform::setRoot(root_);
    ptable::build();
    tasks_ = Task::count();
    descriptors_ = openDescriptors();
    small_ = std::string(100, 'x');
    for (size_t i = 0; i < small_.size(); ++i) small_[i] = char('a' + i % 26);
    putFile(kSmallCss, small_, 86400);
    putFile("/t/empty.txt", "");
    setTestHandler(kHandlerPath, report);
  }

  void TearDown() override {
    clients_.clear();
    // Every task ends once its client is gone, and leaves nothing open.
    EXPECT_TRUE(eventually([&] { return httpTaskCount() == 0 && Task::count() == tasks_; }));
    EXPECT_EQ(httpTaskCount(), 0);
    EXPECT_EQ(Task::count(), tasks_);
    eventually([&] { return openDescriptors() == descriptors_; }, 2s);
    EXPECT_EQ(openDescriptors(), descriptors_);
    setTestHandler("", nullptr);
    ptable::destroyAll();
    platform::setRoot("/");
  }

  void putFile(const std::string& path, const std::string& bytes, time_t mtime = 0) {
    const std::string real = root_ + "/romfs/templates" + path;
    std::ofstream(real, std::ios::binary) << bytes;
    if (mtime) {
      const timespec times[2] = {{mtime, 0}, {mtime, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, real.c_str(), times, 0), 0);
    }
  }

  Client& connect() {
    clients_.push_back(startConnection());
    EXPECT_NE(clients_.back(), nullptr);
    return *clients_.back();
  }

  // Sends one request that closes after its reply, and reads that reply.
  Reply exchange(const std::string& request) {
    Client& c = connect();
    EXPECT_TRUE(c.send(request));
    std::string raw;
    EXPECT_TRUE(c.readToClose(raw)) << "not closed";
    return parse(raw);
  }

  const pmxtest::TempDir temp_{"pmx-httpconn."};
  const std::string root_ = temp_.path();
  std::string small_;
  int tasks_ = 0;
  std::set<std::string> descriptors_;
  std::vector<std::unique_ptr<Client>> clients_;
};

// ---- uploads -------------------------------------------------------------------------------------

TEST_F(HttpConnectionTest, UploadsArriveByteExactOrNotAtAll) {
  enum Ending { kClosing, kClosingWithoutCrLf, kNoClosing };
  struct Case {
    const char* name;
    size_t size;
    bool threeParts;
    Ending ending;
    bool arrives;
  };
  const Case cases[] = {
      {"empty", 0, false, kClosing, true},
      {"one byte", 1, false, kClosing, true},
      {"one area", 8192, false, kClosing, true},
      {"largest", 8192000, false, kClosing, true},
      {"one byte too many", 8192001, false, kClosing, false},
      {"closing line without CR LF", 8192, false, kClosingWithoutCrLf, true},
      {"largest, closing line without CR LF", 8192000, false, kClosingWithoutCrLf, true},
      {"no closing boundary", 100, false, kNoClosing, false},
      // The later parts belong to the upload: its reader finds them at its end.
      {"three parts", 5000, true, kClosing, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string upload = pattern(k.size);
    if (k.threeParts) {
      upload += std::string("\r\n--") + kBoundary +
                "\r\nContent-Disposition: form-data; name=\"pass\"\r\n\r\nsecret\r\n--" +
                kBoundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nlast line";
    }
    std::string body = partHeader() + upload;
    if (k.ending == kClosing) body += closingLine();
    if (k.ending == kClosingWithoutCrLf) body += closingLine().substr(0, closingLine().size() - 2);
    // The next request follows the body in the same stream: the body is read to its end
    // exactly, and the successor serves the request.
    Client& c = connect();
    ASSERT_TRUE(c.send(uploadRequest(body) + kGetClose));
    const Reply r = c.reply(60s);
    ASSERT_EQ(r.status, 200) << r.head << r.body;
    auto f = r.fields();
    if (k.arrives) {
      EXPECT_EQ(f["upload"], std::to_string(upload.size()));
      EXPECT_EQ(f["sha"], sha256(upload));
      EXPECT_EQ(f["name"], "\"a b.bin\"");
    } else {
      EXPECT_EQ(f["upload"], "none");
    }
    // The header names the boundary; it stays the request's Content-Type.
    EXPECT_EQ(f["type"], std::string("multipart/form-data; boundary=\"") + kBoundary + "\"");
    EXPECT_EQ(f["arg:k"], "(null)");
    EXPECT_TRUE(r.has("Keep-Alive: timeout=5, max=15\r\n")) << r.head;
    const Reply next = c.reply();
    EXPECT_EQ(next.status, 200) << next.head << next.body;
    EXPECT_EQ(next.body, small_);
  }
}

TEST_F(HttpConnectionTest, UploadOnAFullDiskIsDroppedAndTheConnectionGoesOn) {
  // A small file system for the temporary files, in a mount namespace of this process only.
  if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
  const std::string tmp = root_ + "/tmp";
  ASSERT_EQ(mount("tmpfs", tmp.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{tmp};

  Client& c = connect();
  ASSERT_TRUE(c.send(uploadRequest(partHeader() + pattern(300000) + closingLine()) + kGetClose));
  const Reply r = c.reply();
  ASSERT_EQ(r.status, 200) << r.head << r.body;
  EXPECT_EQ(r.fields()["upload"], "none");
  const Reply next = c.reply();
  EXPECT_EQ(next.status, 200) << next.head;
  EXPECT_EQ(next.body, small_);

  // The dropped file took no room with it.
  const std::string upload = pattern(30000);
  Client& d = connect();
  ASSERT_TRUE(d.send(uploadRequest(partHeader() + upload + closingLine())));
  const Reply after = d.reply();
  ASSERT_EQ(after.status, 200) << after.head << after.body;
  EXPECT_EQ(after.fields()["upload"], std::to_string(upload.size()));
  EXPECT_EQ(after.fields()["sha"], sha256(upload));
}

// ---- form fields and parameters ------------------------------------------------------------------

TEST_F(HttpConnectionTest, FormFieldsFromAQueryAndFromABody) {
  struct Case {
    const char* form;
    std::map<std::string, std::string> expected;
  };
  const Case cases[] = {
      // A name matches only a whole field name, not the tail of one.
      {"zip=1&ip=2", {{"arg:ip", "2"}, {"set", "0"}}},
      {"zip=1", {{"arg:ip", "(null)"}}},
      {"ip=&k=3", {{"arg:ip", ""}, {"arg:k", "3"}}},
      // The lookup decodes a copy: the form stays whole for the parameters.
      {"a=x%2Fy&sys_name=n",
       {{"arg:a", "x/y"}, {"arg:sys_name", "n"}, {"set", "1"}, {"sys_name", "n"}}},
      // A leading "__" names the parameter too; the first pair without '=' ends the form.
      {"__sys_name=m&b&sys_name=z", {{"arg:sys_name", "z"}, {"set", "1"}, {"sys_name", "m"}}},
  };
  for (const Case& k : cases) {
    for (bool post : {false, true}) {
      SCOPED_TRACE(std::string(post ? "POST " : "GET ") + k.form);
      const std::string get =
          std::string("GET ") + kHandlerPath + "?" + k.form + " HTTP/1.0\r\n\r\n";
      const Reply r = exchange(post ? formPost(k.form) : get);
      ASSERT_EQ(r.status, 200) << r.head << r.body;
      auto f = r.fields();
      for (const auto& [key, value] : k.expected) EXPECT_EQ(f[key], value) << key;
    }
  }
}

TEST_F(HttpConnectionTest, FormBodyFollowedByAPipelinedRequest) {
  // The body's last value ends where the body does, and the successor serves the request
  // behind it.
  Client& c = connect();
  ASSERT_TRUE(c.send(formPost("a=x%2Fy&sys_name=n", "Connection: keep-alive\r\n") +
                     "GET " + kHandlerPath + "?k=2 HTTP/1.0\r\n\r\n"));
  const Reply first = c.reply();
  ASSERT_EQ(first.status, 200) << first.head << first.body;
  EXPECT_TRUE(first.has("Keep-Alive: timeout=5, max=15\r\n")) << first.head;
  auto f = first.fields();
  EXPECT_EQ(f["arg:a"], "x/y");
  EXPECT_EQ(f["arg:sys_name"], "n");
  EXPECT_EQ(f["set"], "1");
  EXPECT_EQ(f["sys_name"], "n");
  const Reply second = c.reply();
  ASSERT_EQ(second.status, 200) << second.head << second.body;
  EXPECT_EQ(second.fields()["arg:k"], "2");
  EXPECT_EQ(second.fields()["set"], "0");
  EXPECT_TRUE(second.has("Connection: close\r\n"));
  EXPECT_TRUE(c.closesSilently());
}

TEST_F(HttpConnectionTest, SetParamsFromFormMaskBitsAndHashedValues) {
  setTestHandler(kHandlerPath, maskReport);
  // Fields "Port_<n>" (upper-case start, longer than the prefix part) set bit n below 32; the
  // mask starts cleared.
  Reply r =
      exchange(formPost("Port_3=on&Port_31=1&Port_32=1&Port_=1&port_5=1&Pout_6=1&sys_name=q"));
  ASSERT_EQ(r.status, 200) << r.head << r.body;
  EXPECT_EQ(r.fields()["mask"], "80000008");
  EXPECT_EQ(r.fields()["count"], "1");

  // A stored hash is not replaced by the mask text or by bytes above 0x7F.
  setTestHandler(kHandlerPath, report);
  Param* contact = ptable::find("sys_contact");
  ASSERT_NE(contact, nullptr);
  contact->addFlags(PF_HASHED);
  const std::pair<const char*, const char*> cases[] = {
      {"sys_contact=****&sys_name=n", "1"},
      {"sys_contact=%C3%A9", "0"},
      {"sys_contact=abc", "1"},
  };
  for (const auto& [form, count] : cases) {
    SCOPED_TRACE(form);
    r = exchange(formPost(form));
    ASSERT_EQ(r.status, 200) << r.head << r.body;
    EXPECT_EQ(r.fields()["set"], count);
  }
}

// ---- request reading -----------------------------------------------------------------------------

TEST_F(HttpConnectionTest, RequestReadingEdgeCases) {
  struct Case {
    const char* name;
    std::string request;
    int status;  // 0: the body alone; -1: not a byte
    std::map<std::string, std::string> expected;
  };
  const std::string get = std::string("GET ") + kHandlerPath;
  const std::string post = std::string("POST ") + kHandlerPath + " HTTP/1.0\r\n";
  // Asking to keep the connection, with a request behind: after a 400 neither may happen.
  const std::string post11 =
      std::string("POST ") + kHandlerPath + " HTTP/1.1\r\nConnection: keep-alive\r\n";
  const Case cases[] = {
      {"bare LF line ends", get + "?k=1 HTTP/1.0\nHost: a\nCookie: c=1\n\n", 200,
       {{"host", "a"}, {"cookie", "c=1"}, {"arg:k", "1"}}},
      {"LF, then CR LF ends the header", get + " HTTP/1.1\nHost: a\n\r\n", 200, {{"host", "a"}}},
      {"bare CR inside a line", get + " HTTP/1.0\r\nReferer: x\ry\r\nHost: h\r\n\r\n", 200,
       {{"referer", "x\\ry"}, {"host", "h"}}},
      {"first Host wins", get + " HTTP/1.0\r\nHost: first\r\nHost: second\r\n\r\n", 200,
       {{"host", "first"}}},
      {"Host with port", get + " HTTP/1.0\r\nHost: example.org:8080\r\n\r\n", 200,
       {{"host", "example.org"}}},
      {"IPv6 Host with port", get + " HTTP/1.0\r\nHost: [2001:db8::10]:80\r\n\r\n", 200,
       {{"host", "[2001:db8::10]"}}},
      {"IPv6 Host", get + " HTTP/1.0\r\nHost: [2001:db8::10]\r\n\r\n", 200,
       {{"host", "[2001:db8::10]"}}},
      {"boundary= in Referer and Cookie of a form POST",
       formPost("k=v", "Host: h\r\nReferer: http://h/?boundary=zz\r\nCookie: boundary=zz\r\n"),
       200,
       {{"arg:k", "v"}, {"cookie", "boundary=zz"}, {"referer", "http://h/?boundary=zz"},
        {"type", "application/x-www-form-urlencoded"}}},
      {"multipart Content-Type of a GET",
       get + "?k=1 HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=zz\r\n\r\n", 200,
       {{"arg:k", "1"}, {"type", "multipart/form-data; boundary=zz"}}},
      {"Content-Length 1x", post + "Content-Length: 1x\r\n\r\nk=v", 400, {}},
      {"Content-Length -1", post + "Content-Length: -1\r\n\r\nk=v", 400, {}},
      {"Content-Length 2^31", post + "Content-Length: 2147483648\r\n\r\nk=v", 400, {}},
      {"Content-Length missing", post + "\r\nk=v", 400, {}},
      {"Content-Length twice", post11 + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nk=v" + kGetClose,
       400, {}},
      {"Content-Length twice, differing",
       post11 + "Content-Length: 3\r\nContent-Length: 40\r\n\r\nk=v" + kGetClose, 400, {}},
      {"Content-Length of two values", post11 + "Content-Length: 3, 4\r\n\r\nk=v" + kGetClose, 400,
       {}},
      {"GET with Content-Length twice",
       get + " HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 0\r\nContent-length: 0\r\n\r\n" +
           kGetClose,
       400, {}},
      {"target that decodes to NUL",
       std::string("GET ") + kSmallCss + "%00.html HTTP/1.1\r\nConnection: keep-alive\r\n\r\n" +
           kGetClose,
       400, {}},
      {"request line without version", get + "?k=1\r\n", 0, {{"arg:k", "1"}}},
      {"version 0.9", get + "?k=1 HTTP/0.9\r\n\r\n", 0, {{"arg:k", "1"}}},
      {"HEAD without version", std::string("HEAD /t/h\r\n"), -1, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Reply r = exchange(k.request);
    EXPECT_EQ(r.status, k.status) << r.head << r.body;
    auto f = r.fields();
    for (const auto& [key, value] : k.expected) EXPECT_EQ(f[key], value) << key;
    if (k.status == 400) {
      EXPECT_NE(r.body.find("<TITLE>400 Bad Request</TITLE>"), std::string::npos);
      // The connection ended with the reply: nothing behind it was served.
      EXPECT_EQ(r.body.find("HTTP/1.1"), std::string::npos) << r.body;
    }
  }
}

// ---- replies -------------------------------------------------------------------------------------

TEST_F(HttpConnectionTest, FileReplyHeaderAndBody) {
  const std::string header =
      "\r\nServer: Kor HTTP Server\r\nConnection: close\r\nAccept-Charset: UTF-8\r\n"
      "Content-Length: 100\r\nLast-Modified: Fri, 02 Jan 1970 00:00:00 GMT\r\n"
      "Content-Type: text/css; charset=UTF-8\r\n\r\n";
  const std::string start = "HTTP/1.1 200 OK\r\nDate: ";
  const size_t dateEnd = start.size() + 29;
  const std::pair<std::string, std::string> cases[] = {
      {"GET /t/small.css HTTP/1.0\r\n\r\n", header + small_},
      {"HEAD /t/small.css HTTP/1.0\r\n\r\n", header},
  };
  for (const auto& [request, rest] : cases) {
    SCOPED_TRACE(request);
    Client& c = connect();
    ASSERT_TRUE(c.send(request));
    std::string raw;
    ASSERT_TRUE(c.readToClose(raw));
    ASSERT_GT(raw.size(), dateEnd);
    EXPECT_EQ(raw.substr(0, start.size()), start);
    EXPECT_EQ(raw.substr(dateEnd), rest);
  }
  const Reply r = exchange("GET /t/small.css\r\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, small_);
}

TEST_F(HttpConnectionTest, AttachmentReplyNamesTypeAndFile) {
  setTestHandler(kHandlerPath, attachment);
  const Reply r = exchange(std::string("GET ") + kHandlerPath + " HTTP/1.0\r\n\r\n");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.has("\r\nContent-Type: text/plain\r\nContent-disposition: attachment; "
                    "filename=x.txt; charset=UTF-8\r\n"))
      << r.head;
  EXPECT_EQ(r.body, "hello");
}

TEST_F(HttpConnectionTest, ReplyWithoutLengthCloses) {
  // Without a length the client cannot tell where the body ends: the close tells it, whatever
  // the client asked for.
  struct Case {
    const char* name;
    const char* path;
    HttpHandler handler;
    std::string body;
  };
  const Case cases[] = {
      {"empty file", "/t/empty.txt", nullptr, ""},
      {"empty descriptor", kHandlerPath, emptyReply, ""},
      {"generator's pipe", kHandlerPath, pipeReply, pattern(20000)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    setTestHandler(kHandlerPath, k.handler);
    Client& c = connect();
    ASSERT_TRUE(
        c.send(std::string("GET ") + k.path + " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
    std::string raw;
    EXPECT_TRUE(c.readToClose(raw));
    const Reply r = parse(raw);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.has("\r\nConnection: close\r\n")) << r.head;
    EXPECT_FALSE(r.has("Keep-Alive")) << r.head;
    EXPECT_FALSE(r.has("Content-Length")) << r.head;
    EXPECT_EQ(r.body, k.body);
  }
}

TEST_F(HttpConnectionTest, RequestsArriveInPieces) {
  // Every line end, the part header and the body split across reads.
  const std::string upload = pattern(3000);
  const std::string stream = uploadRequest(partHeader() + upload + closingLine()) + kGetClose;
  Client& c = connect();
  for (size_t at = 0; at < stream.size(); at += 3) {
    ASSERT_TRUE(c.send(std::string_view(stream).substr(at, 3)));
    if (at < 400 || at + 400 > stream.size()) std::this_thread::sleep_for(1ms);
  }
  const Reply r = c.reply();
  ASSERT_EQ(r.status, 200) << r.head << r.body;
  EXPECT_EQ(r.fields()["upload"], std::to_string(upload.size()));
  EXPECT_EQ(r.fields()["sha"], sha256(upload));
  EXPECT_EQ(r.fields()["name"], "\"a b.bin\"");
  const Reply next = c.reply();
  EXPECT_EQ(next.status, 200) << next.head;
  EXPECT_EQ(next.body, small_);
}

// ---- keep-alive, idle limits and messages --------------------------------------------------------

TEST_F(HttpConnectionTest, KeepAliveBudgetCountsDownOnOneConnection) {
  Client& c = connect();
  // The first two requests in one write: the second is served from the bytes carried over.
  ASSERT_TRUE(c.send(kGetKeepAlive + kGetKeepAlive));
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    if (i >= 2) {
      ASSERT_TRUE(c.send(kGetKeepAlive));
    }
    const Reply r = c.reply();
    ASSERT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.body, small_);
    if (i < 15) {
      EXPECT_TRUE(r.has("\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=5, max=" +
                        std::to_string(15 - i) + "\r\n"))
          << r.head;
    } else {
      EXPECT_TRUE(r.has("\r\nConnection: close\r\n")) << r.head;
      EXPECT_FALSE(r.has("Keep-Alive")) << r.head;
    }
  }
  EXPECT_TRUE(c.closesSilently());
}

TEST_F(HttpConnectionTest, IdleSuccessorIsClosedAfterItsTimeOut) {
  Client& c = connect();
  ASSERT_TRUE(c.send(kGetKeepAlive));
  ASSERT_EQ(c.reply().status, 200);
  const auto replied = Clock::now();
  // Closed by the keep-alive limit, not by the 20 s that a started request has for its header.
  EXPECT_TRUE(c.closesSilently(15s));
  // The limit runs from the successor's start, just after the reply; the ticks' rounding and
  // the reply's way to this thread aside.
  EXPECT_GE(Clock::now() - replied, 4900ms);
}

TEST_F(HttpConnectionTest, TerminateEndsTheTaskAndItsConnection) {
  // A successor waiting for its request, and a first task in the middle of an upload's body.
  for (const char* task : {"HTTP_2", "HTTP_1"}) {
    SCOPED_TRACE(task);
    Client& c = connect();
    if (strcmp(task, "HTTP_2") == 0) {
      ASSERT_TRUE(c.send(kGetKeepAlive));
      ASSERT_EQ(c.reply().status, 200);
    } else {
      const std::string request = uploadRequest(partHeader() + pattern(100000) + closingLine());
      ASSERT_TRUE(c.send(std::string_view(request).substr(0, 50000)));
    }
    ASSERT_TRUE(postTo(task, MSG_TERMINATE));
    // Closed by the message, long before any idle limit, with no successor left behind (and,
    // as after every test, nothing left open).
    EXPECT_TRUE(c.closesSilently(4s));
    EXPECT_TRUE(eventually([] { return httpTaskCount() == 0; }));
  }
}

TEST_F(HttpConnectionTest, NetworkChangeEndsNoWait) {
  // A successor waiting for its request.
  Client& c = connect();
  ASSERT_TRUE(c.send(kGetKeepAlive));
  ASSERT_EQ(c.reply().status, 200);
  ASSERT_TRUE(postTo("HTTP_2", MSG_NETWORK_CHANGED));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(c.send(kGetClose));
  const Reply r = c.reply();
  EXPECT_EQ(r.status, 200) << r.head;
  EXPECT_EQ(r.body, small_);

  // A task in the middle of an upload's body.
  const std::string upload = pattern(200000);
  const std::string request = uploadRequest(partHeader() + upload + closingLine());
  Client& d = connect();
  ASSERT_TRUE(d.send(std::string_view(request).substr(0, 100000)));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(postTo("HTTP_1", MSG_NETWORK_CHANGED));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(d.send(std::string_view(request).substr(100000)));
  const Reply u = d.reply();
  ASSERT_EQ(u.status, 200) << u.head << u.body;
  EXPECT_EQ(u.fields()["upload"], std::to_string(upload.size()));
  EXPECT_EQ(u.fields()["sha"], sha256(upload));
}

}  // namespace
