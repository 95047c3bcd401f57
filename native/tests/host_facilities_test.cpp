// Host facilities without a window: the gateway key file, the open-in-browser rule,
// the one program the pages may start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "host/gateway_key.h"
#include "host/open_url.h"
#include "host/sidecar.h"
#include "test_support.h"

namespace {

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(GatewayKey, FirstStartCreatesAPrivateRandomKeyThatLaterStartsKeep) {
  zelvo::testing::TempDir dir;
  auto folder = dir / "not-yet-there";
  auto first = zelvo::host::load_or_create_gateway_key(folder);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9A-F]{32}"))) << *first;
  struct stat st{};
  ASSERT_EQ(::stat((folder / "gateway.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(std::filesystem::exists(folder / "gateway.key.tmp"));

  auto again = zelvo::host::load_or_create_gateway_key(folder);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  zelvo::testing::TempDir other;
  EXPECT_NE(*zelvo::host::load_or_create_gateway_key(other.path()), *first);
}

TEST(GatewayKey, AKeyWrittenByTheUserIsKeptAndAnEmptyFileIsReplaced) {
  zelvo::testing::TempDir dir;
  std::ofstream(dir / "gateway.key") << "  MyOwnGatewayKey\r\n";
  EXPECT_EQ(*zelvo::host::load_or_create_gateway_key(dir.path()), "MyOwnGatewayKey");

  std::ofstream(dir / "gateway.key", std::ios::trunc) << "\n";
  auto key = zelvo::host::load_or_create_gateway_key(dir.path());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(read(dir / "gateway.key"), *key + "\n");
}

TEST(GatewayKey, AnUnwritableFolderIsAnErrorNotACrash) {
  zelvo::testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  auto key = zelvo::host::load_or_create_gateway_key(dir / "file" / "sub");
  EXPECT_FALSE(key);
}

TEST(OpenUrlRule, MailTelephoneAndWebOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"https://wa.me/5511999999999", true},
      {"http://example.com", true},
      {"mailto:ana@example.com", true},
      {"tel:5511999999999", true},
      {"https://app.erpbrenvikplus.com.br/cadastro", true},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com/x", false},
      {"HTTPS://EXAMPLE.COM", false},  // the rule is case-sensitive
      {"https://", false},
      {"https://x", false},          // needs something after the first word character
      {" https://example.com", false},
      {"data:text/html,hi", false},
      {"mailto:", false},
      {"", false},
  };
  for (auto [url, allowed] : cases) EXPECT_EQ(zelvo::host::url_may_open(url), allowed) << url;
}

TEST(SidecarProgram, OnlyTheGatewayBesideTheExecutable) {
  auto path = zelvo::host::sidecar_program_path("binaries/whatsapp-server");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->filename(), "whatsapp-server");
  EXPECT_EQ(path->parent_path().parent_path(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
  for (const char* p : {"/bin/sh", "whatsapp-server", "binaries/../binaries/whatsapp-server",
                        "./binaries/whatsapp-server", "binaries/whatsapp-server ", "BINARIES/WHATSAPP-SERVER", ""}) {
    auto refused = zelvo::host::sidecar_program_path(p);
    ASSERT_FALSE(refused) << p;
    EXPECT_EQ(refused.error(), std::string("program not allowed: ") + p);
  }
}

}  // namespace
