// The certificate store's pages: the list of CA certificates with the deletions, the shown
// certificates, the generation of a certificate or signing request, the uploads and the removal
// of every certificate file.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/files.h"
#include "core/tlsconn.h"
#include "core/utils.h"
#include "maint/certgen.h"
#include "maint/certstore.h"
#include "maint/sdcard.h"
#include "maint/smime.h"
#include "pages/http.h"
#include "pages/pagefiles.h"
#include "platform/paths.h"
#include "web/access.h"

namespace {

// A CA file's hash name: exactly eight lower-case hexadecimal digits.
bool isHashName(const char* name) {
  if (!name || strlen(name) != 8) return false;
  for (const char* p = name; *p; ++p)
    if (!isdigit(static_cast<unsigned char>(*p)) && !(*p >= 'a' && *p <= 'f')) return false;
  return true;
}

bool rootLinksTo(const std::string& caPath) {
  return isLinkTo(platform::path(certPath(CERT_ROOT)).c_str(), platform::path(caPath).c_str());
}

// Removes a CA file, and the root link first when it points at it.
void removeCa(const std::string& caPath) {
  if (rootLinksTo(caPath)) removeCertFile(CERT_ROOT);
  removeCertFile(CERT_CA, caPath.c_str());
}

bool pageIs(const HttpConnection& request, const char* path) {
  WebAccessManager* manager = webManager.load();
  return manager && strcmp(manager->currentPageSplit(request, nullptr), path) == 0;
}

// The key size a generation form asks for: 1024, 2048, 3072 or 4096 bits; any other value gets
// the default, as no field does. A huge size would keep the generator busy for hours, and a
// tiny key is one that TLS refuses.
int formKeyBits(const char* text) {
  if (!text) return CertRequest::kDefaultKeyBits;
  for (const int bits : {1024, 2048, 3072, 4096})
    if (strcmp(text, std::to_string(bits).c_str()) == 0) return bits;
  return CertRequest::kDefaultKeyBits;
}

}  // namespace

int certificatePage(HttpConnection& request) {
  int result = 1;
  CertRequest::instance();
  if (request.formArg("delete_cert")) {
    removeCertFile(CERT_SELF);
    removeCertFile(CERT_KEY);
    // The request came over the certificate just deleted: it ends with the server error.
    if (request.conn && request.conn->tls) result = 0;
  } else if (request.formArg("delete_forg")) {
    removeCertFile(CERT_IMPORTED);
    removeCertFile(CERT_IMPORTED_KEY);
  } else if (request.formArg("delete_mime")) {
    removeCertFile(CERT_MIME);
  } else if (const char* name = request.formArg("delete_ca")) {
    // Only a hash name: any other value could name a file outside the store.
    if (isHashName(name)) removeCa(std::string("/flash/") + name + ".0");
  } else if (request.formArg("delete_requ")) {
    removeCertFile(CERT_REQUEST);
    if (fileSize(platform::path(certPath(CERT_IMPORTED)).c_str()) <= 0)
      removeCertFile(CERT_IMPORTED_KEY);
  }
  CertRequest::release();

  const bool rootUsable = fileSize(platform::path(certPath(CERT_ROOT)).c_str()) > 512;
  bool rootShown = false;
  int i = 0;
  DirList list;
  const int count = list.scanByName(platform::path("/flash").c_str());
  for (int e = 0; e < count; ++e) {
    const char* name = list.entryName(e);
    const std::string path = std::string("/flash/") + (name ? name : "");
    if (!name || !isCaFilePath(path.c_str())) continue;
    if (!loadCertInfo(CERT_CA, path.c_str())) {
      removeCa(path);  // a file that cannot be read is gone from then on
      continue;
    }
    const unsigned long subject = certSubjectHash.load();
    const unsigned long issuer = certIssuerHash.load();
    ++i;
    if (subject == issuer) {
      if (rootUsable && !rootShown && rootLinksTo(path)) {
        rootShown = true;
        const bool lang = request.langCode[0] != 0;
        request.setVarAtf("CAcertRoot_", i, "<a href=\"./authentication%s%s.html\"> EAP </a>",
                          lang ? "_" : "", lang ? request.langCode : "");
      } else {
        request.setVarAt("CAcertRoot_", i, "&radic;");
      }
    }
    char text[256];
    if (certAttributeText(CERT_CA, "cn", text, sizeof text) > 0)
      request.setVarAt("CAcertCN_", i, pageEscape(text).c_str());
    request.setVarAtf("CAcertOHash_", i, "%08lx", subject);
    if (certAttributeText(CERT_CA, "i_cn", text, sizeof text) > 0)
      request.setVarAt("CAcertIss_", i, pageEscape(text).c_str());
    request.setVarAtf("CAcertIHash_", i, "%08lx", issuer);
  }
  list.clear();
  request.setVarNumber("CAcerts#", i);
  return result;
}

int showCertPage(HttpConnection& request) {
  int slot = CERT_SELF;
  if (pageIs(request, "/security/showforg.html")) slot = CERT_IMPORTED;
  else if (pageIs(request, "/security/showmime.html")) slot = CERT_MIME;
  else if (pageIs(request, "/security/showrequ.html")) slot = CERT_REQUEST;
  return loadCertInfo(slot) ? 1 : -1;
}

