// EAP-FAST's PAC list and its text and binary forms: the loaders' failures, what each form keeps
// over a save and a load, the file replaced only as a whole, blobs, and the list operations.
#include "eap_methods/eap_fast_pac.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "utils/bytebuf.h"
#include "wireless/eap_peer/eapol_stub.h"
#include "wireless/hex_bytes.h"

namespace {

using supptest::Bytes;
using supptest::EapolStub;
using supptest::hex;

// Decoding these 64 hex characters gives the 32 key bytes; the cases below cut it to 62 characters
// or lengthen it to 66 to make the key invalid.
const std::string kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// The text loader accepts this line only as the very first line.
const std::string kHead = "EAP-FAST PAC file - version 1\n";

// An empty value leaves the field null with length 0, so later code never holds a zero-size
// allocation.
void setField(uint8_t** field, size_t* len, const Bytes& value) {
  free(*field);
  *field = nullptr;
  *len = value.size();
  if (value.empty()) return;
  *field = static_cast<uint8_t*>(malloc(value.size()));
  memcpy(*field, value.data(), value.size());
}
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
// A null field reads as empty, so describe prints the same for a null field and an empty one.
Bytes fieldOf(const uint8_t* data, size_t len) { return data ? Bytes(data, data + len) : Bytes(); }

eap_fast_pac* makePac(uint16_t type, const Bytes& aId, const Bytes& opaque = bytesOf("opaque"),
                      const Bytes& iId = {}, const Bytes& aIdInfo = {}, const Bytes& info = {}) {
  // calloc leaves next and every other pointer null; the entry belongs to the caller until it is
  // freed or handed to a list.
  auto* pac = static_cast<eap_fast_pac*>(calloc(1, sizeof(eap_fast_pac)));
  pac->pac_type = type;
  memcpy(pac->pac_key, hex(kKey).data(), EAP_FAST_PAC_KEY_LEN);
  setField(&pac->a_id, &pac->a_id_len, aId);
  setField(&pac->pac_opaque, &pac->pac_opaque_len, opaque);
  setField(&pac->i_id, &pac->i_id_len, iId);
  setField(&pac->a_id_info, &pac->a_id_info_len, aIdInfo);
  setField(&pac->pac_info, &pac->pac_info_len, info);
  return pac;
}

// One entry as text, for comparisons (the PAC-Info only when asked for).
std::string describe(const eap_fast_pac* pac, bool info) {
  std::ostringstream out;
  out << pac->pac_type << " " << supptest::hexOf(pac->pac_key, EAP_FAST_PAC_KEY_LEN) << " "
      << supptest::hexOf(fieldOf(pac->pac_opaque, pac->pac_opaque_len)) << " "
      << supptest::hexOf(fieldOf(pac->a_id, pac->a_id_len)) << " "
      << supptest::hexOf(fieldOf(pac->i_id, pac->i_id_len)) << " "
      << supptest::hexOf(fieldOf(pac->a_id_info, pac->a_id_info_len));
  if (info) out << " " << supptest::hexOf(fieldOf(pac->pac_info, pac->pac_info_len));
  return out.str();
}
std::vector<std::string> describeAll(const eap_fast_pac* list, bool info) {
  std::vector<std::string> out;
  for (; list; list = list->next) out.push_back(describe(list, info));
  return out;
}

// Takes ownership of buf: the bytes are copied out and the buffer released, so the caller must not
// use it again.
std::string text(wpa_bytebuf* buf) {
  std::string out(reinterpret_cast<const char*>(wpa_bytebuf_head(buf)), wpa_bytebuf_len(buf));
  wpa_bytebuf_release(buf);
  return out;
}

TEST(PacText, LoadFailuresAndTheirReasons) {
  const std::string block = "START\nPAC-Type=1\nPAC-Key=" + kKey + "\nPAC-Opaque=0102\nEND\n";
  struct Case {
    std::string text;
    const char* reason;  // null: loads
    // Blocks finished before the error stay in the list, so a failed load can still hand back
    // entries that the caller must free.
    size_t entries;      // kept in the list either way
  };
  const Case cases[] = {
      {"", nullptr, 0},
      {kHead, nullptr, 0},
      {kHead + block + block, nullptr, 2},
      {"EAP-FAST PAC file - version 2\n" + block, "Unrecognized header line", 0},
      {"\n" + kHead, "Unrecognized header line", 0},
      {kHead + block + "START\nSTART\nEND\n", "START line without END", 1},
      {kHead + "END\n", "END line without START", 0},
      {kHead + "START\nPAC-Type\nEND\n", "Cannot parse pac type", 0},
      {kHead + "START\nPAC-Type=4\nEND\n", "Unrecognized PAC-Type", 0},
      {kHead + "START\nPAC-Key=" + kKey.substr(0, 62) + "\nEND\n", "Invalid PAC-Key", 0},
      {kHead + "START\nPAC-Key=" + kKey + "00\nEND\n", "Invalid PAC-Key", 0},
      {kHead + "START\nPAC-Opaque=010\nEND\n", "Invalid PAC-Opaque", 0},
      {kHead + "START\nA-ID=zz\nEND\n", "Invalid A-ID", 0},
      {kHead + "START\nI-ID=1\nEND\n", "Invalid I-ID", 0},
      {kHead + "START\nA-ID-Info\nEND\n", "Invalid A-ID-Info", 0},
      {kHead + block + "\n", "Unexpected line outside START/END block", 1},
      {kHead + block + "START\nPAC-Type=2\n", "PAC block not terminated with END", 1},
      // Unknown and raw copy lines inside a block are skipped; "\r\n" ends lines too.
      {kHead + "START\r\nI-ID-txt=\x01\x02\nPAC-Info=zz\nwhatever\nEND\r\n", nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    eap_fast_pac* list = nullptr;
    const char* reason = nullptr;
    const int ret = eap_fast_parse_pac_text(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(), &list,
                                            &reason);
    // The loader returns -1 exactly when it also gives a reason, and 0 with a null reason
    // otherwise.
    EXPECT_EQ(c.reason ? -1 : 0, ret);
    EXPECT_STREQ(c.reason, reason);
    EXPECT_EQ(c.entries, describeAll(list, false).size());
    // The list is freed whether or not the load failed, since partial results are kept.
    eap_fast_free_pac_list(list);
  }
}

TEST(PacText, SavedListLoadsBackWithoutPacInfo) {
  // A PAC-Opaque far beyond any line buffer, an I-ID holding a line end (no raw copy line) and a
  // printable A-ID-Info (with one).
  Bytes opaque(1200);
  // i*7 is cut to a byte, so the data starts 00 07 0e 15, which the check below looks for.
  for (size_t i = 0; i < opaque.size(); i++) opaque[i] = static_cast<uint8_t>(i * 7);
  eap_fast_pac* list = makePac(2, bytesOf("aid"), opaque, bytesOf("id\nx"), bytesOf("Server A"), bytesOf("info"));
  // The second entry has an empty PAC-Opaque, so no PAC-Opaque line is written for it; the
  // expected text goes from PAC-Key straight to A-ID.
  list->next = makePac(1, bytesOf("b"), {}, bytesOf("peer"));
  const std::string saved = text(eap_fast_format_pac_text(list));
  EXPECT_EQ(0u, saved.find(kHead + "START\nPAC-Type=2\nPAC-Key=" + kKey + "\nPAC-Opaque=00070e15"));
  EXPECT_NE(std::string::npos, saved.find("\nPAC-Info=696e666f\nA-ID=616964\nI-ID=69640a78\nA-ID-Info=536572766572"
                                          "2041\nA-ID-Info-txt=Server A\nEND\n"));
  EXPECT_NE(std::string::npos, saved.find("START\nPAC-Type=1\nPAC-Key=" + kKey + "\nA-ID=62\nI-ID=70656572\n"
                                          "I-ID-txt=peer\nEND\n"));
  // An I-ID containing a line end gets only its hex line, never a -txt copy.
  EXPECT_EQ(std::string::npos, saved.find("I-ID-txt=id"));

  eap_fast_pac* loaded = nullptr;
  const char* reason = nullptr;
  ASSERT_EQ(0, eap_fast_parse_pac_text(reinterpret_cast<const uint8_t*>(saved.data()), saved.size(), &loaded, &reason));
  EXPECT_EQ(describeAll(list, false), describeAll(loaded, false));
  // PAC-Info is written in the text but dropped on load, which is why the comparisons leave it
  // out.
  EXPECT_EQ(nullptr, loaded->pac_info);
  eap_fast_free_pac_list(loaded);
  eap_fast_free_pac_list(list);
}

TEST(PacBinary, FormAndLoads) {
  // PAC-Info attributes: A-ID twice (the last wins), A-ID-Info, an unknown one; the second A-ID
  // and the A-ID-Info with the mandatory bit, as servers send them.
  const Bytes info = hex("00040001788004000261698007000353727600090000");
  eap_fast_pac* list = makePac(1, bytesOf("ai"), bytesOf("op"), bytesOf("lost"), bytesOf("Srv"), info);
  wpa_bytebuf* buf = eap_fast_format_pac_binary(list);
  const Bytes saved(wpa_bytebuf_head(buf), wpa_bytebuf_head(buf) + wpa_bytebuf_len(buf));
  wpa_bytebuf_release(buf);
  // Layout: the six header bytes, a 2-byte type, the 32-byte key, a 2-byte length with the opaque,
  // then a 2-byte length 0x0016 (22) with the PAC-Info. The entry's own A-ID, I-ID and A-ID-Info
  // are not written.
  EXPECT_EQ("6ae4920c0000" "0001" + kKey + "0002" "6f70" "0016" + supptest::hexOf(info), supptest::hexOf(saved));
  eap_fast_pac* loaded = nullptr;
  const char* reason = nullptr;
  ASSERT_EQ(0, eap_fast_parse_pac_binary(saved.data(), saved.size(), &loaded, &reason));
  ASSERT_NE(nullptr, loaded);
  // On load, A-ID and A-ID-Info come only from PAC-Info ("ai" from the last A-ID, "Srv"). The I-ID
  // "lost" is gone, so that field is empty.
  EXPECT_EQ("1 " + kKey + " 6f70 6169  537276 " + supptest::hexOf(info), describe(loaded, true));
  eap_fast_free_pac_list(loaded);
  eap_fast_free_pac_list(list);

  // One entry of 38 bytes (76 hex characters): type 1, the key, an opaque length of 0 and a
  // PAC-Info length of 0.
  const std::string entry = "0001" + kKey + "0000" "0000";
  struct Case {
    std::string hexText;
    int ret;
    size_t entries;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"6ae4920c0000", 0, 0},
      {"6ae4920c00", -1, 0},
      {"6ae4920d0000" + entry, -1, 0},
      {"6ae4920c0001" + entry, -1, 0},
      {"6ae4920c0000" + entry + entry.substr(0, 74), -1, 1},
      {"6ae4920c0000" + entry.substr(0, 68) + "0003" "0102" "0000", -1, 0},
      {"6ae4920c0000" + entry.substr(0, 68) + "0000" "0002" "01", -1, 0},
      // An attribute running past the PAC-Info ends the walk quietly.
      {"6ae4920c0000" + entry.substr(0, 72) + "0006" "00040009" "6161", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hexText);
    const Bytes data = hex(c.hexText);
    eap_fast_pac* got = nullptr;
    EXPECT_EQ(c.ret, eap_fast_parse_pac_binary(data.data(), data.size(), &got, &reason));
    EXPECT_EQ(c.entries, describeAll(got, false).size());
    if (got) {
      // None of these entries gets an A-ID: it only ever comes from PAC-Info, and in the last case
      // the attribute that overruns gives none.
      EXPECT_EQ(nullptr, got->a_id);
    }
    eap_fast_free_pac_list(got);
  }
}

class PacFile : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory and a zeroed config for its EapolStub.
  const pmxtest::TempDir temp{"pacfile."};
  const std::string dir = temp.path();
  eap_peer_config config{};
  static std::string read(const std::string& path) { return pmxtest::slurp(path); }
};

