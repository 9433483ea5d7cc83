// The SNMP agent benchmark client on the Net-SNMP library: one workload per run,
// timing the request loop alone (the session, with a v3 user's keys and the engine
// discovery, is set up before), printing one JSON object with its figures.
//
//   snmpbench WORKLOAD [--host A] [--port N] [--community C | --user U --auth-pass P
//             --priv-pass Q] [--seconds S] [--max-requests N] [--timeout-ms T] ...
//
// Workloads:
//   count  --root OID [--limit N]   one GETNEXT walk: the objects below OID (at most N)
//                                   and the first ten of them
//   walk   --root OID [--limit N] [--bulk R]   walks of the subtree cut after N objects,
//          GETNEXT one varbind per request or GETBULK with max-repetitions R, one after
//          the other until S seconds or N requests are over (the walk under way is
//          finished); a warm-up walk first
//   get    --oids A,B,...           GET of those objects in one request, back to back
//   set    --oid A --values X,Y     SET of the text object A to X, Y, X, ... back to back
//
// Any time-out, error status, exception value or walk that does not increase fails the run.
// v3 is authPriv with SHA and AES. A request waits at most --timeout-ms, without retries;
// a watchdog ends the process when the run overstays its time by far.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "stats.h"
#include "window.h"

namespace {

using bench::Clock;

struct Oid {
  oid arcs[MAX_OID_LEN];
  size_t length = 0;
  std::string text() const {
    std::string t;
    for (size_t i = 0; i < length; ++i) t += "." + std::to_string(arcs[i]);
    return t;
  }
};

struct Options {
  std::string workload;
  std::string host = "192.0.2.10";
  int port = 161;
  std::string community = "public";
  std::string user, authPass, privPass;
  double seconds = 5;
  int timeoutMs = 2000;
  long maxRequests = 5000000;
  Oid root;
  long limit = 1000000;
  int bulk = 0;
  std::vector<Oid> oids;
  std::vector<std::string> values;
};

[[noreturn]] void usage(const std::string& why) { bench::usageExit("snmpbench", why); }

Oid parseOid(const std::string& text) {
  Oid o;
  size_t at = text[0] == '.' ? 1 : 0;
  while (at < text.size()) {
    char* end;
    const unsigned long arc = strtoul(text.c_str() + at, &end, 10);
    if (end == text.c_str() + at || o.length == MAX_OID_LEN) usage("not an identifier: " + text);
    o.arcs[o.length++] = oid(arc);
    at = size_t(end - text.c_str());
    if (at < text.size() && text[at++] != '.') usage("not an identifier: " + text);
  }
  return o;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  for (size_t at = 0; at <= text.size();) {
    const size_t comma = std::min(text.find(',', at), text.size());
    parts.push_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return parts;
}

// The library's session, set up once before the window.
class Session {
 public:
  bool open(const Options& o) {
    netsnmp_session s;
    snmp_sess_init(&s);
    const std::string peer = "udp:" + o.host + ":" + std::to_string(o.port);
    s.peername = const_cast<char*>(peer.c_str());
    s.timeout = long(o.timeoutMs) * 1000;
    s.retries = 0;
    if (o.user.empty()) {
      s.version = SNMP_VERSION_2c;
      s.community = reinterpret_cast<u_char*>(const_cast<char*>(o.community.c_str()));
      s.community_len = o.community.size();
    } else {
      s.version = SNMP_VERSION_3;
      s.securityName = const_cast<char*>(o.user.c_str());
      s.securityNameLen = o.user.size();
      s.securityLevel = SNMP_SEC_LEVEL_AUTHPRIV;
      s.securityAuthProto = snmp_duplicate_objid(usmHMACSHA1AuthProtocol, USM_AUTH_PROTO_SHA_LEN);
      s.securityAuthProtoLen = USM_AUTH_PROTO_SHA_LEN;
      s.securityAuthKeyLen = USM_AUTH_KU_LEN;
      s.securityPrivProto = snmp_duplicate_objid(usmAESPrivProtocol, USM_PRIV_PROTO_AES_LEN);
      s.securityPrivProtoLen = USM_PRIV_PROTO_AES_LEN;
      s.securityPrivKeyLen = USM_PRIV_KU_LEN;
      if (generate_Ku(s.securityAuthProto, u_int(s.securityAuthProtoLen),
                      reinterpret_cast<const u_char*>(o.authPass.c_str()), o.authPass.size(),
                      s.securityAuthKey, &s.securityAuthKeyLen) != SNMPERR_SUCCESS ||
          generate_Ku(s.securityAuthProto, u_int(s.securityAuthProtoLen),
                      reinterpret_cast<const u_char*>(o.privPass.c_str()), o.privPass.size(),
                      s.securityPrivKey, &s.securityPrivKeyLen) != SNMPERR_SUCCESS)
        return failed("the v3 keys could not be made");
    }
    handle_ = snmp_sess_open(&s);
    if (!handle_) return failed("the session could not be opened");
    return true;
  }

  // One request and its answer (freed by the caller); false on a time-out, an error
  // status or an exception value.
  bool call(netsnmp_pdu* pdu, netsnmp_pdu** answer) {
    *answer = nullptr;
    const int status = snmp_sess_synch_response(handle_, pdu, answer);
    if (status == STAT_TIMEOUT) return failed("time-out");
    if (status != STAT_SUCCESS || !*answer) return failed("request failed");
    if ((*answer)->errstat != SNMP_ERR_NOERROR)
      return failed(std::string("error status ") + snmp_errstring(int((*answer)->errstat)));
    return true;
  }

  bool failed(const std::string& why) {
    bench::noteError(why);
    return false;
  }

 private:
  void* handle_ = nullptr;
};

bool inSubtree(const netsnmp_variable_list* v, const Oid& root) {
  return v->name_length > root.length &&
         snmp_oid_compare(v->name, root.length, root.arcs, root.length) == 0;
}

bool exception(const netsnmp_variable_list* v) {
  return v->type == SNMP_ENDOFMIBVIEW || v->type == SNMP_NOSUCHOBJECT || v->type == SNMP_NOSUCHINSTANCE;
}

struct WalkStats {
  bench::Samples perVarbind;  // each request's time over its varbinds
  long varbinds = 0, requests = 0;
  std::vector<std::string> seen;  // the first objects, when asked for
};

// One walk of the subtree below o.root, cut after o.limit objects.
bool walk(Session& s, const Options& o, int repetitions, WalkStats* w, size_t keep = 0) {
  Oid at = o.root;
  long count = 0;
  for (;;) {
    netsnmp_pdu* pdu = snmp_pdu_create(repetitions ? SNMP_MSG_GETBULK : SNMP_MSG_GETNEXT);
    if (repetitions) {
      pdu->non_repeaters = 0;
      pdu->max_repetitions = long(std::min<long>(repetitions, o.limit - count));
    }
    snmp_add_null_var(pdu, at.arcs, at.length);
    netsnmp_pdu* answer;
    const auto t0 = Clock::now();
    const bool ok = s.call(pdu, &answer);
    const double us = bench::microsBetween(t0, Clock::now());
    if (!ok) {
      if (answer) snmp_free_pdu(answer);
      return false;
    }
    int got = 0;
    bool end = false;
    for (netsnmp_variable_list* v = answer->variables; v && !end; v = v->next_variable) {
      if (exception(v) || !inSubtree(v, o.root)) {
        end = true;
        break;
      }
      if (snmp_oid_compare(v->name, v->name_length, at.arcs, at.length) <= 0) {
        snmp_free_pdu(answer);
        return s.failed("the walk does not increase after " + at.text());
      }
      memcpy(at.arcs, v->name, v->name_length * sizeof(oid));
      at.length = v->name_length;
      if (w->seen.size() < keep) w->seen.push_back(at.text());
      ++got;
      if (++count >= o.limit) end = true;
    }
    snmp_free_pdu(answer);
    ++w->requests;
    if (got > 0) {
      w->varbinds += got;
      for (int i = 0; i < got; ++i) w->perVarbind.add(us / got);
    } else if (!end) {
      return s.failed("an answer without objects");
    }
    if (end) return true;
  }
}

bool runCount(Session& s, const Options& o, bench::Json& j) {
  WalkStats w;
  if (!walk(s, o, 0, &w, 10)) return false;
  j.add("count", w.varbinds);
  std::string first;
  for (const auto& t : w.seen) first += (first.empty() ? "" : ",") + t;
  j.add("first", first);
  return true;
}

bool runWalks(Session& s, const Options& o, bench::Json& j) {
  WalkStats warm;
  if (!walk(s, o, o.bulk, &warm)) return false;
  WalkStats w;
  long walks = 0;
  const auto start = Clock::now();
  const auto end = bench::secondsAfter(start, o.seconds);
  while (Clock::now() < end && w.requests < o.maxRequests) {
    if (!walk(s, o, o.bulk, &w)) return false;
    ++walks;
  }
  const double seconds = bench::secondsBetween(start, Clock::now());
  j.add("walks", walks);
  j.add("objects_per_walk", warm.varbinds);
  j.add("varbinds", w.varbinds);
  j.add("requests", w.requests);
  j.add("seconds", seconds);
  j.add("ms_per_varbind", w.varbinds ? seconds * 1e3 / double(w.varbinds) : 0.0);
  j.add("p50_us", w.perVarbind.quantile(0.5));
  j.add("p99_us", w.perVarbind.quantile(0.99));
  return w.varbinds > 0;
}

// Requests made by `make`, each answered whole, back to back for the time.
template <typename Make>
bool runRequests(Session& s, const Options& o, bench::Json& j, size_t expect, Make make) {
  bench::Samples samples;
  long n = 0;
  const auto start = Clock::now();
  const auto end = bench::secondsAfter(start, o.seconds);
  while (Clock::now() < end && n < o.maxRequests) {
    netsnmp_pdu* answer;
    const auto t0 = Clock::now();
    const bool ok = s.call(make(n), &answer);
    samples.add(bench::microsBetween(t0, Clock::now()));
    size_t values = 0;
    bool bad = false;
    for (netsnmp_variable_list* v = ok ? answer->variables : nullptr; v; v = v->next_variable) {
      ++values;
      bad |= exception(v);
    }
    if (answer) snmp_free_pdu(answer);
    if (!ok) return false;
    if (bad || values != expect) return s.failed("an answer without every value");
    ++n;
  }
  const double seconds = bench::secondsBetween(start, Clock::now());
  j.add("requests", n);
  j.add("seconds", seconds);
  j.add("rate", n / seconds);
  j.add("ms_per_request", n ? seconds * 1e3 / double(n) : 0.0);
  j.add("p50_us", samples.quantile(0.5));
  j.add("p99_us", samples.quantile(0.99));
  return n > 0;
}

bool runGet(Session& s, const Options& o, bench::Json& j) {
  return runRequests(s, o, j, o.oids.size(), [&](long) {
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
    for (const Oid& x : o.oids) snmp_add_null_var(pdu, x.arcs, x.length);
    return pdu;
  });
}

bool runSet(Session& s, const Options& o, bench::Json& j) {
  if (o.oids.size() != 1 || o.values.empty()) usage("set needs --oid and --values");
  return runRequests(s, o, j, 1, [&](long n) {
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_SET);
    const std::string& v = o.values[size_t(n) % o.values.size()];
    snmp_pdu_add_variable(pdu, o.oids[0].arcs, o.oids[0].length, ASN_OCTET_STR, v.data(), v.size());
    return pdu;
  });
}

Options parse(int argc, char** argv) {
  Options o;
  if (argc < 2) usage("no workload");
  o.workload = argv[1];
  bench::Arguments args("snmpbench", argc, argv, 2);
  for (std::string a; args.next(&a);) {
    if (a == "--host") o.host = args.text();
    else if (a == "--port") o.port = int(args.number());
    else if (a == "--community") o.community = args.text();
    else if (a == "--user") o.user = args.text();
    else if (a == "--auth-pass") o.authPass = args.text();
    else if (a == "--priv-pass") o.privPass = args.text();
    else if (a == "--seconds") o.seconds = args.number();
    else if (a == "--timeout-ms") o.timeoutMs = int(args.number());
    else if (a == "--max-requests") o.maxRequests = long(args.number());
    else if (a == "--root") o.root = parseOid(args.text());
    else if (a == "--limit") o.limit = long(args.number());
    else if (a == "--bulk") o.bulk = int(args.number());
    else if (a == "--oids" || a == "--oid") {
      for (const auto& t : split(args.text())) o.oids.push_back(parseOid(t));
    } else if (a == "--values") o.values = split(args.text());
    else usage("unknown option " + a);
  }
  if (o.seconds <= 0 || o.seconds > 600 || o.timeoutMs < 1 || o.limit < 1 || o.bulk < 0 ||
      o.bulk > 1000)
    usage("an option is out of range");
  if ((o.workload == "count" || o.workload == "walk") && o.root.length == 0) usage("no --root");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  bench::startWatchdog(o.seconds * 3 + 2.0 * o.timeoutMs / 1000 + 60, o.workload);
  // The library reads no configuration and MIB files and keeps its persistent state in
  // a folder of this run, never the host's.
  char state[] = "/tmp/snmpbench-XXXXXX";
  if (!mkdtemp(state)) usage("no temporary folder");
  setenv("SNMP_PERSISTENT_DIR", state, 1);
  setenv("MIBS", "", 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
  init_snmp("snmpbench");
  bench::Json j;
  j.add("workload", o.workload);
  Session s;
  bool ok = s.open(o);
  if (ok) {
    if (o.workload == "count") ok = runCount(s, o, j);
    else if (o.workload == "walk") ok = runWalks(s, o, j);
    else if (o.workload == "get") ok = runGet(s, o, j);
    else if (o.workload == "set") ok = runSet(s, o, j);
    else usage("unknown workload " + o.workload);
  }
  ok = ok && bench::firstError.empty();
  j.add("ok", ok);
  if (!bench::firstError.empty()) j.add("error", bench::firstError);
  printf("%s\n", j.text().c_str());
  fflush(stdout);
  std::error_code ignored;
  std::filesystem::remove_all(state, ignored);
  _exit(ok ? 0 : 1);
}
