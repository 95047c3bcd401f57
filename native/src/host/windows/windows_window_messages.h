#pragma once
// WebView2 backend, private: the main window's messages that concern its web view:
// size limits, size and position, the keyboard focus and a change of monitor scale.
#include <windows.h>

#include "windows_webview2_session.h"

namespace zelvo::host {

// Handles `message` for the window holding `session` (null before it exists); false
// when the message is not one of these, for DefWindowProcW.
bool handle_view_message(WebViewSession* session, HWND window, UINT message, WPARAM wparam, LPARAM lparam,
                         LRESULT* result);

}  // namespace zelvo::host