TEST_F(PacFile, SavedWholeWithMode0600) {
  EapolStub eapol(&config);
  const std::string path = dir + "/cert_pac";
  eap_fast_pac* list = makePac(1, bytesOf("aid"));
  // With the mask at 0, the 0600 mode checked below comes from the saver itself, not from the
  // process umask.
  const mode_t old = umask(0);
  EXPECT_EQ(0, eap_fast_save_pac_text(eapol.sm, list, path.c_str()));
  umask(old);
  struct stat st{};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(0u, read(path).find(kHead));
  eap_fast_pac* loaded = nullptr;
  EXPECT_EQ(0, eap_fast_load_pac_text(eapol.sm, &loaded, path.c_str()));
  EXPECT_EQ(describeAll(list, false), describeAll(loaded, false));
  eap_fast_free_pac_list(loaded);
  loaded = nullptr;

  // A missing file is an empty list; the binary form starts with its magic.
  EXPECT_EQ(0, eap_fast_load_pac_text(eapol.sm, &loaded, (dir + "/none").c_str()));
  EXPECT_EQ(nullptr, loaded);
  EXPECT_EQ(0, eap_fast_save_pac_binary(eapol.sm, list, path.c_str()));
  EXPECT_EQ("6ae4920c0000", supptest::hexOf(bytesOf(read(path).substr(0, 6))));
  EXPECT_EQ(0, eap_fast_load_pac_binary(eapol.sm, &loaded, path.c_str()));
  EXPECT_EQ(1u, describeAll(loaded, false).size());
  eap_fast_free_pac_list(loaded);
  loaded = nullptr;
  // The other form's file fails the load.
  EXPECT_EQ(-1, eap_fast_load_pac_text(eapol.sm, &loaded, path.c_str()));
  eap_fast_free_pac_list(list);
}

