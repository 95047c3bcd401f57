#pragma once
// Windows backend, private: a security descriptor whose access list grants the current
// user alone full access and inherits nothing from the folder, for files that hold
// secrets (the gateway key, the database) and for the app-data folder itself, whose
// list everything later made inside inherits (the database's journal, the gateway's
// files).
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>

namespace zelvo::host::win {

class UserOnlySecurity {
 public:
  enum class Inherit { none, by_contents };
  explicit UserOnlySecurity(Inherit inherit = Inherit::none) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buf(size, '\0');
    wchar_t* sid_text = nullptr;
    if (size && GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid_text)) {
      std::wstring flags = inherit == Inherit::by_contents ? L"OICI" : L"";
      std::wstring sddl = L"D:P(A;" + flags + L";FA;;;" + std::wstring(sid_text) + L")";
      LocalFree(sid_text);
      ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr);
    }
    CloseHandle(token);
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  UserOnlySecurity(const UserOnlySecurity&) = delete;
  UserOnlySecurity& operator=(const UserOnlySecurity&) = delete;
  ~UserOnlySecurity() {
    if (descriptor_) LocalFree(descriptor_);
  }

  bool valid() const { return descriptor_ != nullptr; }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
  // Puts this access list on an existing file.
  bool apply_to(const std::wstring& path) const {
    return descriptor_ && SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                           descriptor_);
  }
  // Puts this access list on an existing folder and hands it on to what is already
  // inside: SetNamedSecurityInfoW walks the tree; SetFileSecurityW then sets the
  // folder's own list once more, the one call of the two that wine keeps for a folder
  // (wine hands nothing on, so there the folder's own list is what counts).
  bool apply_to_tree(const std::wstring& path) const {
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!descriptor_ || !GetSecurityDescriptorDacl(descriptor_, &present, &dacl, &defaulted)) return false;
    DWORD rc = SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) {
      SetLastError(rc);
      return false;
    }
    return apply_to(path);
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace zelvo::host::win
