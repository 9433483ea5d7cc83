// Run as the first process of a fresh PID namespace: starts three children and
// a second thread, then prints what readProcessList finds.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/files.h"

int main() {
  pid_t children[3];
  for (pid_t& c : children) {
    c = fork();
    if (c == 0) {
      pause();
      _exit(0);
    }
  }
  std::atomic<bool> done{false};
  std::thread second([&] {
    while (!done) usleep(10 * 1000);
  });

  ProcInfo** table = nullptr;
  const int n = readProcessList(&table);
  printf("count %d terminated %d\n", n, table && table[n] == nullptr ? 1 : 0);
  for (int i = 0; i < n; ++i) {
    const ProcInfo* p = table[i];
    printf("pid %d ppid %d threads %d sleep %d name %s cmd %s\n", p->pid, p->parentPid, p->threads,
           p->sleepAvg, p->name ? p->name : "(null)", p->commandLine ? p->commandLine : "(null)");
  }
  freeProcessList(table);

  done = true;
  second.join();
  for (pid_t c : children) {
    kill(c, SIGKILL);
    waitpid(c, nullptr, 0);
  }
  return 0;
}