TEST_F(PacFile, FailedSaveKeepsTheOldFile) {
  EapolStub eapol(&config);
  const std::string path = dir + "/cert_pac";
  eap_fast_pac* small = makePac(1, bytesOf("aid"));
  ASSERT_EQ(0, eap_fast_save_pac_text(eapol.sm, small, path.c_str()));
  const std::string before = read(path);
  // A 4000-byte opaque becomes more than 8000 hex characters, well past the 2048-byte limit set
  // below.
  eap_fast_pac* big = makePac(1, bytesOf("aid"), Bytes(4000, 0xAB));

  // A full place: the file size limit stops the write half-way.
  struct rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  struct rlimit limit = saved;
  limit.rlim_cur = 2048;
  // SIGXFSZ is ignored so that exceeding the limit makes the write return an error instead of
  // killing the process.
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
  const int ret = eap_fast_save_pac_text(eapol.sm, big, path.c_str());
  // Limit and handler are restored before any check, so the reads below are not affected.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(-1, ret);
  EXPECT_EQ(before, read(path));
  // Nothing of the attempt is left beside it.
  EXPECT_EQ("cert_pac\n", [&] {
    std::string names;
    FILE* ls = popen(("ls " + dir).c_str(), "r");
    char line[256];
    while (fgets(line, sizeof line, ls)) names += line;
    pclose(ls);
    return names;
  }());
  // A place that cannot be written (only stops processes without root's rights).
  if (geteuid() != 0) {
    ASSERT_EQ(0, chmod(dir.c_str(), 0500));
    EXPECT_EQ(-1, eap_fast_save_pac_text(eapol.sm, big, path.c_str()));
    EXPECT_EQ(before, read(path));
    chmod(dir.c_str(), 0700);
  }
  // A path under a directory that does not exist also fails with -1.
  EXPECT_EQ(-1, eap_fast_save_pac_text(eapol.sm, big, (dir + "/no/such/dir").c_str()));
  eap_fast_free_pac_list(small);
  eap_fast_free_pac_list(big);
}

