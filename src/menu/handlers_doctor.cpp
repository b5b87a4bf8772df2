#include <unistd.h>

#include <string>
#include <vector>

#include "doctor/doctor.h"
#include "menu/handlers.h"
#include "util/output.h"

namespace relaydeck::menu {

util::Status HandleDoctor(util::Environment env, util::Output& out, util::Output&) {
  // Colour only for a person at a terminal, never into a file or a pipe.
  const bool colour = &out == &util::Stdout() && ::isatty(STDOUT_FILENO) == 1;
  std::vector<doctor::Line> lines;
  {
    doctor::Checkup checkup(std::move(env));
    lines = doctor::Diagnose(checkup.Gather());
    // The verdict goes out before a resolver still running past its bound is waited for.
    out << doctor::Render(lines, colour);
  }
  // The count that ends the output says how many faults were found.
  if (doctor::AnyFault(lines)) return util::Fail("诊断发现故障");
  return {};
}

}  // namespace relaydeck::menu
