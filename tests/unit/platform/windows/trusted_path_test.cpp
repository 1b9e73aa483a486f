// Whether what SYSTEM runs is out of other accounts' reach on Windows: the decision over
// composed security descriptors (as Windows and hand-made installations have them), and
// the walk over real files as far as Wine keeps access lists (it derives them from Unix
// modes: a world-writable folder reads back as Everyone with modify rights).
#include "platform/trusted_path.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/path_text.h"
#include "fixtures/file_text.h"
#include "fixtures/temp_dir.h"
#include "platform/windows/trusted_path_rules.h"

namespace mossgate::platform::windows {
namespace {

using ::testing::HasSubstr;

const std::string kTI = std::string(kTrustedInstallerSid);
const std::string kSomeUser = "S-1-5-21-1004336348-1177238915-682003330-1001";

// What Windows itself reads from the SDDL, through the same reader the walk uses.
EntrySecurity fromSddl(const std::string& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring wide(sddl.begin(), sddl.end());
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), SDDL_REVISION_1,
                                                                   &descriptor, nullptr))
      << sddl << ": " << GetLastError();
  if (descriptor == nullptr) return {};
  EntrySecurity read = readSecurity(descriptor);
  LocalFree(descriptor);
  return read;
}

TEST(WindowsTrustedPath, JudgesOwnerAndAccessList) {
  // The root of the system drive: Authenticated Users may make folders in it and pass
  // modify rights on to what they make, but neither delete nor rename what is there.
  const std::string driveRoot = "O:" + kTI +
                                "D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)"
                                "(A;OICIIO;SDGXGWGR;;;AU)(A;;LC;;;AU)";
  // Program Files as Windows installs it.
  const std::string programFiles =
      "O:" + kTI + "D:PAI(A;;FA;;;" + kTI + ")(A;CIIO;GA;;;" + kTI +
      ")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)"
      "(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)(A;OICIIO;GXGR;;;AC)";
  // A folder an administrator made at the drive's root: it inherits the root's entries,
  // among them modify for Authenticated Users.
  const std::string handMade =
      "O:BAD:AI(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)(A;OICIID;0x1200a9;;;BU)"
      "(A;OICIID;0x1301bf;;;AU)";
  struct Case {
    const char* what;
    std::string sddl;
    EntryPlace place;
    std::string ownUser;
    std::string refusal;  // empty: trusted
  };
  const Case cases[] = {
      {"drive root on the way", driveRoot, EntryPlace::kOnTheWay, "", ""},
      {"drive root checked itself", driveRoot, EntryPlace::kLast, "", "changeable by S-1-5-11"},
      {"Program Files on the way", programFiles, EntryPlace::kOnTheWay, "", ""},
      {"Program Files checked itself", programFiles, EntryPlace::kLast, "", ""},
      {"hand-made folder at the root", handMade, EntryPlace::kOnTheWay, "",
       "changeable by S-1-5-11 (access 0x1301bf)"},
      {"owned by SYSTEM", "O:SYD:P(A;;FA;;;SY)(A;;0x1200a9;;;BU)", EntryPlace::kLast, "", ""},
      {"owned by a user", "O:" + kSomeUser + "D:P(A;;FA;;;SY)", EntryPlace::kOnTheWay, "",
       "owned by " + kSomeUser + ", not by SYSTEM, Administrators or TrustedInstaller"},
      {"owned by the account running the check", "O:" + kSomeUser + "D:P(A;;FA;;;" + kSomeUser + ")",
       EntryPlace::kLast, kSomeUser, ""},
      {"an empty list", "O:SYD:P", EntryPlace::kLast, "", ""},
      {"Everyone may add files, on the way", "O:SYD:P(A;;FA;;;SY)(A;;0x100003;;;WD)",
       EntryPlace::kOnTheWay, "", ""},
      {"Everyone may add files to the folder checked", "O:SYD:P(A;;FA;;;SY)(A;;0x100003;;;WD)",
       EntryPlace::kLast, "", "changeable by S-1-1-0"},
      {"Users may delete children", "O:SYD:P(A;;0x1200e9;;;BU)", EntryPlace::kOnTheWay, "",
       "S-1-5-32-545"},
      {"Users may change the list", "O:SYD:P(A;;0x401200a9;;;BU)", EntryPlace::kOnTheWay, "",
       "S-1-5-32-545"},
      {"Users may take ownership", "O:SYD:P(A;;WO;;;BU)", EntryPlace::kLast, "", "S-1-5-32-545"},
      {"Users may delete it", "O:SYD:P(A;;SD;;;BU)", EntryPlace::kLast, "", "S-1-5-32-545"},
      {"Users may append", "O:SYD:P(A;;0x4;;;BU)", EntryPlace::kLast, "", "S-1-5-32-545"},
      {"Users may write attributes", "O:SYD:P(A;;0x100;;;BU)", EntryPlace::kLast, "", "S-1-5-32-545"},
      {"generic write for a user", "O:BAD:P(A;;GW;;;" + kSomeUser + ")", EntryPlace::kLast, "",
       kSomeUser},
      {"denied write changes nothing", "O:BAD:P(D;;FA;;;WD)(A;;FA;;;SY)", EntryPlace::kLast, "", ""},
      {"CREATOR OWNER passed on only", "O:BAD:P(A;OICIIO;FA;;;CO)", EntryPlace::kLast, "", ""},
      {"CREATOR OWNER on the entry itself", "O:BAD:P(A;;FA;;;CO)", EntryPlace::kLast, "", "S-1-3-0"},
      {"Users' modify passed on by the folder checked", "O:BAD:P(A;OICIIO;0x1301bf;;;BU)",
       EntryPlace::kLast, "", "S-1-5-32-545"},
      {"Users' modify passed on by a folder on the way", "O:BAD:P(A;OICIIO;0x1301bf;;;BU)",
       EntryPlace::kOnTheWay, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sddl);
    core::Status st = judgeEntry(fromSddl(c.sddl), c.place, c.ownUser);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st.ok()) << c.what << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.what;
      EXPECT_THAT(st.error().message(), HasSubstr(c.refusal)) << c.what;
    }
  }
}

