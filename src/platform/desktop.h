// The few desktop calls of the settings launcher: leaving a console of its own, raising
// a window found by its title, and a message box. Linux has no such desktop here: the
// message goes to standard error and no window is ever found.
//
//   detachConsoleIfAlone();
//   if (!raiseWindowTitled("Mossgate 客户端 SSH 维护设置"))
//     showErrorBox("Mossgate 客户端 SSH 维护设置", "无法打开 SSH 设置。");
#pragma once

#include <string>

namespace mossgate::platform {

// Windows: frees the console when this process is the only one attached to it (started
// on its own rather than from a shell). Linux: nothing.
void detachConsoleIfAlone();

// Windows: the top-level window with exactly this title is restored and brought to the
// front; false when there is none. Linux: always false.
bool raiseWindowTitled(const std::string& title);

// Windows: an error message box with one OK button, brought to the foreground. Linux:
// the text on standard error. The text must hold no NUL character.
void showErrorBox(const std::string& caption, const std::string& text);

}  // namespace mossgate::platform
