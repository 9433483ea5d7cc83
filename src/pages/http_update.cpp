// The firmware update pages (upload form, upload check, progress) and the downloads: the
// parameters as text, the certificate files and the CPU load picture.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/utils.h"
#include "maint/update.h"
#include "pages/http.h"
#include "pages/pagefiles.h"
#include "params/param.h"
#include "params/product.h"
#include "params/ptable.h"
#include "web/access.h"
#include "web/htmlstrm.h"

namespace {

// The stack size given to each download streamer's start.
constexpr int kGeneratorStack = 20480;

using Generator = void (*)(PageStreamer& out, const std::string& path);

// Parameters as " name = value" lines: those listed by listed(flags), each line ended by
// ending(flags).
template <typename Listed, typename Ending>
void writeParams(PageStreamer& out, const std::string& path, Listed listed, Ending ending) {
  // Only a check that the parameter file exists.
  const int fd = open(applianceFile(path).c_str(), O_RDONLY | O_CLOEXEC);
  // errno is saved before anything else runs, so the message shows the cause of the failed open.
  if (fd < 0) {
    const int error = errno;
    out.printf("sorry, can't open %s, reason: %s\n", path.c_str(), strerror(error));
    return;
  }
  // There are two passes over the table. The first finds the longest listed name, so that " %-*s"
  // lines up every "=". With names "ip" and "hostname", the width is 8 and "ip" is padded with six
  // spaces.
  int count = 0;
  Param** all = ptable::getAll(&count);
  int width = 0;
  for (int i = 0; i < count; ++i)
    if (listed(all[i]->flags())) width = std::max(width, int(strlen(all[i]->name())));
  for (int i = 0; i < count; ++i) {
    Param* p = all[i];
    if (!listed(p->flags())) continue;
    // The value is cut to what fits in 255 characters. A parameter whose getText writes nothing
    // shows an empty value.
    char value[256] = "";
    p->getText(value, sizeof value);
    // A negative result from printf ends the listing. Lines already written stay.
    if (out.printf(" %-*s = %s%s", width, p->name(), value, ending(p->flags())) < 0) break;
  }
  close(fd);
}

// Lists only parameters that carry none of the status, no-SNMP, volatile or hidden flags, each
// ended with CRLF.
void paramsTextGenerator(PageStreamer& out, const std::string& path) {
  writeParams(
      out, path,
      [](uint32_t f) { return (f & (PF_STATUS | PF_NOSNMP | PF_VOLATILE | PF_HIDDEN)) == 0; },
      [](uint32_t) { return "\r\n"; });
}

// Lists the parameters that are not hidden but are no-SNMP or volatile. A volatile line is marked
// " (temporarily)" and ends with a bare newline.
void hiddenParamsTextGenerator(PageStreamer& out, const std::string& path) {
  writeParams(
      out, path,
      [](uint32_t f) { return !(f & PF_HIDDEN) && (f & (PF_NOSNMP | PF_VOLATILE)); },
      [](uint32_t f) { return (f & PF_VOLATILE) ? " (temporarily)\n" : "\r\n"; });
}

// prefix is matched against the start of the requested file name. file is the path the generator
// reads. name is the tail of the attachment name.
struct Download {
  const char* prefix;
  const char* file;
  Generator generator;
  const char* name;
};

// The first row whose prefix matches wins, so a row placed later is never reached for a name an
// earlier prefix already covers.
const Download downloadTable[] = {
    {"parameters", "/etc/params.dat", paramsTextGenerator, "parameters.txt"},
    {"hidden", "/etc/params.dat", hiddenParamsTextGenerator, "hidden.txt"},
    {"cert_req.pem", "/flash/cert_req.pem", fileGenerator, "certreq.csr"},
    {"cert_self.pem", "/flash/cert_srv.pem", fileGenerator, "certssc.crt"},
    {"cert_forg.pem", "/flash/cert_fsrv.pem", fileGenerator, "certca.pem"},
    {"cpu.bmp", "/tmp/tmp.bmp", fileGenerator, "cpuUsage.bmp"},
};

// The progress page's variables; the progress in percent.
int updateProgress(HttpConnection& request) {
  // Resets the content type and the attachment name, which a download may have set on this
  // request.
  request.contentType = "text/html";
  request.attachmentName.clear();
  int p = updateStatus.done.load();
  char info[128];
  updateStatus.text(info, sizeof info);
  char text[256] = "";
  const int state = updateStatus.state.load();
  // Makes the page reload its own address after a delay of 1 while the update is still moving.
  const auto refreshHere = [&] {
    request.refreshTarget = request.url;
    request.refreshDelay = 1;
  };
  switch (state) {
    case UPDATE_IDLE:
      snprintf(text, sizeof text, "%s", getmuText("Idle (ready for update)"));
      break;
    // Gives "Update <info>:" followed by at most 64 characters of the state text.
    case UPDATE_FAILED: {
      char stateText[65];
      updateStateText(stateText, sizeof stateText);
      snprintf(text, sizeof text, getmuText("Update %s:"), info);
      const size_t used = strlen(text);
      snprintf(text + used, sizeof text - used, "%.64s", stateText);
      break;
    }
    case UPDATE_ALIVE:
      refreshHere();
      snprintf(text, sizeof text, "%s", getmuText("Update is starting. Please wait..."));
      break;
    case UPDATE_VERIFYING:
    case UPDATE_WORKING:
    case UPDATE_WAITING:
      // While working, the shown progress stops at 98, and waiting shows 99. Verifying shows the
      // counter as it is, so 100 appears only on restart.
      if (state != UPDATE_VERIFYING) p = state == UPDATE_WAITING ? 99 : std::min(p, 98);
      refreshHere();
      snprintf(text, sizeof text, getmuText("Update in progress: %d&#37; done. Please wait..."), p);
      break;
    case UPDATE_RESTART:
      request.refreshDelay = 15;
      request.refreshTarget = "/start.html";
      p = 100;
      snprintf(text, sizeof text, "%s", getmuText("The device is restarting."));
      break;
    // An unknown state leaves the message empty and the counter as read.
    default:
      break;
  }
  if (*info) request.setVarEscaped("FlasherInfo", info);
  request.setVar("DisplayMsg", text, 0);
  // The bar stops at 96, while the returned value keeps the full figure that updatePage tests.
  request.setVarNumber("DonePerCent", std::min(p, 96));
  return p;
}

}  // namespace

