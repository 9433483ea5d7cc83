// The file browser and the file download of the diagnostic pages, over appliance paths.
#include "pages/pagefiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/utils.h"
#include "platform/paths.h"
#include "web/htmlstrm.h"
#include "web/httputil.h"

namespace {

bool systemPath(const std::string& path) {
  for (const char* top : {"/proc", "/sys"}) {
    const size_t n = strlen(top);
    // "/proc", "/sys" and paths below them match; "/procfs" or "/system" do not, since the next
    // character must be '/' or the end.
    if (path.compare(0, n, top) == 0 && (path.size() == n || path[n] == '/')) return true;
  }
  return false;
}

// The appliance path of a resolved file: system files as they are, else the part below the
// folder that is the root (found by identity, since the root may be reached through links).
std::string appliancePathOf(const std::string& real) {
  struct stat root{};
  // With the root at "/", a system path, or a root that cannot be stat'ed, the resolved path is
  // already the answer.
  if (platform::root() == "/" || systemPath(real) || stat(platform::root().c_str(), &root) != 0)
    return real;
  // Tries ever shorter prefixes, cut at each '/', comparing device and inode with the root:
  // "/mnt/app/etc/x" with the root at "/mnt/app" tries "/mnt/app/etc/x" and "/mnt/app/etc", then
  // matches "/mnt/app" and returns "/etc/x". The loop ends at cut 0, so "/" is never compared.
  for (size_t cut = real.size(); cut != std::string::npos && cut > 0; cut = real.rfind('/', cut - 1)) {
    struct stat folder{};
    if (stat(real.substr(0, cut).c_str(), &folder) == 0 && folder.st_dev == root.st_dev &&
        folder.st_ino == root.st_ino)
      return cut == real.size() ? std::string("/") : real.substr(cut);
  }
  return real;
}

std::string cleanPath(const std::string& path) {
  std::vector<char> text(path.begin(), path.end());
  // A missing leading '/' is added, so "etc/" is cleaned as "/etc/".
  if (text.empty() || text[0] != '/') text.insert(text.begin(), '/');
  text.push_back(0);
  normalizePath(text.data(), nullptr);
  std::string out = text.data();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Link text of a path: everything but unreserved characters and '/' percent-encoded.
std::string percentEncode(const std::string& text) {
  std::string out;
  // A space becomes "%20", so "a b/c" links as "a%20b/c"; the unsigned char keeps isalnum defined
  // for high bytes.
  for (const unsigned char c : text) {
    if (isalnum(c) || strchr("/-._~", c)) {
      out += char(c);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string modeString(mode_t mode) {
  // ls-style text: mode 04755 on a regular file gives "-rwsr-xr-x"; s or t is a capital letter
  // when the special bit is set without the matching execute bit.
  char s[11];
  s[0] = S_ISLNK(mode) ? 'l' : S_ISDIR(mode) ? 'd' : S_ISCHR(mode) ? 'c' : S_ISBLK(mode) ? 'b'
         : S_ISFIFO(mode) ? 'p' : S_ISSOCK(mode) ? 's' : '-';
  const char* rwx = "rwxrwxrwx";
  // 0400 >> i walks from owner read down to other execute, in step with the rwx letters.
  for (int i = 0; i < 9; ++i) s[1 + i] = (mode & (0400 >> i)) ? rwx[i] : '-';
  if (mode & S_ISUID) s[3] = (mode & S_IXUSR) ? 's' : 'S';
  if (mode & S_ISGID) s[6] = (mode & S_IXGRP) ? 's' : 'S';
  if (mode & S_ISVTX) s[9] = (mode & S_IXOTH) ? 't' : 'T';
  s[10] = 0;
  return s;
}

}  // namespace

std::string pageEscape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (const char* entity = htmlEntity(c)) out += entity;
    else out += c;
  }
  return out;
}

std::string applianceFile(const std::string& path) {
  const std::string clean = cleanPath(path);
  return systemPath(clean) ? clean : platform::path(clean);
}

void dirGenerator(PageStreamer& out, const std::string& query) {
  const std::string path = cleanPath(query.empty() ? "/" : query);
  const std::string file = applianceFile(path);
  out.printf("<hr><h3>File System Info</h3>\n");
  dirent** entries = nullptr;
  const int count = scandir(file.c_str(), &entries, nullptr, alphasort);
  if (count < 0) {
    // Saved before pageEscape and printf can change errno.
    const int error = errno;
    out.printf("<pre>scandir(\"%s\"): %s</pre>", pageEscape(path).c_str(), strerror(error));
    return;
  }
  // The folder's resolved path, as the appliance names it.
  char resolved[PATH_MAX];
  // The heading and links use the resolved folder mapped back to appliance form, or the cleaned
  // path when realpath fails.
  const std::string shown = realpath(file.c_str(), resolved) ? appliancePathOf(resolved) : path;
  out.printf("<h3>%s</h3>\n", pageEscape(shown).c_str());
  if (shown != "/") {
    const size_t cut = shown.rfind('/');
    // "/etc" has its only '/' at 0, so its parent is "/"; "/etc/ssl" gives "/etc".
    const std::string parent = cut == 0 || cut == std::string::npos ? std::string("/")
                                                                    : std::string(shown, 0, cut);
    out.printf("<tr><td><a href=\"%s?%s\">&lt;parent directory&gt;</a></td></tr>\n", "dir",
               percentEncode(parent).c_str());
  }
  out.printf("<table><font face=\"courier\"><thead>\n");
  out.printf("<tr><td width=\"100\"></td><td width=\"40\"></td><td width=\"40\"></td><td "
             "width=\"80\"></td><td width=\"200\"></td><td> </td></tr>\n");
  out.printf("</thead><tbody>\n");
  // Empty at the root so entry links read "?/name" rather than "?//name".
  const std::string base = shown == "/" ? "" : shown;
  bool ok = true;
  for (int i = 0; i < count; ++i) {
    const char* name = entries[i]->d_name;
    // After a failed write the remaining entries are skipped, but the loop still runs to its end
    // and every entry is freed below.
    if (!ok || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    std::string entryFile = file;
    if (entryFile.back() != '/') entryFile += '/';
    entryFile.append(name);
    const std::string htmlName = pageEscape(name);
    struct stat st{};
    // lstat describes a link itself, not its target.
    if (lstat(entryFile.c_str(), &st) != 0) {
      const int error = errno;
      ok = out.printf("<pre>stat(\"%s\"): %s</pre>", htmlName.c_str(), strerror(error)) >= 0;
      continue;
    }
    tm t{};
    localtime_r(&st.st_mtime, &t);
    char when[40];
    strftime(when, sizeof when, "%Y-%m-%d %T%z", &t);
    out.printf("<tr><td>%s</td><td>%d</td><td>%d</td><td>%d</td><td>%s</td>",
               modeString(st.st_mode).c_str(), int(st.st_uid), int(st.st_gid), int(st.st_size),
               when);
    char target[PATH_MAX];
    // Devices, sockets, FIFOs and entries others may not read are named in brown without a link.
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode) ||
        S_ISFIFO(st.st_mode) || !(st.st_mode & S_IROTH)) {
      out.printf("<td style=\"color:brown;\">%s</td>", htmlName.c_str());
    } else if (S_ISLNK(st.st_mode) && realpath(entryFile.c_str(), target)) {
      struct stat to{};
      const bool dir = stat(target, &to) == 0 && S_ISDIR(to.st_mode);
      const std::string targetPath = appliancePathOf(target);
      out.printf("<td><a href=\"%s?%s\" style=\"color:%s;\"> %s </a> -> %s</td>",
                 dir ? "dir" : "file", percentEncode(targetPath).c_str(),
                 dir ? "darkblue" : "darkgreen", htmlName.c_str(), pageEscape(targetPath).c_str());
    } else {
      const bool dir = S_ISDIR(st.st_mode);
      out.printf("<td><a href=\"%s?%s/%s\" style=\"color:%s;\">%s</a></td>", dir ? "dir" : "file",
                 percentEncode(base).c_str(), percentEncode(name).c_str(),
                 dir ? "darkblue" : "darkgreen", htmlName.c_str());
    }
    ok = out.printf("</tr>\n") >= 0;
  }
  out.printf("\n</tbody></font></table>\n");
  for (int i = 0; i < count; ++i) free(entries[i]);
  free(entries);
}

void fileGenerator(PageStreamer& out, const std::string& path) {
  // Never blocks on opening: a FIFO without writer, a device. Only regular files are sent.
  const int fd = open(applianceFile(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // fstat on the opened descriptor, so the checks apply to the very file that is read.
  struct stat st{};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IROTH)) {
    if (fd >= 0) close(fd);
    out.printf("%s", getmuText("Access denied"));
    return;
  }
  char piece[512];
  for (;;) {
    // Sent in 512-byte pieces; EINTR retries, while end of file, a read error or a failed write
    // ends the loop.
    const ssize_t n = read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || out.write(piece, int(n)) < 0) break;
  }
  close(fd);
}
