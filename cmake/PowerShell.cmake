# PowerShell 7 and Pester for the maintenance scripts' tests. Both come from NuGet: the
# tool manifest (.config/dotnet-tools.json) pins PowerShell and `dotnet tool restore` puts
# it into the NuGet package folder; tests/scripts/pester.proj downloads Pester there.
# The result is a launcher, build/<tree>/pwsh, that runs that PowerShell by its full
# path (the tests and the programs they start never find it through PATH), and the path
# of Pester's module. Either is empty when missing; the script tests then report why.

set(MOSSGATE_PWSH_VERSION 7.6.9)
set(MOSSGATE_PESTER_VERSION 5.7.1)

if(DEFINED ENV{NUGET_PACKAGES})
  set(_nuget_packages "$ENV{NUGET_PACKAGES}")
else()
  set(_nuget_packages "$ENV{HOME}/.nuget/packages")
endif()

find_program(MOSSGATE_DOTNET dotnet)
find_file(MOSSGATE_PWSH_DLL pwsh.dll
  PATHS "${_nuget_packages}/powershell/${MOSSGATE_PWSH_VERSION}/tools/net10.0/any/unix"
  NO_DEFAULT_PATH)
find_file(MOSSGATE_PESTER_MODULE Pester.psd1
  PATHS "${_nuget_packages}/pester/${MOSSGATE_PESTER_VERSION}/tools"
  NO_DEFAULT_PATH)

set(MOSSGATE_PWSH "")
set(MOSSGATE_PWSH_MISSING "")
if(NOT MOSSGATE_DOTNET)
  set(MOSSGATE_PWSH_MISSING "the .NET SDK (dotnet) is not installed")
elseif(NOT MOSSGATE_PWSH_DLL)
  set(MOSSGATE_PWSH_MISSING "PowerShell ${MOSSGATE_PWSH_VERSION} is not restored: run `dotnet tool restore`")
elseif(NOT MOSSGATE_PESTER_MODULE)
  set(MOSSGATE_PWSH_MISSING "Pester ${MOSSGATE_PESTER_VERSION} is not restored: run `dotnet restore tests/scripts/pester.proj`")
else()
  set(MOSSGATE_PWSH "${CMAKE_BINARY_DIR}/pwsh")
  file(WRITE "${MOSSGATE_PWSH}"
"#!/bin/sh
# PowerShell ${MOSSGATE_PWSH_VERSION}, restored from NuGet as a .NET tool.
exec \"${MOSSGATE_DOTNET}\" \"${MOSSGATE_PWSH_DLL}\" \"$@\"
")
  file(CHMOD "${MOSSGATE_PWSH}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
