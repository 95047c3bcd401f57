// The served asset table: the 14 paths, each decompressing to its page source, and
// the development folder serving the same paths only.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "host/served_assets.h"
#include "main/config.h"
#include "test_support.h"

namespace {

using zelvo::host::find_asset;
using zelvo::host::find_asset_in_dir;

void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(ServedAssets, TableHoldsExactlyTheFourteenPaths) {
  std::vector<std::string_view> table;
  for (const auto& a : zelvo::host::embedded_assets()) table.push_back(a.path);
  std::vector<std::string_view> expected(zelvo::config::kAssetPaths.begin(), zelvo::config::kAssetPaths.end());
  std::sort(table.begin(), table.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(table, expected);
  for (auto path : zelvo::config::kAssetPaths) {
    auto asset = find_asset(path);
    ASSERT_TRUE(asset) << path;
    EXPECT_FALSE(asset->body.empty()) << path;
  }
}

TEST(ServedAssets, ContentTypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/login.html", "text/html; charset=utf-8"}, {"/styles.css", "text/css; charset=utf-8"},
      {"/dashboard.js", "text/javascript; charset=utf-8"}, {"/assets/icon.png", "image/png"},
      {"/assets/icon.svg", "image/svg+xml"}};
  for (auto [path, type] : cases) EXPECT_EQ(find_asset(path)->content_type, type) << path;
}

TEST(ServedAssets, PngSurvivesCompressionByteForByte) {
  auto png = find_asset("/assets/icon.png");
  ASSERT_TRUE(png);
  ASSERT_GE(png->body.size(), 8u);
  EXPECT_EQ(png->body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST(ServedAssets, OtherPathsAreNotServed) {
  for (const char* path : {"/", "", "/login.htm", "/LOGIN.HTML", "login.html", "/login.html?_=1", "/../login.html",
                           "/dashboard/00-shell.js", "/src/login.html", "/assets/"})
    EXPECT_FALSE(find_asset(path)) << path;
}

TEST(ServedAssets, DevelopmentFolderServesTheSamePathsAndAssemblesLikeTheBuild) {
  zelvo::testing::TempDir root;
  const auto dir = root / "src";
  write(dir / "login.html", "<p>dev</p>");
  write(dir / "setup.js", "setup();\n");
  write(dir / "shared/agent-models.js", "var models;");  // no final newline
  write(root / "node_modules/qrcode-generator/dist/qrcode.js", "qr();\n");
  write(dir / "dashboard/10-b.js", "b();");  // no final newline: must not glue onto the next file
  write(dir / "dashboard/02-a.js", "a(); // first\n");
  write(dir / "dashboard/20-c.js", "c();\n");
  write(dir / "dashboard/notes.txt", "not a script");
  write(dir / "secret.txt", "no");

  EXPECT_EQ(find_asset_in_dir(dir, "/login.html")->body, "<p>dev</p>");
  EXPECT_EQ(find_asset_in_dir(dir, "/setup.js")->body, "var models;\nsetup();\n");
  EXPECT_EQ(find_asset_in_dir(dir, "/dashboard.js")->body, "qr();\nvar models;\na(); // first\nb();\nc();\n");
  EXPECT_FALSE(find_asset_in_dir(dir, "/secret.txt"));
  EXPECT_FALSE(find_asset_in_dir(dir, "/setup.html"));  // in the table, not in the folder
  EXPECT_FALSE(find_asset_in_dir(dir, "/../secret.txt"));
  EXPECT_FALSE(find_asset_in_dir(dir, "/shared/agent-models.js"));
}

TEST(ServedAssets, DevelopmentDashboardWithoutTheQrEncoderIsNotServedHalfBuilt) {
  zelvo::testing::TempDir dir;
  write(dir / "shared/agent-models.js", "var models;\n");
  write(dir / "dashboard/00-a.js", "a();\n");
  EXPECT_FALSE(find_asset_in_dir(dir.path(), "/dashboard.js"));
}

TEST(ServedAssets, BuiltPageScriptsCarryTheSharedModelListsAndTheQrEncoder) {
  const auto setup = find_asset("/setup.js")->body;
  const auto dashboard = find_asset("/dashboard.js")->body;
  for (const auto* body : {&setup, &dashboard}) {
    EXPECT_NE(body->find("var geminiModels"), std::string::npos);
    EXPECT_EQ(body->find("var geminiModels"), body->rfind("var geminiModels"));
  }
  EXPECT_LT(dashboard.find("qrcode"), dashboard.find("var openaiModels"));
  EXPECT_LT(dashboard.find("var openaiModels"), dashboard.find("let currentPage"));
  EXPECT_LT(setup.find("var openaiModels"), setup.find("function initSetup"));
}

}  // namespace
