// The tool list as the model sees it, against its golden file: all 70 tools with the
// web and a workspace that has its git part, and the lists without them.

#include "zarnet_agent/tools.hpp"

#include "zarnet_agent/extras.hpp"
#include "zarnet_agent/fun.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace tools = zarnet_agent::tools;
using zarnet_agent::code::Code;
using zarnet_agent::code::Git;
using zarnet_agent::model::Json;
using zarnet_agent::model::ToolSpec;

// EXPECT is used because ASSERT can't return from a function with a result. A missing variable
// therefore fails the test but goes on with the current directory, which also avoids building a
// string from null.
std::string golden_path() {
  const char* root = std::getenv("ZARNET_SOURCE_DIR");
  EXPECT_NE(root, nullptr) << "ZARNET_SOURCE_DIR is not set";
  return std::string(root ? root : ".") + "/zarnet-agent/tests/golden/tools.json";
}

// The list as the golden file keeps it: one object per tool, keys sorted, two-space
// indents, a line break at the end.
std::string file_text(const std::vector<ToolSpec>& specs) {
  // Starting from an explicit array makes an empty list print as [] and not null.
  Json list = Json::array();
  for (const auto& spec : specs) {
    list.push_back({{"name", spec.name}, {"description", spec.description}, {"parameters", spec.parameters}});
  }
  return list.dump(2) + "\n";
}

std::vector<std::string> names_of(const std::vector<ToolSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& spec : specs) out.push_back(spec.name);
  return out;
}

// The golden list without the named tools.
std::vector<std::string> golden_without(std::set<std::string> left_out) {
  // Names keep the file's order. A left-out name that the file lacks is ignored silently, which is
  // why the callers' expected counts matter.
  std::ifstream in(golden_path());
  std::vector<std::string> out;
  for (const auto& tool : Json::parse(in)) {
    const auto name = tool["name"].get<std::string>();
    if (!left_out.contains(name)) out.push_back(name);
  }
  return out;
}

const std::set<std::string> web_tools{"search_web", "web_fetch"};
const std::set<std::string> workspace_tools{"run_command", "read_file",  "write_file", "edit_file", "list_files",
                                            "attach_file", "git",        "git_clone",  "git_fetch", "request_push"};
// These four are also in workspace_tools, so a workspace without git still offers the other six.
const std::set<std::string> git_tools{"git", "git_clone", "git_fetch", "request_push"};

const Code with_git{.git = Git{.remotes = {"app"}}};

TEST(ToolList, EverythingOfferedEqualsTheGoldenFile) {
  const auto text = file_text(tools::specs(true, with_git));
  // Any value of the variable, even an empty one, rewrites the file first, and the comparison then
  // reads back what was just written. The temporary stream closes at the end of this statement, so
  // the text is on file before it is opened again.
  if (std::getenv("ZARNET_WRITE_GOLDEN") != nullptr) std::ofstream(golden_path()) << text;
  std::ifstream in(golden_path(), std::ios::binary);
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(text, golden.str());
  // This count does not come from the file, so it still catches a lost or added tool after the
  // file has been rewritten.
  EXPECT_EQ(tools::specs(true, with_git).size(), 70u);
}

TEST(ToolList, WhatIsLeftOutWithoutTheWebOrAWorkspace) {
  std::set<std::string> neither = web_tools;
  neither.insert(workspace_tools.begin(), workspace_tools.end());
  struct Case {
    std::string name;
    bool web;
    std::optional<Code> code;
    std::set<std::string> left_out;
    std::size_t count;
  };
  // The counts follow from 70 tools, 2 of them for the web and 10 for the workspace: 70 - 12 = 58,
  // 70 - 4 = 66, 70 - 2 = 68 and 70 - 10 = 60.
  const std::vector<Case> cases{
      {"neither web nor workspace", false, std::nullopt, neither, 58},
      {"web and a workspace without git", true, Code{}, git_tools, 66},
      {"a workspace with git, no web", false, with_git, web_tools, 68},
      {"web, no workspace", true, std::nullopt, workspace_tools, 60},
  };
  for (const auto& c : cases) {
    const auto names = names_of(tools::specs(c.web, c.code));
    // Comparing vectors checks order and duplicates as well, so leaving tools out must not reorder
    // the rest.
    EXPECT_EQ(names, golden_without(c.left_out)) << c.name;
    EXPECT_EQ(names.size(), c.count) << c.name;
  }
}

// Every module owns exactly the names it declares, whatever it is offered with.
TEST(ToolList, TheModulesOwnTheirNames) {
  const auto extras = zarnet_agent::extras::specs(true);
  // The loop below would pass on an empty list, so the size is pinned first.
  ASSERT_EQ(extras.size(), 27u);
  for (const auto& spec : extras) EXPECT_TRUE(zarnet_agent::extras::has(spec.name)) << spec.name;
  EXPECT_EQ(zarnet_agent::extras::specs(false).size(), 26u);
  const auto fun = zarnet_agent::fun::specs();
  ASSERT_EQ(fun.size(), 8u);
  for (const auto& spec : fun) EXPECT_TRUE(zarnet_agent::fun::has(spec.name)) << spec.name;
  for (const auto& spec : zarnet_agent::memory::specs()) EXPECT_TRUE(zarnet_agent::memory::has(spec.name));
  for (const auto& spec : zarnet_agent::people::specs()) EXPECT_TRUE(zarnet_agent::people::has(spec.name));

  // Ownership needs an exact match: another case, a trailing space or an empty name is refused,
  // and so is roll_dice, spelled normally but not owned by this module.
  for (const auto* name : {"Search_web", "search_web ", "", "roll_dice"}) {
    EXPECT_FALSE(zarnet_agent::extras::has(name)) << name;
  }
  for (const auto* name : {"Roll_dice", "calc ", "", "get_time"}) EXPECT_FALSE(zarnet_agent::fun::has(name)) << name;
  EXPECT_FALSE(zarnet_agent::memory::has("Recall"));
  EXPECT_FALSE(zarnet_agent::people::has("ask "));
}

TEST(ToolList, SchemaObjectsAlwaysSayWhatIsRequired) {
  // The required key appears even when nothing is required, as an empty array.
  EXPECT_EQ(tools::object(Json::object(), {}).dump(), R"({"properties":{},"required":[],"type":"object"})");
  // Properties come out sorted by key, a before b, while required keeps the order it was given, b
  // before a.
  EXPECT_EQ(tools::object({{"b", {{"type", "string"}}}, {"a", {{"type", "integer"}}}}, {"b", "a"}).dump(),
            R"({"properties":{"a":{"type":"integer"},"b":{"type":"string"}},"required":["b","a"],"type":"object"})");
}

}  // namespace
