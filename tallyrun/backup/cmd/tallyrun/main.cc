#include <cstdio>

// The report road (flags, cluster bootstrap, statements, HTML) is built in
// stages; until it is complete the program says so and fails rather than
// pretending to produce a report.
int main() {
  std::fprintf(stderr,
               "tallyrun: report generation is not available in this build yet "
               "(the client stack is still being built)\n");
  return 1;
}
