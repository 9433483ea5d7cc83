// The TLS page and its details: the cipher of the connection the page came over, the cipher
// class of every TLS endpoint, and the ciphers last used by the USB server and the mail clients.
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/connection.h"
#include "core/tlsconn.h"
#include "core/utils.h"
#include "notify/mailclient.h"
#include "pages/http.h"
#include "pages/pagefiles.h"
#include "params/lookup.h"
#include "usbserver/session.h"
#include "web/access.h"

const char* formatCipherInfo(bool tableForm, const char* text, char* buffer, int size) {
  // Without a usable buffer nothing is written, and the null or unchanged pointer comes back.
  if (!buffer || size <= 0) return buffer;
  buffer[0] = 0;
  // A null text shows "[Error]" in both forms.
  if (!text) {
    snprintf(buffer, size_t(size), "[Error]");
    return buffer;
  }
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  if (tableForm) {
    // An empty text in table form becomes one empty cell.
    if (!*text) {
      snprintf(buffer, size_t(size), "<td></td>");
      return buffer;
    }
    const char* first = text;
    int firstLength = 0;
    while (first[firstLength] && first[firstLength] != ' ') ++firstLength;
    // The first word ends only at a space, but a tab may also come before the second word.
    const char* second = first + firstLength;
    while (*second == ' ' || *second == '\t') ++second;
    int secondLength = 0;
    while (second[secondLength] && second[secondLength] != ' ') ++secondLength;
    snprintf(buffer, size_t(size), "%.*s </td><td> %.*s", firstLength, first, secondLength, second);
    return buffer;
  }
  std::string out;
  bool firstWord = true;
  for (const char* p = text; *p;) {
    while (*p && blank(*p)) ++p;
    if (!*p) break;
    const char* end = p;
    while (*end && !blank(*end)) ++end;
    const std::string word(p, end);
    p = end;
    // A repeated protocol word goes; a cipher name such as "TLS_AES_256_GCM_SHA384" stays.
    if (!firstWord && (word.rfind("SSLv", 0) == 0 || word.rfind("TLSv", 0) == 0)) continue;
    if (!firstWord) out += ", ";
    out += word;
    firstWord = false;
  }
  snprintf(buffer, size_t(size), "%s", out.c_str());
  return buffer;
}

// A form result other than 1 returns at once. The details page gets the list form, the library
// version and the cipher list. Every other page gets the table form.
int sslPage(HttpConnection& request) {
  const int r = submitForm(request);
  if (r != 1) return r;
  WebAccessManager* manager = webManager.load();
  const char* page = manager ? manager->currentPageSplit(request, nullptr) : "";
  const bool details = strcmp(page, "/security/details.html") == 0;
  const bool table = !details;
  char text[140];
  char formatted[128];
  if (request.conn && Connection::tlsCipherInfo(request.conn, text, sizeof text)) {
    request.setVar("CipherInfo", formatCipherInfo(table, text, formatted, sizeof formatted), 0);
    if (details) {
      // The library's version text: its second word, a comma, then the rest after that word.
      const char* version = OpenSSL_version(OPENSSL_VERSION);
      const char* second = strchr(version, ' ');
      if (second) {
        while (*second == ' ') ++second;
        const char* rest = second;
        while (*rest && *rest != ' ') ++rest;
        request.setVarf("SSLEAY_VERSION", "%.*s,%s", int(rest - second), second, rest);
      }
      // The ciphers are set out two to a row. With 5 ciphers, rows 0 and 1 hold two cells each and
      // row 2 holds one, so Ciphers# is (5 + 1) / 2 = 3.
      STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(request.conn->tls);
      const int count = ciphers ? sk_SSL_CIPHER_num(ciphers) : 0;
      for (int k = 0; 2 * k < count; ++k) {
        std::string cells;
        for (int i = 2 * k; i < count && i <= 2 * k + 1; ++i) {
          const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
          cells += std::string("<td>") + SSL_CIPHER_get_version(c) + "+" + SSL_CIPHER_get_name(c) +
                   "</td>";
        }
        request.setVarAt("Ciphers_", k, cells.c_str());
      }
      request.setVarNumber("Ciphers#", (count + 1) / 2);
    }
  } else if (!details) {
    request.setVar("CipherInfo", "<td></td>", 0);
  }
  static const char* const kLevels[] = {"Low", "Medium", "High", "Any"};
  // Levels 1 to 4 map to Low, Medium, High and Any. Any other value leaves EncLevel unset.
  const int level = params::intValue("security");
  if (level >= 1 && level <= 4) request.setVar("EncLevel", getmuText(kLevels[level - 1]), 0);
  const std::string usb = tlsSessionText();
  request.setVar("ZemSSL", formatCipherInfo(table, usb.c_str(), formatted, sizeof formatted), 0);
  // The argument false asks for the POP3 client's text and true for the SMTP client's.
  const std::string pop3 = mailStatus.tls(false);
  request.setVar("Pop3SSL", formatCipherInfo(table, pop3.c_str(), formatted, sizeof formatted), 0);
  const std::string smtp = mailStatus.tls(true);
  request.setVar("SmtpSSL", formatCipherInfo(table, smtp.c_str(), formatted, sizeof formatted), 0);
  return 1;
}
