# The Windows back-end of the maintenance scripts (Windows PowerShell 5.1, elevated or as
# LocalSystem): accounts through the LocalAccounts cmdlets, access lists set by SID, and
# the maintenance sshd as a service of its own that runs OpenSSH Server's sshd.exe with
# the configuration of the state directory. The machine's own sshd service and its files
# (%ProgramData%\ssh) are never touched. Programs are run by their full path with their
# arguments passed as they are (Invoke-NativeProgram), never through a shell.
#
# New-LocalUser fails under PowerShell 7.2 and 7.3, so this file is written for 5.1 (and
# runs under 7 where the LocalAccounts cmdlets work).

$script:SystemSid = 'S-1-5-18'
$script:AdministratorsSid = 'S-1-5-32-544'
$script:SshdServiceName = 'MossgateSSHMaintenance'
$script:SshdServiceDisplayName = 'Mossgate SSH Maintenance'
$script:SshdServiceDescription = 'Temporary SSH maintenance listener on 127.0.0.1:2222 (Mossgate Client)'
$script:OpenSshServerCapability = 'OpenSSH.Server~~~~0.0.1.0'
$script:MaintenanceGroupDescription = 'Accounts the Mossgate maintenance sshd admits'
$script:PasswordLength = 32
# How long Stop-AccountSessions keeps ending processes, and Remove-AccountProfile waits
# for a profile to be unloaded, before giving up.
$script:SessionStopRounds = 20
$script:ProfileUnloadRounds = 20
$script:RoundMilliseconds = 250

# --- access lists -----------------------------------------------------------------------------
#
# Every list is composed here as rules (a SID, its rights, whether folders pass it on) and
# written as SDDL, which Set-PathAccess applies whole: owner Administrators, inheritance
# from above cut off (the "P" of "D:P"), nothing but the listed entries. Administrators
# owns everything because both the approval service (LocalSystem) and an elevated
# administrator may set that owner, and StrictModes accepts it.
#
# What is granted, and why no more:
#   the state directory and all its folders (accounts, authorized_keys): SYSTEM and
#     Administrators, full control, passed on to what is made inside. Windows' sshd reads
#     the authorized keys and the host key as SYSTEM (the service's account), so no other
#     account needs to read or list these folders; in particular Authenticated Users get
#     nothing, which keeps the list of maintenance account names and the configuration
#     private.
#   an authorized key file: SYSTEM and Administrators full control, the account read
#     (the key is the account's own; StrictModes accepts owner SYSTEM or Administrators
#     and refuses any other account that may write).
#   the host key, the configuration and the approval authorization: SYSTEM and
#     Administrators only (sshd refuses a host key that others may read).

function Assert-Sid {
  param($Sid)
  if ($Sid -isnot [string] -or $Sid -cnotmatch '^S-1-\d+(-\d+)+\z') { throw "not a SID: $Sid" }
}

function New-AccessRule {
  param(
    [Parameter(Mandatory = $true)][string]$Sid,
    [Parameter(Mandatory = $true)][ValidateSet('FullControl', 'Read')][string]$Rights,
    [switch]$Inherited
  )
  Assert-Sid $Sid
  return [pscustomobject]@{ Sid = $Sid; Rights = $Rights; Inherited = [bool]$Inherited }
}

# SYSTEM and Administrators with full control; -Folder passes them on to files and
# folders made inside.
function Get-AdministratorsOnlyRules {
  param([switch]$Folder)
  return @(
    (New-AccessRule -Sid $script:SystemSid -Rights FullControl -Inherited:$Folder)
    (New-AccessRule -Sid $script:AdministratorsSid -Rights FullControl -Inherited:$Folder)
  )
}

function Get-MaintenanceKeyFileRules {
  param([Parameter(Mandatory = $true)][string]$AccountSid)
  return @(Get-AdministratorsOnlyRules) + @(New-AccessRule -Sid $AccountSid -Rights Read)
}