TEST(WindowsTrustedPath, ANullAccessListIsRefused) {
  SECURITY_DESCRIPTOR descriptor;
  ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  PSID system = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-18", &system));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&descriptor, system, FALSE));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
  EntrySecurity read = readSecurity(&descriptor);
  LocalFree(system);
  EXPECT_EQ(read.owner, "S-1-5-18");
  core::Status st = judgeEntry(read, EntryPlace::kOnTheWay, "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "without an access list: everyone may change it");
}

TEST(WindowsTrustedPath, WalksRealFoldersAsWineKeepsThem) {
  namespace fs = std::filesystem;
  // The system's own files pass, owned here by the account Wine maps the files' Unix
  // owner to, which is the account running the test.
  wchar_t system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  EXPECT_TRUE(checkTrustedPath(fs::path(system) / L"cmd.exe").ok());

  testing::TempDir dir;  // mode 0755 under Wine's temporary folder
  testing::writeText(dir.path() / "script.ps1", "#\n");
  core::Status ok = checkTrustedPath(dir.path() / "script.ps1");
  EXPECT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_THAT(checkTrustedPath(dir.path() / "absent.ps1").error().message(),
              HasSubstr(core::pathText(dir.path() / "absent.ps1") + ": open"));

  // Everyone given full control of the folder: Wine keeps it as the folder's mode, and
  // the script below it is refused, the folder named.
  PSECURITY_DESCRIPTOR open = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;WD)",
                                                                   SDDL_REVISION_1, &open, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(open, &present, &dacl, &defaulted));
  std::wstring name = dir.path().wstring();
  DWORD set = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, dacl, nullptr);
  LocalFree(open);
  ASSERT_EQ(set, static_cast<DWORD>(ERROR_SUCCESS));
  core::Status refused = checkTrustedPath(dir.path() / "script.ps1");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(),
              HasSubstr(core::pathText(dir.path() / "script.ps1") +
                        " is not trusted: " + core::pathText(dir.path()) + " is changeable by S-1-1-0"));
}

}  // namespace
}  // namespace mossgate::platform::windows