int showCaPage(HttpConnection& request) {
  WebAccessManager* manager = webManager.load();
  if (!manager) return -1;
  const char* name = request.formArg("name");
  const char* noText = request.formArg("no");
  const int no = noText ? atoi(noText) : 0;
  // Only a hash name: "/flash/" + name + ".0" could otherwise reach any "*.0" file.
  if (isHashName(name) && no > 0) {
    const std::string path = std::string("/flash/") + name + ".0";
    if (fileSize(platform::path(path).c_str()) > 99 && loadCertInfo(CERT_CA, path.c_str())) {
      request.setVar("CAcertOHash", name, 0);
      const bool root = certSubjectHash.load() == certIssuerHash.load();
      if (root) request.setVar("CaCertRoot", "1", 0);
      char title[128];
      snprintf(title, sizeof title,
               root ? getmuText("CA certificate %d (root certificate)") : getmuText("CA certificate %d"),
               no);
      request.setVarEscaped("CaCertiNo", title);
      return 1;
    }
  }
  return manager->showMessage(request, getmuText("Unable to open certificate"));
}

int cleanCerts(HttpConnection& request) {
  WebAccessManager* manager = webManager.load();
  for (int slot = 0; slot < kCertSlots; ++slot) removeCertFile(slot);
  return manager ? manager->show_page(request, "/info/index.html") : -1;
}

int certUpload(HttpConnection& request) {
  WebAccessManager* manager = webManager.load();
  if (!manager) return -1;
  // The record stays after a success: the page shown reads the stored certificate from it.
  CertRequest* record = CertRequest::instance();
  if (request.uploadFd >= 0 && record && lseek(request.uploadFd, 0, SEEK_SET) == 0) {
    if (pageIs(request, "/security/certpstore.cgi")) {
      char phrase[65] = "";
      if (readLastLine(request.uploadFd, phrase, sizeof phrase) != 1) phrase[0] = 0;
      phrase[strcspn(phrase, "\r\n")] = 0;
      lseek(request.uploadFd, 0, SEEK_SET);
      if (importPkcs12(&request.uploadFd, phrase)) {
        if (checkServerCertificate(1) && loadCertInfo(CERT_IMPORTED)) {
          return manager->show_page(request, "/security/showforg.html");
        }
        // A written pair that fails its check goes again.
        removeCertFile(CERT_IMPORTED_KEY);
        removeCertFile(CERT_IMPORTED);
      }
    } else if (pageIs(request, "/security/certcastore.cgi")) {
      if (CertRdWrite(record, CERT_CA, request.uploadFd)) {
        return manager->show_page(request, "/security/showca.html");
      }
    } else if (pageIs(request, "/security/certmstore.cgi")) {
      if (CertRdWrite(record, CERT_MIME, request.uploadFd)) {
        return manager->show_page(request, "/security/showmime.html");
      }
    } else if (pageIs(request, "/security/certdstore.cgi")) {
      if (CertRdWrite(record, CERT_ISSUED, request.uploadFd)) {
        if (checkServerCertificate(2) && loadCertInfo(CERT_ISSUED)) {
          const std::string key = platform::path(certPath(CERT_REQUEST_KEY));
          const std::string importedKey = platform::path(certPath(CERT_IMPORTED_KEY));
          if (copyFile(key.c_str(), importedKey.c_str()) &&
              rename(platform::path(certPath(CERT_ISSUED)).c_str(),
                     platform::path(certPath(CERT_IMPORTED)).c_str()) == 0) {
            mirrorToCard(certPath(CERT_IMPORTED_KEY));
            mirrorToCard(certPath(CERT_IMPORTED));
            return manager->show_page(request, "/security/showforg.html");
          }
        } else {
          removeCertFile(CERT_ISSUED);
        }
      }
    }
  }
  CertRequest::release();
  request.refreshDelay = 4;
  request.refreshTarget = "/security/certificate.html";
  return manager->showMessage(
      request, getmuText("The certificate could not be installed. The cause is unknown.<br>It may "
                         "have an incorrect format. Make sure that it is encoded in Base64."));
}

int authenticationPage(HttpConnection& request) {
  chooseRootCa(request);
  const int r = submitForm(request);
  if (r == 1) listRootCas(request);
  return r;
}

int certGenerate(HttpConnection& request) {
  WebAccessManager* manager = webManager.load();
  if (!manager) return -1;
  CertRequest::instance();
  const bool requestPage = pageIs(request, "/security/certreq.cgi");
  const char* message;
  if (certGeneratorState.load() != CERTGEN_IDLE && !certGeneratorDone()) {
    manager->setRefreshToCurrentPage(request);
    request.refreshDelay = 2;
    message = "The certificate is being generated.";
  } else {
    const bool submit = request.formArg("sub_cert") || request.formArg("sub_req");
    // A new subject is the form's alone: what an earlier certificate left in the record
    // (another subject's unit, address or alternative names) stays out of it. Without a
    // submission (the refresh after a start) the record shows what the generator made.
    if (submit) CertRequest::clearAttributes();
    for (int i = 0; i < CertRequest::kAttributes; ++i) {
      const std::string field = std::string("self_") + certAttributeNames[i];
      if (const char* value = request.formArg(field.c_str()))
        CertRequest::setAttribute(i, value, int(strlen(value)));
    }
    int submitted;
    if (request.formArg("sub_cert")) {
      submitted = CertRequest::submit(0);
      if (!submitted) request.refreshTarget = "/security/sscert.html";
    } else if (request.formArg("sub_req")) {
      submitted = CertRequest::submit(CERT_REQUEST);
      if (!submitted) request.refreshTarget = "/security/rqcert.html";
    } else {
      // Neither button: the attributes as they would go in.
      return manager->show_page(request,
                                requestPage ? "/security/showrequ.html" : "/security/showcert.html");
    }
    request.refreshDelay = 2;
    if (submitted) {
      CertRequest::setKeyBits(formKeyBits(request.formArg("RSAbits")));
      startCertGenerator();
      manager->setRefreshToCurrentPage(request);
      message = "Starting to generate a new certificate.";
    } else {
      message = "One ore more required fields have not been completed or have been completed "
                "incorrectly.";
    }
  }
  return manager->showMessage(request, getmuText(message));
}
