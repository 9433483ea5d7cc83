#pragma once
// The page handlers of the appliance's web interface: each prepares one page of the page table
// (web/access.h) for a request. A handler answers 1 to have the page's template expanded as it
// stands, (descriptor << 8) | HttpState to hand over what the reply is made of, DONE when it
// has answered the request itself (a redirect), and below 1 for a failure.
#include "web/httpd.h"

// Login and sessions.
int loginPage(HttpConnection& request);
int exitPage(HttpConnection& request);
int httpSecurityPage(HttpConnection& request);

// The shared form handler: sets the parameters a form sends with action=set.
int submitForm(HttpConnection& request);

// Status, network and device pages.
int startPage(HttpConnection& request);
int ipv4Page(HttpConnection& request);
int ip4vlanPage(HttpConnection& request);
int ipv6Page(HttpConnection& request);
int wlanPage(HttpConnection& request);
int bonjourPage(HttpConnection& request);
int usbTablePage(HttpConnection& request);
int timePage(HttpConnection& request);
int emailPage(HttpConnection& request);
int notifyPage(HttpConnection& request);
int relayPage(HttpConnection& request);
int sdcardPage(HttpConnection& request);
int restartAction(HttpConnection& request);
int resetAction(HttpConnection& request);
int setParamsUpload(HttpConnection& request);
int showParamsPage(HttpConnection& request);
// The USB port table's page variables (the start, USB and port access pages).
int buildUsbTable(HttpConnection& request);

// Security and certificates.
int sslPage(HttpConnection& request);
int authenticationPage(HttpConnection& request);
int certificatePage(HttpConnection& request);
// The root CA choice of the authentication and wireless pages (Root_, EAProot_, OHash_, Root#).
int listRootCas(HttpConnection& request);
// The root CA a form chose (field EAProot): a CA file's name links the root to it, the empty
// choice removes the link; HeadInfo tells of a removal and of a choice that was refused.
void chooseRootCa(HttpConnection& request);
int devaccPage(HttpConnection& request);
int certGenerate(HttpConnection& request);
int certUpload(HttpConnection& request);
int showCertPage(HttpConnection& request);
int showCaPage(HttpConnection& request);
int cleanCerts(HttpConnection& request);

// Update and downloads.
int updatePage(HttpConnection& request);
int updateCheck(HttpConnection& request);
int downloadPage(HttpConnection& request);

// Information and diagnostics.
int infoIndexPage(HttpConnection& request);
int threadsInfo(HttpConnection& request);
int filterInfo(HttpConnection& request);
int usbInfo(HttpConnection& request);
int dirInfo(HttpConnection& request);
int fileInfo(HttpConnection& request);
int netInfo(HttpConnection& request);
int devInfo(HttpConnection& request);
int wlanInfo(HttpConnection& request);
