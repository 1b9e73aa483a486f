// The protected access lists on Windows: the SDDL is what Windows reads and writes back,
// it can be applied to a folder and to a whole tree that was there before, and a folder
// others may read fails the readers' check. (Wine keeps a file's list only as Unix modes:
// SYSTEM and the owner for mode 0700, Everyone's read for 0755; so what a protected
// object reads back as is asserted only as far as that goes: Everyone is gone.)
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/path_text.h"
#include "fixtures/temp_dir.h"
#include "platform/access_list.h"
#include "platform/file_system.h"
#include "platform/state_directory.h"

namespace mossgate::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string roundTrip(const std::string& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring wide(sddl.begin(), sddl.end());
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return "invalid: " + std::to_string(GetLastError());
  }
  LPSTR text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorA(
      descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
      nullptr);
  std::string out = text != nullptr ? text : "";
  LocalFree(text);
  LocalFree(descriptor);
  return out;
}

// The list an object reads back with, as SDDL.
std::string listOf(const fs::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return "unreadable";
  }
  LPSTR text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1,
                                                       DACL_SECURITY_INFORMATION, &text, nullptr);
  std::string out = text != nullptr ? text : "";
  LocalFree(text);
  LocalFree(descriptor);
  return out;
}

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

constexpr const char* kEveryone = ";;;WD)";

