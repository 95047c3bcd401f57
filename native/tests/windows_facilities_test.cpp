// The Windows facilities under test: DPAPI protection, the gateway key file's access
// list, child programs in their job, UTF-8 paths through the roaming folder, the
// proxy settings, the main-thread hand-off and the legacy charsets.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "host/app_data_dir.h"
#include "host/charset.h"
#include "host/data_protection.h"
#include "host/executable_dir.h"
#include "host/gateway_key.h"
#include "host/main_thread.h"
#include "host/sidecar.h"
#include "host/system_proxy.h"
#include "host/windows/windows_main_thread.h"
#include "host/windows/windows_proxy_setting.h"
#include "main/app_state.h"
#include "main/config.h"
#include "main/setup_app.h"
#include "main/utf8_path.h"
#include "test_support.h"

namespace zelvo::host {
namespace {

using namespace std::chrono_literals;
using zelvo::testing::TempDir;

// --- DPAPI ---

TEST(WindowsDataProtection, RoundTripsUnderItsOwnMarker) {
  for (std::string plain : {std::string("sk-proj-abc123"), std::string(), std::string("chave com ação 🐢"),
                            std::string(4096, 'k')}) {
    auto stored = protect_secret(plain);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_TRUE(stored->starts_with("dpapi:v1:"));
    EXPECT_EQ(stored->find(plain.empty() ? "\x01" : plain), std::string::npos);
    EXPECT_TRUE(is_protected_secret(*stored));
    auto back = unprotect_secret(*stored);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, plain);
  }
  EXPECT_FALSE(is_protected_secret("sk-plain-old-value"));
  EXPECT_FALSE(is_protected_secret("sodium:v1:AAAA"));
}

// The blob's encrypted bytes: the DPAPI blob layout is a fixed header, then
// length-prefixed fields; the cipher text is the field after the second HMAC key.
std::pair<size_t, size_t> cipher_range(const std::string& blob) {
  size_t at = 4 + 16 + 4 + 16 + 4;  // version, provider, master key version, master key, flags
  auto u32 = [&](size_t pos) {
    uint32_t v;
    std::memcpy(&v, blob.data() + pos, 4);
    return static_cast<size_t>(v);
  };
  at += 4 + u32(at);  // description
  at += 8;            // cipher algorithm and its key length
  at += 4 + u32(at);  // salt
  at += 4 + u32(at);  // HMAC key
  at += 8;            // hash algorithm and its length
  at += 4 + u32(at);  // second HMAC key
  return {at + 4, u32(at)};
}

std::string decode(std::string_view base64) {
  DWORD n = 0;
  CryptStringToBinaryA(base64.data(), static_cast<DWORD>(base64.size()), CRYPT_STRING_BASE64, nullptr, &n, nullptr,
                       nullptr);
  std::string out(n, '\0');
  CryptStringToBinaryA(base64.data(), static_cast<DWORD>(base64.size()), CRYPT_STRING_BASE64,
                       reinterpret_cast<BYTE*>(out.data()), &n, nullptr, nullptr);
  return out;
}

std::string encode(const std::string& bytes) {
  DWORD n = 0;
  CryptBinaryToStringA(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()),
                       CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, nullptr, &n);
  std::string out(n, '\0');
  CryptBinaryToStringA(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()),
                       CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, out.data(), &n);
  out.resize(std::strlen(out.c_str()));
  return out;
}

TEST(WindowsDataProtection, ADamagedValueFailsWithoutTheSecret) {
  const std::string secret = "sk-live-very-secret-0123456789";
  auto stored = protect_secret(secret);
  ASSERT_TRUE(stored) << stored.error();
  std::string blob = decode(std::string_view(*stored).substr(9));
  auto [start, length] = cipher_range(blob);
  ASSERT_GT(length, 0u);
  ASSERT_LE(start + length, blob.size());
  std::string damaged = blob;
  for (size_t i = start; i < start + length; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);

  for (const std::string& bad : {"dpapi:v1:" + encode(damaged), std::string("dpapi:v1:"),
                                 std::string("dpapi:v1:!!not base64!!"), "dpapi:v1:" + encode(blob.substr(0, 20))}) {
    auto opened = unprotect_secret(bad);
    ASSERT_FALSE(opened) << bad;
    EXPECT_TRUE(opened.error().starts_with("Data protection failed: ")) << opened.error();
    EXPECT_EQ(opened.error().find(secret), std::string::npos);
  }
  EXPECT_FALSE(unprotect_secret("sk-plain"));
}

// --- the gateway key file ---

std::wstring current_user_sid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  CloseHandle(token);
  wchar_t* text = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text);
  std::wstring sid = text;
  LocalFree(text);
  return sid;
}

