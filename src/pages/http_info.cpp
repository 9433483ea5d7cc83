// The diagnostic pages under /info: the index page, and the generators of the thread table,
// the address filter, the USB tree, the file browser, the interface statistics and the
// CPU/memory load. Every generator runs in a page-generator task of its own and writes into
// the connection's pipe.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/files.h"
#include "core/loadgraph.h"
#include "core/process.h"
#include "core/task.h"
#include "core/ticks.h"
#include "core/utils.h"
#include "net/netif.h"
#include "net/wifi.h"
#include "pages/http.h"
#include "pages/infopage.h"
#include "pages/pagefiles.h"
#include "params/ippattern.h"
#include "params/lookup.h"
#include "params/pfile.h"
#include "params/product.h"
#include "platform/paths.h"
#include "usbserver/portevents.h"
#include "web/access.h"
#include "web/htmlstrm.h"
#include "web/httputil.h"

namespace {

// The stack size handed to each generator task.
constexpr int kGeneratorStack = 20480;

// Starts the generator in a task of its own: the handler's answer, the pipe to read.
int startGenerator(PageStreamer* streamer, std::function<void(PageStreamer&)> body) {
  // The read end is taken before the task starts. On failure the streamer is deleted here and -1
  // is returned. On success the answer follows the page contract: for example, descriptor 7 gives
  // (7 << 8) | PIPE_READ.
  const int fd = streamer->readEnd();
  streamer->generator = std::move(body);
  if (fd < 0 || streamer->start(kGeneratorStack) < 0) {
    delete streamer;
    return -1;
  }
  return (fd << 8) | PIPE_READ;
}

int startPageGenerator(HttpConnection& request, const char* task,
                       std::function<void(PageStreamer&)> body) {
  // Any attachment name left on the connection is cleared so that the generated page is sent as
  // HTML.
  request.contentType = "text/html";
  request.attachmentName.clear();
  return startGenerator(new PageStreamer(task), std::move(body));
}

// The query text of the request (everything after "?"), percent-decoded.
std::string queryPath(HttpConnection& request) {
  // A missing query gives "". %XX is decoded only when two hex digits follow, so "%2Fproc" becomes
  // "/proc" while "%G1" and a trailing "%" stay as they are. '+' is kept and not turned into a
  // space.
  std::string text = request.formStart ? request.formStart : "";
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto hex = [](char c) {
      return c >= '0' && c <= '9' ? c - '0'
             : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                      : -1;
    };
    if (text[i] == '%' && i + 2 < text.size() + 0 && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += char(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// ---- thread table -------------------------------------------------------------------------

int compareProcInfo(const ProcInfo* a, const ProcInfo* b) {
  // Orders the rows by parent pid first and pid second, so the children of one parent stand
  // together.
  if (a->parentPid != b->parentPid) return a->parentPid - b->parentPid;
  return a->pid - b->pid;
}

// The task columns of the thread with kernel id tid.
void writeTaskColumns(PageStreamer& out, pid_t tid, int threads) {
  // A thread without a task shows blank task columns. A task whose handle is not above 0 shows a
  // blank handle, and the free-stack column is always "--".
  Task::ThreadView view{};
  const bool found = Task::findByThreadId(tid, &view);
  if (found && view.handle > 0) out.printf("<td> %lu <td> %d", view.handle, threads);
  else out.printf("<td> &nbsp; <td> %d", threads);
  if (!found) {
    out.printf("<td> &nbsp; <td> &nbsp; <td> &nbsp; <td> &nbsp; </tr>\n");
    return;
  }
  out.printf("<td> %2d <td> %s <td> %d <td> ", view.id, pageEscape(view.name).c_str(),
             view.stackSize);
  out.printf(" --  </tr>\n");
}

// The first line of a /proc file, without its line end; "" when unreadable.
std::string firstLine(const std::string& path) {
  // The "e" mode flag opens the file close-on-exec. Lines are truncated to 255 characters.
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return {};
  char line[256] = "";
  if (!fgets(line, sizeof line, f)) line[0] = 0;
  fclose(f);
  line[strcspn(line, "\n")] = 0;
  return line;
}

void threadTableGenerator(PageStreamer& out) {
  ProcInfo** table = nullptr;
  const int count = readProcessList(&table);
  // Without a table no rows are sorted or printed, but the table head is still written.
  if (table) {
    std::sort(table, table + count,
              [](const ProcInfo* a, const ProcInfo* b) { return compareProcInfo(a, b) < 0; });
  }
  out.printf("<head> <title> System Information Page </title>\n");
  out.printf("</head>\n");
  out.printf("<H2> Thread Information Table</H2>\n");
  out.printf("<table border=\"1\" cellpadding=\"1\" width=\"100%%\">\n<tbody valign=top align=\"left\">\n");
  out.printf("<tr><th  colspan=\"5\" >Process Info</th>\n<th  colspan=\"2\" >Thread</th>\n"
             "<th  colspan=\"2\" >Task</th>\n<th  colspan=\"2\" >Stack</th>\n");
  out.printf("<tr><th >Name</th><th>Pid</th><th>PPid</th><th>Sleep</th><th>CmdLine</th>"
             "<th> Id  </th><th>#</th>\n<th> Id  </th><th>Name</th><th>Size</th><th>Free</th>\n");
  const pid_t self = getpid();
  for (int i = 0; table && i < count; ++i) {
    const ProcInfo* p = table[i];
    // A negative printf result stops the rows; the list is still freed and the table closed below.
    if (out.printf("<tr><td> <a href=\"%s%d\" target=\"_blank\">%s</a> <td> %d <td> %d <td> %d%% ",
                   "/info/dir?/proc/", p->pid, pageEscape(p->name ? p->name : "").c_str(),
                   p->pid, p->parentPid, p->sleepAvg) < 0)
      break;
    if (p->commandLine) out.printf("<td> %s ", pageEscape(p->commandLine).c_str());
    else out.printf("<td> &nbsp; ");
    writeTaskColumns(out, p->pid, p->threads);
    // Only the server's own process is expanded into its threads. Its main thread (tid equal to
    // the pid) is left out of the thread rows because it already has the process row. The thread
    // ids are sorted numerically.
    if (p->pid != self) continue;
    // The tasks are threads of this process: one row for each of them.
    DIR* dir = opendir("/proc/self/task");
    if (!dir) continue;
    std::vector<pid_t> tids;
    while (dirent* e = readdir(dir)) {
      const pid_t tid = static_cast<pid_t>(atoi(e->d_name));
      if (tid > 0 && tid != self) tids.push_back(tid);
    }
    closedir(dir);
    std::sort(tids.begin(), tids.end());
    for (const pid_t tid : tids) {
      const std::string comm = firstLine("/proc/self/task/" + std::to_string(tid) + "/comm");
      out.printf("<tr><td> %s <td> %d <td> %d <td> &nbsp; <td> &nbsp; ", pageEscape(comm).c_str(),
                 tid, self);
      writeTaskColumns(out, tid, 1);
    }
  }
  if (table) freeProcessList(table);
  out.printf("</tbody></table>\n");
}

// ---- address filter -------------------------------------------------------------------------

void ipFilterGenerator(PageStreamer& out) {
  out.printf("<H1> IP Filter </H1>\n");
  out.printf("<table border=1 cellpadding=5><tbody valign=top>\n");
  out.printf("<tr><th align=left> No <th align=left> On <th align=left> String <th align=left> "
             "Filter </tr>\n");
  // Indices run from 1 up to the highest one maxIndex reports. An index missing either parameter
  // is skipped, and the filter text is cut to 64 characters.
  const int last = ptable::maxIndex("ip_filter_", 10);
  for (int i = 1; i <= last; ++i) {
    Param* on = params::member("ip_filter_on_", i);
    Param* filter = params::member("ip_filter_", i);
    if (!on || !filter) continue;
    char text[65] = "";
    filter->getText(text, sizeof text);
    uint32_t address = 0, mask = 0;
    char description[96] = "";
    // Only a parse result of 1 shows the description; any other result shows "mismatch".
    const bool usable = parseIpPattern(text, &address, &mask, description, sizeof description) == 1;
    if (out.printf("<tr><td> %d <td> %s <td> %s <td> %s </tr>\n", i,
                   on->isOn() ? "&radic;" : "&nbsp", *text ? pageEscape(text).c_str() : "&nbsp",
                   usable ? description : "mismatch") < 0)
      return;
  }
  // The port named is always the standard one, whatever HTTP port is configured.
  out.printf("HTTP Port:%d is %s blocked.<p>\n", 80, params::isOn("http_allowed") ? "not" : "");
  char level[64] = "";
  if (Param* p = ptable::find("protection_level")) p->getText(level, sizeof level);
  out.printf("Protection level is \"%s\"<p>\n", pageEscape(level).c_str());
  out.printf("</tbody></table>\n");
}

// ---- interface statistics -------------------------------------------------------------------

void netStatsGenerator(PageStreamer& out) {
  out.printf("<H3> Net interface statistics </H3>\n");
  Buffer stats;
  // The statistics are read from the buffer as laid out here: the counter count at offset 8,
  // 32-byte names from offset 12, and 8-byte values from 20 + 32 * n. For example, n = 10 puts the
  // values at offset 340.
  if (lanNetIf.ethtoolStats(stats) && stats.length >= 20) {
    uint32_t n = 0;
    memcpy(&n, stats.storage + 8, sizeof n);
    out.printf("<br><table border=\"1\" cellpadding=5><tbody valign=top>\n");
    out.printf("<tr><th align=\"left\" rowspan=\"%d\"> %s <th align=\"left\"> Counter<th> Value </tr>\n",
               int(n) + 2, pageEscape(lanNetIf.name() ? lanNetIf.name() : "").c_str());
    // Each value is reset to 0 before its read, so a failed read shows 0x00.
    uint16_t value = 0;
    lanNetIf.phyMmd(7, 61, false, &value);
    out.printf("<tr bgcolor=\"%s\"><td> MMD7 eee advertise <td align=\"right\"> 0x%02x </tr>\n",
               "#f1f1f1", value);
    value = 0;
    lanNetIf.phyMmd(7, 0x8000, false, &value);
    out.printf("<tr bgcolor=\"%s\"><td> MMD7 eee result <td align=\"right\"> 0x%02x </tr>\n",
               "#d1f1f1", value);
    const char* names = stats.storage + 12;
    const char* values = stats.storage + 20 + 32 * size_t(n);
    // Counters 0 and 1 are not listed. Each name is copied into a zeroed 33-byte buffer, so a full
    // 32-byte name is still terminated.
    for (uint32_t i = 2; i < n; ++i) {
      char name[33] = {};
      memcpy(name, names + 32 * size_t(i), 32);
      unsigned long long v = 0;
      memcpy(&v, values + 8 * size_t(i), sizeof v);
      if (out.printf("<tr bgcolor=\"%s\"><td> %s <td align=\"right\"> %llu </tr>\n",
                     (i & 1) ? "#d1f1f1" : "#f1f1f1", pageEscape(name).c_str(), v) < 0)
        break;
    }
  }
  out.printf("</tbody></table>\n");
}

// ---- CPU and memory load, web statistics, partitions ------------------------------------------

const char* pageOfIndex(int index) {
  WebAccessManager* manager = webManager.load();
  // A negative index gives a marker text. An index past the table, or a missing manager, gives "".
  if (index < 0) return "illegal index?!";
  if (!manager || index >= manager->rows()) return "";
  return manager->row(index).path;
}

void devStatsGenerator(PageStreamer& out) {
  out.printf("<H3> CPU/Memory load </H3>\n");
  Bitmap bitmap;
  bitmap.init(kLoadSamples, 128);
  // The graph block appears only when the graph could be drawn. Its left edge lies poll *
  // kLoadSamples seconds before now; a poll of 10 puts it 10 * kLoadSamples seconds back. The form
  // posts pollI to /info/dev, which devInfo reads.
  if (bitmap.drawLoadGraph(loadHistory)) {
    const int poll = params::intValue("cpuLoadPoll");
    const time_t now = time(nullptr);
    const time_t past = now - time_t(poll) * kLoadSamples;
    tm n{}, p{};
    localtime_r(&now, &n);
    localtime_r(&past, &p);
    out.printf("<form id=\"two\" action=\"/info/dev\" method=\"post\">\n");
    out.printf("<table border=\"0\"><tbody style=\"font-size:10px;\">\n");
    out.printf("<tr> <td>  </td> <td align=\"left\">past:%d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d; &nbsp; "
               "every peek shows the average over a period of ",
               p.tm_year + 1900, p.tm_mon + 1, p.tm_mday, p.tm_hour, p.tm_min, p.tm_sec);
    out.printf("<input name=\"pollI\" type=\"text\" size=\"3\" value=\"%d\" /> second(s) "
               "[off=0...3600=1h] </td>  <td align=\"right\">  now:%d-%2.2d-%2.2d "
               "%2.2d:%2.2d:%2.2d</td>",
               poll, n.tm_year + 1900, n.tm_mon + 1, n.tm_mday, n.tm_hour, n.tm_min, n.tm_sec);
    out.printf("<tr>\n<td align=\"right\" valign=\"top\">0%% <br> busy</td><td rowspan=\"2\" "
               "colspan=\"2\">");
    out.printf("<img width=\"%d\" height=\"%d\" alt=\"cpu load\" src=\"/bin/cpu.bmp\">\n</td>",
               kLoadSamples, 128);
    out.printf("<tr>\n<td align=\"right\" valign=\"bottom\"> idle <br> 100%% </td>");
    out.printf("<tr><td></td>\n<td align=\"left\"> <font color=blue>peeks</font>:CPU load/idle; "
               "&nbsp; <font color=blue>line</font>:Memory available,free; &nbsp; <font "
               "color=blue>dotted lines</font>: 25%%,50%%,75%%</td>\n");
    out.printf("</tbody></table></form>\n");
  }
  out.printf("<H3> Device statistics </H3>\n");
  out.printf("<table border=1 cellpadding=5><tbody valign=top>\n");
  out.printf("<tr><th align=left> Web pages<th align=left> Size<th align=left> Limit<th "
             "align=left> Left<th align=left> URL</tr>\n");
  const WebStats s = webStats();
  out.printf("<tr><td align=left> Max PageSize </td><td align=left> %d </td><td align=left> %d "
             "</td><td align=left> %d </td><td align=left> %s </td></tr>\n",
             s.largestLength, s.largestBuffer, s.largestSpare, pageOfIndex(s.largestPage));
  out.printf("<tr><td align=left> Min PageLeft </td><td align=left> %d </td><td align=left> %d "
             "</td><td align=left> %d </td><td align=left> %s </td></tr>\n",
             s.smallestSpareLength, s.smallestSpareBuffer,
             s.smallestSparePage < 0 ? 0 : s.smallestSpare, pageOfIndex(s.smallestSparePage));
  out.printf("<tr><td align=left> Max VBuffer </td><td> %d </td><td> %d  </td><td> %d </td><td> "
             "%s </td></tr>",
             int(s.varUsed), int(s.varCapacity), int(s.varCapacity - s.varUsed),
             pageOfIndex(s.varUsedPage));
  out.printf("</tbody></table>\n");
  out.printf("<br><table border=1 cellpadding=5><tbody valign=top>\n");
  out.printf("<tr align=left><th colspan=\"2\"> Partition  </th><th>               Mount "
             "</th><th colspan=\"3\"> Filesystem </th></tr>\n");
  out.printf("<tr align=left><th> Name<th> Size Kb<th> point<th> Total Kb<th> Used Kb<th> Free "
             "Kb</tr>\n");
  // Rows 0 to 3 are flash partitions read by index, and row 4 is named RamFS. A null mount point
  // leaves the filesystem columns at 0. A failed space query prints its errno text, and ENOENT's
  // text when errno stayed 0.
  static const char* const kMounts[5] = {"/flash", "/etc", nullptr, nullptr, "/romfs"};
  for (int i = 0; i < 5; ++i) {
    char name[33] = "";
    int size = 0;
    if (i < 4) readFlashPartition(i, &size, name);
    else snprintf(name, sizeof name, "RamFS");
    int64_t total = 0, free = 0;
    if (kMounts[i]) {
      errno = 0;
      if (!getDiskSpace(platform::path(kMounts[i]).c_str(), &total, &free)) {
        out.printf("<tr><td > %s </td><td colspan=\"4\"> %s </td></tr>\n", kMounts[i],
                   strerror(errno ? errno : ENOENT));
        continue;
      }
    }
    out.printf("<tr><td > %s </td><td > %d </td><td > %s </td><td > %d </td><td > %d </td><td > "
               "%d </td></tr>\n",
               pageEscape(name).c_str(), size, kMounts[i] ? kMounts[i] : "", int(total),
               int(total - free), int(free));
  }
  out.printf("</tbody></table>\n");
}

}  // namespace

// ---- handlers ------------------------------------------------------------------------------

int infoIndexPage(HttpConnection& request) {
  char uptime[64];
  formatUptime(uptimeTicks(), uptime, sizeof uptime);
  request.setVar("Alivetime", uptime, 0);
  request.setVarNumber("Kickoffs", startCount.load());
  struct stat st{};
  // The USB link opens the proc devices file when it exists and the sysfs device directory
  // otherwise.
  request.setVar("UsbDeviceInfoPath",
                 stat("/proc/bus/usb/devices", &st) == 0 ? "/info/file?/proc/bus/usb/devices"
                                                         : "/info/dir?/sys/bus/usb/devices",
                 0);
  return 1;
}

int threadsInfo(HttpConnection& request) {
  return startPageGenerator(request, "Threads Info", threadTableGenerator);
}

int filterInfo(HttpConnection& request) {
  return startPageGenerator(request, "Filter Info", ipFilterGenerator);
}

int usbInfo(HttpConnection& request) {
  return startPageGenerator(request, "Usb Info", [](PageStreamer& out) {
    // Each port's count packs two numbers as attached * 100 + connected; for example, 203 means 2
    // attached and 3 connected. The port count is capped at 20, the size of the array.
    int counts[20] = {};
    int leds = 0;
    readPortUsage(counts, &leds);
    const int ports = std::min<int>(20, int(productParams().usb_ports_phy));
    out.printf("<TABLE BORDER=\"2\" WIDTH=\"100%%\" CELLPADDING=\"2\">\n");
    out.printf("<tbody valign=\"top\" align=\"center\">\n");
    out.printf("<tr><th align=\"right\" width=\"110\"> Devs/Slot </th>\n");
    for (int port = 1; port <= ports; ++port) out.printf("<th> %d </th>", port);
    out.printf("</tr>\n<tr><th align=\"right\"> attached </th>\n");
    for (int port = 1; port <= ports; ++port) out.printf("<td> %d </td>", counts[port - 1] / 100);
    out.printf("</tr>\n<tr><th align=\"right\"> connected </th>\n");
    for (int port = 1; port <= ports; ++port) out.printf("<td> %d </td>", counts[port - 1] % 100);
    out.printf("</tr></tbody></TABLE><br>\n");
    usbInfoPage(out);
  });
}

int dirInfo(HttpConnection& request) {
  request.contentType = "text/html";
  request.attachmentName.clear();
  // The path is the decoded query. The lambda captures the streamer and reads the path inside the
  // task.
  auto* streamer = new FileStreamer("DirStream", queryPath(request).c_str());
  return startGenerator(streamer, [streamer](PageStreamer& out) {
    dirGenerator(out, streamer->path());
  });
}

int fileInfo(HttpConnection& request) {
  // The file is sent as plain text, unlike the other generated pages.
  request.contentType = "text/plain";
  request.attachmentName.clear();
  auto* streamer = new FileStreamer("FileStream", queryPath(request).c_str());
  return startGenerator(streamer, [streamer](PageStreamer& out) {
    fileGenerator(out, streamer->path());
  });
}

int netInfo(HttpConnection& request) {
  return startPageGenerator(request, "NetInfo", netStatsGenerator);
}

int devInfo(HttpConnection& request) {
  // A value is taken when a leading number parses, lies between 0 and INT32_MAX and differs from
  // the current period. If setInRange refuses it, nothing is committed, but the history is still
  // cleared. For example, pollI=30 with a current value of 10 sets and commits 30.
  if (const char* text = request.formArg("pollI")) {
    char* end = nullptr;
    const long value = strtol(text, &end, 10);
    if (end != text && value >= 0 && value <= INT32_MAX &&
        value != params::intValue("cpuLoadPoll")) {
      if (auto* poll = static_cast<IntParam*>(ptable::find("cpuLoadPoll")))
        if (poll->setInRange(int32_t(value))) ptable::commit();
      // The graph starts anew with the new period.
      loadHistory.clear();
    }
  }
  return startPageGenerator(request, "DevInfo", devStatsGenerator);
}

int wlanInfo(HttpConnection& request) {
  return startPageGenerator(request, "Wifi Info", [](PageStreamer& out) {
    const std::string page = wifiInfoPage();
    // The page text is passed as a "%s" argument, so a '%' inside it is not read as a format.
    out.printf("%s", page.c_str());
  });
}
