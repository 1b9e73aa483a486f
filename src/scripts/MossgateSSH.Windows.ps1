# The Windows back-end of the maintenance scripts (Windows PowerShell 5.1, elevated or as
# LocalSystem): accounts through the LocalAccounts cmdlets, access lists set by SID, and
# the maintenance sshd as a service of its own that runs OpenSSH Server's sshd.exe with
# the configuration of the state directory. Of the machine's own sshd (the service "sshd"
# and %ProgramData%\ssh) only its configuration is changed, and only by marked lines that
# refuse maintenance accounts while any exists. Programs are run by their full path with
# their arguments passed as they are (Invoke-NativeProgram), never through a shell.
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
# How many passes Stop-AccountProcesses makes over the account's processes (pausing after
# a pass that ended none), and how long Remove-AccountProfile waits for a profile to be
# unloaded, before giving up.
$script:ProcessStopRounds = 60
$script:ProcessPauseMilliseconds = 50
$script:ProfileUnloadRounds = 20
$script:RoundMilliseconds = 250
# How deep Remove-AccountLeftovers looks into the folders every account may write to.
$script:LeftoverDepth = 32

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
# refused as well. Its SID is never handed out again, to this account or any other:
# Windows gives each new account the next relative id of the machine's and never reuses
# one, so nothing the account owned, and no record of it, can ever mean another account.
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

# --- ending an account's processes ------------------------------------------------------------

# What the scripts ask of Windows directly, compiled only when it is needed: the sessions
# API, the owner of every process, ending processes through handles, and the owner and
# deletion of a file or folder itself (never of what a link points to).
$script:WindowsNativeSource = @'
using System;
using System.Collections.Generic;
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

public sealed class MossgateProcessOwner {
  public int Id;
  public int SessionId;
  public string OwnerSid;
}

public static class MossgateWindowsProcesses {
  [StructLayout(LayoutKind.Sequential)]
  private struct WTS_PROCESS_INFO { public int SessionId; public int ProcessId; public IntPtr ProcessName; public IntPtr UserSid; }