// A descriptor of 0 or below, or a file that fails validation, is refused, and fd stays with the
// caller. Once the file passes, fd is set to -1 before start runs, so the caller never closes what
// start was given. Success means start returned 0 or more.
bool acceptUpdateUpload(int& fd, UpdateStarter start) {
  if (fd <= 0 || validateUpdateFile(fd) != 0) return false;
  const int upload = fd;
  fd = -1;  // the updater's from here on, also when it does not start
  return start(upload, true) >= 0;
}

int updateCheck(HttpConnection& request) {
  WebAccessManager* manager = webManager.load();
  if (!manager) return -1;
  // On success the updater page is shown and refreshed after a delay of 2. On failure a message is
  // shown, and the refresh leads back to the upload page.
  if (acceptUpdateUpload(request.uploadFd, startFirmwareUpdate)) {
    request.refreshTarget = "/maintenance/updater.html";
    request.refreshDelay = 2;
    request.setVar("DisplayMsg", getmuText("Update file is verified. Please wait..."), 0);
    return manager->show_page(request, "/maintenance/updater.html");
  }
  request.refreshTarget = "/maintenance/update.html";
  request.refreshDelay = 2;
  return manager->showMessage(
      request, getmuText("Unrecognizable update file: the file is wrong or corrupted."));
}

int updatePage(HttpConnection& request) {
  WebAccessManager* manager = webManager.load();
  const int p = updateProgress(request);
  // A progress of 0 or below, or no manager, keeps the current page. Only a positive progress
  // shows the updater page.
  if (p <= 0 || !manager) return 1;
  return manager->show_page(request, "/maintenance/updater.html");
}

int downloadPage(HttpConnection& request) {
  WebAccessManager* manager = webManager.load();
  if (!manager) return -1;
  int folderLength = 0;
  const char* page = manager->currentPageSplit(request, &folderLength);
  // Only pages in the four-character folder "/bin" are sent as attachments. Every other matching
  // name is shown as plain text.
  const bool attachment = page && folderLength == 4 && strncmp(page, "/bin/", 5) == 0;
  const char* slash = page ? strrchr(page, '/') : nullptr;
  // The name after the last slash selects the row. An empty name matches no row and gives "Invalid
  // request.".
  const char* name = slash ? slash + 1 : "";
  const Download* row = nullptr;
  for (const Download& d : downloadTable) {
    if (*name && strncmp(name, d.prefix, strlen(d.prefix)) == 0) {
      row = &d;
      break;
    }
  }
  if (!row) return manager->showMessage(request, getmuText("Invalid request."));
  if (attachment) {
    request.contentType = "application/octet-stream";
    // The download is named the product's default name, then "_", then the row's name, for example
    // "<default>_parameters.txt".
    request.attachmentName = std::string(productParams().default_name) + "_" + row->name;
  } else {
    request.contentType = "text/plain";
    request.attachmentName.clear();
  }
  auto* streamer = new FileStreamer("GetFileStream", row->file);
  const Generator generator = row->generator;
  // The generator is called with the path the streamer holds, so every row's file reaches its
  // generator through the streamer.
  streamer->generator = [streamer, generator](PageStreamer& out) {
    generator(out, streamer->path());
  };
  const int fd = streamer->readEnd();
  // If the read end or the start fails, the streamer is deleted here and -1 is returned.
  if (fd < 0 || streamer->start(kGeneratorStack) < 0) {
    delete streamer;
    return -1;
  }
  // The read end's descriptor goes above the low eight bits, with PIPE_READ or-ed in. A descriptor
  // of 7 gives (7 << 8) | PIPE_READ.
  return (fd << 8) | PIPE_READ;
}
