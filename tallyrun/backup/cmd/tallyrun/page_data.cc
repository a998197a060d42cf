// Prints, as JSON, what tallyrun's manual page lists, taken from the code
// that defines it: the flags of the command line, with their environment
// variables and defaults, and the other environment variables the program
// reads. scripts/tallyrun-help.py writes the page from it.
#include <iostream>
#include <nlohmann/json.hpp>
#include <vector>

#include "backup/cmd/tallyrun/run.h"
#include "base/env_variable.h"
#include "base/trust_store.h"
#include "hdflag/flag.h"
#include "toolkit/env.h"

namespace {

using nlohmann::json;

// Read outside the libraries that list their own.
const std::vector<base::EnvVariable> kOtherVariables = {
    {"TZ",
     "The time zone in which the times of -t1 and -t2 are read, for example UTC; the local one "
     "when unset."},
    {"HDAUTH_REVRPC_URL",
     "Set by the cluster manager when it starts the tool: the address at which the "
     "authentication client takes the credentials of the user @clustermgr. Whenever it is set, "
     "the client connects there at start, whatever the user."},
    {"HTTPS_PROXY",
     "The proxy of the application-telemetry connection over TLS, when the cluster names a "
     "telemetry endpoint; https_proxy when unset."},
    {"HTTP_PROXY", "The same for a telemetry connection without TLS; http_proxy when unset."},
    {"NO_PROXY",
     "Hosts, separated by \",\", that the telemetry connection reaches without a proxy; "
     "no_proxy when unset."},
};

json Flag(const hdflag::Flag& f) {
  json names = json::array();
  if (!f.shortName().empty()) names.push_back("-" + f.shortName());
  if (!f.longName().empty()) names.push_back("--" + f.longName());
  return {{"names", names},           {"env", f.env()},       {"desc", f.desc()},
          {"required", f.required()}, {"switch", f.isFlag()}, {"default", f.value().String()}};
}

}  // namespace

int main() {
  tallyrun::TallyRunnerContext ctx;
  const hdflag::CLI cli = tallyrun::MakeCLI(&ctx);
  bool help = false;
  json flags = json::array();
  for (const auto& f : cli.Flags) flags.push_back(Flag(*f));
  flags.push_back(Flag(*hdflag::helpFlag(&help)));

  json environment = json::array();
  for (const auto& f : cli.Flags) {
    if (f.get()->env().empty()) continue;
    environment.push_back({{"name", f->env()}, {"flag", Flag(*f)["names"]}});
  }
  for (const auto* list :
       {&toolkit::RestClientVariables(), &base::TrustStoreVariables(), &kOtherVariables}) {
    for (const base::EnvVariable& v : *list) {
      environment.push_back({{"name", v.name}, {"meaning", v.meaning}});
    }
  }
  std::cout << json{{"name", cli.Name},
                    {"desc", cli.Desc},
                    {"flags", flags},
                    {"environment", environment}}
                   .dump(2)
            << "\n";
  return 0;
}
