// The directories form layers, lowest first:
//   platform -> core (with the box parameters) -> config -> db -> store -> session
//     -> radio / desktop / cron / forward / transfer -> app
// A source file includes headers of its own layer and lower ones only: a
// lower layer reaches a higher one through a service (core/service.h).
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::map<std::string, int> kLayer = {
    {"platform", 0}, {"core", 1},    {"config", 2}, {"db", 3},       {"store", 4},    {"session", 5},
    {"radio", 6},    {"desktop", 6}, {"cron", 6},   {"forward", 6},  {"transfer", 6}, {"app", 7},
};

// The box parameters and the message names belong to the core's layer.
int layer_of_header(const std::string& header) {
  if (header == "config/params.h" || header == "config/msgids.h") return kLayer.at("core");
  auto it = kLayer.find(header.substr(0, header.find('/')));
  return it == kLayer.end() ? -1 : it->second;
}

std::vector<std::string> sources_of(const std::string& dir) {
  std::vector<std::string> v;
  DIR* d = opendir((std::string(QB_SOURCE_DIR) + "/" + dir).c_str());
  if (!d) return v;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 2 && (n.ends_with(".cpp") || n.ends_with(".h"))) v.push_back(dir + "/" + n);
  }
  closedir(d);
  return v;
}

// Every include of a module header ("dir/name.h") in the file.
std::vector<std::string> includes_of(const std::string& file) {
  std::ifstream in(std::string(QB_SOURCE_DIR) + "/" + file);
  std::vector<std::string> v;
  std::string line;
  const std::regex inc(R"(^\s*#\s*include\s*"([a-z_]+/[^"]+)\")");
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_search(line, m, inc)) v.push_back(m[1]);
  return v;
}

TEST(Layers, IncludesFollowTheLayerOrder) {
  size_t crossing = 0;
  size_t files = 0;
  for (const auto& [dir, layer] : kLayer) {
    for (const std::string& file : sources_of(dir)) {
      files++;
      for (const std::string& header : includes_of(file)) {
        int to = layer_of_header(header);
        if (to < 0) continue;   // tests/ and others are no layer
        if (to > layer) {
          crossing++;
          ADD_FAILURE() << file << " includes " << header
                        << ", a higher layer: call it from above or through a service";
        }
      }
    }
  }
  ASSERT_GT(files, 100u);
  EXPECT_EQ(crossing, 0u);
}

TEST(Layers, EveryModuleDirectoryHasALayer) {
  DIR* d = opendir(QB_SOURCE_DIR);
  ASSERT_NE(d, nullptr);
  std::set<std::string> known;
  for (const auto& [dir, layer] : kLayer) known.insert(dir);
  const std::set<std::string> not_modules = {"tests", "bench", "data", "build", "box"};
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n[0] == '.' || not_modules.count(n) || e->d_type != DT_DIR) continue;
    if (!sources_of(n).empty()) {
      EXPECT_TRUE(known.count(n)) << n << "/ has sources but no layer";
    }
  }
  closedir(d);
}

}  // namespace
