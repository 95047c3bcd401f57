#include "windows_window_messages.h"

#include "main/config.h"

namespace zelvo::host {

namespace {

double window_scale(HWND window) {
  UINT dpi = window ? GetDpiForWindow(window) : GetDpiForSystem();
  return dpi ? dpi / 96.0 : 1.0;
}

// The window is the active one but the keyboard is not in its web view (restored from
// the taskbar, or activated before the web view existed): the page takes it.
void give_page_keyboard(WebViewSession* session, HWND window) {
  if (!session || GetActiveWindow() != window) return;
  HWND focused = GetFocus();
  if (focused && IsChild(window, focused)) return;
  if (focused == window) session->focus();
  else SetFocus(window);  // its WM_SETFOCUS hands the keyboard on
}

}  // namespace

bool handle_view_message(WebViewSession* session, HWND window, UINT message, WPARAM wparam, LPARAM lparam,
                         LRESULT* result) {
  *result = 0;
  switch (message) {
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      double scale = window_scale(window);
      info->ptMinTrackSize.x = static_cast<LONG>(config::kMainWindow.min_width * scale);
      info->ptMinTrackSize.y = static_cast<LONG>(config::kMainWindow.min_height * scale);
      return true;
    }
    case WM_SIZE:
      if (session) session->fit();
      if (wparam != SIZE_MINIMIZED) give_page_keyboard(session, window);
      return true;
    case WM_MOVE:
      if (session) session->window_moved();
      return true;
    case WM_SETFOCUS:
      if (session) session->focus();
      return true;
    case WM_ACTIVATE:
      // DefWindowProc gives the window the keyboard (WM_SETFOCUS) unless it is minimized.
      *result = DefWindowProcW(window, message, wparam, lparam);
      if (LOWORD(wparam) != WA_INACTIVE && !HIWORD(wparam)) give_page_keyboard(session, window);
      return true;
    case WM_DPICHANGED: {
      // Dragged to a monitor of another scale: the system's suggested rectangle keeps
      // the window the same size to the eye; the web view follows through WM_SIZE.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace zelvo::host