TEST(WindowsAccessList, WindowsReadsTheListsBackWithItsOwnNames) {
  const std::string writer = "(A;OICI;0x1301bf;;;" + serviceSid(kStateWriterService) + ")";
  EXPECT_EQ(roundTrip(stateDirectoryAccess()), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)" + writer);
  EXPECT_EQ(roundTrip(stateDirectoryAccess(ObjectKind::kFile)),
            "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1301bf;;;" + serviceSid(kStateWriterService) + ")");
  EXPECT_EQ(roundTrip(administratorsOnlyAccess()), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_EQ(roundTrip(installDirectoryAccess()),
            "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
}

TEST(WindowsAccessList, AFolderOthersMayReadFailsTheReadersCheck) {
  testing::TempDir open;  // made with the default mode, which Wine shows as Everyone's read
  core::Status readable = checkStateDirectoryReaders(open.path());
  ASSERT_FALSE(readable.ok());
  EXPECT_EQ(readable.error().message(), stateDirectoryReadableText(open.path(), "S-1-1-0"));
  EXPECT_THAT(readable.error().message(), HasSubstr(protectStateDirectoryCommand(open.path())));
  // Applied to the folder as it is, the list holds for it and for what it holds: nothing
  // of what its parent passes on (Everyone's read, under Wine) comes back.
  writeFile(open.path() / "device.json", "x");
  EXPECT_TRUE(applyAccessList(open.path(), stateDirectoryAccess()).ok());
  core::Status afterApply = checkStateDirectoryReaders(open.path());
  EXPECT_TRUE(afterApply.ok()) << afterApply.error().message();
  EXPECT_THAT(listOf(open.path() / "device.json"), Not(HasSubstr(kEveryone)));
  EXPECT_TRUE(makeProtectedDirectory(open.path(), stateDirectoryAccess()).ok());
  EXPECT_TRUE(checkStateDirectoryReaders(open.path()).ok()) << "made again over the existing folder";
  EXPECT_FALSE(applyAccessList(open.path() / "absent", stateDirectoryAccess()).ok());
}

// A folder made with the list from its start keeps it as far as Wine can (SYSTEM and the
// owner, nobody else), and passes the readers' check; made again, it is left in place.
TEST(WindowsAccessList, AFolderMadeProtectedReadsBackPrivate) {
  testing::TempDir parent;
  fs::path state = parent.path() / "state";
  ASSERT_TRUE(makeProtectedDirectory(state, stateDirectoryAccess()).ok());
  EXPECT_TRUE(checkStateDirectoryReaders(state).ok())
      << checkStateDirectoryReaders(state).error().message();
  EXPECT_THAT(listOf(state), HasSubstr("(A;OICI;FA;;;SY)"));
  EXPECT_THAT(listOf(state), Not(HasSubstr(kEveryone)));
  EXPECT_TRUE(makeProtectedDirectory(state, stateDirectoryAccess()).ok());
  EXPECT_FALSE(makeProtectedDirectory(parent.path() / "no" / "parent", stateDirectoryAccess()).ok());
}

// A state directory as an earlier install or a user left it: a logs folder, a folder of
// the user's own with a file deeper down, the maintenance scripts' folder and a file at
// the top. Every one of them loses Everyone's entry, not only the top.
TEST(WindowsAccessList, ThePreMadeTreeIsTakenInWhole) {
  testing::TempDir root;
  const fs::path state = root.path() / "Mossgate";
  const std::vector<fs::path> folders = {state, state / "logs", state / "made by a user",
                                         state / "made by a user" / "deeper", state / "SSH-Maintenance"};
  for (const fs::path& folder : folders) fs::create_directory(folder);
  const std::vector<fs::path> files = {state / "device.json", state / "logs" / "MossgateClient.log",
                                       state / "made by a user" / "deeper" / "file.txt"};
  for (const fs::path& file : files) writeFile(file, "x");
  for (const fs::path& object : folders) ASSERT_THAT(listOf(object), HasSubstr(kEveryone)) << object;

  core::Status protectedTree = protectTree(state, stateTreeAccess());
  ASSERT_TRUE(protectedTree.ok()) << protectedTree.error().message();
  for (const auto& list : {folders, files}) {
    for (const fs::path& object : list) {
      EXPECT_THAT(listOf(object), Not(HasSubstr(kEveryone))) << object;
      EXPECT_THAT(listOf(object), HasSubstr(";;;SY)")) << object;
    }
  }
  EXPECT_TRUE(checkStateDirectoryReaders(state).ok());
  // Whatever the top is given with a trailing separator is the same folder.
  EXPECT_TRUE(protectTree(state.wstring() + L"\\", stateTreeAccess()).ok());
}

TEST(WindowsAccessList, WhatTheTreeCannotTakeInIsRefused) {
  testing::TempDir root;
  const fs::path state = root.path() / "Mossgate";
  fs::create_directories(state / "logs");
  core::Status missing = protectTree(root.path() / "absent", stateTreeAccess());
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(),
              HasSubstr("set the access list of " + core::pathText(root.path() / "absent")));

  // A second name for a file elsewhere would hand that file the tree's list.
  writeFile(root.path() / "elsewhere.txt", "keep");
  ASSERT_TRUE(CreateHardLinkW((state / "logs" / "linked.log").c_str(),
                              (root.path() / "elsewhere.txt").c_str(), nullptr));
  core::Status linked = protectTree(state, stateTreeAccess());
  ASSERT_FALSE(linked.ok());
  EXPECT_THAT(linked.error().message(),
              HasSubstr(core::pathText(state / "logs" / "linked.log") + " has other names"));
  EXPECT_THAT(listOf(root.path() / "elsewhere.txt"), HasSubstr(kEveryone))
      << "the other file is not changed";
}

// Outside Program Files the install folder and all it holds get Program Files' list; a
// folder inside Program Files keeps what it inherits there.
TEST(WindowsAccessList, AnInstallFolderOutsideProgramFilesGetsProgramFilesList) {
  testing::TempDir outside;
  fs::create_directory(outside.path() / "SSH-Approval");
  writeFile(outside.path() / "mossgate-client.exe", "MZ");
  ASSERT_THAT(listOf(outside.path() / "mossgate-client.exe"), HasSubstr(kEveryone));
  core::Status applied =
      protectInstallDirectory(outside.path().wstring() + L"\\", installTreeAccess("SSH-Approval"));
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  for (const fs::path& object :
       {outside.path(), outside.path() / "SSH-Approval", outside.path() / "mossgate-client.exe"}) {
    EXPECT_THAT(listOf(object), Not(HasSubstr(kEveryone))) << object;
  }

  wchar_t programFiles[MAX_PATH] = L"";
  ASSERT_NE(GetEnvironmentVariableW(L"ProgramFiles", programFiles, MAX_PATH), 0u);
  testing::TempDir inside{fs::path(programFiles)};
  writeFile(inside.path() / "mossgate-client.exe", "MZ");
  ASSERT_TRUE(protectInstallDirectory(inside.path(), installTreeAccess("SSH-Approval")).ok());
  EXPECT_THAT(listOf(inside.path() / "mossgate-client.exe"), HasSubstr(kEveryone));
}

TEST(WindowsAccessList, LogFilesAreOpenedOnlyWhenTheyAreWhatTheySeem) {
  testing::TempDir root;
  auto created = openForAppend(root.path() / "new.log");
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(created->size, 0u);
  ASSERT_TRUE(created->file->write("line\n").ok());
  ASSERT_TRUE(created->file->close().ok());
  auto again = openForAppend(root.path() / "new.log");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size, 5u);
  again->file.reset();

  writeFile(root.path() / "elsewhere.txt", "keep");
  ASSERT_TRUE(CreateHardLinkW((root.path() / "linked.log").c_str(),
                              (root.path() / "elsewhere.txt").c_str(), nullptr));
  auto linked = openForAppend(root.path() / "linked.log");
  ASSERT_FALSE(linked.ok());
  EXPECT_THAT(linked.error().message(), HasSubstr("has other names"));
  fs::create_directory(root.path() / "folder.log");
  EXPECT_FALSE(openForAppend(root.path() / "folder.log").ok());
  EXPECT_FALSE(openForAppend(root.path() / "absent" / "x.log").ok());
}

}  // namespace
}  // namespace mossgate::platform