TEST_F(PacFile, Blobs) {
  EapolStub eapol(&config);
  // Its PAC-Info holds A-ID "aid" (type 4) and a one-byte A-ID-Info (type 7), which is all the
  // binary form carries back.
  eap_fast_pac* list = makePac(3, bytesOf("aid"), bytesOf("op"), {}, {}, hex("000400036169640007000141"));
  eap_fast_pac* loaded = nullptr;
  EXPECT_EQ(0, eap_fast_load_pac_binary(eapol.sm, &loaded, "blob://pacs"));
  EXPECT_EQ(nullptr, loaded);
  ASSERT_EQ(0, eap_fast_save_pac_binary(eapol.sm, list, "blob://pacs"));
  ASSERT_EQ(1u, eapol.blobs.size());
  EXPECT_STREQ("pacs", eapol.blobs[0]->name);
  ASSERT_EQ(0, eap_fast_load_pac_binary(eapol.sm, &loaded, "blob://pacs"));
  EXPECT_EQ("3 " + kKey + " 6f70 616964  41", describe(loaded, false));
  eap_fast_free_pac_list(loaded);
  loaded = nullptr;
  ASSERT_EQ(0, eap_fast_save_pac_text(eapol.sm, list, "blob://text"));
  ASSERT_EQ(0, eap_fast_load_pac_text(eapol.sm, &loaded, "blob://text"));
  EXPECT_EQ(describeAll(list, false), describeAll(loaded, false));
  eap_fast_free_pac_list(loaded);
  eap_fast_free_pac_list(list);
}

