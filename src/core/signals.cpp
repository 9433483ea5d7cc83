#include "core/signals.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include "core/hooks.h"
#include "core/process.h"

namespace {

// A line built and written without stdio or locks, for use in signal handlers.
class SafeLine {
public:
  SafeLine& str(const char* s) {
    while (*s && len_ < sizeof buf_) buf_[len_++] = *s++;
    return *this;
  }
  SafeLine& dec(long long v) {
    char tmp[24];
    int n = 0;
    unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
    do tmp[n++] = char('0' + u % 10);
    while (u /= 10);
    if (v < 0) tmp[n++] = '-';
    while (n && len_ < sizeof buf_) buf_[len_++] = tmp[--n];
    return *this;
  }
  // At least eight hex digits, more when the value needs them ("%08x" on 64 bits).
  SafeLine& hex(uint64_t v) {
    char tmp[16];
    int n = 0;
    do tmp[n++] = "0123456789abcdef"[v & 15];
    while (v >>= 4);
    while (n < 8) tmp[n++] = '0';
    while (n && len_ < sizeof buf_) buf_[len_++] = tmp[--n];
    return *this;
  }
  void write(int fd) {
    size_t off = 0;
    while (off < len_) {
      ssize_t n = ::write(fd, buf_ + off, len_ - off);
      if (n <= 0 && errno != EINTR) break;
      if (n > 0) off += size_t(n);
    }
    len_ = 0;
  }

private:
  char buf_[256];
  size_t len_ = 0;
};

// The 21 register lines of the dump. The labels are the appliance's; on this
// host they carry the nearest registers in full width.
constexpr const char* REGISTER_LABELS[21] = {
    "trap_no   =", "error_code=", "oldmask   =", "arm_r0    =", "arm_r1    =", "arm_r2    =",
    "arm_r3    =", "arm_r4    =", "arm_r5    =", "arm_r6    =", "arm_r7    =", "arm_r8    =",
    "arm_r9    =", "arm_r10   =", "arm_fp    =", "arm_ip    =", "arm_sp    =", "arm_lr    =",
    "arm_pc    =", "arm_cpsr  =", "fault_addr="};
constexpr int SP_LINE = 16;

void machineWords(const void* context, uint64_t out[21]) {
  for (int i = 0; i < 21; ++i) out[i] = 0;
  if (!context) return;
  const auto* uc = static_cast<const ucontext_t*>(context);
  uint64_t mask;
  std::memcpy(&mask, &uc->uc_sigmask, sizeof mask);
  out[2] = mask;
#if defined(__x86_64__)
  const greg_t* g = uc->uc_mcontext.gregs;
  const int order[21] = {REG_TRAPNO, REG_ERR, -1,     REG_RDI, REG_RSI, REG_RDX, REG_RCX,
                         REG_R8,     REG_R9,  REG_RAX, REG_RBX, REG_R10, REG_R11, REG_R12,
                         REG_RBP,    REG_R13, REG_RSP, REG_R14, REG_RIP, REG_EFL, REG_CR2};
  for (int i = 0; i < 21; ++i)
    if (order[i] >= 0) out[i] = uint64_t(g[order[i]]);
#elif defined(__aarch64__)
  const auto& m = uc->uc_mcontext;
  for (int i = 0; i <= 10; ++i) out[3 + i] = m.regs[i];
  out[14] = m.regs[29];
  out[15] = m.regs[12];
  out[16] = m.sp;
  out[17] = m.regs[30];
  out[18] = m.pc;
  out[19] = m.pstate;
  out[20] = m.fault_address;
#endif
}

// 128 stack words from sp, each read only where the memory is readable; an
// unreadable word prints as question marks (as after a stack overflow, where
// sp points into the guard page).
void dumpStack(uint64_t sp) {
  constexpr int WORDS = 128;
  uint32_t words[WORDS];
  iovec local{words, sizeof words};
  iovec remote[WORDS];
  for (int i = 0; i < WORDS; ++i) remote[i] = {reinterpret_cast<void*>(sp + 4 * i), 4};
  ssize_t got = process_vm_readv(getpid(), &local, 1, remote, WORDS, 0);
  int readable = got > 0 ? int(got / 4) : 0;

  SafeLine line;
  line.str("\nStack: ").write(1);
  for (int i = 0; i < WORDS; ++i) {
    if (i % 4 == 0) {
      line.write(1);
      line.str("\n").hex(sp + 4 * i).str(": ");
    }
    if (i < readable)
      line.hex(words[i]).str(" ");
    else
      line.str("???????? ");
  }
  line.str("\n").write(1);
}

void copyMaps() {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[255];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    if (write(1, buf, size_t(n)) < 0) break;
  close(fd);
}

std::atomic<pid_t> dumpingThread{0};

// The handler of the stop signals; kernel-raised SIGFPE and SIGBUS would return
// into the faulting instruction forever, so they dump instead.
void onStopSignal(int signal, siginfo_t* info, void* context) {
  if ((signal == SIGFPE || signal == SIGBUS) && info && info->si_code > 0)
    crashHandler(signal, info, context);
  sigXXX(signal);
}

bool install(int signal, void (*handler)(int, siginfo_t*, void*), int extraFlags) {
  struct sigaction sa {};
  sa.sa_sigaction = handler;
  sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK | extraFlags;
  sigemptyset(&sa.sa_mask);
  return sigaction(signal, &sa, nullptr) == 0;
}

thread_local struct SignalStack {
  void* memory = nullptr;
  ~SignalStack() {
    if (!memory) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    free(memory);
  }
} signalStack;

std::atomic<bool> shutDownOnce{true};

}  // namespace