# The rules as SDDL: owner Administrators, a protected list of allow entries. "FA" is
# FILE_ALL_ACCESS, "FR" FILE_GENERIC_READ; "OICI" passes an entry on to files and folders.
function ConvertTo-ProtectedSddl {
  param([Parameter(Mandatory = $true)][object[]]$Rules)
  $rights = @{ FullControl = 'FA'; Read = 'FR' }
  $entries = foreach ($rule in $Rules) {
    Assert-Sid $rule.Sid
    $flags = ''
    if ($rule.Inherited) { $flags = 'OICI' }
    '(A;{0};{1};;;{2})' -f $flags, $rights[$rule.Rights], $rule.Sid
  }
  return ('O:{0}D:P{1}' -f $script:AdministratorsSid, ($entries -join ''))
}

function Get-AdministratorsOnlySddl {
  param([switch]$Folder)
  return (ConvertTo-ProtectedSddl -Rules (Get-AdministratorsOnlyRules -Folder:$Folder))
}

function Get-MaintenanceKeyFileSddl {
  param([Parameter(Mandatory = $true)][string]$AccountSid)
  return (ConvertTo-ProtectedSddl -Rules (Get-MaintenanceKeyFileRules -AccountSid $AccountSid))
}

# Replaces the owner and the whole access list of a file or folder with the SDDL's.
function Set-PathAccess {
  param([Parameter(Mandatory = $true)][string]$Path, [Parameter(Mandatory = $true)][string]$Sddl)
  $acl = Get-Acl -LiteralPath $Path -ErrorAction Stop
  $acl.SetSecurityDescriptorSddlForm($Sddl, [System.Security.AccessControl.AccessControlSections]'Owner, Access')
  Set-Acl -LiteralPath $Path -AclObject $acl -ErrorAction Stop
}

function Protect-AdministratorsOnly {
  param([Parameter(Mandatory = $true)][string]$Path)
  $folder = Test-Path -LiteralPath $Path -PathType Container
  Set-PathAccess -Path $Path -Sddl (Get-AdministratorsOnlySddl -Folder:$folder)
}

function Initialize-MaintenanceStateDirectory {
  foreach ($folder in @((Get-MaintenanceStateDirectory), (Get-MaintenancePath Accounts), (Get-MaintenancePath AuthorizedKeys))) {
    if (-not (Test-Path -LiteralPath $folder -PathType Container)) { [System.IO.Directory]::CreateDirectory($folder) | Out-Null }
    Set-PathAccess -Path $folder -Sddl (Get-AdministratorsOnlySddl -Folder)
  }
}

# --- accounts ---------------------------------------------------------------------------------

# Looked up in the whole list rather than with -Name, so that "no such account" is never
# confused with a failure to read the accounts (which stays an error).
function Get-LocalUserByName {
  param([Parameter(Mandatory = $true)][string]$Name)
  return (@(Get-LocalUser -ErrorAction Stop | Where-Object { $_.Name -eq $Name }) | Select-Object -First 1)
}

function Get-LocalGroupByName {
  param([Parameter(Mandatory = $true)][string]$Name)
  return (@(Get-LocalGroup -ErrorAction Stop | Where-Object { $_.Name -eq $Name }) | Select-Object -First 1)
}

function Test-LocalAccount {
  param([Parameter(Mandatory = $true)][string]$Name)
  return ($null -ne (Get-LocalUserByName -Name $Name))
}

# Identity (the SID) and whether the account carries the maintenance marker as its
# description.
function Get-LocalAccountInfo {
  param([Parameter(Mandatory = $true)][string]$Name)
  $user = Get-LocalUserByName -Name $Name
  if ($null -eq $user) { return $null }
  return [pscustomobject]@{ Identity = [string]$user.SID.Value; Marked = ([string]$user.Description -ceq $script:MaintenanceMarker) }
}

function Get-AccountSid {
  param([Parameter(Mandatory = $true)][string]$Name)
  $account = Get-LocalAccountInfo -Name $Name
  if ($null -eq $account) { throw "the account $Name does not exist" }
  return $account.Identity
}

