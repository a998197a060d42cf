#include <fcntl.h>

#include <cerrno>

#include "backup/cmd/tallyrun/run.h"
#include "hdauth/hdauth.h"

namespace {

// A descriptor 0-2 left closed by the caller would be taken by the first one
// the process opens for itself (gRPC's eventfd, a socket), and the password
// prompt would read that as standard input: each closed one is opened on
// /dev/null first.
void OpenStandardDescriptors(int, char**, char**) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Takes the lowest free number: fd itself, since those below it are open.
    if (open("/dev/null", O_RDWR) < 0) return;
  }
}

// Before main is too late: the shared libraries' initializers (gRPC's opens
// an eventfd) run first. The executable's pre-initializers run before them.
[[gnu::section(".preinit_array"),
  gnu::used]] void (*const kOpenStandardDescriptors)(int, char**, char**) = OpenStandardDescriptors;

}  // namespace

int main(int argc, char** argv) {
  hdauth::Init();
  tallyrun::TallyRunnerContext ctx;
  const hdflag::CLI cli = tallyrun::MakeCLI(&ctx);
  // Parse errors, usage and a finished run all leave through Exit: the
  // authentication client's, the REST client's and the SDK's tasks may be
  // running, so no static destructor may run.
  const int code = cli.parseCode(argc, argv);
  tallyrun::Exit(code);
}