void installSignalStack() {
  constexpr size_t SIZE = 64 * 1024;
  if (signalStack.memory) return;
  signalStack.memory = malloc(SIZE);
  if (!signalStack.memory) return;
  stack_t ss{};
  ss.ss_sp = signalStack.memory;
  ss.ss_size = SIZE;
  if (sigaltstack(&ss, nullptr) != 0) {
    free(signalStack.memory);
    signalStack.memory = nullptr;
  }
}

void installCrashHandlers() {
  static const struct {
    int signal;
    const char* failure;
  } crashes[] = {
      {SIGSEGV, "SIGSEGV fail to install"}, {SIGILL, "SIGILL fail to install"},
      {SIGABRT, "SIGABRT fail to install"}, {SIGFPE, "SIGFPE fail to install"},
      {SIGSEGV, "SIGSEGV fail to install"}, {SIGBUS, "SIGBUS fail to install"},
      {SIGSYS, "SIGSYS fail to install"},   {SIGXCPU, "SIGXCPU fail to install"},
      {SIGIOT, "SIGIOT fail to install"},   {SIGXFSZ, "SIGXFSZ fail to install"},
  };
  // SA_NODEFER lets a fault inside the dump reach the handler again, which then ends the process.
  for (const auto& c : crashes) {
    if (!install(c.signal, crashHandler, SA_NODEFER)) {
      perror(c.failure);
      return;
    }
  }
  if (!install(SIGTERM, onStopSignal, 0)) perror("SIGTERM fail to install");
}

void installStopHandlers() {
  static const int stops[] = {SIGFPE, SIGTERM, SIGBUS, SIGINT, SIGUSR1, SIGUSR2, SIGPIPE};
  for (int s : stops)
    if (!install(s, onStopSignal, 0) && s == SIGFPE)
      fputs("####### install SIGFPE handler failed!\n########", stderr);
}

void crashHandler(int signal, siginfo_t* info, void* context) {
  pid_t self = gettid();
  pid_t dumping = 0;
  if (!dumpingThread.compare_exchange_strong(dumping, self)) {
    if (dumping == self) _exit(0);  // a fault during the dump
    for (;;) pause();               // another thread dumps and ends the process
  }

  SafeLine line;
  line.str("Signal ").dec(signal).str(", errno ").dec(info ? info->si_errno : 0);
  line.str(", code ").dec(info ? info->si_code : 0);
  line.str(", addr ").hex(info ? uint64_t(uintptr_t(info->si_addr)) : 0).str("\n").write(1);

  uint64_t words[21];
  machineWords(context, words);
  for (int i = 0; i < 21; ++i) line.str(REGISTER_LABELS[i]).hex(words[i]).str("\n").write(1);

  dumpStack(words[SP_LINE]);
  copyMaps();
  _exit(0);
}

namespace {

// "handler(signal) <task> shutdowns:N sigInts:N" on standard error, from inside a handler.
void reportSignal(const char* handler, int signal) {
  SafeLine()
      .str(handler)
      .str("(")
      .dec(signal)
      .str(") <")
      .str(Task::currentName())
      .str("> shutdowns:")
      .dec(shutdownCount.load())
      .str(" sigInts:")
      .dec(sigIntCount.load())
      .str("\n")
      .write(2);
}

}  // namespace

void sigXXX(int signal) {
  int savedErrno = errno;
  if (signal == SIGINT) sigIntCount.fetch_add(1);
  if (signal == SIGINT || signal == SIGTERM) {
    shutdownSignalled.store(true);
    shutdownCount.fetch_add(1);
  }
  reportSignal("sigXXX", signal);
  errno = savedErrno;
}

std::atomic<int32_t> testPatternCount{0};

void testSigHandler(int signal) {
  int savedErrno = errno;
  testPatternCount.store(4);
  reportSignal("testSigHandler", signal);
  errno = savedErrno;
}

void installTestSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!install(TEST_SIGNAL, [](int s, siginfo_t*, void*) { testSigHandler(s); }, 0))
      perror("test signal fail to install");
  });
}

void startShutDown(int delaySeconds) {
  auto* task = new ShutDownTask(delaySeconds);
  if (task->start(TASK_STACK) < 0) delete task;
}

void ShutDownTask::run() {
  // Only the first "ShutDown" of the process stops it; later ones only count.
  if (shutDownOnce.exchange(false)) {
    // "RS" stays on the display until the end: only sticky codes reach it now.
    if (coreHooks().showStopping) coreHooks().showStopping();
    if (delay_ > 0) wait(int64_t(delay_) * 100, 0);
    TaskMessage terminate;
    terminate.code = MSG_TERMINATE;
    broadcast(terminate);
    // The tasks get a second to end on the message; those still registered then get SIGTERM.
    // The second is not waited out once no other task is left: no signal would reach anyone.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!alone() && std::chrono::steady_clock::now() < end) usleep(10000);
    killTasks(nullptr, SIGTERM);
  }
  shutdownCount.fetch_add(1);
  exit();
}
