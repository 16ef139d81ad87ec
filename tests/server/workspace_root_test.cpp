// Workspace roots taken from requests and the projects found in them, on
// folders made in a temporary home.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"
#include "server/workspace_root.h"
#include "testing/testing.h"

namespace orv::server {
namespace {

// Lays out a home holding work/app, a sibling home2 whose path begins with the home's, an outside
// folder and a plain file, and points HOME at the home.
class WorkspaceRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(tmp_.Sub("home/work/app")));
    // home_ is the home with links resolved: accepted roots come back in this form, while refusals
    // name the home as HOME gives it.
    home_ = base::RealPath(tmp_.Sub("home"));
    ASSERT_TRUE(base::MkdirAll(tmp_.Sub("home2")));
    ASSERT_TRUE(base::MkdirAll(tmp_.Sub("outside")));
    tmp_.Write("home/notes.txt", "x");
  }

  testing::TempDir tmp_;
  std::string home_;
  // tmp_ is declared first, so it exists when these initializers call Sub; USERPROFILE is cleared
  // so that only HOME decides the home.
  testing::ScopedEnv homeVar_{"HOME", tmp_.Sub("home")};
  testing::ScopedEnv profile_{"USERPROFILE", std::nullopt};
};

TEST_F(WorkspaceRoot, RootsInsideTheHomeAreAcceptedAndOthersRefused) {
  // escape is a link inside the home that leads outside it; alias leads to home/work and stays
  // inside.
  ASSERT_EQ(::symlink(tmp_.Sub("outside").c_str(), tmp_.Sub("home/escape").c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.Sub("home/work").c_str(), tmp_.Sub("home/alias").c_str()), 0);
  // Relative roots and the empty root are resolved against this working folder.
  testing::ScopedCwd cwd(tmp_.Sub("home/work"));
  const std::string inside = "workspace root must be inside " + tmp_.Sub("home");
  // home2 is refused though its path text starts with the home's, so containment is judged by
  // whole path parts; a missing relative root is reported joined onto the resolved working folder.
  struct {
    std::string root;
    std::string want;  // the path, or the error text
    bool ok;
  } cases[] = {
      {tmp_.Sub("home"), home_, true},
      {"", home_ + "/work", true},
      {"app", home_ + "/work/app", true},
      {"../work/./app/", home_ + "/work/app", true},
      {tmp_.Sub("home/alias/app"), home_ + "/work/app", true},
      {tmp_.Sub("home2"), inside, false},
      {tmp_.Sub("home/../outside"), inside, false},
      {tmp_.Sub("home/escape"), inside, false},  // a link inside the home leading out
      {tmp_.Sub("home/notes.txt"), "workspace root not a directory: " + tmp_.Sub("home/notes.txt"), false},
      {"missing", "workspace root not a directory: " + home_ + "/work/missing", false},
  };
  for (const auto& c : cases) {
    auto got = miscResolveWorkspaceRoot(c.root);
    ASSERT_EQ(got.has_value(), c.ok) << "root " << c.root;
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want) << "root " << c.root;
  }
}

TEST_F(WorkspaceRoot, AWorkingFolderOutsideTheHomeIsRefused) {
  testing::ScopedCwd cwd(tmp_.Sub("outside"));
  auto got = miscResolveWorkspaceRoot("");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "workspace root must be inside " + tmp_.Sub("home"));
}

// In web, wrangler.toml wins over package.json, and svc's go.mod lies one folder down. A
// description comes from package.json, or else from the first non-blank line after the heading in
// CLAUDE.md, trimmed and cut to 200 characters. Hidden folders, node_modules, loose files and a
// folder holding only a README give no project.
TEST_F(WorkspaceRoot, ProjectsAreFoundByTheirMarkers) {
  testing::TempDir root;
  root.Write("web/wrangler.toml", "");
  root.Write("web/package.json", R"({"description":"edge worker"})");
  root.Write("api/mix.exs", "");
  root.Write("Engine/Cargo.toml", "");
  root.Write("ui/package.json", R"({"description":""})");
  root.Write("ui/CLAUDE.md", "# UI\n\n   \n  The admin screens.  \nmore\n");
  root.Write("svc/cmd/go.mod", "module x");
  root.Write("long/package.json", "not json");
  root.Write("long/CLAUDE.md", "## t\n" + std::string(250, 'd') + "\n");
  root.Write("docs/README.md", "");
  root.Write(".git/package.json", "{}");
  root.Write(".cache/Cargo.toml", "");
  root.Write("node_modules/package.json", "{}");
  root.Write("file.txt", "");
  ASSERT_TRUE(base::MkdirAll(root.Sub("marker-dir/mix.exs")));  // a folder counts as a marker

  struct Want {
    std::string slug, typ, description;
  };
  // Results are in byte order, so Engine sorts before api.
  const std::vector<Want> want = {
      {"Engine", "native", ""},  {"api", "elixir", ""},
      {"long", "bun", std::string(200, 'd')}, {"marker-dir", "elixir", ""},
      {"svc", "native", ""},     {"ui", "bun", "The admin screens."},
      {"web", "cf-worker", "edge worker"},
  };
  const auto got = miscDiscoverProjects(root.path());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].slug, want[i].slug);
    EXPECT_EQ(got[i].dir, root.Sub(want[i].slug));
    EXPECT_EQ(got[i].typ, want[i].typ) << want[i].slug;
    EXPECT_EQ(got[i].description, want[i].description) << want[i].slug;
  }
  // A missing root yields an empty list, not an error.
  EXPECT_TRUE(miscDiscoverProjects(root.Sub("no-such-folder")).empty());
  EXPECT_EQ(miscClassifyProject(root.Sub("docs")), "unknown");
}

}  // namespace
}  // namespace orv::server
