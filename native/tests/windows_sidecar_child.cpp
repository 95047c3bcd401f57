// A child program for the Windows sidecar tests, started with no arguments like the
// gateway; ZELVO_CHILD_MODE says what it does:
//   lines       two lines on standard output (one ending CRLF, the last without a line
//               end), one on standard error, then exit code 3
//   sleep       prints "ready" and waits a minute
//   grandchild  starts another copy in sleep mode, prints "grandchild <pid>", waits
//   handles     prints "stdout open" when its standard output is a handle it holds, then
//               "handle open" or "handle closed" for the parent's handle whose number
//               ZELVO_CHILD_HANDLE holds in hexadecimal
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main() {
  const char* mode = std::getenv("ZELVO_CHILD_MODE");
  std::string m = mode ? mode : "";
  if (m == "lines") {
    // The bytes exactly as written, not the C library's text-mode line ends.
    _setmode(_fileno(stdout), _O_BINARY);
    std::fputs("first line\r\nsecond line: ação 🐢\n", stdout);
    std::fputs("last without end", stdout);
    std::fflush(stdout);
    std::fputs("on stderr\n", stderr);
    std::fflush(stderr);
    return 3;
  }
  if (m == "handles") {
    auto is_open = [](HANDLE h) {
      DWORD flags = 0;
      return GetHandleInformation(h, &flags) != 0;
    };
    const char* number = std::getenv("ZELVO_CHILD_HANDLE");
    auto held = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(number ? number : "0", nullptr, 16)));
    if (is_open(GetStdHandle(STD_OUTPUT_HANDLE))) std::puts("stdout open");
    std::puts(is_open(held) ? "handle open" : "handle closed");
    std::fflush(stdout);
    return 0;
  }
  if (m == "grandchild") {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    SetEnvironmentVariableW(L"ZELVO_CHILD_MODE", L"sleep");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring command_line = L"\"" + std::wstring(self) + L"\"";
    if (!CreateProcessW(self, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 2;
    std::printf("grandchild %lu\n", static_cast<unsigned long>(pi.dwProcessId));
    std::fflush(stdout);
    Sleep(60000);
    return 0;
  }
  std::puts("ready");
  std::fflush(stdout);
  Sleep(60000);
  return 0;
}
