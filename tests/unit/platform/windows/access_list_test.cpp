// The protected access lists on Windows: the SDDL is what Windows reads and writes back,
// it can be applied to a folder, and a folder others may read fails the readers' check.
// (Wine keeps a folder's list only as Unix modes: SYSTEM and the owner for mode 0700,
// Everyone's read for 0755, which a list without Everyone does not take away; so what a
// protected folder reads back as is not asserted here.)
#include <windows.h>
#include <aclapi.h>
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

// A folder made with the list from its start keeps it as far as Wine can (SYSTEM and the
// owner, nobody else), and passes the readers' check; made again, it is left in place.
TEST(WindowsAccessList, AFolderMadeProtectedReadsBackPrivate) {
  testing::TempDir parent;
  std::filesystem::path state = parent.path() / "state";
  ASSERT_TRUE(makeProtectedDirectory(state, stateDirectoryAccess()).ok());
  EXPECT_TRUE(checkStateDirectoryReaders(state).ok()) << checkStateDirectoryReaders(state).error().message();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(state.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  LPSTR text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                       nullptr);
  EXPECT_THAT(std::string(text), ::testing::HasSubstr("(A;OICI;FA;;;SY)"));
  EXPECT_THAT(std::string(text), ::testing::Not(::testing::HasSubstr(";;;WD)")));
  LocalFree(text);
  LocalFree(descriptor);
  EXPECT_TRUE(makeProtectedDirectory(state, stateDirectoryAccess()).ok());
  EXPECT_FALSE(makeProtectedDirectory(parent.path() / "no" / "parent", stateDirectoryAccess()).ok());
}

}  // namespace
}  // namespace mossgate::platform
