// Saves the parameter file in a loop, changing values each round, until it is
// killed: params_saver FILE. It continues from the round the file holds and
// says "saved" once its first save is complete.
#include <cstdio>

#include "params/pfile.h"
#include "params/ptable.h"
#include "saver_rounds.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: params_saver FILE\n");
    return 2;
  }
  ptable::load(argv[1]);
  int round = static_cast<IntParam*>(ptable::find("life"))->value();
  const int first = round + 1;
  for (;;) {
    applySaverRound(++round);
    resetModified();
    if (ptable::save(argv[1]) != 0) return 1;
    if (round == first) {
      std::puts("saved");
      std::fflush(stdout);
    }
  }
}