TEST(WindowsGatewayKey, TheFileGrantsTheCurrentUserAlone) {
  TempDir dir;
  auto key = load_or_create_gateway_key(dir.path());
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(key->find_first_not_of("0123456789ABCDEF"), std::string::npos);
  auto again = load_or_create_gateway_key(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *key);

  std::filesystem::path file = dir / "gateway.key";
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &sd),
            ERROR_SUCCESS);
  ASSERT_NE(dacl, nullptr);
  // The user alone (wine shows the system account beside the owner for every file it
  // keeps no access list of its own for); never everyone, the users or the network.
  bool user_has_access = false;
  for (WORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    wchar_t* sid_text = nullptr;
    ConvertSidToStringSidW(reinterpret_cast<PSID>(&allowed->SidStart), &sid_text);
    std::wstring sid = sid_text;
    LocalFree(sid_text);
    if (sid == current_user_sid()) user_has_access = true;
    else EXPECT_EQ(sid, L"S-1-5-18") << "access for " << std::string(sid.begin(), sid.end());
  }
  EXPECT_TRUE(user_has_access);
  LocalFree(sd);
}

TEST(WindowsGatewayKey, TwoFirstStartsAtOnceAgreeOnOneKey) {
  TempDir dir;
  std::string a, b;
  auto start = [&](std::string& into) {
    return std::thread([&] {
      if (auto key = load_or_create_gateway_key(dir.path())) into = *key;
    });
  };
  std::thread t1 = start(a), t2 = start(b);
  t1.join();
  t2.join();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a, b);
}

// --- child programs ---

struct Recorded {
  std::vector<std::string> out, err, errors;
  bool closed = false;
  std::optional<int> code;
};

ChildEvents recording(Recorded& r) {
  return ChildEvents{[&r](const std::string& l) { r.out.push_back(l); },
                     [&r](const std::string& l) { r.err.push_back(l); },
                     [&r](const std::string& t) { r.errors.push_back(t); },
                     [&r](std::optional<int> code, std::optional<int>) {
                       r.closed = true;
                       r.code = code;
                     }};
}

std::filesystem::path child_program() { return *executable_dir() / "windows_sidecar_child"; }

class WindowsSidecar : public ::testing::Test {
 protected:
  void SetUp() override { init_main_thread(); }
  void TearDown() override { zelvo::testing::unset_env("ZELVO_CHILD_MODE"); }
};

TEST_F(WindowsSidecar, HandsOverEveryLineAndTheExitCode) {
  zelvo::testing::set_env("ZELVO_CHILD_MODE", "lines");
  Recorded r;
  auto child = spawn_child(child_program(), recording(r));
  ASSERT_TRUE(child) << child.error();
  EXPECT_GT(child->pid, 0);
  ASSERT_TRUE(pump_main_thread_until([&] { return r.closed; }, 60s));
  EXPECT_EQ(r.out, (std::vector<std::string>{"first line", "second line: ação 🐢", "last without end"}));
  EXPECT_EQ(r.err, std::vector<std::string>{"on stderr"});
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.code, 3);
}

TEST_F(WindowsSidecar, AMissingProgramIsAnErrorNotAnEvent) {
  Recorded r;
  auto child = spawn_child(*executable_dir() / "no-such-program", recording(r));
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().find("cannot start"), std::string::npos) << child.error();
}

bool process_gone(DWORD pid, std::chrono::milliseconds within) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return true;
  bool gone = WaitForSingleObject(h, static_cast<DWORD>(within.count())) == WAIT_OBJECT_0;
  CloseHandle(h);
  return gone;
}

TEST_F(WindowsSidecar, KillEndsTheChildAndWhatItStarted) {
  zelvo::testing::set_env("ZELVO_CHILD_MODE", "grandchild");
  Recorded r;
  auto child = spawn_child(child_program(), recording(r));
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(pump_main_thread_until([&] { return !r.out.empty(); }, 60s));
  ASSERT_TRUE(r.out[0].starts_with("grandchild ")) << r.out[0];
  DWORD grandchild = static_cast<DWORD>(std::stoul(r.out[0].substr(11)));
  EXPECT_FALSE(process_gone(grandchild, 0ms));

  ASSERT_TRUE(kill_child(child->id));
  ASSERT_TRUE(pump_main_thread_until([&] { return r.closed; }, 60s));
  EXPECT_TRUE(process_gone(grandchild, 30s));
  EXPECT_TRUE(kill_child(child->id)) << "a child that already ended is not an error";
}

TEST_F(WindowsSidecar, EndAllChildrenEndsEveryOne) {
  zelvo::testing::set_env("ZELVO_CHILD_MODE", "sleep");
  Recorded a, b;
  ASSERT_TRUE(spawn_child(child_program(), recording(a)));
  ASSERT_TRUE(spawn_child(child_program(), recording(b)));
  ASSERT_TRUE(pump_main_thread_until([&] { return !a.out.empty() && !b.out.empty(); }, 60s));
  end_all_children();
  ASSERT_TRUE(pump_main_thread_until([&] { return a.closed && b.closed; }, 60s));
}

