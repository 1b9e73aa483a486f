/*
 * Does nothing for consoles and windows; an error box becomes its text on standard error.
 */
#include "platform/desktop.h"

#include <iostream>

namespace mossgate::platform {

void detachConsoleIfAlone() {}

bool raiseWindowTitled(const std::string&) { return false; }

void showErrorBox(const std::string&, const std::string& text) { std::cerr << text << std::endl; }

}  // namespace mossgate::platform
