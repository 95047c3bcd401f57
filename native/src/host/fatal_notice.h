#pragma once
// Where the user sees a text with which the program stops: the program has no console
// on Windows and is started from a menu on Linux, so standard error alone reaches no
// one. Windows: a message box; Linux: a dialog when there is a display.
#include <string_view>

namespace zelvo::host {

// Shows `text` under the product name and returns once the user has closed it, or at
// once where nothing can be shown. Any thread. A second stop while one is shown shows
// nothing more and returns when that one is closed.
void show_fatal_notice(std::string_view text);

}  // namespace zelvo::host
