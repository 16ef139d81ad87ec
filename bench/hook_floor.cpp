// The floor for the hook benchmark: the least a hook process can do, read
// standard input to the end and print {}.
#include <unistd.h>

int main() {
  char buf[65536];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return write(1, "{}\n", 3) == 3 ? 0 : 1;
}
