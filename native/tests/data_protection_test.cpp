// The per-user data-protection facility: stored form, key file, damaged values.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "host/data_protection.h"
#include "test_support.h"

using namespace zelvo;
using zelvo::testing::TempDir;

namespace {

// Points the application-data folder at a fresh temporary folder for one test.
class DataProtection : public ::testing::Test {
 protected:
  // Each test sets XDG_DATA_HOME to its own temporary folder, so a key file made by one test is
  // never seen by another. TearDown unsets the variable again.
  void SetUp() override { use_folder(dir_.path()); }
  void TearDown() override { unsetenv("XDG_DATA_HOME"); }
  static void use_folder(const std::filesystem::path& p) { setenv("XDG_DATA_HOME", p.c_str(), 1); }
  // The tests expect the key file at this path under the data folder. The existence and mode
  // checks below only mean something if it matches the path the host code uses.
  std::filesystem::path key_file() const { return dir_ / "com.erpbrenvikplus.zelvo-vove" / "data-protection.key"; }
  TempDir dir_;
};

// If protect_secret fails, the test records its error text and carries on with an empty string
// instead of dereferencing a failed result.
std::string protect(std::string_view plain) {
  auto r = host::protect_secret(plain);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : std::string();
}

TEST_F(DataProtection, RoundTripsAndNeverShowsThePlainText) {
  // The cases cover multibyte UTF-8, a single byte and a 10000-byte value. They also include an
  // embedded NUL, which needs the explicit length 10 because a C string would stop at it.
  const std::string cases[] = {"sk-proj-AbC123xyz", "AIzaSyD-9tSrke72PouQMnMX", "x", "chave com acentuação ✓ 😀",
                               std::string("nul\0inside", 10), std::string(10000, 'k')};
  for (const auto& plain : cases) {
    std::string stored = protect(plain);
    EXPECT_TRUE(host::is_protected_secret(stored));
    EXPECT_TRUE(stored.starts_with("sodium:v1:"));
    if (plain.size() >= 8) {  // short ones can occur by chance
      EXPECT_EQ(stored.find(plain), std::string::npos);
    }
    auto back = host::unprotect_secret(stored);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(*back == plain);
  }
  // A fresh nonce each time: equal keys do not give equal stored values.
  EXPECT_NE(protect("sk-same"), protect("sk-same"));
}

TEST_F(DataProtection, PlainValuesAreNotTakenForProtectedOnes) {
  // Only the exact lower-case prefix at the very start counts as protected. An empty string,
  // another version, upper case and a leading space are all treated as plain.
  for (const char* plain : {"", "sk-live-123", "sodium:v2:abc", "SODIUM:V1:abc", " sodium:v1:"}) {
    EXPECT_FALSE(host::is_protected_secret(plain)) << plain;
    EXPECT_FALSE(host::unprotect_secret(plain));
  }
}

TEST_F(DataProtection, KeyFileIsCreatedOnFirstUsePrivateAndKept) {
  // The key file must be absent at first, so that its creation can be traced to the first protect
  // call.
  EXPECT_FALSE(std::filesystem::exists(key_file()));
  std::string stored = protect("sk-first");
  struct stat st {};
  ASSERT_EQ(stat(key_file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The key is stored as 32 raw bytes.
  EXPECT_EQ(st.st_size, 32);
  std::ifstream in(key_file(), std::ios::binary);
  std::string before((std::istreambuf_iterator<char>(in)), {});
  protect("sk-second");
  std::ifstream again(key_file(), std::ios::binary);
  std::string after((std::istreambuf_iterator<char>(again)), {});
  // The second protect call must reuse the key rather than rewrite it; otherwise the value stored
  // first would no longer open.
  EXPECT_EQ(before, after);
  EXPECT_TRUE(host::unprotect_secret(stored));
}

TEST_F(DataProtection, ReadingWithoutAKeyFileFailsAndCreatesNone) {
  // Reading a value must not create a key, because a fresh key could never open an existing value.
  // The call fails and leaves the folder untouched.
  EXPECT_FALSE(host::unprotect_secret("sodium:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
  EXPECT_FALSE(std::filesystem::exists(key_file()));
}

TEST_F(DataProtection, DamagedOrForeignValuesFailWithoutTheSecretInTheText) {
  std::string stored = protect("sk-secret-value");
  std::string flipped = stored;
  // One character in the middle is swapped for a different base64 character, so the value keeps
  // its shape but its content changes.
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
  // The last 6 characters are dropped, which shortens the payload.
  std::string cut = stored.substr(0, stored.size() - 6);
  for (const auto& bad : {flipped, cut, std::string("sodium:v1:"), std::string("sodium:v1:!!!not base64!!!")}) {
    auto r = host::unprotect_secret(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("Data protection failed: ")) << r.error();
    EXPECT_EQ(r.error().find("sk-secret-value"), std::string::npos);
  }
  // Another user's folder means another key.
  TempDir other;
  // Pointing XDG_DATA_HOME at another folder mid-test gives a second key. The first value must
  // then fail with a "does not open" message.
  use_folder(other.path());
  protect("sk-other-user");
  auto r = host::unprotect_secret(stored);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("does not open"), std::string::npos) << r.error();
}

TEST_F(DataProtection, ALooseKeyFileIsMadePrivateAgain) {
  std::string stored = protect("sk-x");
  // The mode is widened to 0644. Reading must still succeed and must narrow the mode back to 0600.
  ASSERT_EQ(chmod(key_file().c_str(), 0644), 0);
  EXPECT_TRUE(host::unprotect_secret(stored));
  struct stat st {};
  ASSERT_EQ(stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DataProtection, AKeyFileOfTheWrongShapeIsRefused) {
  std::filesystem::create_directories(key_file().parent_path());
  {
    // This 5-byte file is not the 32 bytes a key file needs, so protecting must fail while it is
    // in place.
    std::ofstream(key_file(), std::ios::binary) << "short";
  }
  EXPECT_FALSE(host::protect_secret("sk-x"));
  std::filesystem::remove(key_file());

  // A link planted at the key's place is not followed.
  auto target = dir_ / "elsewhere.key";
  {
    std::ofstream(target, std::ios::binary) << std::string(32, 'k');
  }
  // The link target has the right size, so the refusal can only come from the link itself, not
  // from its contents.
  std::filesystem::create_symlink(target, key_file());
  auto r = host::protect_secret("sk-x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Data protection failed: ")) << r.error();
}

TEST_F(DataProtection, AFolderThatCannotBeCreatedFailsCleanly) {
  {
    // A regular file takes the folder's name, so the folder cannot be created. Protecting must
    // then fail with the usual error prefix.
    std::ofstream(dir_ / "com.erpbrenvikplus.zelvo-vove") << "a file where the folder belongs";
  }
  auto r = host::protect_secret("sk-x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Data protection failed: ")) << r.error();
}

TEST_F(DataProtection, ConcurrentFirstUsesAgreeOnOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::string> stored(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      auto r = host::protect_secret("sk-" + std::to_string(i));
      if (r) stored[i] = *r;
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    auto back = host::unprotect_secret(stored[i]);
    ASSERT_TRUE(back) << i << ": " << back.error();
    EXPECT_EQ(*back, "sk-" + std::to_string(i));
  }
  // No temporary key files are left behind.
  int files = 0;
  // The loop counts regular files in the key folder. A count of one means the racing threads left
  // nothing besides the key file.
  for (auto& e : std::filesystem::directory_iterator(key_file().parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

}  // namespace
