// Data protection on Windows: DPAPI (CryptProtectData) for the current user. The
// system keeps the key with the user's logon credentials; the stored form carries the
// blob in base64 under its own marker, and the marker is bound as extra entropy, so
// the bytes are valid only under this scheme.
#include <windows.h>
#include <dpapi.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "host/data_protection.h"

namespace zelvo::host {

namespace {

constexpr std::string_view kMarker = "dpapi:v1:";
constexpr int kBase64Variant = sodium_base64_VARIANT_ORIGINAL;

Error failure(std::string what) { return err("Data protection failed: " + what); }

DATA_BLOB blob_of(std::string_view s) {
  return DATA_BLOB{static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

// Wiped and freed when it goes out of scope.
struct SystemBlob {
  DATA_BLOB blob{0, nullptr};
  ~SystemBlob() {
    if (blob.pbData) {
      SecureZeroMemory(blob.pbData, blob.cbData);
      LocalFree(blob.pbData);
    }
  }
};

}  // namespace

bool is_protected_secret(std::string_view stored) { return stored.starts_with(kMarker); }

Result<std::string> protect_secret(std::string_view plain) {
  DATA_BLOB in = blob_of(plain), entropy = blob_of(kMarker);
  SystemBlob out;
  if (!CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
    return failure("the system refused to protect the value (error " + std::to_string(GetLastError()) + ")");
  std::string encoded(sodium_base64_encoded_len(out.blob.cbData, kBase64Variant), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), out.blob.pbData, out.blob.cbData, kBase64Variant);
  encoded.resize(std::strlen(encoded.c_str()));
  return std::string(kMarker) + encoded;
}

Result<std::string> unprotect_secret(std::string_view stored) {
  if (!is_protected_secret(stored)) return failure("the value is not in the protected form");
  std::string_view encoded = stored.substr(kMarker.size());
  std::string sealed(encoded.size(), '\0');
  size_t sealed_len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(sealed.data()), sealed.size(), encoded.data(), encoded.size(),
                        nullptr, &sealed_len, nullptr, kBase64Variant) != 0 ||
      sealed_len == 0)
    return failure("the protected value is damaged");
  sealed.resize(sealed_len);
  DATA_BLOB in = blob_of(sealed), entropy = blob_of(kMarker);
  SystemBlob out;
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
    return failure("the protected value does not open with this user's key");
  return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

}  // namespace zelvo::host
