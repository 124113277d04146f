// Feeds arbitrary bytes to lumisk's request loop on a made-up platform. Every answer must be one
// line of valid JSON, there must be one answer per line with three pieces, and the path handed to
// the platform must be the tail of its line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lumisk.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

// Loads every other path and reads text that is not valid UTF-8 from it.
class MadeUp : public vision::Vision {
 public:
  struct Bitmap : vision::Bitmap {
    int width() const override { return 1; }
    int height() const override { return 1; }
  };
  std::unique_ptr<vision::Bitmap> loadImage(const std::string& path) override {
    paths.push_back(path);
    if (paths.size() % 2) return nullptr;
    return std::make_unique<Bitmap>();
  }
  bool performTextRequest(const vision::TextRequest&, const vision::Bitmap&,
                          std::vector<vision::Observation>& out) override {
    out = {{"t\xc3", {0.25, 0.5, 0.5, 0.25}}, {std::nullopt, {}}};
    return true;
  }
  std::vector<std::string> paths;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  FILE* in = fmemopen(input.data(), input.size(), "r");
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  check(in && out);
  MadeUp vision;
  check(lumisk::serve(vision, in, out) == 0);
  fclose(in);
  fclose(out);
  std::string answers(buf, len);
  free(buf);

  std::vector<std::string> tails;
  for (size_t start = 0; start < input.size();) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    std::string line = input.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::optional<lumisk::Request> r = lumisk::splitRequest(line);
    if (!r) continue;
    check(!r->id.empty() && !r->mode.empty() && !r->path.empty());
    check(r->id.find(' ') == std::string::npos && r->mode.find(' ') == std::string::npos);
    check(line.size() > r->path.size() &&
          line.compare(line.size() - r->path.size(), r->path.size(), r->path) == 0 &&
          line[line.size() - r->path.size() - 1] == ' ');
    tails.push_back(r->path);
  }
  check(vision.paths == tails);

  size_t count = 0;
  for (size_t start = 0; start < answers.size(); ++count) {
    size_t end = answers.find('\n', start);
    check(end != std::string::npos);
    nlohmann::json reply =
        nlohmann::json::parse(answers.substr(start, end - start), nullptr, false);
    check(reply.is_object() && reply["id"].is_string() && reply["ms"].is_number_integer() &&
          reply["blocks"].is_array());
    start = end + 1;
  }
  check(count == tails.size());
  return 0;
}
