#pragma once
// The certificate store: the appliance's TLS keys and certificates, the pending signing
// request, the mail recipient's certificate and the trusted CA certificates, kept as PEM files
// in fixed places under /flash; the one attribute record through which the web pages, the
// certificate generator and the wireless client see a certificate's contents; and the store
// operations behind the upload, delete and CA pages.
//
// Paths here are appliance paths ("/flash/cert_srv.pem"); they are opened under the path root.
//
// Locks: "cert::mtx" (certLock) serialises whole parse and generation runs; the attribute
// record has a short lock of its own, taken inside, so a reader never sees text that is being
// freed or rewritten. Readers get copies.
#include <atomic>
#include <cstdint>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

// The ten slots of the store.
enum CertSlot : int {
  CERT_KEY = 0,           // generated private key
  CERT_IMPORTED_KEY = 1,  // imported private key
  CERT_REQUEST_KEY = 2,   // private key of the pending signing request
  CERT_SELF = 3,          // generated self-signed certificate
  CERT_IMPORTED = 4,      // imported certificate belonging to slot 1
  CERT_ISSUED = 5,        // certificate a CA issued for the request key
  CERT_REQUEST = 6,       // the signing request
  CERT_MIME = 7,          // certificate of the S/MIME mail recipient
  CERT_ROOT = 8,          // symbolic link to the trusted root CA file
  CERT_CA = 9,            // an uploaded CA certificate, stored as /flash/%08lx.0
};
constexpr int kCertSlots = 10;

struct CertFile {
  int slot;
  const char* path;
};
extern const CertFile certFiles[kCertSlots];

// The appliance path of a slot, "" for a slot outside 0..9.
const char* certPath(int slot);
// Whether path names a CA file: "/flash/" and eight lower-case hexadecimal digits and ".0".
bool isCaFilePath(const char* path);

// "cert::mtx": polls until it is taken; a task keeps handling its messages meanwhile
// (20-tick waits), another thread sleeps 2 ms between tries. Returns 1.
int certLock();
// 1, or 0 after "unlock unlock cert::mtx failed?!:..." when the caller did not hold it.
int certUnlock();

// Generator states.
constexpr int CERTGEN_IDLE = 0;
constexpr int CERTGEN_REQUESTED = 2;
constexpr int CERTGEN_GENERATING = 3;
constexpr int CERTGEN_FINISHED = 4;

// Process-wide values kept with the record.
extern std::atomic<int> certGeneratorState;
// The kind given to the generator (6 = signing request); loadCertInfo stores its slot here.
extern std::atomic<int> certRequestKind;
// OpenSSL's subject-name and issuer-name hashes of the last certificate loaded (equal values:
// self-signed). The CA pages name and find CA files by them.
extern std::atomic<unsigned long> certSubjectHash;
extern std::atomic<unsigned long> certIssuerHash;

// The certificate attribute record. One exists from its first use (instance) until release;
// every operation works on that one record and is safe from any thread.
class CertRequest {
public:
  static constexpr int kAttributes = 31;
  static constexpr int kAreaSize = 1988;
  static constexpr int kRequestTextSize = 4096;
  static constexpr int kDefaultKeyBits = 2048;

  // Attribute indexes (the names are certAttributeNames).
  enum : int {
    CN = 0, ON = 1, OU = 2, LN = 3, SN = 4, CTRY = 5, DC = 6, SAN = 7, SER = 8, KID = 9,
    MAIL = 10, SYEAR = 11, SMON = 12, SDAY = 13, EYEAR = 14, EMON = 15, EDAY = 16,
    START = 17, END = 18, CT = 19, SHA1 = 20, SHA2 = 21, I_CN = 22, I_ON = 23, I_OU = 24,
    I_LN = 25, I_SN = 26, I_CTRY = 27, I_DC = 28, I_KID = 29, I_MAIL = 30,
  };

  // The record, created on first use: empty text area, no attributes, key bits 2048.
  static CertRequest* instance();
  // Frees the record unless the generator has been asked for or is running (state 2 or 3);
  // then the generator state becomes 0.
  static void release();
  static bool exists();

  // A copy of attribute idx (0..30); "" when unset, out of range or without a record.
  static std::string attribute(int idx);
  // Stores text (length < 0: its own length) with an optional prefix as attribute
  // idx + offset. Appending continues the attribute's text behind '/' (DC) or ',' (others).
  // 0 stored; 1 not stored: no record, idx + offset outside 0..30 ("ERROR: illegal idx:%d"),
  // or the text area is full.
  static int setAttribute(int idx, const char* text, int length = -1, int offset = 0,
                          const char* prefix = nullptr, bool append = false);
  // The bytes as lower-case hex pairs joined by ':' into attribute idx + offset; as many
  // bytes as the area still holds. 1 stored, 0 not (bad index, no record, count < 1, full).
  static int setHexAttribut(int idx, const uint8_t* data, int count, int offset = 0);
  // Text area emptied and every attribute unset; key bits stay.
  static void clearAttributes();
  static void setKeyBits(int bits);

  // Asks for a generation of kind (6: signing request, else self-signed; certgen.h): stores
  // kind as the request kind, requires cn, on, ln and ctry, and for a certificate valid dates
  // (validDate) with the end not before the start. 1 accepted (generator state 2), 0 refused;
  // refused without a change while a generation is asked for or running (state 2 or 3).
  static int submit(int kind);

private:
  CertRequest() = default;
};

// Attribute names as the web pages use them, by index.
extern const char* const certAttributeNames[CertRequest::kAttributes];
// The index of an attribute name, -1 when none.
int certAttributeIndex(const char* name);

// The record's key bits, 0 without a record.
int keyBits();
// A copy of the request text ("" without a record).
std::string requestText();
// Reads /flash/cert_req.pem (at most 4095 bytes) into the record's request text: 1 or 0.
int loadRequestText();

// Parses the certificate of a slot (the request for slot 6) into the record, under
// "cert::mtx". Input: descriptor fd when >= 0 (closed here), else path, else the slot's file.
// Sets the subject and issuer hashes and the request kind (the slot, also on failure).
// 1 parsed, 0 not.
int loadCertInfo(int slot, const char* path = nullptr, int fd = -1);

// A text of a slot for the web templates (see the certificate pages); the characters
// written, 0 for a size below 32.
int certAttributeText(int type, const char* name, char* buffer, int size);

// Stores an upload (descriptor fd, at most 20480 bytes, left open) into a slot, replacing the
// old file only once the new one is complete; certificate slots 3..6 get mode 0644, the others
// 0600. Slot 9 parses the upload first and stores it as /flash/<subject hash>.0. Then the
// stored certificate's information is read back. 1 stored (and read back), else 0.
int CertRdWrite(CertRequest* record, int slot, int fd);

// Removes a slot's file (slot 9: the CA file path, which must be a CA file name) and its
// card copy. Slots outside 0..9 remove nothing.
void removeCertFile(int slot, const char* path = nullptr);

// Points /flash/cert_root.pem at a CA file (a CA file name only). 1, or 0 when refused or the
// link cannot be made.
int linkRootCert(const char* caPath);

// Start-up repair of the root link: a plain file moves to its hash name and is linked, a link
// whose CA file is gone is removed. 1 when the link is (still) fine or absent, else 0.
int checkRootCert();

// The key and certificate that sign mail: the imported pair when both files are non-empty,
// else the generated pair. 1 with both (the caller frees them), 0 with both null.
int loadActivePair(EVP_PKEY** key, X509** certificate);