# True when the characters hold an upper-case and a lower-case letter, a digit and a
# symbol, and not the account's name (Windows' complexity rule asks for less). Looked at
# character by character: the password never becomes a string.
function Test-PasswordComplexity {
  param([Parameter(Mandatory = $true)][char[]]$Characters, [Parameter(Mandatory = $true)][string]$AccountName)
  $upper = $false; $lower = $false; $digit = $false; $symbol = $false
  foreach ($character in $Characters) {
    if ($character -cmatch '[A-Z]') { $upper = $true }
    elseif ($character -cmatch '[a-z]') { $lower = $true }
    elseif ($character -cmatch '[0-9]') { $digit = $true }
    else { $symbol = $true }
  }
  if (-not ($upper -and $lower -and $digit -and $symbol)) { return $false }
  $name = $AccountName.ToLowerInvariant()
  for ($start = 0; $start -le $Characters.Length - $name.Length; $start++) {
    $same = $true
    for ($i = 0; $i -lt $name.Length -and $same; $i++) {
      $same = [char]::ToLowerInvariant($Characters[$start + $i]) -eq $name[$i]
    }
    if ($same) { return $false }
  }
  return $true
}

# A password nobody ever learns (the account logs in by key only), drawn from the
# system's cryptographically secure source and handed over only as a SecureString: it is
# never printed, logged or put on a command line.
function New-MaintenancePassword {
  param([Parameter(Mandatory = $true)][string]$AccountName)
  $alphabet = 'ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789!#%*+-.:=?@_~'
  # Bytes at or above this would favour the alphabet's first characters.
  $limit = 256 - (256 % $alphabet.Length)
  $random = [System.Security.Cryptography.RandomNumberGenerator]::Create()
  $characters = New-Object char[] $script:PasswordLength
  $byte = New-Object byte[] 1
  try {
    do {
      for ($i = 0; $i -lt $characters.Length; $i++) {
        do { $random.GetBytes($byte) } while ($byte[0] -ge $limit)
        $characters[$i] = $alphabet[$byte[0] % $alphabet.Length]
      }
    } until (Test-PasswordComplexity -Characters $characters -AccountName $AccountName)
    $password = New-Object System.Security.SecureString
    foreach ($character in $characters) { $password.AppendChar($character) }
    $password.MakeReadOnly()
    return $password
  } finally {
    [System.Array]::Clear($characters, 0, $characters.Length)
    $random.Dispose()
  }
}

