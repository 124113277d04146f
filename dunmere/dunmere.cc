/*
 * Routes the command word to its handler, whose Reply carries both the output and the exit status,
 * and writes replies to standard output.
 */
#include "dunmere.h"

#include <cstdio>

#include "foundation/json_line.h"

namespace dunmere {

Reply statusCommand(Tool& tool) { return {{{"status", statusName(tool.store)}}, 0}; }

Reply run(Tool& tool) {
  if (tool.cmd == "status") return statusCommand(tool);
  if (tool.cmd == "events") return eventsCommand(tool);
  if (tool.cmd == "create") return createCommand(tool);
  // An empty or unrecognised command still gets a JSON reply.
  return {{{"error", "unknown command"}}, 1};
}

void out(const nlohmann::json& reply) {
  std::string line = foundation::jsonLine(reply);
  std::fwrite(line.data(), 1, line.size(), stdout);
}

void out(const Reply& reply) {
  if (reply.line.empty()) return out(reply.body);
  std::fwrite(reply.line.data(), 1, reply.line.size(), stdout);
}

}  // namespace dunmere