  [DllImport("wtsapi32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
  private static extern bool WTSEnumerateProcessesW(IntPtr server, int reserved, int version, out IntPtr info, out int count);
  [DllImport("wtsapi32.dll")]
  private static extern void WTSFreeMemory(IntPtr memory);
  [DllImport("advapi32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
  private static extern bool ConvertSidToStringSidW(IntPtr sid, out IntPtr text);
  [DllImport("kernel32.dll")]
  private static extern IntPtr LocalFree(IntPtr memory);
  [DllImport("kernel32.dll", SetLastError = true)]
  private static extern IntPtr OpenProcess(int access, bool inherit, int processId);
  [DllImport("kernel32.dll", SetLastError = true)]
  private static extern bool TerminateProcess(IntPtr process, int exitCode);
  [DllImport("kernel32.dll")]
  private static extern int WaitForSingleObject(IntPtr handle, int milliseconds);
  [DllImport("kernel32.dll")]
  private static extern bool CloseHandle(IntPtr handle);

  private const int PROCESS_TERMINATE = 0x0001;
  private const int PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
  private const int SYNCHRONIZE = 0x00100000;

  internal static string SidText(IntPtr sid) {
    if (sid == IntPtr.Zero) return "";
    IntPtr text;
    if (!ConvertSidToStringSidW(sid, out text)) throw new Win32Exception();
    try { return Marshal.PtrToStringUni(text); } finally { LocalFree(text); }
  }

  // Every process with the user of its token, as the terminal services report it: they
  // read it as SYSTEM, so a process that refuses this caller is listed all the same.
  public static MossgateProcessOwner[] List() {
    IntPtr info;
    int count;
    if (!WTSEnumerateProcessesW(IntPtr.Zero, 0, 1, out info, out count)) throw new Win32Exception();
    try {
      var owners = new MossgateProcessOwner[count];
      int size = Marshal.SizeOf(typeof(WTS_PROCESS_INFO));
      for (int i = 0; i < count; i++) {
        var one = (WTS_PROCESS_INFO)Marshal.PtrToStructure(new IntPtr(info.ToInt64() + (long)i * size), typeof(WTS_PROCESS_INFO));
        owners[i] = new MossgateProcessOwner { Id = one.ProcessId, SessionId = one.SessionId, OwnerSid = SidText(one.UserSid) };
      }
      return owners;
    } finally {
      WTSFreeMemory(info);
    }
  }

  // Ends those of the listed processes that still belong to the SID. A handle is opened
  // to each first, then the processes are listed again: a process id is not handed out
  // again while a handle to its process is open, so one still listed under the SID is
  // the process behind the handle, never a newcomer that got a freed id. Waits up to a
  // second for the ended ones to be gone and gives how many were ended.
  public static int End(int[] ids, string sid) {
    MossgateWindowsFiles.EnablePrivileges();
    var handles = new Dictionary<int, IntPtr>();
    int ended = 0;
    try {
      foreach (int id in ids) {
        if (handles.ContainsKey(id)) continue;
        IntPtr handle = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, false, id);
        if (handle != IntPtr.Zero) handles[id] = handle;
      }
      var ending = new List<IntPtr>();
      foreach (MossgateProcessOwner owner in List()) {
        IntPtr handle;
        if (owner.OwnerSid == sid && handles.TryGetValue(owner.Id, out handle) && TerminateProcess(handle, 1)) {
          ending.Add(handle);
          ended++;
        }
      }
      int deadline = Environment.TickCount + 1000;
      foreach (IntPtr handle in ending) {
        int left = deadline - Environment.TickCount;
        WaitForSingleObject(handle, left > 0 ? left : 0);
      }
    } finally {
      foreach (IntPtr handle in handles.Values) CloseHandle(handle);
    }
    return ended;
  }
}

public static class MossgateWindowsFiles {
  [StructLayout(LayoutKind.Sequential)]
  private struct LUID { public uint Low; public int High; }
  [StructLayout(LayoutKind.Sequential)]
  private struct TOKEN_PRIVILEGES { public int Count; public LUID Luid; public int Attributes; }

  [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
  private static extern IntPtr CreateFileW(string path, int access, int share, IntPtr security, int disposition, int flags, IntPtr template);
  [DllImport("kernel32.dll")]
  private static extern bool CloseHandle(IntPtr handle);
  [DllImport("advapi32.dll", SetLastError = true)]
  private static extern int GetSecurityInfo(IntPtr handle, int type, int info, out IntPtr owner, IntPtr group, IntPtr dacl, IntPtr sacl, out IntPtr descriptor);
  [DllImport("kernel32.dll")]
  private static extern IntPtr LocalFree(IntPtr memory);
  [DllImport("kernel32.dll", SetLastError = true)]
  private static extern bool SetFileInformationByHandle(IntPtr handle, int infoClass, ref int info, int size);
  [DllImport("kernel32.dll")]
  private static extern IntPtr GetCurrentProcess();
  [DllImport("advapi32.dll", SetLastError = true)]
  private static extern bool OpenProcessToken(IntPtr process, int access, out IntPtr token);
  [DllImport("advapi32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
  private static extern bool LookupPrivilegeValueW(string system, string name, out LUID luid);
  [DllImport("advapi32.dll", SetLastError = true)]
  private static extern bool AdjustTokenPrivileges(IntPtr token, bool disableAll, ref TOKEN_PRIVILEGES state, int size, IntPtr previous, IntPtr returned);
  [DllImport("advapi32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
  private static extern bool ConvertStringSecurityDescriptorToSecurityDescriptorW(string sddl, int revision, out IntPtr descriptor, IntPtr size);
  [DllImport("advapi32.dll", SetLastError = true)]
  private static extern bool GetSecurityDescriptorOwner(IntPtr descriptor, out IntPtr owner, out bool defaulted);
  [DllImport("advapi32.dll", SetLastError = true)]
  private static extern bool GetSecurityDescriptorDacl(IntPtr descriptor, out bool present, out IntPtr dacl, out bool defaulted);
  [DllImport("advapi32.dll", SetLastError = true)]
  private static extern int SetSecurityInfo(IntPtr handle, int type, int info, IntPtr owner, IntPtr group, IntPtr dacl, IntPtr sacl);

  private const int READ_CONTROL = 0x00020000;
  private const int DELETE = 0x00010000;
  private const int WRITE_DAC = 0x00040000;
  private const int WRITE_OWNER = 0x00080000;
  private const int DACL_SECURITY_INFORMATION = 4;
  private const int PROTECTED_DACL_SECURITY_INFORMATION = unchecked((int)0x80000000);
  private const int SHARE_ALL = 7;
  private const int OPEN_EXISTING = 3;
  // Backup semantics (needed for folders; with the backup and restore privileges it
  // passes the access lists), and the link itself rather than its target.
  private const int FLAGS = 0x02000000 | 0x00200000;
  private const int SE_FILE_OBJECT = 1;
  private const int OWNER_SECURITY_INFORMATION = 1;
  private static readonly IntPtr Invalid = new IntPtr(-1);

  // The backup, restore and debug privileges of an elevated caller or of SYSTEM, switched
  // on so that an entry or a process whose access list shuts out administrators is still
  // read, changed and removed, or ended.
  public static void EnablePrivileges() {
    IntPtr token;
    if (!OpenProcessToken(GetCurrentProcess(), 0x0020 | 0x0008, out token)) return;
    try {
      foreach (string name in new[] { "SeBackupPrivilege", "SeRestorePrivilege", "SeDebugPrivilege" }) {
        var state = new TOKEN_PRIVILEGES { Count = 1, Attributes = 2 };
        if (LookupPrivilegeValueW(null, name, out state.Luid)) AdjustTokenPrivileges(token, false, ref state, 0, IntPtr.Zero, IntPtr.Zero);
      }
    } finally {
      CloseHandle(token);
    }
  }

  private static IntPtr Open(string path, int access) {
    IntPtr handle = CreateFileW(path, access, SHARE_ALL, IntPtr.Zero, OPEN_EXISTING, FLAGS, IntPtr.Zero);
    if (handle == Invalid) throw new Win32Exception(Marshal.GetLastWin32Error(), path);
    return handle;
  }

  public static string GetOwnerSid(string path) {
    IntPtr handle = Open(path, READ_CONTROL);
    try {
      IntPtr owner, descriptor;
      int status = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, out owner, IntPtr.Zero, IntPtr.Zero, IntPtr.Zero, out descriptor);
      if (status != 0) throw new Win32Exception(status, path);
      try { return MossgateWindowsProcesses.SidText(owner); } finally { LocalFree(descriptor); }
    } finally {
      CloseHandle(handle);
    }
  }

  // Gives the entry itself the owner and the protected access list of the SDDL, without
  // reading what it has now (its list may not let administrators read it).
  public static void SetOwnerAndAccess(string path, string sddl) {
    IntPtr descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, 1, out descriptor, IntPtr.Zero)) throw new Win32Exception();
    try {
      IntPtr owner, dacl;
      bool defaulted, present;
      if (!GetSecurityDescriptorOwner(descriptor, out owner, out defaulted)) throw new Win32Exception();
      if (!GetSecurityDescriptorDacl(descriptor, out present, out dacl, out defaulted)) throw new Win32Exception();
      IntPtr handle = Open(path, WRITE_DAC | WRITE_OWNER);
      try {
        int info = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
        int status = SetSecurityInfo(handle, SE_FILE_OBJECT, info, owner, IntPtr.Zero, dacl, IntPtr.Zero);
        if (status != 0) throw new Win32Exception(status, path);
      } finally {
        CloseHandle(handle);
      }
    } finally {
      LocalFree(descriptor);
    }
  }

  // Deletes a file, an empty folder or a link itself. The extended disposition (delete
  // at once, even when read-only) first; Windows before 10 1809 knows only the plain one.
  public static void Delete(string path) {
    IntPtr handle = Open(path, DELETE);
    try {
      int flags = 0x1 | 0x2 | 0x10;
      if (SetFileInformationByHandle(handle, 21, ref flags, 4)) return;
      int delete = 1;
      if (!SetFileInformationByHandle(handle, 4, ref delete, 4)) throw new Win32Exception(Marshal.GetLastWin32Error(), path);
    } finally {
      CloseHandle(handle);
    }
  }
}
'@

function Initialize-WindowsNativeTypes {
  if ($null -eq ('MossgateWindowsFiles' -as [type])) { Add-Type -TypeDefinition $script:WindowsNativeSource }
}

function Get-WindowsSessionUser {
  param([Parameter(Mandatory = $true)][int]$SessionId)
  Initialize-WindowsNativeTypes
  return [MossgateWindowsSessions]::GetUser($SessionId)
}

function Stop-WindowsSession {
  param([Parameter(Mandatory = $true)][int]$SessionId)
  Initialize-WindowsNativeTypes
  [MossgateWindowsSessions]::Logoff($SessionId)
}

# Every process with its session and the SID its token runs as.
function Get-ProcessOwnerTable {
  Initialize-WindowsNativeTypes
  return @([MossgateWindowsProcesses]::List())
}

# Ends those of the listed processes that still run as the SID; gives how many it ended.
function Stop-ListedProcesses {
  param([Parameter(Mandatory = $true)][string]$Sid, [Parameter(Mandatory = $true)][int[]]$Ids)
  Initialize-WindowsNativeTypes
  return [MossgateWindowsProcesses]::End($Ids, $Sid)
}

function Get-AccountProcesses {
  param([Parameter(Mandatory = $true)][string]$Sid)
  return @(Get-ProcessOwnerTable | Where-Object { $_.OwnerSid -eq $Sid })
}

# How the sessions API names a local account.
function Get-AccountSessionUser {
  param([Parameter(Mandatory = $true)][string]$Name)
  return ($env:COMPUTERNAME + '\' + $Name)
}

# Logs off the interactive sessions (not session 0, where services and SSH logons run)
# that belong to the account. A session where the account merely runs a process belongs
# to someone else and stays.
function Stop-AccountInteractiveSessions {
  param([Parameter(Mandatory = $true)][string]$Name, [object[]]$Processes = @())
  $owner = Get-AccountSessionUser -Name $Name
  $sessions = @($Processes | Where-Object { $_.SessionId -ne 0 } | ForEach-Object { [int]$_.SessionId } | Sort-Object -Unique)
  foreach ($session in $sessions) {
    # A session that ended meanwhile cannot be asked about; its processes are ended below.
    try { $user = Get-WindowsSessionUser -SessionId $session } catch { continue }
    if ($user -eq $owner) { Stop-WindowsSession -SessionId $session }
  }
}

# No new logon for the account: disabled, and expired now. A disabled account cannot log
# on again, through sshd (which logs the account on for each connection) or otherwise.
function Disable-MaintenanceAccountLogin {
  param([Parameter(Mandatory = $true)][string]$Name)
  $sid = Get-AccountSid -Name $Name
  Disable-LocalUser -SID $sid -ErrorAction Stop
  Set-LocalUser -SID $sid -AccountExpires ([System.DateTime]::Now) -ErrorAction Stop
}

# Ends every process of the account (its SSH sessions among them) and logs off its
# sessions, pass after pass, until a whole pass finds none; fails while any remains.
#
# Why this ends the account's processes for good, once its logon is disabled: a process
# runs with the token of its creator, so whatever the account's processes start is the
# account's too and listed under its SID, however the ids hop. A process that starts a
# child and exits is never at the id that was listed, but every pass ends what it lists
# and the next pass finds the child; the pass that finds no process of the SID is a
# moment when the account has none, and since it can no longer log on, nothing can make
# one again. The passes are bounded, and an account whose processes keep going (or
# refuse to end) keeps the account and its record for the next try. A job object would
# end all of them at once, but the sessions sshd starts for the account are not ours to
# put in one. (An account that is an administrator can hand work to other accounts, for
# instance through services or tasks; what runs as another account is not its own.)
function Stop-AccountProcesses {
  param([Parameter(Mandatory = $true)][string]$Name, [Parameter(Mandatory = $true)][string]$Identity)
  Assert-Sid $Identity
  for ($round = 0; $round -lt $script:ProcessStopRounds; $round++) {
    $processes = @(Get-AccountProcesses -Sid $Identity)
    if ($processes.Count -eq 0) { return }
    Stop-AccountInteractiveSessions -Name $Name -Processes $processes
    # What is no longer there, or is no longer the account's, is left alone; the next
    # pass finds whatever came of it.
    $ended = Stop-ListedProcesses -Sid $Identity -Ids @($processes | ForEach-Object { [int]$_.Id })
    if ($ended -eq 0) { Start-Sleep -Milliseconds $script:ProcessPauseMilliseconds }
  }
  throw "the processes of $Name do not end"
}

# --- what an account leaves outside its profile ------------------------------------------------
#
# Its profile goes with Remove-MaintenanceAccount. What else a standard account can make
# that outlives it: tasks of the task scheduler that run as the account, and files and
# folders in the folders every account may write to, the machine's temporary folder
# (%SystemRoot%\Temp), %ProgramData% (where a folder made first keeps its maker as
# owner, and with it the say over what programs later put there) and the public profile
# (%PUBLIC%, which every user sees). Kernel objects (shared memory, pipes, mutexes) end
# with their last handle, so none outlives the account's processes, and a SID is never
# handed out again, so nothing the account owned ever passes to another account.

function Get-LeftoverFolders {
  $folders = @()
  if ($env:SystemRoot) { $folders += (Join-Path $env:SystemRoot 'Temp') }
  if ($env:ProgramData) { $folders += $env:ProgramData }
  if ($env:PUBLIC) { $folders += $env:PUBLIC }
  return $folders
}

# The folder's entries below it, deepest first, and each entry the SID owns removed: a
# file or a link itself (a link is never followed, so nothing leads the removal
# elsewhere), a folder once it is empty. A folder of the account's is first handed to
# administrators (owner and protected access list): from then on nobody else may change
# what is in it while it is gone through, and what others put there stays, in a folder
# that no access list of the account's rules any more. With the backup privilege every
# folder can be listed and every owner read; a folder that still cannot be listed, or an
# entry whose owner cannot be read, is passed over rather than failing every removal
# after it (only a caller without that privilege meets them). Gives the entries it
# could not remove or hand over. The owner and the removal go straight to the native
# type: this runs for every entry of those folders, where a function call per entry
# would cost more than the work.
function Remove-EntriesOwnedBy {
  param([Parameter(Mandatory = $true)][string]$Folder, [Parameter(Mandatory = $true)][string]$Sid, [int]$Depth = 0)
  $failed = @()
  try { $entries = (New-Object System.IO.DirectoryInfo($Folder)).GetFileSystemInfos() } catch { return $failed }
  $handOver = Get-AdministratorsOnlySddl -Folder
  foreach ($entry in $entries) {
    $path = $entry.FullName
    $isFolder = ($entry -is [System.IO.DirectoryInfo]) -and ($entry.Attributes -band [System.IO.FileAttributes]::ReparsePoint) -eq 0
    try { $mine = [MossgateWindowsFiles]::GetOwnerSid($path) -eq $Sid } catch { $mine = $false }
    try {
      if ($mine -and $isFolder) { [MossgateWindowsFiles]::SetOwnerAndAccess($path, $handOver) }
    } catch {
      $failed += $path
      continue
    }
    if ($isFolder -and $Depth -lt $script:LeftoverDepth) {
      $failed += @(Remove-EntriesOwnedBy -Folder $path -Sid $Sid -Depth ($Depth + 1))
    }
    if (-not $mine) { continue }
    try {
      if (-not $isFolder -or (New-Object System.IO.DirectoryInfo($path)).GetFileSystemInfos().Count -eq 0) {
        [MossgateWindowsFiles]::Delete($path)
      }
    } catch {
      $failed += $path
    }
  }
  return $failed
}

function Get-AccountScheduledTasks {
  param([Parameter(Mandatory = $true)][string]$Name, [Parameter(Mandatory = $true)][string]$Identity)
  # A task names its account as it was registered: by name, with or without the
  # machine's name, or by SID.
  $names = @($Name, (Get-AccountSessionUser -Name $Name), $Identity)
  return @(Get-ScheduledTask -ErrorAction Stop | Where-Object { $null -ne $_.Principal -and $names -contains [string]$_.Principal.UserId })
}

# The account's tasks, then what it owns in the folders above. Fails (and the account
# and its record stay for the next try) while anything of it is left there.
function Remove-AccountLeftovers {
  param([Parameter(Mandatory = $true)][string]$Name, [Parameter(Mandatory = $true)][string]$Identity)
  Assert-Sid $Identity
  foreach ($task in Get-AccountScheduledTasks -Name $Name -Identity $Identity) {
    Unregister-ScheduledTask -TaskName $task.TaskName -TaskPath $task.TaskPath -Confirm:$false -ErrorAction Stop
  }
  Initialize-WindowsNativeTypes
  [MossgateWindowsFiles]::EnablePrivileges()
  $failed = @()
  foreach ($folder in Get-LeftoverFolders) {
    if (Test-Path -LiteralPath $folder -PathType Container) { $failed += @(Remove-EntriesOwnedBy -Folder $folder -Sid $Identity) }
  }
  if ($failed.Count -gt 0) { throw "what $Name left cannot be removed: $($failed -join ', ')" }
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

# --- the machine's own sshd refuses maintenance accounts -----------------------------------------
#
# Where OpenSSH Server's own service ("sshd", configured by %ProgramData%\ssh\sshd_config)
# is installed, a maintenance account could log in through it, around the tunnel. While
# any maintenance account exists, its configuration therefore carries a marked
# "DenyGroups mossgate-maintenance": Windows' sshd has no folder of drop-ins, so the
# line goes into the file itself.
#   - It goes at the very top, before any Match block (a line after a Match applies only
#     inside it), and again as the first line of each Match block: a Match block that
#     sets DenyGroups of its own replaces the global list for the connections it
#     matches, while lines within one block add up.
#   - Windows' sshd matches groups by name, in lower case, and names a local group
#     without the machine's name: the maintenance group's name is all lower case.
#   - Only the marked lines are added and taken out again; every other byte of the file
#     stays as it is (its line ending, its byte order mark if it has one), so the file
#     without them is the administrator's own, byte for byte. The bytes are handled as
#     Latin-1 text, which maps each byte to one character and back.
#   - The new file is checked with that sshd's "-t" before it replaces the old one (in one
#     step, which keeps the file's access list); a file that sshd refused already is
#     not made worse by the lines. The running service is restarted to read it.

$script:SystemSshdServiceName = 'sshd'
$script:SystemSshdRefusalMarker = '# Mossgate SSH maintenance: maintenance accounts log in only through the maintenance sshd'

function Get-SystemSshdConfigPath {
  return (Join-Path (Join-Path $env:ProgramData 'ssh') 'sshd_config')
}

function Get-SystemSshdService {
  return (Get-CimInstance -ClassName Win32_Service -Filter ("Name='{0}'" -f $script:SystemSshdServiceName) -ErrorAction Stop)
}

function Get-ByteTextEncoding {
  return [System.Text.Encoding]::GetEncoding(28591)
}

# The executable of a service's command line (quoted or not), or $null.
function Get-ServiceExecutablePath {
  param([AllowEmptyString()][string]$PathName)
  if ($PathName -match '^\s*"([^"]+)"') { return $Matches[1] }
  if ($PathName -match '^\s*(.+?\.exe)(\s|\z)') { return $Matches[1] }
  return $null
}

function Get-SystemSshdRefusalLines {
  param([Parameter(Mandatory = $true)][string]$LineEnd)
  return ($script:SystemSshdRefusalMarker + $LineEnd + 'DenyGroups ' + $script:MaintenanceGroup + $LineEnd)
}

# The text without the marked lines.
function Remove-SystemSshdRefusal {
  param([Parameter(Mandatory = $true)][AllowEmptyString()][string]$Text)
  # At a line's start, or right after the byte order mark that opens the file.
  $pattern = '(?m)(^|(?<=\A\u00EF\u00BB\u00BF))' + [regex]::Escape($script:SystemSshdRefusalMarker) + '\r?\nDenyGroups ' + [regex]::Escape($script:MaintenanceGroup) + '\r?\n'
  return ([regex]::Replace($Text, $pattern, ''))
}

# The text with the marked lines at the top (after a byte order mark) and after each
# Match line that has a line after it.
function Add-SystemSshdRefusal {
  param([Parameter(Mandatory = $true)][AllowEmptyString()][string]$Text)
  $lineEnd = "`n"
  if ($Text.Contains("`r`n")) { $lineEnd = "`r`n" }
  $lines = Get-SystemSshdRefusalLines -LineEnd $lineEnd
  $inMatches = [regex]::Replace($Text, '(?im)^[ \t]*match[ \t=][^\n]*\n', { param($match) $match.Value + $lines })
  $bom = [string][char]0xEF + [char]0xBB + [char]0xBF
  $at = 0
  if ($inMatches.StartsWith($bom, [System.StringComparison]::Ordinal)) { $at = 3 }
  return $inMatches.Insert($at, $lines)
}

# sshd's check of a configuration; the first line of its complaint, or $null.
function Get-SshdConfigComplaint {
  param([Parameter(Mandatory = $true)][string]$Sshd, [Parameter(Mandatory = $true)][string]$Config)
  $run = Invoke-NativeProgram -FilePath $Sshd -ArgumentList @('-t', '-f', $Config)
  if ($run.ExitCode -eq 0) { return $null }
  $first = @(($run.Error + "`n" + $run.Output) -split "`n" | Where-Object { $_.Trim() -ne '' })
  if ($first.Count -gt 0) { return $first[0].Trim() }
  return "exit status $($run.ExitCode)"
}

# Puts the bytes in place of the configuration: a file beside it, written and flushed,
# checked by sshd when asked, then moved over the configuration in one step.
function Set-SystemSshdConfigBytes {
  param([Parameter(Mandatory = $true)][string]$Config, [Parameter(Mandatory = $true)][byte[]]$Bytes, [string]$CheckWith = '')
  $temporary = Join-Path (Split-Path -Parent $Config) ('.mossgate-' + [System.Guid]::NewGuid().ToString('N'))
  try {
    $stream = New-Object System.IO.FileStream($temporary, [System.IO.FileMode]::CreateNew, [System.IO.FileAccess]::Write)
    try {
      $stream.Write($Bytes, 0, $Bytes.Length)
      $stream.Flush($true)
    } finally {
      $stream.Dispose()
    }
    if ($CheckWith) {
      $complaint = Get-SshdConfigComplaint -Sshd $CheckWith -Config $temporary
      if ($null -ne $complaint -and $null -eq (Get-SshdConfigComplaint -Sshd $CheckWith -Config $Config)) {
        throw "the machine's sshd does not accept $Config with the maintenance accounts refused: $complaint"
      }
    }
    [System.IO.File]::Replace($temporary, $Config, [NullString]::Value)
  } finally {
    if (Test-Path -LiteralPath $temporary) { Remove-Item -LiteralPath $temporary -Force }
  }
}

# The marked lines put in (Needed) or taken out, where a system OpenSSH Server is
# installed; a file already as it should be is not touched.
function Sync-SystemSshdRefusal {
  param([Parameter(Mandatory = $true)][bool]$Needed)
  $config = Get-SystemSshdConfigPath
  if (-not (Test-Path -LiteralPath $config -PathType Leaf)) { return }
  $service = Get-SystemSshdService
  $encoding = Get-ByteTextEncoding
  $current = $encoding.GetString([System.IO.File]::ReadAllBytes($config))
  $wanted = Remove-SystemSshdRefusal -Text $current
  if ($Needed -and $null -ne $service) { $wanted = Add-SystemSshdRefusal -Text $wanted }
  if ($wanted -ceq $current) { return }
  $check = ''
  if ($Needed) {
    $check = Get-ServiceExecutablePath -PathName ([string]$service.PathName)
    if (-not $check -or -not (Test-Path -LiteralPath $check -PathType Leaf)) { $check = Assert-OpenSshProgram 'sshd.exe' }
  }
  Set-SystemSshdConfigBytes -Config $config -Bytes $encoding.GetBytes($wanted) -CheckWith $check
  if ($null -ne $service -and $service.State -eq 'Running') {
    Restart-Service -Name $script:SystemSshdServiceName -Force -ErrorAction Stop
  }
}

# --- who listens on the maintenance port ----------------------------------------------------------

# Listeners on these addresses take connections to 127.0.0.1 too (the last one when it
# is a dual-stack socket).
$script:LoopbackListenAddresses = @('127.0.0.1', '0.0.0.0', '::')

function Get-ProcessDescription {
  param([Parameter(Mandatory = $true)][int]$ProcessId)
  $process = Get-CimInstance -ClassName Win32_Process -Filter ("ProcessId={0}" -f $ProcessId) -ErrorAction SilentlyContinue
  if ($null -eq $process) { return "process $ProcessId" }
  return ('{0} (process {1}, {2})' -f $process.Name, $ProcessId, $process.ExecutablePath)
}

# Before the tunnel carries an operator to 127.0.0.1:2222, that port must be the
# maintenance sshd's: the listener's process is the running maintenance service's, with
# our command line and OpenSSH Server's sshd.exe. Any other listener there (a local user
# who took the port while the service was down) is named in the error.
function Assert-MaintenanceSshdListening {
  $port = $script:MaintenanceSshdPort
  $where = '{0}:{1}' -f $script:MaintenanceSshdAddress, $port
  $listeners = @(Get-NetTCPConnection -State Listen -LocalPort $port -ErrorAction SilentlyContinue |
    Where-Object { $script:LoopbackListenAddresses -contains [string]$_.LocalAddress })
  if ($listeners.Count -eq 0) { throw "nothing listens on ${where}: the maintenance sshd is not running" }
  $service = Get-MaintenanceSshdService
  $sshdId = 0
  if ($null -ne $service -and $service.State -eq 'Running' -and $service.PathName -eq (Get-MaintenanceSshdBinaryPath)) {
    $sshdId = [int]$service.ProcessId
  }
  foreach ($listener in $listeners) {
    $owner = [int]$listener.OwningProcess
    $process = $null
    if ($owner -eq $sshdId -and $sshdId -ne 0) {
      $process = Get-CimInstance -ClassName Win32_Process -Filter ("ProcessId={0}" -f $owner) -ErrorAction Stop
    }
    $sshd = Get-OpenSshProgramPath 'sshd.exe' -ForService
    if ($null -eq $process -or [string]$process.ExecutablePath -ne $sshd) {
      throw "$where is held by $(Get-ProcessDescription -ProcessId $owner), not by the maintenance sshd"
    }
  }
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