// An entry without an A-ID is refused. The test frees it afterwards, so the refused entry stays
// with the caller.
TEST(PacList, AddFindAndLimit) {
  eap_fast_pac* list = nullptr;
  eap_fast_pac* noAid = makePac(1, {});
  EXPECT_EQ(-1, eap_fast_add_pac(&list, nullptr, noAid));
  eap_fast_free_pac(noAid);

  eap_fast_pac* first = makePac(1, bytesOf("a"), bytesOf("first"));
  eap_fast_pac* other = makePac(2, bytesOf("a"), bytesOf("other"));
  eap_fast_pac* second = makePac(1, bytesOf("a"), bytesOf("second"));
  ASSERT_EQ(0, eap_fast_add_pac(&list, nullptr, first));
  ASSERT_EQ(0, eap_fast_add_pac(&list, nullptr, other));
  // Lookup needs an exact match of A-ID bytes, A-ID length and type: "ab" and type 3 both miss.
  eap_fast_pac* inUse = eap_fast_find_pac(list, reinterpret_cast<const uint8_t*>("a"), 1, 1);
  ASSERT_NE(nullptr, inUse);
  EXPECT_EQ(nullptr, eap_fast_find_pac(list, reinterpret_cast<const uint8_t*>("ab"), 2, 1));
  EXPECT_EQ(nullptr, eap_fast_find_pac(list, reinterpret_cast<const uint8_t*>("a"), 1, 3));
  // The same type and A-ID replace the entry, which stops being the one in use.
  ASSERT_EQ(0, eap_fast_add_pac(&list, &inUse, second));
  // The replacement goes to the head of the list, ahead of the type-2 entry added earlier.
  EXPECT_EQ(nullptr, inUse);
  ASSERT_EQ(2u, describeAll(list, false).size());
  EXPECT_EQ(describe(second, false), describe(list, false));
  EXPECT_EQ(describe(other, false), describe(list->next, false));
  // The limit keeps the newest.
  EXPECT_EQ(0u, eap_fast_limit_pac_list(&list, 10));
  EXPECT_EQ(1u, eap_fast_limit_pac_list(&list, 1));
  ASSERT_EQ(1u, describeAll(list, false).size());
  EXPECT_EQ(describe(second, false), describe(list, false));
  EXPECT_EQ(1u, eap_fast_limit_pac_list(&list, 0));
  EXPECT_EQ(nullptr, list);
  // The three entries built here are freed separately from the list.
  for (eap_fast_pac* p : {first, other, second}) eap_fast_free_pac(p);
}

}  // namespace
