// The protected access lists as SDDL: the service SID they grant, the lists of the state
// directory, the administrators' own and Program Files', and which list each object of a
// tree that an earlier install or a user left behind is given.
#include <gtest/gtest.h>

#include <array>

#include "platform/access_list.h"
#include "platform/state_directory.h"

namespace mossgate::platform {
namespace {

// Derived apart from the code: Python's hashlib over "MOSSGATECLIENT" in UTF-16LE, the
// digest read as five little-endian words. TrustedInstaller's is the one Windows shows
// for "NT SERVICE\TrustedInstaller".
constexpr const char* kClientServiceSid =
    "S-1-5-80-2513771351-4220265486-1458581314-4202829985-2150429007";

TEST(AccessList, ServiceSidsAreDerivedFromTheUpperCaseName) {
  EXPECT_EQ(serviceSid("MossgateClient"), kClientServiceSid);
  EXPECT_EQ(serviceSid("mossgateclient"), kClientServiceSid);
  EXPECT_EQ(serviceSid("TrustedInstaller"),
            "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
  EXPECT_EQ(serviceSid(kStateWriterService), kClientServiceSid);
}

TEST(AccessList, ComposesProtectedListsForFoldersAndFiles) {
  struct Case {
    std::string sddl;
    std::string wanted;
  };
  const std::array<AccessEntry, 1> one = {{{"S-1-5-32-545", "FR"}}};
  const std::string writer = std::string("(A;OICI;0x1301bf;;;") + kClientServiceSid + ")";
  const std::vector<Case> cases = {
      {stateDirectoryAccess(),
       "O:S-1-5-32-544D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)" + writer},
      {stateDirectoryAccess(ObjectKind::kFile),
       std::string("O:S-1-5-32-544D:P(A;;FA;;;S-1-5-18)(A;;FA;;;S-1-5-32-544)(A;;0x1301bf;;;") +
           kClientServiceSid + ")"},
      {administratorsOnlyAccess(), "O:S-1-5-32-544D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)"},
      {installDirectoryAccess(),
       "O:S-1-5-32-544D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)(A;OICI;0x1200a9;;;S-1-5-32-"
       "545)"},
      {installDirectoryAccess(ObjectKind::kFile),
       "O:S-1-5-32-544D:P(A;;FA;;;S-1-5-18)(A;;FA;;;S-1-5-32-544)(A;;0x1200a9;;;S-1-5-32-545)"},
      {systemOnlyFileAccess(),
       std::string("O:S-1-5-18D:P(A;;FA;;;S-1-5-18)(A;;0x130089;;;") + kClientServiceSid + ")"},
      {protectedAccessList("S-1-5-18", one), "O:S-1-5-18D:P(A;OICI;FR;;;S-1-5-32-545)"},
      {protectedAccessList("S-1-5-18", {}), "O:S-1-5-18D:P"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.sddl, c.wanted);
  EXPECT_EQ(stateDirectoryAccess().find("S-1-5-19"), std::string::npos)
      << "not every LocalService service";
}

// What each object of a state directory and of an install folder is given, whoever made
// it: the tree's own list, but the administrators' alone inside the private folder.
TEST(AccessList, EachObjectOfAPreMadeTreeGetsItsList) {
  const TreeAccess state = stateTreeAccess();
  const TreeAccess install = installTreeAccess("SSH-Approval");
  const std::string adminsFolder = administratorsOnlyAccess(),
                    adminsFile = administratorsOnlyAccess(ObjectKind::kFile);
  struct Case {
    const TreeAccess& tree;
    std::string relative;
    ObjectKind kind;
    std::string wanted;
  };
  const std::vector<Case> cases = {
      {state, "", ObjectKind::kFolder, stateDirectoryAccess()},
      {state, "logs", ObjectKind::kFolder, stateDirectoryAccess()},
      {state, "logs/MossgateClient.log", ObjectKind::kFile, stateDirectoryAccess(ObjectKind::kFile)},
      {state, "made by a user", ObjectKind::kFolder, stateDirectoryAccess()},
      {state, "made by a user/deeper/file.txt", ObjectKind::kFile,
       stateDirectoryAccess(ObjectKind::kFile)},
      {state, "device.json", ObjectKind::kFile, stateDirectoryAccess(ObjectKind::kFile)},
      {state, "SSH-Maintenance", ObjectKind::kFolder, adminsFolder},
      {state, "ssh-maintenance/authorized_keys", ObjectKind::kFolder, adminsFolder},
      {state, "SSH-Maintenance/authorized_keys/mg-op1", ObjectKind::kFile, adminsFile},
      {state, "SSH-Maintenance.old", ObjectKind::kFolder, stateDirectoryAccess()},
      {state, "logs/SSH-Maintenance", ObjectKind::kFolder, stateDirectoryAccess()},
      {state, "enroll-pending.json", ObjectKind::kFile, systemOnlyFileAccess()},
      {state, "ENROLL-UNDO.json", ObjectKind::kFile, systemOnlyFileAccess()},
      {state, "logs/enroll-pending.json", ObjectKind::kFile, stateDirectoryAccess(ObjectKind::kFile)},
      {state, "enroll-pending.json", ObjectKind::kFolder, stateDirectoryAccess()},
      {install, "", ObjectKind::kFolder, installDirectoryAccess()},
      {install, "mossgate-client.exe", ObjectKind::kFile, installDirectoryAccess(ObjectKind::kFile)},
      {install, "Remote-SSH.ps1", ObjectKind::kFile, installDirectoryAccess(ObjectKind::kFile)},
      {install, "SSH-Approval", ObjectKind::kFolder, adminsFolder},
      {install, "SSH-Approval/authorization.json", ObjectKind::kFile, adminsFile},
  };
  for (const Case& c : cases) EXPECT_EQ(c.tree(c.relative, c.kind), c.wanted) << c.relative;
}

// Modify is FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE:
// the service may make, change and remove files, never the list or the owner. Read and
// execute is FILE_GENERIC_READ | FILE_GENERIC_EXECUTE.
TEST(AccessList, TheRightsAreWhatTheirNamesSay) {
  constexpr unsigned kFileGenericRead = 0x120089, kFileGenericWrite = 0x120116,
                     kFileGenericExecute = 0x1200a0, kDelete = 0x10000;
  constexpr unsigned kWriteDac = 0x40000, kWriteOwner = 0x80000;
  unsigned modify = std::stoul(std::string(kModify), nullptr, 16);
  EXPECT_EQ(modify, kFileGenericRead | kFileGenericWrite | kFileGenericExecute | kDelete);
  EXPECT_EQ(modify & (kWriteDac | kWriteOwner), 0u);
  EXPECT_EQ(std::stoul(std::string(kReadAndExecute), nullptr, 16),
            kFileGenericRead | kFileGenericExecute);
}

// The line the error and the README give for protecting a directory made by hand: the
// same three entries, passed on to files (OI) and folders (CI), nothing inherited.
TEST(AccessList, TheIcaclsLineGrantsTheSameEntries) {
  EXPECT_EQ(protectStateDirectoryCommand("C:\\ProgramData\\Mossgate"),
            "icacls \"C:\\ProgramData\\Mossgate\" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F "
            "*S-1-5-32-544:(OI)(CI)F *" +
                std::string(kClientServiceSid) + ":(OI)(CI)M");
}

}  // namespace
}  // namespace mossgate::platform
