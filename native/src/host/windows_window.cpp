// The Win32 + WebView2 window shell: one top-level window built from the built-in
// configuration, hosting one WebView2 that shows our pages from our own origin.
#include <windows.h>

#include <cstdio>
#include <memory>

#include "../main/config.h"
#include "app_data_dir.h"
#include "executable_dir.h"
#include "gateway_key.h"
#include "served_assets.h"
#include "sidecar.h"
#include "window_shell.h"
#include "windows_main_thread.h"
#include "windows_page_host.h"
#include "windows_webview2_com.h"
#include "windows_webview2_host.h"
#include "windows_webview2_loader.h"

namespace zelvo::host {

namespace {

constexpr const wchar_t* kWindowClass = L"ZelvoPlusMainWindow";
// Posted once, after the first ShowWindow; window_proc answers it by calling on_window_shown from
// the message loop.
constexpr UINT kShownMessage = WM_APP + 1;

// State of one run. It lives on run_host's stack, and g_shell points to it only between its setup
// and finish, so quit_host sees null outside that span.
struct Shell {
  const HostOptions* options = nullptr;
  HWND window = nullptr;
  std::string gateway_key;
  ComPtr<ICoreWebView2Environment> environment;
  ComPtr<ICoreWebView2Controller> controller;
  std::unique_ptr<WebViewHost> view;
  Status failure = ok_status();
  bool shown = false;
};

Shell* g_shell = nullptr;

// Closing the window ends the run; a failure to start the web view is told once and
// also ends it.
void fail(Shell& shell, const std::string& text) {
  // A Status converts to false when it holds an error, so once a first failure is stored, later
  // ones return here without another message box.
  if (!shell.failure) return;
  shell.failure = err(text);
  show_error_message(text);
  // Without a window no WM_DESTROY will post the quit, so it is posted here with exit code 1.
  if (shell.window) DestroyWindow(shell.window);
  else PostQuitMessage(1);
}

double window_scale(HWND window) {
  UINT dpi = window ? GetDpiForWindow(window) : GetDpiForSystem();
  // 96 DPI is scale 1.0; for example, 144 DPI gives 1.5. A zero DPI from either call falls back to
  // 1.0.
  return dpi ? dpi / 96.0 : 1.0;
}

void fit_view(Shell& shell) {
  // WM_SIZE can arrive before the controller exists; on_controller fits the view once it does.
  if (!shell.controller) return;
  RECT bounds;
  GetClientRect(shell.window, &bounds);
  shell.controller->put_Bounds(bounds);
}

HICON window_icon(int size) {
  // The build links the icon into the executable as resource 1; the page asset serves
  // when it did not.
  HINSTANCE instance = GetModuleHandleW(nullptr);
  if (auto icon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0)))
    return icon;
  auto png = find_asset("/assets/icon.png");
  // The fallback hands the PNG bytes over as icon resource data; a body too large for a DWORD
  // gives no icon.
  if (!png || png->body.size() > MAXDWORD) return nullptr;
  return CreateIconFromResourceEx(reinterpret_cast<PBYTE>(png->body.data()), static_cast<DWORD>(png->body.size()),
                                  TRUE, 0x00030000, size, size, LR_DEFAULTCOLOR);
}

// Second completion of the start-up chain. The view is fitted and made visible before
// WebViewHost::install wires in the page hooks, whose post_json callback checks shell.view because
// it stays null until install stores it. Every path returns S_OK, since failures are reported
// through fail, not through the HRESULT.
HRESULT on_controller(Shell& shell, HRESULT result, ICoreWebView2Controller* controller) {
  if (FAILED(result) || !controller) {
    fail(shell, webview2_failure_message(FAILED(result) ? result : E_FAIL));
    return S_OK;
  }
  shell.controller = ComPtr<ICoreWebView2Controller>::share(controller);
  ComPtr<ICoreWebView2> view;
  if (FAILED(controller->get_CoreWebView2(view.put())) || !view) {
    fail(shell, webview2_failure_message(E_NOINTERFACE));
    return S_OK;
  }
  fit_view(shell);
  controller->put_IsVisible(TRUE);
  auto hooks = page_hooks(PageHostSetup{shell.options, shell.gateway_key, [&shell](const std::string& json) {
                                          if (shell.view) shell.view->post_json(json);
                                        }});
  HRESULT hr = WebViewHost::install(shell.environment.get(), view.get(), std::move(hooks), &shell.view);
  if (FAILED(hr) || !shell.view) fail(shell, webview2_failure_message(FAILED(hr) ? hr : E_FAIL));
  return S_OK;
}