# A key-only account with the marker as its description, expiring at ExpiresAt (Cleanup
# removes it before). Users and groups share one namespace, so a group of that name is
# refused as well.
function New-MaintenanceAccount {
  param(
    [Parameter(Mandatory = $true)][string]$Name,
    [Parameter(Mandatory = $true)][System.DateTimeOffset]$ExpiresAt,
    [Parameter(Mandatory = $true)][string]$Marker
  )
  if ($null -ne (Get-LocalGroupByName -Name $Name)) { throw "username: a group $Name exists already" }
  $password = New-MaintenancePassword -AccountName $Name
  try {
    $user = New-LocalUser -Name $Name -Password $password -Description $Marker `
      -AccountExpires $ExpiresAt.LocalDateTime -PasswordNeverExpires -UserMayNotChangePassword -ErrorAction Stop
  } finally {
    $password.Dispose()
  }
  if ($null -eq $user) { throw "New-LocalUser made no account $Name" }
  return [string]$user.SID.Value
}

# The operator's key as the account's only authorized key, with the access list that
# StrictModes demands (see above).
function Set-MaintenanceAuthorizedKey {
  param([Parameter(Mandatory = $true)][string]$Name, [Parameter(Mandatory = $true)][string]$Path, [Parameter(Mandatory = $true)][string]$KeyLine)
  $sid = Get-AccountSid -Name $Name
  Write-TextFileAtomically -Path $Path -Text ($KeyLine + "`n")
  Set-PathAccess -Path $Path -Sddl (Get-MaintenanceKeyFileSddl -AccountSid $sid)
}

# The maintenance group (the only one the maintenance sshd admits) and, when asked,
# Administrators, named by its SID: its name differs with the system's language.
function Add-MaintenanceGroupMembership {
  param([Parameter(Mandatory = $true)][string]$Name, [Parameter(Mandatory = $true)][bool]$Administrators)
  $sid = Get-AccountSid -Name $Name
  if ($null -eq (Get-LocalGroupByName -Name $script:MaintenanceGroup)) {
    try {
      New-LocalGroup -Name $script:MaintenanceGroup -Description $script:MaintenanceGroupDescription -ErrorAction Stop | Out-Null
    } catch {
      # Another Prepare may have made it in the meantime.
      if ($null -eq (Get-LocalGroupByName -Name $script:MaintenanceGroup)) { throw }
    }
  }
  Add-LocalGroupMember -Name $script:MaintenanceGroup -Member $sid -ErrorAction Stop
  if ($Administrators) { Add-LocalGroupMember -SID $script:AdministratorsSid -Member $sid -ErrorAction Stop }
}

# --- ending an account's sessions ---------------------------------------------------------------

# Windows' sessions API, compiled only when an interactive session has to be ended.
$script:WindowsSessionsSource = @'
using System;
using System.ComponentModel;
using System.Runtime.InteropServices;

public static class MossgateWindowsSessions {
  [DllImport("wtsapi32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
  private static extern bool WTSQuerySessionInformationW(IntPtr server, int sessionId, int infoClass, out IntPtr buffer, out int bytes);
  [DllImport("wtsapi32.dll")]
  private static extern void WTSFreeMemory(IntPtr memory);
  [DllImport("wtsapi32.dll", SetLastError = true)]
  private static extern bool WTSLogoffSession(IntPtr server, int sessionId, bool wait);

  private static string Query(int sessionId, int infoClass) {
    IntPtr buffer;
    int bytes;
    if (!WTSQuerySessionInformationW(IntPtr.Zero, sessionId, infoClass, out buffer, out bytes)) throw new Win32Exception();
    try { return Marshal.PtrToStringUni(buffer); } finally { WTSFreeMemory(buffer); }
  }

  // "DOMAIN\user" of the session (WTSDomainName 7, WTSUserName 5), or "" when nobody is logged on.
  public static string GetUser(int sessionId) {
    string user = Query(sessionId, 5);
    if (String.IsNullOrEmpty(user)) return "";
    return Query(sessionId, 7) + "\\" + user;
  }

  public static void Logoff(int sessionId) {
    if (!WTSLogoffSession(IntPtr.Zero, sessionId, true)) throw new Win32Exception();
  }
}
'@

function Initialize-WindowsSessionsType {
  if ($null -eq ('MossgateWindowsSessions' -as [type])) { Add-Type -TypeDefinition $script:WindowsSessionsSource }
}

function Get-WindowsSessionUser {
  param([Parameter(Mandatory = $true)][int]$SessionId)
  Initialize-WindowsSessionsType
  return [MossgateWindowsSessions]::GetUser($SessionId)
}

function Stop-WindowsSession {
  param([Parameter(Mandatory = $true)][int]$SessionId)
  Initialize-WindowsSessionsType
  [MossgateWindowsSessions]::Logoff($SessionId)
}

# How Get-Process -IncludeUserName names a local account's processes.
function Get-AccountProcessOwner {
  param([Parameter(Mandatory = $true)][string]$Name)
  return ($env:COMPUTERNAME + '\' + $Name)
}

# One call for all processes with their owners: fast enough for Cleanup's time limit,
# where asking each process for its owner through CIM is not.
function Get-AccountProcesses {
  param([Parameter(Mandatory = $true)][string]$Owner)
  return @(Get-Process -IncludeUserName -ErrorAction Stop | Where-Object { $_.UserName -eq $Owner })
}

# Logs off the interactive sessions (not session 0, where services and SSH logons run)
# that belong to the account. A session where the account merely runs a process belongs
# to someone else and stays.
function Stop-AccountInteractiveSessions {
  param([Parameter(Mandatory = $true)][string]$Owner, [object[]]$Processes = @())
  $sessions = @($Processes | Where-Object { $_.SessionId -ne 0 } | ForEach-Object { [int]$_.SessionId } | Sort-Object -Unique)
  foreach ($session in $sessions) {
    # A session that ended meanwhile cannot be asked about; its processes are ended below.
    try { $user = Get-WindowsSessionUser -SessionId $session } catch { continue }
    if ($user -eq $Owner) { Stop-WindowsSession -SessionId $session }
  }
}

# Ends the account's logon sessions and every process it owns (its SSH sessions among
# them) until none is left.
function Stop-AccountSessions {
  param([Parameter(Mandatory = $true)][string]$Name)
  $owner = Get-AccountProcessOwner -Name $Name
  Stop-AccountInteractiveSessions -Owner $owner -Processes @(Get-AccountProcesses -Owner $owner)
  for ($round = 0; $round -lt $script:SessionStopRounds; $round++) {
    $processes = @(Get-AccountProcesses -Owner $owner)
    if ($processes.Count -eq 0) { return }
    # A process may end by itself meanwhile; what is left is tried again.
    foreach ($process in $processes) { Stop-Process -Id $process.Id -Force -ErrorAction SilentlyContinue }
    Start-Sleep -Milliseconds $script:RoundMilliseconds
  }
  throw "the processes of $Name do not end"
}

# Removing an account leaves its profile (C:\Users\<name> and its registry entry):
# the profile is deleted through CIM, which removes both. A profile is still loaded for a
# moment after the account's last process has ended.
function Remove-AccountProfile {
  param([Parameter(Mandatory = $true)][string]$Sid)
  Assert-Sid $Sid
  $filter = "SID='$Sid'"
  for ($round = 0; $round -lt $script:ProfileUnloadRounds; $round++) {
    $profiles = @(Get-CimInstance -ClassName Win32_UserProfile -Filter $filter -ErrorAction Stop)
    if ($profiles.Count -eq 0) { return }
    if (-not ($profiles | Where-Object { $_.Loaded })) {
      $profiles | Remove-CimInstance -ErrorAction Stop
      return
    }
    Start-Sleep -Milliseconds $script:RoundMilliseconds
  }
  throw "the profile of $Sid stays loaded"
}

# The profile goes first: if that fails the account is still there, still recorded, and
# the next Cleanup or Sweep tries both again.
function Remove-MaintenanceAccount {
  param([Parameter(Mandatory = $true)][string]$Name, [Parameter(Mandatory = $true)][string]$Identity)
  Assert-Sid $Identity
  Remove-AccountProfile -Sid $Identity
  Remove-LocalUser -SID $Identity -ErrorAction Stop
}

# --- the maintenance sshd ---------------------------------------------------------------------

# OpenSSH's folder as this process sees it: a 32-bit PowerShell on 64-bit Windows finds
# the real System32 only as Sysnative. A service is always given the real path.
function Get-OpenSshDirectory {
  param([switch]$ForService)
  $system = 'System32'
  if (-not $ForService -and [System.Environment]::Is64BitOperatingSystem -and -not [System.Environment]::Is64BitProcess) {
    $system = 'Sysnative'
  }
  return (Join-Path (Join-Path $env:SystemRoot $system) 'OpenSSH')
}

function Get-OpenSshProgramPath {
  param([Parameter(Mandatory = $true)][string]$Program, [switch]$ForService)
  return (Join-Path (Get-OpenSshDirectory -ForService:$ForService) $Program)
}

function Test-OpenSshServerInstalled {
  return (Test-Path -LiteralPath (Get-OpenSshProgramPath 'sshd.exe') -PathType Leaf)
}

# Installs Windows' optional feature OpenSSH Server. Called only by the settings window,
# once the administrator has agreed: nothing installs it silently.
function Install-OpenSshServerCapability {
  Add-WindowsCapability -Online -Name $script:OpenSshServerCapability -ErrorAction Stop | Out-Null
}

function Assert-OpenSshProgram {
  param([Parameter(Mandatory = $true)][string]$Program)
  $path = Get-OpenSshProgramPath $Program
  if (-not (Test-Path -LiteralPath $path -PathType Leaf)) {
    throw "OpenSSH Server is not installed ($path is missing): install it from the SSH maintenance settings"
  }
  return $path
}

# Made once, so its fingerprint stays the same across enables; its access list is set
# every time (sshd refuses a private key that others can read).
function New-MaintenanceHostKey {
  $key = Get-MaintenancePath HostKey
  if (-not (Test-Path -LiteralPath $key -PathType Leaf)) {
    # -N '' is an empty passphrase; Invoke-NativeProgram keeps it as "" on the command line.
    Invoke-NativeProgramChecked -FilePath (Assert-OpenSshProgram 'ssh-keygen.exe') -ArgumentList @(
      '-q', '-t', 'ed25519', '-N', '', '-C', 'mossgate-ssh-maintenance', '-f', $key) | Out-Null
  }
  Set-PathAccess -Path $key -Sddl (Get-AdministratorsOnlySddl)
}

# The configuration, then sshd's own check of it. The keys' pattern is written with a
# backslash as Windows paths are; the configuration gets forward slashes.
function Write-MaintenanceSshdConfig {
  $sshd = Assert-OpenSshProgram 'sshd.exe'
  $config = Get-MaintenancePath SshdConfig
  $text = Get-MaintenanceSshdConfigText -HostKey (Get-MaintenancePath HostKey) `
    -AuthorizedKeys ((Get-MaintenancePath AuthorizedKeys) + '\%u') `
    -PidFile (Join-Path (Get-MaintenanceStateDirectory) 'sshd.pid')
  Write-TextFileAtomically -Path $config -Text $text
  Set-PathAccess -Path $config -Sddl (Get-AdministratorsOnlySddl)
  Invoke-NativeProgramChecked -FilePath $sshd -ArgumentList @('-t', '-f', $config) | Out-Null
}

# The service's command line: sshd.exe in the foreground as a service, with our
# configuration only.
function Get-MaintenanceSshdBinaryPath {
  return ('"{0}" -f "{1}"' -f (Get-OpenSshProgramPath 'sshd.exe' -ForService), (Get-MaintenancePath SshdConfig))
}

function Get-MaintenanceSshdService {
  return (Get-CimInstance -ClassName Win32_Service -Filter ("Name='{0}'" -f $script:SshdServiceName) -ErrorAction Stop)
}

function Get-ServiceControlPath {
  return (Join-Path (Join-Path $env:SystemRoot 'System32') 'sc.exe')
}

# The service "MossgateSSHMaintenance" (LocalSystem, automatic start, restarted when it
# fails), made or corrected, then started. Running it again changes nothing.
function Install-MaintenanceSshd {
  Assert-OpenSshProgram 'sshd.exe' | Out-Null
  $binaryPath = Get-MaintenanceSshdBinaryPath
  $service = Get-MaintenanceSshdService
  if ($null -eq $service) {
    New-Service -Name $script:SshdServiceName -BinaryPathName $binaryPath -DisplayName $script:SshdServiceDisplayName `
      -Description $script:SshdServiceDescription -StartupType Automatic -ErrorAction Stop | Out-Null
    Invoke-NativeProgramChecked -FilePath (Get-ServiceControlPath) -ArgumentList @(
      'failure', $script:SshdServiceName, 'reset=', '86400', 'actions=', 'restart/5000/restart/5000/restart/5000') | Out-Null
  } elseif ($service.PathName -ne $binaryPath -or $service.StartMode -ne 'Auto') {
    $change = Invoke-CimMethod -InputObject $service -MethodName Change -Arguments @{ PathName = $binaryPath; StartMode = 'Automatic' } -ErrorAction Stop
    if ($change.ReturnValue -ne 0) { throw "the service $($script:SshdServiceName) cannot be changed: error $($change.ReturnValue)" }
  }
  Start-Service -Name $script:SshdServiceName -ErrorAction Stop
}

# Stops and deletes the service; the configuration and the host key stay for the next
# enable. 1060: no such service; 1072: already marked for deletion.
function Remove-MaintenanceSshd {
  $service = Get-MaintenanceSshdService
  if ($null -eq $service) { return }
  if ($service.State -ne 'Stopped') { Stop-Service -Name $script:SshdServiceName -Force -ErrorAction Stop }
  $run = Invoke-NativeProgram -FilePath (Get-ServiceControlPath) -ArgumentList @('delete', $script:SshdServiceName)
  if ($run.ExitCode -ne 0 -and $run.ExitCode -ne 1060 -and $run.ExitCode -ne 1072) {
    throw "sc.exe delete $($script:SshdServiceName): exit status $($run.ExitCode)"
  }
}

function Test-MaintenanceSshdRunning {
  $service = Get-MaintenanceSshdService
  return ($null -ne $service -and $service.State -eq 'Running')
}

# --- the rest -----------------------------------------------------------------------------------

# Membership of Administrators by SID, as the token has it when elevated.
function Test-RunningElevated {
  $principal = New-Object System.Security.Principal.WindowsPrincipal([System.Security.Principal.WindowsIdentity]::GetCurrent())
  return $principal.IsInRole((New-Object System.Security.Principal.SecurityIdentifier($script:AdministratorsSid)))
}

function Get-ClientExecutableName { return 'mossgate-client.exe' }
function Get-FrpcExecutableName { return 'frpc.exe' }
function Get-DefaultClientDataDirectory { return (Join-Path $env:ProgramData 'Mossgate') }
