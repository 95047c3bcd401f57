// A first start: the private app-data folder, database file and journal whatever the
// umask, and one gateway key when two first starts race.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "host/gateway_key.h"
#include "main/setup_app.h"
#include "test_support.h"

using namespace zelvo;
using zelvo::testing::TempDir;

namespace {

const char* kBundle = "com.erpbrenvikplus.zelvo-vove";

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs setup_app under umask 022 with the data folder in `data_home`.
void setup_under_umask_022(const std::filesystem::path& data_home) {
  mode_t old = ::umask(022);
  setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  AppState state("http://127.0.0.1:8000/api");
  setup_app(state);
  unsetenv("XDG_DATA_HOME");
  ::umask(old);
}

TEST(FirstStart, FolderDatabaseAndJournalArePrivateUnderUmask022) {
  TempDir dir;
  setup_under_umask_022(dir.path());
  auto folder = dir / kBundle;
  auto file = folder / "morlane_ai.db";
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);

  // The journal exists while a write is open; the library gives it the file's mode.
  mode_t old = ::umask(022);
  {
    zelvo::testing::RawDb raw(file);
    raw.exec("BEGIN; INSERT INTO settings VALUES ('k', 'v');");
    EXPECT_EQ(mode_of(folder / "morlane_ai.db-journal"), 0600u);
    raw.exec("ROLLBACK;");
  }
  ::umask(old);
}

TEST(FirstStart, AnOlderBuildsOpenFolderAndFileAreMadePrivate) {
  TempDir dir;
  auto folder = dir / kBundle;
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  std::ofstream(folder / "morlane_ai.db").close();
  ::chmod((folder / "morlane_ai.db").c_str(), 0644);
  setup_under_umask_022(dir.path());
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "morlane_ai.db"), 0600u);
}

// Several processes start at the same moment on one fresh folder: every one of them
// ends with the key the file holds.
TEST(FirstStart, RacingFirstStartsAgreeOnOneGatewayKey) {
  constexpr int kProcesses = 6;
  for (int round = 0; round < 10; ++round) {
    TempDir dir;
    auto folder = dir / kBundle;
    int go[2], keys[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(keys), 0);
    for (int i = 0; i < kProcesses; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char c;
        (void)::read(go[0], &c, 1);  // all start once the pipe closes
        auto key = host::load_or_create_gateway_key(folder);
        std::string line = (key ? *key : "error: " + key.error()) + "\n";
        (void)::write(keys[1], line.data(), line.size());
        ::_exit(0);
      }
    }
    ::close(go[0]);
    ::close(go[1]);
    ::close(keys[1]);
    for (int i = 0; i < kProcesses; ++i) ::wait(nullptr);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(keys[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(keys[0]);

    std::set<std::string> seen;
    for (size_t b = 0, e; (e = out.find('\n', b)) != std::string::npos; b = e + 1) seen.insert(out.substr(b, e - b));
    ASSERT_EQ(seen.size(), 1u) << "round " << round << ":\n" << out;
    EXPECT_EQ(read_file(folder / host::kGatewayKeyFile), *seen.begin() + "\n");
    EXPECT_EQ(seen.begin()->size(), 32u);
    EXPECT_EQ(mode_of(folder / host::kGatewayKeyFile), 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1) << "a temporary file stayed behind";
  }
}

}  // namespace
