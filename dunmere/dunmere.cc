#include "dunmere.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "foundation/json_line.h"

namespace dunmere {

Reply statusCommand(Tool& tool) { return {{{"status", statusName(tool.store)}}, 0}; }

Reply run(Tool& tool) {
  if (tool.cmd == "status") return statusCommand(tool);
  if (tool.cmd == "events") return eventsCommand(tool);
  if (tool.cmd == "create") return createCommand(tool);
  return {{{"error", "unknown command"}}, 1};
}

void out(const nlohmann::json& reply) {
  std::string line = foundation::jsonLine(reply);
  std::fwrite(line.data(), 1, line.size(), stdout);
}

Reply::Reply(const nlohmann::json& body, int exitCode)
    : line(foundation::jsonLine(body)), exitCode(exitCode) {}

Reply Reply::written(std::string line, int exitCode) {
  Reply reply;
  reply.line = std::move(line);
  reply.exitCode = exitCode;
  return reply;
}

nlohmann::json Reply::body() const { return nlohmann::json::parse(line); }

void out(const Reply& reply) { std::fwrite(reply.line.data(), 1, reply.line.size(), stdout); }

}  // namespace dunmere
