// The protected access lists as SDDL: the state directory's and the administrators' own.
#include <gtest/gtest.h>

#include <array>

#include "platform/access_list.h"
#include "platform/state_directory.h"

namespace mossgate::platform {
namespace {

TEST(AccessList, ComposesAProtectedListWithEntriesPassedOn) {
  struct Case {
    std::string sddl;
    std::string wanted;
  };
  const std::array<AccessEntry, 1> one = {{{"S-1-5-32-545", "FR"}}};
  const std::vector<Case> cases = {
      {stateDirectoryAccess(),
       "O:S-1-5-32-544D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)(A;OICI;0x1301bf;;;S-1-5-19)"},
      {administratorsOnlyAccess(), "O:S-1-5-32-544D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)"},
      {protectedAccessList("S-1-5-18", one), "O:S-1-5-18D:P(A;OICI;FR;;;S-1-5-32-545)"},
      {protectedAccessList("S-1-5-18", {}), "O:S-1-5-18D:P"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.sddl, c.wanted);
}

// Modify is FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE:
// the service may make, change and remove files, never the list or the owner.
TEST(AccessList, ModifyIsReadWriteExecuteAndDelete) {
  constexpr unsigned kFileGenericRead = 0x120089, kFileGenericWrite = 0x120116,
                     kFileGenericExecute = 0x1200a0, kDelete = 0x10000;
  constexpr unsigned kWriteDac = 0x40000, kWriteOwner = 0x80000;
  unsigned modify = std::stoul(std::string(kModify), nullptr, 16);
  EXPECT_EQ(modify, kFileGenericRead | kFileGenericWrite | kFileGenericExecute | kDelete);
  EXPECT_EQ(modify & (kWriteDac | kWriteOwner), 0u);
}

// The line the error and the README give for protecting a directory made by hand: the
// same three entries, passed on to files (OI) and folders (CI), nothing inherited.
TEST(AccessList, TheIcaclsLineGrantsTheSameEntries) {
  EXPECT_EQ(protectStateDirectoryCommand("C:\\ProgramData\\Mossgate"),
            "icacls \"C:\\ProgramData\\Mossgate\" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F "
            "*S-1-5-32-544:(OI)(CI)F *S-1-5-19:(OI)(CI)M");
}

}  // namespace
}  // namespace mossgate::platform
