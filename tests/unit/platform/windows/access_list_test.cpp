// The protected access lists on Windows: the SDDL is what Windows reads and writes back,
// it can be applied to a folder, and a folder others may read fails the readers' check.
// (Wine keeps a folder's list only as Unix modes: SYSTEM and the owner for mode 0700,
// Everyone's read for 0755, which a list without Everyone does not take away; so what a
// protected folder reads back as is not asserted here.)
#include <windows.h>
#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"
#include "platform/access_list.h"
#include "platform/state_directory.h"

namespace mossgate::platform {
namespace {

std::string roundTrip(const std::string& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring wide(sddl.begin(), sddl.end());
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return "invalid: " + std::to_string(GetLastError());
  }
  LPSTR text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorA(
      descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr);
  std::string out = text != nullptr ? text : "";
  LocalFree(text);
  LocalFree(descriptor);
  return out;
}

TEST(WindowsAccessList, WindowsReadsTheListsBackWithItsOwnNames) {
  EXPECT_EQ(roundTrip(stateDirectoryAccess()), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;LS)");
  EXPECT_EQ(roundTrip(administratorsOnlyAccess()), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

TEST(WindowsAccessList, AFolderOthersMayReadFailsTheReadersCheck) {
  testing::TempDir open;  // made with the default mode, which Wine shows as Everyone's read
  core::Status readable = checkStateDirectoryReaders(open.path());
  ASSERT_FALSE(readable.ok());
  EXPECT_EQ(readable.error().message(), stateDirectoryReadableText(open.path(), "S-1-1-0"));
  EXPECT_THAT(readable.error().message(), ::testing::HasSubstr(protectStateDirectoryCommand(open.path())));
  EXPECT_TRUE(applyAccessList(open.path(), stateDirectoryAccess()).ok());
  EXPECT_FALSE(applyAccessList(open.path() / "absent", stateDirectoryAccess()).ok());
}

}  // namespace
}  // namespace mossgate::platform