TEST(WindowsSidecarPath, NamesTheGatewayBesideTheProgram) {
  auto p = sidecar_program_path(config::kSidecarProgram);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, *executable_dir() / "binaries/whatsapp-server");
  EXPECT_FALSE(sidecar_program_path("cmd.exe"));
}

// --- main thread ---

TEST(WindowsMainThread, WorkPostedFromAWorkerRunsOnTheMainThread) {
  init_main_thread();
  DWORD main_id = GetCurrentThreadId();
  std::atomic<DWORD> ran_on{0};
  std::atomic<int> count{0};
  run_on_worker([&] {
    for (int i = 0; i < 100; ++i)
      post_to_main([&] {
        ran_on = GetCurrentThreadId();
        ++count;
      });
  });
  ASSERT_TRUE(pump_main_thread_until([&] { return count == 100; }, 60s));
  EXPECT_EQ(ran_on.load(), main_id);
  bool at_once = false;
  post_to_main([&] { at_once = true; });
  EXPECT_TRUE(at_once) << "on the main thread the work runs at once";
}

// --- UTF-8 paths ---

TEST(WindowsUtf8Paths, TheDatabaseOpensInARoamingFolderWithAccentsAndEmoji) {
  TempDir dir;
  std::filesystem::path roaming = dir.path() / path_from_utf8("Usuário José Ação 🐢") / "AppData" / "Roaming";
  zelvo::testing::use_data_home(roaming);
  auto app_dir = app_data_dir();
  ASSERT_TRUE(app_dir);
  EXPECT_EQ(*app_dir, roaming / std::string(config::kBundleId));

  AppState state("http://127.0.0.1:8000/api");
  auto st = try_setup_app(state);
  zelvo::testing::clear_data_home();
  ASSERT_TRUE(st) << st.error();
  std::filesystem::path db_file = roaming / std::string(config::kBundleId) / std::string(config::kDatabaseFileName);
  EXPECT_TRUE(std::filesystem::is_regular_file(db_file)) << utf8_path(db_file);
  EXPECT_EQ(state.db_path.get(), utf8_path(db_file));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(utf8_path(db_file).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_close(db);

  auto key = load_or_create_gateway_key(*app_dir);
  ASSERT_TRUE(key) << key.error();
  EXPECT_TRUE(std::filesystem::is_regular_file(*app_dir / "gateway.key"));
}

// --- proxy ---

TEST(WindowsProxySetting, ChoosesTheEntryForTheScheme) {
  struct Case {
    std::wstring list, bypass;
    std::string scheme, host;
    std::optional<std::string> want;
  } cases[] = {
      {L"", L"", "https", "api.openai.com", std::nullopt},
      {L"proxy.local:3128", L"", "https", "api.openai.com", "http://proxy.local:3128"},
      {L"http=web:80;https=secure:443", L"", "https", "api.openai.com", "http://secure:443"},
      {L"http=web:80;https=secure:443", L"", "http", "example.com", "http://web:80"},
      {L"http=web:80", L"", "https", "api.openai.com", std::nullopt},
      {L"HTTPS=Secure:8443 ftp=f:21", L"", "https", "a.b", "http://Secure:8443"},
      {L"http://proxy:8080", L"", "https", "a.b", "http://proxy:8080"},
      {L"socks=s:1080", L"", "https", "a.b", std::nullopt},
      {L"proxy:3128", L"*.openai.com;<local>", "https", "api.openai.com", std::nullopt},
      {L"proxy:3128", L"*.openai.com;<local>", "https", "intranet", std::nullopt},
      {L"proxy:3128", L"*.openai.com;<local>", "https", "docs.google.com", "http://proxy:3128"},
      {L"proxy:3128", L"ERP.example.com", "https", "erp.example.com", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(win::proxy_from_setting(c.list, c.bypass, c.scheme, c.host), c.want)
        << std::string(c.list.begin(), c.list.end()) << " / " << c.host;
}

TEST(WindowsProxySetting, ReadsTheUsersSettings) {
  // A fresh user profile names no proxy: requests go direct.
  EXPECT_EQ(system_proxy_for("https", "api.openai.com", "https://api.openai.com/v1/models"), std::nullopt);
}

// --- charsets ---

TEST(WindowsCharset, DecodesTheLegacyCharsetsThroughTheCodePages) {
  struct Case {
    std::string bytes, charset, want;
  } cases[] = {
      {"Ol\xe1 \x80", "windows-1252", "Olá €"},
      {"\xb1\xe6", "iso-8859-2", "ąć"},
      {"\x82\xa0", "shift_jis", "あ"},
      {"\xc1\xc2", "koi8-r", "аб"},
      {"", "windows-1252", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(decode_charset(c.bytes, c.charset, out)) << c.charset;
    EXPECT_EQ(out, c.want) << c.charset;
  }
  std::string out;
  EXPECT_FALSE(decode_charset("x", "x-no-such-charset", out));
}

}  // namespace
}  // namespace zelvo::host
