#pragma once
// PKCS#12 import and S/MIME: the imported pair from a PKCS#12 file, and
// the S/MIME form of an outgoing mail body, signed with the active pair or encrypted to the
// recipient certificate.
//
// Paths are appliance paths, opened under the path root.

class Buffer;

// Installs the key and certificate of a PKCS#12 file as the imported pair (slots 1 and 4:
// /flash/cert_fpkey.pem and /flash/cert_fsrv.pem, both mode 0600). fdSlot is the caller's
// descriptor variable: once the file is taken over the variable becomes -1 and the descriptor
// belongs to this call (it is closed here). The whole file is parsed first; the two files are
// written beside their targets and renamed into place only when both are complete, so a wrong
// pass phrase, a broken file, a short write or a full flash leave both slots as they were. A
// file with only a key or only a certificate installs what it holds. Causes go to standard
// error: "Error illegal file:%d", "Error open file:%d ...", "Error reading PKCS#12 file",
// "Error parsing PKCS#12 file" (each followed by the crypto library's errors), "Error opening
// file %s". 1 installed, 0 not.
int importPkcs12(int* fdSlot, const char* passphrase);

// The S/MIME message of a mail body: input from the file at inPath, else the content of in;
// output to the file at outPath, else into out. Signs with the active pair (loadActivePair;
// with smtp_attpkey off the signer's certificate is left out), or with smtp_encrypt on
// encrypts to /flash/cert_mime.pem with DES-EDE3-CBC. Text mode with CRLF line ends.
// Into a Buffer: out's content becomes the whole message (it grows as needed); a message of
// 1 MiB or more, or a foreign block too small for it, gives 0 and leaves out as it was.
// 1 written, 0 failed (nothing printed).
int smimeWrap(const char* inPath, const Buffer* in, Buffer* out, const char* outPath);

// The largest S/MIME message smimeWrap hands back in a Buffer is one byte less.
constexpr int kSmimeLimit = 1 << 20;

// Loads the crypto library's "legacy" provider beside "default", once per process, so that
// PKCS#12 files of older tools (RC2-40) can be read. True when both are available.
bool loadCryptoProviders();
