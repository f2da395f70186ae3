// tarvelo: the speed-test measurement server.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "main/run.h"
#include "tls/record_buffers.h"

#if defined(__SANITIZE_ADDRESS__)
#define TARVELO_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVELO_LEAK_CHECK 1
#endif
#endif
#ifdef TARVELO_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  // Before anything allocates through OpenSSL.
  tls::KeepRecordBuffers();
  // A write to a closed pipe or socket (standard output read by a pager or a
  // log shipper that went away, a client that left) is an EPIPE error of that
  // write, never the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  // A hang-up asks the running server to reload (see run.h); until start-up
  // takes it over, and after the shutdown has begun, it does nothing.
  ::signal(SIGHUP, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  base::Error err = tarvelo::run(args);
  int status = 0;
  if (err) {
    std::string line = "tarvelo: " + err.Text() + "\n";
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    status = 1;
  }
  // Background tasks are not waited for. End the process without running
  // static destructors under their feet.
  fflush(nullptr);
#ifdef TARVELO_LEAK_CHECK
  // _exit skips LeakSanitizer's check at exit: run it here (it ends the
  // process with the sanitizer's exit code when something leaked).
  __lsan_do_leak_check();
#endif
  _exit(status);
}
