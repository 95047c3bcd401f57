// Windows: the roaming application-data folder (RoamingAppData) joined with the bundle id.
#include <windows.h>
#include <aclapi.h>
#include <shlobj.h>

#include "main/config.h"
#include "main/utf8_path.h"
#include "host/app_data_dir.h"
#include "windows_text.h"
#include "windows_user_only.h"

namespace zelvo::host {

std::optional<std::filesystem::path> app_data_dir() {
  PWSTR raw = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &raw))) {
    CoTaskMemFree(raw);
    return std::nullopt;
  }
  std::filesystem::path base(raw);
  CoTaskMemFree(raw);
  return base / std::string(config::kBundleId);
}

namespace {

bool has_protected_list(const std::filesystem::path& dir) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  if (GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS)
    return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  bool protected_list = GetSecurityDescriptorControl(sd, &control, &revision) && (control & SE_DACL_PROTECTED);
  LocalFree(sd);
  return protected_list;
}

}  // namespace

// The folder gets an access list of its own, for the user alone and handed on to
// everything made inside (the database's journal, the gateway's files), not the one it
// would inherit from a roaming folder an administrator may have widened. A folder
// that has its own list already keeps it: handing a list on walks the whole tree.
Status create_app_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err("cannot create " + utf8_path(dir) + ": " + ec.message());
  if (has_protected_list(dir)) return ok_status();
  win::UserOnlySecurity security(win::UserOnlySecurity::Inherit::by_contents);
  if (!security.valid() || !security.apply_to_tree(dir.wstring()))
    return err("cannot protect " + utf8_path(dir) + ": " + win::error_text(GetLastError()));
  return ok_status();
}

// The file keeps an access list of its own, for the user alone, so a folder shared
// by mistake does not share it.
Status make_private_file(const std::filesystem::path& file) {
  win::UserOnlySecurity security;
  if (!security.valid()) return err("cannot protect " + utf8_path(file) + ": " + win::error_text(GetLastError()));
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, security.attributes(),
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return err("cannot open " + utf8_path(file) + ": " + win::error_text(GetLastError()));
  CloseHandle(h);
  if (!security.apply_to(file.wstring()))
    return err("cannot protect " + utf8_path(file) + ": " + win::error_text(GetLastError()));
  return ok_status();
}

}  // namespace zelvo::host
