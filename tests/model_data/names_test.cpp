// A model's name and product ids are written in its two folders
// (src/devices/<model>/, sim/<model>/) and in the model list
// (cmake/models.cmake), and nowhere else in the code the programs are built
// from: everything else takes them from the model data.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "wire/model_data.h"

namespace halcy {
namespace {

namespace fs = std::filesystem;

// The code of the programs and libraries; tests, scripts and prose name the
// models they are about, and are not searched.
const char* const kSearched[] = {"src", "client", "sim", "cmake", "packaging", "openrgb",
                                 "CMakeLists.txt"};
const char* const kCodeEndings[] = {".cpp", ".h", ".c", ".in", ".cmake", ".txt"};
// The one list of models.
const char* const kModelList = "cmake/models.cmake";

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The line without its comment: what the compiler or CMake reads.
std::string CodeOf(const std::string& line, bool hashComments, bool& inBlock) {
  std::string code;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (inBlock) {
      if (line.compare(i, 2, "*/") == 0) {
        inBlock = false;
        ++i;
      }
      continue;
    }
    if (!hashComments && line.compare(i, 2, "/*") == 0) {
      inBlock = true;
      ++i;
      continue;
    }
    if (!hashComments && line.compare(i, 2, "//") == 0) break;
    if (hashComments && line[i] == '#') break;
    code += line[i];
  }
  return code;
}

struct Finding {
  std::string file;
  int line;
  std::string text;
};

std::vector<Finding> Search(const fs::path& root, const std::set<std::string>& allowedFolders) {
  std::vector<std::regex> patterns;
  for (const ModelData* model : AllModelData()) {
    patterns.emplace_back(std::string("\\b") + model->name + "\\b", std::regex::icase);
    for (std::uint16_t id : model->productIds) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%04x", id);
      patterns.emplace_back(std::string("\\b(0x)?") + hex + "\\b", std::regex::icase);
    }
  }
  std::vector<fs::path> files;
  for (const char* top : kSearched) {
    const fs::path start = root / top;
    if (fs::is_regular_file(start)) files.push_back(start);
    if (!fs::is_directory(start)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(start)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  std::vector<Finding> findings;
  for (const fs::path& file : files) {
    const std::string relative = fs::relative(file, root).generic_string();
    bool allowed = relative == kModelList;
    for (const std::string& folder : allowedFolders) {
      allowed = allowed || relative.rfind(folder + "/", 0) == 0;
    }
    if (allowed) continue;
    bool code = false;
    for (const char* ending : kCodeEndings) {
      const std::string e = ending;
      code = code || (relative.size() > e.size() &&
                      relative.compare(relative.size() - e.size(), e.size(), e) == 0);
    }
    if (!code) continue;
    const std::string name = file.filename().string();
    const bool hashComments = name == "CMakeLists.txt" || name.ends_with(".cmake");
    std::ifstream in(file);
    std::string line;
    bool inBlock = false;
    for (int number = 1; std::getline(in, line); ++number) {
      const std::string text = CodeOf(line, hashComments, inBlock);
      for (const std::regex& pattern : patterns) {
        if (std::regex_search(text, pattern)) findings.push_back({relative, number, line});
      }
    }
  }
  return findings;
}

fs::path SourceRoot() { return fs::path(HALCY_SOURCE_DIR); }

TEST(ModelNames, AppearOnlyInTheirFoldersAndTheModelList) {
  const fs::path root = SourceRoot();
  if (!fs::is_directory(root / "src")) GTEST_SKIP() << "no source tree at " << root;
  std::set<std::string> allowed;
  for (const ModelData* model : AllModelData()) {
    allowed.insert(std::string("src/devices/") + model->name);
    allowed.insert(std::string("sim/") + model->name);
  }
  for (const Finding& finding : Search(root, allowed)) {
    ADD_FAILURE() << finding.file << ":" << finding.line << " names a model: " << finding.text;
  }
}

// The search itself: a name in code is found, one in a comment is not.
TEST(ModelNames, TheSearchFindsANameInCodeAndNotInAComment) {
  const fs::path root = fs::temp_directory_path() / ("halcy-names-" + std::to_string(::getpid()));
  fs::create_directories(root / "client");
  const std::string name = AllModelData()[0]->name;
  std::ofstream(root / "client" / "a.cpp") << "// the " << name << " keyboard\n"
                                           << "const char* k = \"" << Lower(name) << "\";\n";
  std::ofstream(root / "client" / "b.cmake") << "# " << name << "\nset(x 1)\n";
  const std::vector<Finding> findings = Search(root, {});
  fs::remove_all(root);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].file, "client/a.cpp");
  EXPECT_EQ(findings[0].line, 2);
}

}  // namespace
}  // namespace halcy