HRESULT on_environment(Shell& shell, HRESULT result, ICoreWebView2Environment* environment) {
  if (FAILED(result) || !environment) {
    fail(shell, webview2_failure_message(FAILED(result) ? result : E_FAIL));
    return S_OK;
  }
  // The environment is kept because WebViewHost::install needs it later.
  shell.environment = ComPtr<ICoreWebView2Environment>::share(environment);
  // The handler captures shell by reference, which stays valid while run_host is running.
  auto done = ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::adopt(ControllerCreatedHandler::make(
      [&shell](HRESULT r, ICoreWebView2Controller* c) { return on_controller(shell, r, c); }));
  HRESULT hr = environment->CreateCoreWebView2Controller(shell.window, done.get());
  if (FAILED(hr)) fail(shell, webview2_failure_message(hr));
  return S_OK;
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  Shell* shell = g_shell;
  switch (message) {
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      double scale = window_scale(window);
      // The minimum size is the configured logical size times the monitor scale: 900 by 650 at
      // scale 1.5 becomes 1350 by 975 pixels.
      info->ptMinTrackSize.x = static_cast<LONG>(config::kMainWindow.min_width * scale);
      info->ptMinTrackSize.y = static_cast<LONG>(config::kMainWindow.min_height * scale);
      return 0;
    }
    case WM_SIZE:
      if (shell) fit_view(*shell);
      return 0;
    case WM_MOVE:
      // The controller is told of each parent move; before it exists there is nothing to tell.
      if (shell && shell->controller) shell->controller->NotifyParentWindowPositionChanged();
      return 0;
    case kShownMessage:
      if (shell && shell->options->on_window_shown) shell->options->on_window_shown();
      return 0;
    case WM_DESTROY:
      if (shell) {
        // The controller is closed while the window still exists, and shell.window is cleared so
        // that fail and quit_host no longer destroy it; PostQuitMessage(0) then ends run_host's
        // loop.
        if (shell->controller) shell->controller->Close();
        shell->window = nullptr;
      }
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

Status open_window(Shell& shell) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kWindowClass;
  wc.hIcon = window_icon(GetSystemMetrics(SM_CXICON));
  wc.hIconSm = window_icon(GetSystemMetrics(SM_CXSMICON));
  if (!RegisterClassExW(&wc)) return err("the window class could not be registered (" + std::to_string(GetLastError()) + ")");

  const auto& c = config::kMainWindow;
  // The initial size uses the system scale because no window exists yet to ask: 1280 by 860 at 1.5
  // gives 1920 by 1290.
  double scale = window_scale(nullptr);
  std::wstring title = to_utf16(c.title);
  shell.window = CreateWindowExW(0, kWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                 static_cast<int>(c.width * scale), static_cast<int>(c.height * scale), nullptr,
                                 nullptr, instance, nullptr);
  if (!shell.window) return err("the window could not be created (" + std::to_string(GetLastError()) + ")");
  return ok_status();
}

}  // namespace

Status run_host(const HostOptions& options) {
  // Set before any window is created, so the DPI queries report each monitor's real scale.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) return err("COM could not start (" + std::to_string(static_cast<long>(com)) + ")");

  // Answers from workers reach the pages through this thread's message loop.
  init_main_thread();

  Shell shell;
  shell.options = &options;
  g_shell = &shell;
  // Every return after COM started goes through finish. It stops the children, releases view,
  // controller and environment in that order, and only then calls CoUninitialize, so the COM
  // objects go before COM itself.
  auto finish = [&](Status st) {
    end_all_children();
    shell.view.reset();
    shell.controller = {};
    shell.environment = {};
    g_shell = nullptr;
    CoUninitialize();
    return st;
  };

  // Found before anything else, so a machine without it is told so at once.
  auto dir = executable_dir();
  if (!dir) return finish(err(std::string("the program's folder is unknown")));
  auto create_environment = load_webview2(*dir);
  if (!create_environment) {
    show_error_message(create_environment.error());
    return finish(err(create_environment.error()));
  }

  if (options.setup) options.setup();

  std::optional<std::filesystem::path> data = app_data_dir();
  // Without an application-data folder, the gateway key stays empty and a null profile folder is
  // passed to environment creation.
  if (data) {
    auto key = load_or_create_gateway_key(*data);
    if (key) shell.gateway_key = *key;
    else std::fprintf(stderr, "[host] gateway key unavailable: %s\n", key.error().c_str());
  }

  if (auto st = open_window(shell); !st) return finish(st);

  // The web view's own profile lives with the rest of the user's data, not beside the
  // executable (a folder the user may not write to).
  std::wstring profile = data ? (*data / "WebView2").wstring() : std::wstring();
  auto created = ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::adopt(
      EnvironmentCreatedHandler::make([&shell](HRESULT r, ICoreWebView2Environment* e) { return on_environment(shell, r, e); }));
  // Creation completes asynchronously: on_environment and then on_controller run later, from the
  // message loop below.
  HRESULT hr = (*create_environment)(nullptr, profile.empty() ? nullptr : profile.c_str(), nullptr, created.get());
  if (FAILED(hr)) {
    std::string text = webview2_failure_message(hr);
    show_error_message(text);
    DestroyWindow(shell.window);
    return finish(err(text));
  }

  ShowWindow(shell.window, config::kMainWindow.maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
  UpdateWindow(shell.window);
  // Posted, not sent, so on_window_shown runs only once the loop below starts dispatching.
  PostMessageW(shell.window, kShownMessage, 0, 0);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The loop ends on PostQuitMessage from WM_DESTROY, fail or quit_host; the result is ok unless
  // fail stored an error.
  return finish(shell.failure);
}

void quit_host() {
  // Before the window exists, or after it is gone, quitting falls back to a plain quit message.
  if (g_shell && g_shell->window) DestroyWindow(g_shell->window);
  else PostQuitMessage(0);
}

}  // namespace zelvo::host
