# What the maintenance scripts' test files share. Dot-sourced at the top of a file's
# BeforeAll (and of its BeforeDiscovery, for $script:IsRoot in -Skip), so that what it
# loads and defines lands in the file's own scope:
#
#   BeforeDiscovery { . (Join-Path $PSScriptRoot 'TestSetup.ps1') }
#   BeforeAll { . (Join-Path $PSScriptRoot 'TestSetup.ps1') -Backend Linux -Load 'MossgateSSH.Settings.ps1' }
#
# -Backend loads MossgateSSH.Common.ps1 and that back-end (Windows as if on Windows, its
# name in $script:BackendFile as the shared code chose it), then each file of -Load.
# Written for Windows PowerShell 5.1 as well as PowerShell 7.
param(
  [ValidateSet('None', 'Linux', 'Windows')][string]$Backend = 'None',
  [string[]]$Load = @()
)

# This file, for scripts that a test runs in a process of its own.
$script:TestSetupFile = $PSCommandPath
# The scripts under test: the build names their folder, a run by hand finds it beside.
$script:Scripts = $env:MOSSGATE_SCRIPTS_DIR
if (-not $script:Scripts) { $script:Scripts = Join-Path $PSScriptRoot '../../src/scripts' }
# The PowerShell that runs the scripts as separate programs (the build names it), with
# the options the program starts them with.
$script:Pwsh = $env:MOSSGATE_PWSH
$script:PwshOptions = @('-NoLogo', '-NoProfile', '-NonInteractive', '-ExecutionPolicy', 'Bypass')
# Tests that change the machine's accounts need root; they are skipped otherwise.
$script:IsRoot = $false
if ([System.IO.File]::Exists('/usr/bin/id')) { $script:IsRoot = ((& /usr/bin/id -u) -eq '0') }

if ($Backend -ne 'None') {
  . (Join-Path $script:Scripts 'MossgateSSH.Common.ps1')
  if ($Backend -eq 'Windows') {
    function Test-WindowsHost { return $true }
  }
  $script:BackendFile = Get-MaintenanceBackendFile
  . (Join-Path $script:Scripts $script:BackendFile)
  foreach ($file in $Load) { . (Join-Path $script:Scripts $file) }
}
Remove-Variable -Name Backend, Load, file -Scope Local -ErrorAction SilentlyContinue

# Twelve random hex digits, for names of folders and accounts that tests running side by
# side do not share.
function New-TestSuffix {
  return [System.Guid]::NewGuid().ToString('N').Substring(0, 12)
}

# A new empty folder named Prefix and a random suffix, below Base (the temporary folder).
function New-TestFolder {
  param([Parameter(Mandatory = $true)][string]$Prefix, [string]$Base = [System.IO.Path]::GetTempPath())
  $path = Join-Path $Base ($Prefix + (New-TestSuffix))
  New-Item -ItemType Directory -Path $path | Out-Null
  return $path
}

# A new state folder of the scripts, named in MOSSGATE_SSH_STATE_DIR. As root it lies
# below /var/lib: the scripts refuse a state folder below one that others may write to,
# such as the temporary folder.
function New-TestStateDirectory {
  param([Parameter(Mandatory = $true)][string]$Prefix)
  $base = [System.IO.Path]::GetTempPath()
  if ($script:IsRoot) { $base = '/var/lib' }
  $path = New-TestFolder -Prefix $Prefix -Base $base
  $env:MOSSGATE_SSH_STATE_DIR = $path
  return $path
}

# A new Ed25519 key from ssh-keygen, as an operator key: "ssh-ed25519 <base64>".
function New-OperatorKey {
  $folder = New-TestFolder -Prefix 'mossgate-key-'
  try {
    & /usr/bin/ssh-keygen -q -t ed25519 -N '' -C 'operator@example' -f (Join-Path $folder 'id') | Out-Null
    $line = ([System.IO.File]::ReadAllText((Join-Path $folder 'id.pub'))).Trim()
  } finally {
    Remove-Item -LiteralPath $folder -Recurse -Force
  }
  return (($line -split ' ')[0..1] -join ' ')
}

# Runs a script file in a PowerShell process of its own, as the program runs the scripts:
# Invoke-NativeProgram's result (ExitCode, Output, Error). Needs -Backend.
function Invoke-PwshFile {
  param([Parameter(Mandatory = $true)][string]$File, [string[]]$Arguments = @(), [string]$InputText = $null)
  return (Invoke-NativeProgram -FilePath $script:Pwsh -ArgumentList ($script:PwshOptions + @('-File', $File) + $Arguments) -InputText $InputText)
}
