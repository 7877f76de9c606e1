/* A stand-in for a target tool inside a sandbox that holds no C library:
   linked statically, it prints its arguments one a line, the program name
   first, and ends as an argument "--exit=N" or "--raise=N" tells it (exit
   status N, or signal N raised), else with status 0. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
  int status = 0;
  int raised = 0;
  for (int i = 0; i < argc; ++i) {
    printf("%s\n", argv[i]);
    if (strncmp(argv[i], "--exit=", 7) == 0) status = atoi(argv[i] + 7);
    if (strncmp(argv[i], "--raise=", 8) == 0) raised = atoi(argv[i] + 8);
  }
  if (fflush(stdout) != 0) return 125;
  if (raised != 0) {
    signal(raised, SIG_DFL);
    raise(raised);
  }
  return status;
}
