#include "backup/cmd/tallyrun/run.h"
#include "hdauth/hdauth.h"

int main(int argc, char** argv) {
  hdauth::Init();
  tallyrun::TallyRunnerContext ctx;
  const hdflag::CLI cli = tallyrun::MakeCLI(&ctx);
  // Parse errors, usage and a finished run all leave through Exit: the
  // authentication client's, the REST client's and the SDK's tasks may be
  // running, so no static destructor may run.
  const int code = cli.parseCode(std::vector<std::string>(argv, argv + argc));
  tallyrun::Exit(code);
}
