// Protected access lists for the folders that hold secrets and for the install folder,
// composed as SDDL: an owner and only the entries listed, none inherited from above (the
// "P" of "D:P"). Windows applies them; Linux keeps its modes and owners (the service's
// account gets its directory when the unit is installed).
//
//   std::filesystem::path dataDir = "C:\\ProgramData\\Mossgate";
//   std::filesystem::path installDir = "C:\\Program Files\\Mossgate";
//   Status state = protectTree(dataDir, stateTreeAccess());            // the folder and all below
//   Status install = protectInstallDirectory(installDir, installTreeAccess("SSH-Approval"));
//   Status made = makeProtectedDirectory(installDir / "SSH-Approval", administratorsOnlyAccess());
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mossgate::platform {

inline constexpr std::string_view kSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";
inline constexpr std::string_view kUsersSid = "S-1-5-32-545";

// The service that writes the state directory (the client service), and the folder of
// the state directory that is for administrators alone: the maintenance scripts' state.
inline constexpr const char* kStateWriterService = "MossgateClient";
inline constexpr std::string_view kMaintenanceStateFolder = "SSH-Maintenance";

// The files of the state directory that hold a one-time code (the enrollment that waits
// for the management server) or what an installation puts back when it is undone.
inline constexpr std::string_view kPendingEnrollmentFile = "enroll-pending.json";
inline constexpr std::string_view kEnrollUndoFile = "enroll-undo.json";

// FILE_ALL_ACCESS; modify: read, write, execute and delete, but neither the access list
// nor the owner may be changed; read and execute (what Program Files gives Users).
inline constexpr std::string_view kFullControl = "FA";
inline constexpr std::string_view kModify = "0x1301bf";
inline constexpr std::string_view kReadAndExecute = "0x1200a9";
// Read and delete: what the client service needs to take a waiting code and remove it.
inline constexpr std::string_view kReadAndDelete = "0x130089";

// The security identifier Windows gives the service `name` (ASCII) when the service has a
// SID of its own: "S-1-5-80-" and the SHA-1 of the upper-case name in UTF-16LE, read as
// five little-endian 32-bit numbers. It names the same account as "NT SERVICE\<name>".
std::string serviceSid(std::string_view name);

struct AccessEntry {
  std::string_view sid;
  std::string_view rights;
};

// Folders pass their entries on to the files and folders made inside ("OICI"); a file's
// entries carry no inheritance flags.
enum class ObjectKind { kFolder, kFile };

// "O:<owner>D:P" followed by "(A;<flags>;<rights>;;;<sid>)" for each entry, in order.
std::string protectedAccessList(std::string_view ownerSid, std::span<const AccessEntry> entries,
                                ObjectKind kind = ObjectKind::kFolder);

// The state directory: SYSTEM and Administrators full control, the client service's own
// SID modify, nobody else; owned by Administrators.
std::string stateDirectoryAccess(ObjectKind kind = ObjectKind::kFolder);

// kPendingEnrollmentFile and kEnrollUndoFile: SYSTEM full control, the client service's
// own SID read and delete, nobody else (administrators only as SYSTEM, or by taking the
// file over); owned by SYSTEM.
std::string systemOnlyFileAccess();

// SYSTEM and Administrators full control, nobody else; owned by Administrators.
std::string administratorsOnlyAccess(ObjectKind kind = ObjectKind::kFolder);

// What Program Files gives what is installed in it: SYSTEM and Administrators full
// control, Users read and execute; owned by Administrators.
std::string installDirectoryAccess(ObjectKind kind = ObjectKind::kFolder);

// The list for one object of a tree, given its path relative to the tree's top (empty
// for the top itself) and its kind.
using TreeAccess = std::function<std::string(const std::filesystem::path& relative, ObjectKind kind)>;

// `everywhere`'s list for the top and all below, but administratorsOnlyAccess for the
// folder `privateFolder` right under the top (its name in any case) and all it holds.
TreeAccess treeAccess(std::string (*everywhere)(ObjectKind), std::string_view privateFolder);

// The state directory's tree: SSH-Maintenance private, kPendingEnrollmentFile and
// kEnrollUndoFile (right under the top) systemOnlyFileAccess.
TreeAccess stateTreeAccess();

// The install folder's tree: the list of Program Files, `privateFolder` private.
TreeAccess installTreeAccess(std::string_view privateFolder);

// Windows: gives the folder `top` and every folder and file below it the owner and the
// protected list that `access` names for it, from the top down, opening each object
// itself (never what a link names), with the rights of backup and restore where the
// process holds them (an object another account made and closed to administrators).
// Refuses, and stops at, a symbolic link, junction or other reparse point anywhere in the
// tree (the top included) and a file with more than one name (a hard link could name a
// file elsewhere): the error names it. Linux: nothing.
core::Status protectTree(const std::filesystem::path& top, const TreeAccess& access);

// Windows: an install folder outside Program Files inherits what its parent allows (often
// that users may change files): it and everything in it get `access` through protectTree.
// Inside Program Files (either of them) nothing is changed. Linux: nothing.
core::Status protectInstallDirectory(const std::filesystem::path& dir, const TreeAccess& access);

// Windows: replaces the owner and the access list of the folder `path` with those of
// `sddl`, and gives everything it holds the same entries (without the flags that pass
// them on, for files), through protectTree: links in the tree are refused. Linux: nothing.
core::Status applyAccessList(const std::filesystem::path& path, std::string_view sddl);

// Makes the folder `path` (its parent must exist) with the access list of `sddl` from its
// start, or gives an existing one that list as applyAccessList does. Linux: makes it with
// mode 0700 when it is missing.
core::Status makeProtectedDirectory(const std::filesystem::path& path, std::string_view sddl);

}  // namespace mossgate::platform
