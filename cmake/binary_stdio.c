// Standard streams in binary mode, set before main runs: a Windows program
// linked with this writes and reads "\n" line ends, as on Linux.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

__attribute__((constructor)) static void GrazelBinaryStdio(void) {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}
