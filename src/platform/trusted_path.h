// Whether a file that a privileged process is about to run (a script, an interpreter, an
// executable) is out of reach of every other account: the file and each folder above it,
// up to the root, owned by the system's administrators and writable by nobody else, with
// each link on the way checked as itself and for what it leads to. Cheap enough to call
// before every run, which closes the gap between a check at start and a swap later.
//
//   std::filesystem::path script = "/opt/m/Remote-SSH.ps1";
//   if (core::Status st = checkTrustedPath(script); !st.ok()) return st;
//   // "/opt/m/Remote-SSH.ps1 is not trusted: /opt/m is owned by uid 1001, not by root"
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace mossgate::platform {

inline constexpr std::string_view kNotTrustedText = " is not trusted: ";

// Linux: every entry owned by root and without write for group or others; a folder that
// others may write is passed over only when it is sticky and on the way up (such as
// /tmp), since the root-owned entry below it can then be neither renamed nor removed.
// Windows: every entry owned by SYSTEM, Administrators or TrustedInstaller (or by the
// account this program runs as), with no entry in its access list that lets another
// account change it; a folder on the way up may let others add entries to it (as the
// root of the system drive does), but neither delete nor rename what it holds.
//
// The error names `path`, the entry that failed and why.
core::Status checkTrustedPath(const std::filesystem::path& path);

}  // namespace mossgate::platform
