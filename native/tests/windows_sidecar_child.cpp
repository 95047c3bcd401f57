// A child program for the Windows sidecar tests, started with no arguments like the
// gateway; ZELVO_CHILD_MODE says what it does:
//   lines       two lines on standard output (one ending CRLF, the last without a line
//               end), one on standard error, then exit code 3
//   sleep       prints "ready" and waits a minute
//   grandchild  starts another copy in sleep mode, prints "grandchild <pid>", waits
#include <fcntl.h>
#include <io.h>
#include <windows.h>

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
