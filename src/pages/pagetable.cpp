// The appliance's page table.
#include "pages/pagetable.h"

#include "pages/http.h"

// path, level (0 open, 1 open with session variables, 2 user, 3 administrator), kind (0
// template, 1 raw), renewSession, handler, and what makes a request change state (a page view
// without a mark). Row 0 stands for every file that is not a page.
PageEntry PageTable[kPageRows] = {
    {"soSimple",                      0, 1, 0, nullptr},  // 0
    {"/index.html",                   0, 0, 0, loginPage, ACTS_ON_FORM},  // 1
    {"/start.html",                   2, 0, 1, startPage, ACTS_ON_FORM},  // 2
    {"/exit.html",                    2, 0, 1, exitPage, ACTS_ALWAYS},  // 3
    {"/sitemap.html",                 3, 0, 1, nullptr},  // 4
    {"/contact.html",                 1, 0, 1, nullptr},  // 5
    {"/network/ipv4.html",            3, 0, 1, ipv4Page, ACTS_ON_FORM},  // 6
    {"/network/ip4vlan.html",         3, 0, 1, ip4vlanPage, ACTS_ON_FORM},  // 7
    {"/network/ipv6.html",            3, 0, 1, ipv6Page, ACTS_ON_FORM},  // 8
    {"/network/wlan.html",            3, 0, 1, wlanPage, ACTS_ON_FORM},  // 9
    {"/network/dns.html",             3, 0, 1, submitForm, ACTS_ON_FORM},  // 10
    {"/network/snmp.html",            3, 0, 1, submitForm, ACTS_ON_FORM},  // 11
    {"/network/bonjour.html",         3, 0, 1, bonjourPage, ACTS_ON_FORM},  // 12
    {"/device/description.html",      3, 0, 1, submitForm, ACTS_ON_FORM},  // 13
    {"/device/port.html",             3, 0, 1, submitForm, ACTS_ON_FORM},  // 14
    {"/device/usb.html",              3, 0, 1, usbTablePage, ACTS_ON_FORM},  // 15
    {"/device/time.html",             3, 0, 1, timePage, ACTS_ON_FORM},  // 16
    {"/network/email.html",           3, 0, 1, emailPage, ACTS_ON_FORM},  // 17
    {"/device/notify.html",           3, 0, 1, notifyPage, ACTS_ON_FORM},  // 18
    {"/device/relay.html",            3, 0, 1, relayPage, ACTS_ON_FORM},  // 19
    {"/security/ssl.html",            3, 0, 1, sslPage, ACTS_ON_FORM},  // 20
    {"/security/details.html",        3, 0, 1, sslPage, ACTS_ON_FORM},  // 21
    {"/security/http.html",           3, 0, 1, httpSecurityPage, ACTS_ON_FORM},  // 22
    {"/security/port_access.html",    3, 0, 1, submitForm, ACTS_ON_FORM},  // 23
    {"/security/authentication.html", 3, 0, 1, authenticationPage, ACTS_ON_FORM},  // 24
    {"/security/certificate.html",    3, 0, 1, certificatePage, ACTS_ON_FORM},  // 25
    {"/security/sscert.html",         3, 0, 1, nullptr},  // 26
    {"/security/rqcert.html",         3, 0, 1, submitForm, ACTS_ON_FORM},  // 27
    {"/security/pkcs12.html",         3, 0, 1, nullptr},  // 28
    {"/security/ca.html",             3, 0, 1, nullptr},  // 29
    {"/security/mime.html",           3, 0, 1, nullptr},  // 30
    {"/security/request.html",        3, 0, 1, nullptr},  // 31
    {"/security/encrypt.html",        3, 0, 1, usbTablePage, ACTS_ON_FORM},  // 32
    {"/security/devacc.html",         3, 0, 1, devaccPage, ACTS_ON_FORM},  // 33
    {"/security/certgen.cgi",         3, 0, 1, certGenerate, ACTS_ON_FORM},  // 34
    {"/security/certreq.cgi",         3, 0, 1, certGenerate, ACTS_ON_FORM},  // 35
    {"/security/certcastore.cgi",     3, 0, 1, certUpload, ACTS_ON_FORM},  // 36
    {"/security/certmstore.cgi",      3, 0, 1, certUpload, ACTS_ON_FORM},  // 37
    {"/security/certdstore.cgi",      3, 0, 1, certUpload, ACTS_ON_FORM},  // 38
    {"/security/certpstore.cgi",      3, 0, 1, certUpload, ACTS_ON_FORM},  // 39
    {"/security/showcert.html",       3, 0, 1, showCertPage},  // 40
    {"/security/showforg.html",       3, 0, 1, showCertPage},  // 41
    {"/security/showmime.html",       3, 0, 1, showCertPage},  // 42
    {"/security/showca.html",         3, 0, 1, showCaPage},  // 43
    {"/security/showrequ.html",       3, 0, 1, showCertPage},  // 44
    {"/maintenance/backup.html",      3, 0, 1, nullptr},  // 45
    {"/maintenance/sdcard.html",      3, 0, 1, sdcardPage, ACTS_ON_FORM},  // 46
    {"/maintenance/reset.html",       3, 0, 1, nullptr},  // 47
    {"/maintenance/restart.html",     3, 0, 1, nullptr},  // 48
    {"/maintenance/restart.cgi",      3, 0, 1, restartAction, ACTS_ALWAYS},  // 49
    {"/maintenance/reset.cgi",        3, 0, 1, resetAction, ACTS_ALWAYS},  // 50
    {"/maintenance/setparams.cgi",    3, 0, 1, setParamsUpload, ACTS_ON_FORM},  // 51
    {"/maintenance/update.html",      3, 0, 1, updatePage},  // 52
    {"/maintenance/updater.html",     3, 0, 1, updatePage},  // 53
    {"/maintenance/updatecheck.html", 3, 0, 0, updateCheck, ACTS_ON_FORM},  // 54
    {"/maintenance/showparams.html",  3, 0, 1, showParamsPage},  // 55
    {"/help/helpzh.html",             0, 0, 0, nullptr},  // 56
    {"/help/helppt.html",             0, 0, 0, nullptr},  // 57
    {"/help/helpjp.html",             0, 0, 0, nullptr},  // 58
    {"/help/helpes.html",             0, 0, 0, nullptr},  // 59
    {"/help/helpcn.html",             0, 0, 0, nullptr},  // 60
    {"/help/helpen.html",             0, 0, 0, nullptr},  // 61
    {"/help/helpfr.html",             0, 0, 0, nullptr},  // 62
    {"/help/helpkr.html",             0, 0, 0, nullptr},  // 63
    {"/help/helpde.html",             0, 0, 0, nullptr},  // 64
    {"/help/helpit.html",             0, 0, 0, nullptr},  // 65
    {"/txt/parameters.txt",           3, 1, 1, downloadPage},  // 66
    {"/txt/hidden.txt",               3, 1, 1, downloadPage},  // 67
    {"/bin/parameters",               3, 1, 1, downloadPage},  // 68
    {"/bin/cert_req.pem",             3, 1, 1, downloadPage},  // 69
    {"/bin/cert_self.pem",            3, 1, 1, downloadPage},  // 70
    {"/bin/cert_forg.pem",            3, 1, 1, downloadPage},  // 71
    {"/info/index.html",              3, 0, 1, infoIndexPage},  // 72
    {"/info/threads",                 3, 1, 1, threadsInfo},  // 73
    {"/info/filter",                  3, 1, 1, filterInfo},  // 74
    {"/info/usb",                     3, 1, 1, usbInfo},  // 75
    {"/info/dir",                     3, 1, 1, dirInfo},  // 76
    {"/info/file",                    3, 1, 1, fileInfo},  // 77
    {"/info/net",                     3, 1, 1, netInfo},  // 78
    {"/info/dev",                     3, 1, 1, devInfo, ACTS_ON_FORM},  // 79
    {"/info/cleancerts",              3, 1, 1, cleanCerts, ACTS_ALWAYS},  // 80
    {"/info/wlan",                    3, 1, 1, wlanInfo},  // 81
    {"/bin/cpu.bmp",                  0, 1, 0, downloadPage},  // 82
};
