// The appliance's page table.
#include "pages/pagetable.h"

#include "pages/http.h"

// path, level (0 open, 1 open with session variables, 2 user, 3 administrator), kind (0
// template, 1 raw), renewSession, handler. Row 0 stands for every file that is not a page.
PageEntry PageTable[kPageRows] = {
    {"soSimple",                      0, 1, 0, nullptr},  // 0
    {"/index.html",                   0, 0, 0, loginPage},  // 1
    {"/start.html",                   2, 0, 1, startPage},  // 2
    {"/exit.html",                    2, 0, 1, exitPage},  // 3
    {"/sitemap.html",                 3, 0, 1, nullptr},  // 4
    {"/contact.html",                 1, 0, 1, nullptr},  // 5
    {"/network/ipv4.html",            3, 0, 1, ipv4Page},  // 6
    {"/network/ip4vlan.html",         3, 0, 1, ip4vlanPage},  // 7
    {"/network/ipv6.html",            3, 0, 1, ipv6Page},  // 8
    {"/network/wlan.html",            3, 0, 1, wlanPage},  // 9
    {"/network/dns.html",             3, 0, 1, submitForm},  // 10
    {"/network/snmp.html",            3, 0, 1, submitForm},  // 11
    {"/network/bonjour.html",         3, 0, 1, bonjourPage},  // 12
    {"/device/description.html",      3, 0, 1, submitForm},  // 13
    {"/device/port.html",             3, 0, 1, submitForm},  // 14
    {"/device/usb.html",              3, 0, 1, usbTablePage},  // 15
    {"/device/time.html",             3, 0, 1, timePage},  // 16
    {"/network/email.html",           3, 0, 1, emailPage},  // 17
    {"/device/notify.html",           3, 0, 1, notifyPage},  // 18
    {"/device/relay.html",            3, 0, 1, relayPage},  // 19
    {"/security/ssl.html",            3, 0, 1, sslPage},  // 20
    {"/security/details.html",        3, 0, 1, sslPage},  // 21
    {"/security/http.html",           3, 0, 1, httpSecurityPage},  // 22
    {"/security/port_access.html",    3, 0, 1, submitForm},  // 23
    {"/security/authentication.html", 3, 0, 1, authenticationPage},  // 24
    {"/security/certificate.html",    3, 0, 1, certificatePage},  // 25
    {"/security/sscert.html",         3, 0, 1, nullptr},  // 26
    {"/security/rqcert.html",         3, 0, 1, submitForm},  // 27
    {"/security/pkcs12.html",         3, 0, 1, nullptr},  // 28
    {"/security/ca.html",             3, 0, 1, nullptr},  // 29
    {"/security/mime.html",           3, 0, 1, nullptr},  // 30
    {"/security/request.html",        3, 0, 1, nullptr},  // 31
    {"/security/encrypt.html",        3, 0, 1, usbTablePage},  // 32
    {"/security/devacc.html",         3, 0, 1, devaccPage},  // 33
    {"/security/certgen.cgi",         3, 0, 1, certGenerate},  // 34
    {"/security/certreq.cgi",         3, 0, 1, certGenerate},  // 35
    {"/security/certcastore.cgi",     3, 0, 1, certUpload},  // 36
    {"/security/certmstore.cgi",      3, 0, 1, certUpload},  // 37
    {"/security/certdstore.cgi",      3, 0, 1, certUpload},  // 38
    {"/security/certpstore.cgi",      3, 0, 1, certUpload},  // 39
    {"/security/showcert.html",       3, 0, 1, showCertPage},  // 40
    {"/security/showforg.html",       3, 0, 1, showCertPage},  // 41
    {"/security/showmime.html",       3, 0, 1, showCertPage},  // 42
    {"/security/showca.html",         3, 0, 1, showCaPage},  // 43
    {"/security/showrequ.html",       3, 0, 1, showCertPage},  // 44
    {"/maintenance/backup.html",      3, 0, 1, nullptr},  // 45
    {"/maintenance/sdcard.html",      3, 0, 1, sdcardPage},  // 46
    {"/maintenance/reset.html",       3, 0, 1, nullptr},  // 47
    {"/maintenance/restart.html",     3, 0, 1, nullptr},  // 48
    {"/maintenance/restart.cgi",      3, 0, 1, restartAction},  // 49
    {"/maintenance/reset.cgi",        3, 0, 1, resetAction},  // 50
    {"/maintenance/setparams.cgi",    3, 0, 1, setParamsUpload},  // 51
    {"/maintenance/update.html",      3, 0, 1, updatePage},  // 52
    {"/maintenance/updater.html",     3, 0, 1, updatePage},  // 53
    {"/maintenance/updatecheck.html", 3, 0, 0, updateCheck},  // 54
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
    {"/info/dev",                     3, 1, 1, devInfo},  // 79
    {"/info/cleancerts",              3, 1, 1, cleanCerts},  // 80
    {"/info/wlan",                    3, 1, 1, wlanInfo},  // 81
    {"/bin/cpu.bmp",                  0, 1, 0, downloadPage},  // 82
};
