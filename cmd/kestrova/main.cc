// Entry of the kestrova command-line program.
#include <cstdio>
#include <cstring>

#ifndef KESTROVA_VERSION
#define KESTROVA_VERSION "dev"
#endif

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "version") == 0) {
    std::printf("kestrova version %s\n", KESTROVA_VERSION);
    return 0;
  }
  std::fprintf(stderr, "Error: unknown command\nUsage:\n  kestrova version\n");
  return 1;
}
