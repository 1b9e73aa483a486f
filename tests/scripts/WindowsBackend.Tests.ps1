# The Windows back-end (MossgateSSH.Windows.ps1) under PowerShell 7 on Linux: the Windows
# cmdlets and programs it uses are replaced by stand-ins that keep a small model of the
# machine (users, groups, profiles, services, processes, access lists) and record every
# call with its parameters, in order. The modes of Remote-SSH.ps1 run through the shared
# code of MossgateSSH.Common.ps1 with this back-end.

BeforeAll {
  . (Join-Path $PSScriptRoot 'TestSetup.ps1') -Backend Windows -Load 'MossgateSSH.Settings.ps1'

  $script:HostKeyLine = 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINPwpvhVDBgnvjsHnPhpViMhkiDs3F4Z1udT5AfeQ6l3 mossgate-ssh-maintenance'
  # What ssh-keygen -l prints for that key.
  $script:HostKeyFingerprint = 'SHA256:fDoG/e2ZtpycS0CopciXl8t9E8z8yKagozupZ3IIx00'
  $script:OperatorKey = 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHr9q458WLa7QPxBCMdmtEXwIJK/3goQPHFeUsLTYFMs'
  $script:AccountName = 'frpjit-0123456789ab'
  $script:Marker = 'Mossgate SSH maintenance account'
  $script:FolderSddl = 'O:S-1-5-32-544D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)'
  $script:FileSddl = 'O:S-1-5-32-544D:P(A;;FA;;;S-1-5-18)(A;;FA;;;S-1-5-32-544)'
  $script:SavedEnvironment = @{
    SystemRoot = $env:SystemRoot; COMPUTERNAME = $env:COMPUTERNAME; MOSSGATE_SSH_STATE_DIR = $env:MOSSGATE_SSH_STATE_DIR
    ProgramData = $env:ProgramData; PUBLIC = $env:PUBLIC
  }
  $script:MaintenanceSshdId = 3100

  # The file system calls of the native helper: owners come from the model (Owners, by
  # full path; administrators otherwise), and a path in Undeletable cannot be removed.
  # Links are removed themselves, as the helper does.
  Add-Type -TypeDefinition @'
using System;
using System.Collections.Generic;
using System.IO;

public static class MossgateWindowsFiles {
  public static Dictionary<string, string> Owners = new Dictionary<string, string>();
  public static HashSet<string> Undeletable = new HashSet<string>();
  public static List<string> HandedOver = new List<string>();
  public static int PrivilegeCalls;
  public static void EnablePrivileges() { PrivilegeCalls++; }
  public static string GetOwnerSid(string path) {
    string owner;
    return Owners.TryGetValue(path, out owner) ? owner : "S-1-5-32-544";
  }
  public static void SetOwnerAndAccess(string path, string sddl) {
    HandedOver.Add(path + " " + sddl);
    Owners[path] = "S-1-5-32-544";
  }
  public static void Delete(string path) {
    if (Undeletable.Contains(path)) throw new UnauthorizedAccessException(path);
    if (Directory.Exists(path)) Directory.Delete(path); else File.Delete(path);
  }
}
'@

  # --- the model of the machine and the record of calls -----------------------------------

  function Add-Call {
    param([string]$Command, [System.Collections.IDictionary]$Parameters = @{})
    $copy = @{}
    foreach ($key in $Parameters.Keys) { $copy[$key] = $Parameters[$key] }
    [void]$script:Calls.Add([pscustomobject]@{ Command = $Command; Parameters = $copy })
  }

  function Reset-Machine {
    $script:Calls = New-Object System.Collections.ArrayList
    $script:IssuedPasswords = New-Object System.Collections.ArrayList
    $script:Machine = @{
      Users = New-Object System.Collections.ArrayList
      Groups = New-Object System.Collections.ArrayList
      Profiles = New-Object System.Collections.ArrayList
      Services = New-Object System.Collections.ArrayList
      Processes = New-Object System.Collections.ArrayList
      NextProcessId = 9000
      Sessions = @{}
      Unkillable = @()
      Tasks = New-Object System.Collections.ArrayList
      Listeners = New-Object System.Collections.ArrayList
      Executables = @{}
      SshdRefuses = $null
      GroupFailure = ''
      Acls = @{}
      NextRid = 1001
    }
    Add-MachineGroup -Name 'Administratoren' -Sid 'S-1-5-32-544'
    [MossgateWindowsFiles]::Owners.Clear()
    [MossgateWindowsFiles]::Undeletable.Clear()
    [MossgateWindowsFiles]::PrivilegeCalls = 0
    [MossgateWindowsFiles]::HandedOver.Clear()
    # The machine's own sshd: nothing here may touch it.
    [void]$script:Machine.Services.Add([pscustomobject]@{
      Name = 'sshd'; PathName = 'C:\Windows\System32\OpenSSH\sshd.exe'; StartMode = 'Auto'; State = 'Running' })
  }

  function New-MachineSid {
    $rid = $script:Machine.NextRid
    $script:Machine.NextRid++
    return "S-1-5-21-1000-2000-3000-$rid"
  }

  function Add-MachineUser {
    param([string]$Name, [string]$Description, [string]$Sid = (New-MachineSid), [object]$AccountExpires = $null)
    $user = [pscustomobject]@{
      Name = $Name; SID = [pscustomobject]@{ Value = $Sid }; Description = $Description; AccountExpires = $AccountExpires; Enabled = $true
    }
    [void]$script:Machine.Users.Add($user)
    return $user
  }

  function Add-MachineGroup {
    param([string]$Name, [string]$Sid = (New-MachineSid))
    $group = [pscustomobject]@{ Name = $Name; SID = [pscustomobject]@{ Value = $Sid }; Members = (New-Object System.Collections.ArrayList) }
    [void]$script:Machine.Groups.Add($group)
    return $group
  }

  # Hops: how many times the process starts a child and exits at once before the one
  # that stays (-1: for ever). Such a process is gone by the time a listed id is ended,
  # its child runs under a new id.
  function Add-MachineProcess {
    param([int]$Id, [string]$Sid, [int]$SessionId = 0, [int]$Hops = 0)
    [void]$script:Machine.Processes.Add([pscustomobject]@{ Id = $Id; OwnerSid = $Sid; SessionId = $SessionId; Hops = $Hops })
  }

  function Get-MachineProcessIds {
    param([string]$Sid)
    return @($script:Machine.Processes | Where-Object { $_.OwnerSid -eq $Sid } | ForEach-Object { $_.Id })
  }

  # The maintenance sshd running as its service and listening on 127.0.0.1:2222.
  function Start-FakeMaintenanceSshd {
    [void]$script:Machine.Services.Add([pscustomobject]@{
      Name = 'MossgateSSHMaintenance'; PathName = (Get-MaintenanceSshdBinaryPath); StartMode = 'Auto'; State = 'Running'; ProcessId = $script:MaintenanceSshdId })
    $script:Machine.Executables[$script:MaintenanceSshdId] = [pscustomobject]@{
      Name = 'sshd.exe'; ExecutablePath = (Get-OpenSshProgramPath 'sshd.exe' -ForService) }
    Add-MachineListener -Address '127.0.0.1' -ProcessId $script:MaintenanceSshdId
  }

  function Add-MachineListener {
    param([string]$Address, [int]$ProcessId, [int]$Port = 2222)
    [void]$script:Machine.Listeners.Add([pscustomobject]@{ LocalAddress = $Address; LocalPort = $Port; OwningProcess = $ProcessId; State = 'Listen' })
  }

  function Get-MachineUser {
    param([string]$Name)
    return ($script:Machine.Users | Where-Object { $_.Name -eq $Name } | Select-Object -First 1)
  }

  function Get-MachineService {
    param([string]$Name)
    return ($script:Machine.Services | Where-Object { $_.Name -eq $Name } | Select-Object -First 1)
  }

  function Get-QuotedValue {
    param([string]$Filter, [string]$Field)
    if ($Filter -notmatch "^$Field='([^']*)'$") { throw "unexpected filter $Filter" }
    return $Matches[1]
  }

  # --- stand-ins for the Windows cmdlets ------------------------------------------------------

  function Get-LocalUser {
    [CmdletBinding()] param([string]$Name)
    Add-Call 'Get-LocalUser' $PSBoundParameters
    $script:Machine.Users | ForEach-Object { $_ }
  }

  function New-LocalUser {
    [CmdletBinding()]
    param([string]$Name, [securestring]$Password, [string]$Description, [datetime]$AccountExpires,
      [switch]$PasswordNeverExpires, [switch]$UserMayNotChangePassword)
    Add-Call 'New-LocalUser' $PSBoundParameters
    [void]$script:IssuedPasswords.Add([System.Net.NetworkCredential]::new('', $Password).Password)
    if (Get-MachineUser $Name) { throw "The user $Name already exists." }
    return (Add-MachineUser -Name $Name -Description $Description -AccountExpires $AccountExpires)
  }

  function Disable-LocalUser {
    [CmdletBinding()]
    param([string]$SID)
    Add-Call 'Disable-LocalUser' $PSBoundParameters
    ($script:Machine.Users | Where-Object { $_.SID.Value -eq $SID }).Enabled = $false
  }

  function Set-LocalUser {
    [CmdletBinding()]
    param([string]$SID, [datetime]$AccountExpires)
    Add-Call 'Set-LocalUser' $PSBoundParameters
    ($script:Machine.Users | Where-Object { $_.SID.Value -eq $SID }).AccountExpires = $AccountExpires
  }

  function Remove-LocalUser {
    [CmdletBinding()]
    param([string]$SID)
    Add-Call 'Remove-LocalUser' $PSBoundParameters
    $user = $script:Machine.Users | Where-Object { $_.SID.Value -eq $SID }
    if (-not $user) { throw "User $SID was not found." }
    $script:Machine.Users.Remove($user)
  }

  function Get-LocalGroup {
    [CmdletBinding()] param([string]$Name)
    Add-Call 'Get-LocalGroup' $PSBoundParameters
    $script:Machine.Groups | ForEach-Object { $_ }
  }

  function New-LocalGroup {
    [CmdletBinding()]
    param([string]$Name, [string]$Description)
    Add-Call 'New-LocalGroup' $PSBoundParameters
    # Another Prepare made the group first, or making it fails.
    if ($script:Machine.GroupFailure -eq 'made meanwhile') { Add-MachineGroup -Name $Name | Out-Null }
    if ($script:Machine.GroupFailure) { throw "Group $Name cannot be made." }
    return (Add-MachineGroup -Name $Name)
  }

  function Add-LocalGroupMember {
    [CmdletBinding()]
    param([string]$Name, [string]$SID, [object[]]$Member)
    Add-Call 'Add-LocalGroupMember' $PSBoundParameters
    $group = $script:Machine.Groups | Where-Object { ($Name -and $_.Name -eq $Name) -or ($SID -and $_.SID.Value -eq $SID) }
    if (-not $group) { throw "Group $Name$SID was not found." }
    foreach ($one in $Member) { [void]$group.Members.Add([string]$one) }
  }

  function Get-CimInstance {
    [CmdletBinding()]
    param([string]$ClassName, [string]$Filter)
    Add-Call 'Get-CimInstance' $PSBoundParameters
    switch ($ClassName) {
      'Win32_UserProfile' {
        $sid = Get-QuotedValue $Filter 'SID'
        $script:Machine.Profiles | Where-Object { $_.SID -eq $sid }
      }
      'Win32_Service' {
        $name = Get-QuotedValue $Filter 'Name'
        $script:Machine.Services | Where-Object { $_.Name -eq $name }
      }
      'Win32_Process' {
        if ($Filter -notmatch '^ProcessId=(\d+)$') { throw "unexpected filter $Filter" }
        $script:Machine.Executables[[int]$Matches[1]]
      }
      default { throw "unexpected class $ClassName" }
    }
  }

  function Remove-CimInstance {
    [CmdletBinding()]
    param([Parameter(ValueFromPipeline = $true)]$InputObject)
    process {
      Add-Call 'Remove-CimInstance' @{ InputObject = $InputObject }
      $script:Machine.Profiles.Remove($InputObject)
    }
  }

  function Invoke-CimMethod {
    [CmdletBinding()]
    param($InputObject, [string]$MethodName, [System.Collections.IDictionary]$Arguments)
    Add-Call 'Invoke-CimMethod' $PSBoundParameters
    if ($MethodName -ne 'Change') { throw "unexpected method $MethodName" }
    $InputObject.PathName = $Arguments.PathName
    $InputObject.StartMode = 'Auto'
    return [pscustomobject]@{ ReturnValue = 0 }
  }

  # An access list that remembers the SDDL set on it.
  function Get-Acl {
    [CmdletBinding()]
    param([string]$LiteralPath)
    Add-Call 'Get-Acl' $PSBoundParameters
    if (-not (Test-Path -LiteralPath $LiteralPath)) { throw "Cannot find path $LiteralPath" }
    $acl = [pscustomobject]@{ Path = $LiteralPath; Sddl = ''; Sections = '' }
    $acl | Add-Member -MemberType ScriptMethod -Name SetSecurityDescriptorSddlForm -Value {
      param($Sddl, $Sections)
      $this.Sddl = $Sddl
      $this.Sections = [string]$Sections
    }
    return $acl
  }

  function Set-Acl {
    [CmdletBinding()]
    param([string]$LiteralPath, $AclObject)
    Add-Call 'Set-Acl' @{ LiteralPath = $LiteralPath; Sddl = $AclObject.Sddl; Sections = $AclObject.Sections }
    $script:Machine.Acls[$LiteralPath] = $AclObject.Sddl
  }

  function New-Service {
    [CmdletBinding()]
    param([string]$Name, [string]$BinaryPathName, [string]$DisplayName, [string]$Description, [string]$StartupType)
    Add-Call 'New-Service' $PSBoundParameters
    [void]$script:Machine.Services.Add([pscustomobject]@{ Name = $Name; PathName = $BinaryPathName; StartMode = 'Auto'; State = 'Stopped' })
  }

  function Start-Service {
    [CmdletBinding()]
    param([string]$Name)
    Add-Call 'Start-Service' $PSBoundParameters
    (Get-MachineService $Name).State = 'Running'
  }

  function Stop-Service {
    [CmdletBinding()]
    param([string]$Name, [switch]$Force)
    Add-Call 'Stop-Service' $PSBoundParameters
    (Get-MachineService $Name).State = 'Stopped'
  }

  function Restart-Service {
    [CmdletBinding()]
    param([string]$Name, [switch]$Force)
    Add-Call 'Restart-Service' $PSBoundParameters
  }

  # The native process helper: the listing, and ending listed ids that still belong to
  # the SID. A process that hops has started its child and exited by then.
  function Get-ProcessOwnerTable {
    Add-Call 'Get-ProcessOwnerTable'
    $script:Machine.Processes | ForEach-Object { [pscustomobject]@{ Id = $_.Id; SessionId = $_.SessionId; OwnerSid = $_.OwnerSid } }
  }

  function Stop-ListedProcesses {
    param([string]$Sid, [int[]]$Ids)
    Add-Call 'Stop-ListedProcesses' @{ Sid = $Sid; Ids = $Ids }
    foreach ($process in @($script:Machine.Processes | Where-Object { $_.Hops -ne 0 })) {
      $script:Machine.Processes.Remove($process)
      Add-MachineProcess -Id $script:Machine.NextProcessId -Sid $process.OwnerSid -SessionId $process.SessionId -Hops ([math]::Max(-1, $process.Hops - 1))
      $script:Machine.NextProcessId++
    }
    $ended = 0
    foreach ($process in @($script:Machine.Processes | Where-Object { $Ids -contains $_.Id -and $_.OwnerSid -eq $Sid })) {
      if ($script:Machine.Unkillable -contains $process.Id) { continue }
      $script:Machine.Processes.Remove($process)
      $ended++
    }
    return $ended
  }

  function Get-NetTCPConnection {
    [CmdletBinding()]
    param([string]$State, [int]$LocalPort)
    Add-Call 'Get-NetTCPConnection' $PSBoundParameters
    $found = @($script:Machine.Listeners | Where-Object { $_.State -eq $State -and $_.LocalPort -eq $LocalPort })
    if ($found.Count -eq 0) { Write-Error 'No matching MSFT_NetTCPConnection objects found' }
    $found
  }

  function Get-ScheduledTask {
    [CmdletBinding()] param()
    Add-Call 'Get-ScheduledTask'
    $script:Machine.Tasks | ForEach-Object { $_ }
  }

  function Unregister-ScheduledTask {
    [CmdletBinding(SupportsShouldProcess = $true)]
    param([string]$TaskName, [string]$TaskPath)
    Add-Call 'Unregister-ScheduledTask' $PSBoundParameters
    $script:Machine.Tasks.Remove(($script:Machine.Tasks | Where-Object { $_.TaskName -eq $TaskName -and $_.TaskPath -eq $TaskPath }))
  }

  function Add-MachineTask {
    param([string]$Name, [string]$UserId)
    [void]$script:Machine.Tasks.Add([pscustomobject]@{ TaskName = $Name; TaskPath = '\'; Principal = [pscustomobject]@{ UserId = $UserId } })
  }

  function Add-WindowsCapability {
    [CmdletBinding()]
    param([switch]$Online, [string]$Name)
    Add-Call 'Add-WindowsCapability' $PSBoundParameters
  }

  # Windows' sessions API: the user of each session, and logging one off.
  function Get-WindowsSessionUser {
    [CmdletBinding()]
    param([int]$SessionId)
    return [string]$script:Machine.Sessions[$SessionId]
  }

  function Stop-WindowsSession {
    [CmdletBinding()]
    param([int]$SessionId)
    Add-Call 'Stop-WindowsSession' $PSBoundParameters
    foreach ($process in @($script:Machine.Processes | Where-Object { $_.SessionId -eq $SessionId })) {
      $script:Machine.Processes.Remove($process)
    }
  }

  # sshd.exe, ssh-keygen.exe and sc.exe.
  function Invoke-NativeProgram {
    [CmdletBinding()]
    param([string]$FilePath, [string[]]$ArgumentList = @(), [AllowEmptyString()][string]$InputText = $null)
    Add-Call 'Invoke-NativeProgram' $PSBoundParameters
    switch (Split-Path -Leaf $FilePath) {
      'ssh-keygen.exe' {
        $key = $ArgumentList[$ArgumentList.Count - 1]
        [System.IO.File]::WriteAllText($key, "private`n")
        [System.IO.File]::WriteAllText($key + '.pub', $script:HostKeyLine + "`n")
      }
      'sc.exe' {
        if ($ArgumentList[0] -eq 'delete') { $script:Machine.Services.Remove((Get-MachineService $ArgumentList[1])) }
      }
      # SshdRefuses: a script block given the configuration's text; true refuses it.
      'sshd.exe' {
        if ($ArgumentList[0] -eq '-t' -and $null -ne $script:Machine.SshdRefuses -and
          (& $script:Machine.SshdRefuses ([System.IO.File]::ReadAllText($ArgumentList[2])))) {
          return [pscustomobject]@{ ExitCode = 255; Output = ''; Error = "line 1: Bad configuration option`n" }
        }
      }
    }
    return [pscustomobject]@{ ExitCode = 0; Output = ''; Error = '' }
  }

  # --- reading the record -----------------------------------------------------------------

  # The calls that change something, each as one line: the command and what it acts on,
  # with the state directory written as <state>.
  function Get-ChangeCalls {
    $state = Get-MaintenanceStateDirectory
    foreach ($call in $script:Calls) {
      $p = $call.Parameters
      $line = switch ($call.Command) {
        'New-LocalUser' { "New-LocalUser $($p['Name'])" }
        'Remove-LocalUser' { "Remove-LocalUser $($p['SID'])" }
        'New-LocalGroup' { "New-LocalGroup $($p['Name'])" }
        'Add-LocalGroupMember' { "Add-LocalGroupMember $($p['Name'])$($p['SID']) $($p['Member'] -join ',')" }
        'Remove-CimInstance' { "Remove-CimInstance profile $($p['InputObject'].SID)" }
        'Invoke-CimMethod' { "Invoke-CimMethod $($p['MethodName']) $($p['InputObject'].Name)" }
        'Set-Acl' { "Set-Acl $($p['LiteralPath'])" }
        'New-Service' { "New-Service $($p['Name'])" }
        'Start-Service' { "Start-Service $($p['Name'])" }
        'Stop-Service' { "Stop-Service $($p['Name'])" }
        'Stop-ListedProcesses' { "Stop-ListedProcesses $($p['Ids'] -join ',')" }
        'Disable-LocalUser' { "Disable-LocalUser $($p['SID'])" }
        'Set-LocalUser' { "Set-LocalUser $($p['SID'])" }
        'Restart-Service' { "Restart-Service $($p['Name'])" }
        'Unregister-ScheduledTask' { "Unregister-ScheduledTask $($p['TaskName'])" }
        'Stop-WindowsSession' { "Stop-WindowsSession $($p['SessionId'])" }
        'Add-WindowsCapability' { "Add-WindowsCapability $($p['Name'])" }
        # Arguments joined with "|", so that an empty one shows.
        'Invoke-NativeProgram' { "$(Split-Path -Leaf $p['FilePath']) $($p['ArgumentList'] -join '|')" }
        default { $null }
      }
      if ($null -ne $line) { $line.Replace($state, '<state>') }
    }
  }

  function Get-CallsOf {
    param([string]$Command)
    return @($script:Calls | Where-Object { $_.Command -eq $Command })
  }

  # Every recorded parameter value as text (a SecureString shows only its type name).
  function Get-RecordedText {
    foreach ($call in $script:Calls) {
      foreach ($value in $call.Parameters.Values) {
        foreach ($one in @($value)) { [string]$one }
      }
    }
  }

  function New-PrepareRecord {
    param([string]$Name = $script:AccountName, [datetime]$EndsAt = [datetime]::UtcNow.AddHours(1))
    $text = '{{"username":"{0}","operator_key":"{1}","ends_at":"{2}"}}' -f $Name, $script:OperatorKey, $EndsAt.ToString('yyyy-MM-ddTHH:mm:ssZ', [cultureinfo]::InvariantCulture)
    return (ConvertFrom-MaintenanceInput $text)
  }

  function Install-FakeOpenSsh {
    $folder = Join-Path (Join-Path $env:SystemRoot 'System32') 'OpenSSH'
    New-Item -ItemType Directory -Path $folder -Force | Out-Null
    foreach ($program in 'sshd.exe', 'ssh-keygen.exe') { [System.IO.File]::WriteAllText((Join-Path $folder $program), '') }
  }

  # The state a Prepare needs: the folders and the maintenance sshd's host key.
  function Initialize-PreparedState {
    $state = Get-MaintenanceStateDirectory
    New-Item -ItemType Directory -Path $state -Force | Out-Null
    [System.IO.File]::WriteAllText((Get-MaintenancePath HostKey) + '.pub', $script:HostKeyLine + "`n")
  }
}

AfterAll {
  foreach ($name in $script:SavedEnvironment.Keys) {
    [System.Environment]::SetEnvironmentVariable($name, $script:SavedEnvironment[$name])
  }
}

Describe 'the Windows back-end' {
  BeforeEach {
    $script:Scratch = New-TestFolder -Prefix 'mossgate-windows-'
    $env:MOSSGATE_SSH_STATE_DIR = Join-Path $script:Scratch 'SSH-Maintenance'
    $env:SystemRoot = Join-Path $script:Scratch 'Windows'
    $env:COMPUTERNAME = 'HOST'
    $env:ProgramData = Join-Path $script:Scratch 'ProgramData'
    $env:PUBLIC = Join-Path $script:Scratch 'Public'
    $script:ProcessStopRounds = 60
    $script:ProcessPauseMilliseconds = 1
    $script:RoundMilliseconds = 1
    Reset-Machine
  }

  AfterEach {
    Remove-Item -LiteralPath $script:Scratch -Recurse -Force
  }

  Describe 'choosing the back-end' {
    It 'takes the Windows back-end on Windows' {
      $script:BackendFile | Should -Be 'MossgateSSH.Windows.ps1'
    }

    It 'names <Function> <Expected>' -ForEach @(
      @{ Function = 'Get-ClientExecutableName'; Expected = 'mossgate-client.exe' }
      @{ Function = 'Get-FrpcExecutableName'; Expected = 'frpc.exe' }
    ) {
      & $Function | Should -BeExactly $Expected
    }

    It 'keeps the client data in ProgramData\Mossgate' {
      $saved = $env:ProgramData
      try {
        $env:ProgramData = Join-Path $script:Scratch 'ProgramData'
        Get-DefaultClientDataDirectory | Should -BeExactly (Join-Path $env:ProgramData 'Mossgate')
      } finally {
        $env:ProgramData = $saved
      }
    }
  }

  Describe 'access lists' {
    It '<Name> is exactly <Expected>' -ForEach @(
      @{ Name = 'a folder of the state'; Sddl = { Get-AdministratorsOnlySddl -Folder }
         Expected = 'O:S-1-5-32-544D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)' }
      @{ Name = 'a private file'; Sddl = { Get-AdministratorsOnlySddl }
         Expected = 'O:S-1-5-32-544D:P(A;;FA;;;S-1-5-18)(A;;FA;;;S-1-5-32-544)' }
      @{ Name = 'an authorized key file'; Sddl = { Get-MaintenanceKeyFileSddl -AccountSid 'S-1-5-21-1000-2000-3000-1001' }
         Expected = 'O:S-1-5-32-544D:P(A;;FA;;;S-1-5-18)(A;;FA;;;S-1-5-32-544)(A;;FR;;;S-1-5-21-1000-2000-3000-1001)' }
    ) {
      & $Sddl | Should -BeExactly $Expected
    }

    It 'gives the key file SYSTEM and Administrators full control and the account read, nothing else' {
      $rules = Get-MaintenanceKeyFileRules -AccountSid 'S-1-5-21-1000-2000-3000-1001'
      @($rules | ForEach-Object { '{0} {1} {2}' -f $_.Sid, $_.Rights, $_.Inherited }) | Should -Be @(
        'S-1-5-18 FullControl False', 'S-1-5-32-544 FullControl False', 'S-1-5-21-1000-2000-3000-1001 Read False')
    }

    It 'refuses <Sid> as an account SID' -ForEach @(
      @{ Sid = 'S-1-5-21-1)(A;;FA;;;WD' }
      @{ Sid = 'Everyone' }
      @{ Sid = "S-1-5-21-1000`n" }
      @{ Sid = '' }
    ) {
      { Get-MaintenanceKeyFileSddl -AccountSid $Sid } | Should -Throw
    }

    It 'protects a <Kind> for administrators only' -ForEach @(
      @{ Kind = 'folder'; Expected = 'O:S-1-5-32-544D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)' }
      @{ Kind = 'file'; Expected = 'O:S-1-5-32-544D:P(A;;FA;;;S-1-5-18)(A;;FA;;;S-1-5-32-544)' }
    ) {
      $path = Join-Path $script:Scratch 'approval'
      if ($Kind -eq 'folder') { New-Item -ItemType Directory -Path $path | Out-Null } else { [System.IO.File]::WriteAllText($path, '{}') }
      Protect-AdministratorsOnly -Path $path
      $set = Get-CallsOf 'Set-Acl'
      $set.Count | Should -Be 1
      $set[0].Parameters.LiteralPath | Should -BeExactly $path
      $set[0].Parameters.Sddl | Should -BeExactly $Expected
      # Owner and access list replaced, the rest (group, audit) left as it is.
      $set[0].Parameters.Sections | Should -BeExactly 'Access, Owner'
    }
  }

  Describe 'the account password' {
    It 'is a read-only SecureString of 32 characters from every class, new each time' {
      $texts = foreach ($i in 1..40) {
        $password = New-MaintenancePassword -AccountName $script:AccountName
        $password.IsReadOnly() | Should -BeTrue
        $password.Length | Should -Be 32
        [System.Net.NetworkCredential]::new('', $password).Password
      }
      foreach ($text in $texts) { $text | Should -MatchExactly '^(?=.*[A-Z])(?=.*[a-z])(?=.*[0-9])(?=.*[^A-Za-z0-9]).{32}$' }
      @($texts | Sort-Object -Unique -CaseSensitive).Count | Should -Be 40
    }

    It 'takes <Text> as complex: <Expected>' -ForEach @(
      @{ Text = 'Aa1!Bb2?Cc3#'; Expected = $true }
      @{ Text = 'Aa1Bb2Cc3Dd4'; Expected = $false }
      @{ Text = 'aa1!bb2?cc3#'; Expected = $false }
      @{ Text = 'AA1!BB2?CC3#'; Expected = $false }
      @{ Text = 'Aa!!Bb??Cc##'; Expected = $false }
      @{ Text = 'Aa1!FRPJIT-0123456789AB'; Expected = $false }
    ) {
      Test-PasswordComplexity -Characters $Text.ToCharArray() -AccountName $script:AccountName | Should -Be $Expected
    }
  }

  Describe 'Prepare' {
    BeforeEach {
      Initialize-PreparedState
      Start-FakeMaintenanceSshd
    }

    It 'makes the account with <Case>' -ForEach @(
      @{ Case = 'administrators on and no maintenance group yet'; Administrators = $true; GroupExists = $false
         Expected = @('Set-Acl <state>', 'Set-Acl <state>/accounts', 'Set-Acl <state>/authorized_keys',
           'New-LocalUser frpjit-0123456789ab', 'Set-Acl <state>/authorized_keys/frpjit-0123456789ab',
           'New-LocalGroup mossgate-maintenance', 'Add-LocalGroupMember mossgate-maintenance <sid>',
           'Add-LocalGroupMember S-1-5-32-544 <sid>') }
      @{ Case = 'administrators off and the maintenance group there'; Administrators = $false; GroupExists = $true
         Expected = @('Set-Acl <state>', 'Set-Acl <state>/accounts', 'Set-Acl <state>/authorized_keys',
           'New-LocalUser frpjit-0123456789ab', 'Set-Acl <state>/authorized_keys/frpjit-0123456789ab',
           'Add-LocalGroupMember mossgate-maintenance <sid>') }
    ) {
      Set-MaintenanceAdministratorsSetting -Enabled $Administrators
      if ($GroupExists) { Add-MachineGroup -Name 'mossgate-maintenance' | Out-Null }
      $script:Calls.Clear()

      $fingerprint = Invoke-MaintenancePrepare -Record (New-PrepareRecord)

      $fingerprint | Should -BeExactly $script:HostKeyFingerprint
      $sid = (Get-MachineUser $script:AccountName).SID.Value
      @(Get-ChangeCalls) | Should -Be @($Expected | ForEach-Object { $_.Replace('<sid>', $sid) })
    }

    It 'gives the account the marker, a password never shown, and the end of the access as expiry' {
      $later = [datetime]::UtcNow.AddHours(2)
      $endsAt = [datetime]::new($later.Ticks - $later.Ticks % [timespan]::TicksPerSecond, [System.DateTimeKind]::Utc)
      $output = Invoke-MaintenancePrepare -Record (New-PrepareRecord -EndsAt $endsAt) *>&1

      $new = Get-CallsOf 'New-LocalUser'
      $new.Count | Should -Be 1
      $p = $new[0].Parameters
      $p.Name | Should -BeExactly $script:AccountName
      $p.Description | Should -BeExactly $script:Marker
      $p.AccountExpires.Kind | Should -Be ([System.DateTimeKind]::Local)
      $p.AccountExpires.ToUniversalTime() | Should -Be $endsAt
      $p.PasswordNeverExpires.IsPresent | Should -BeTrue
      $p.UserMayNotChangePassword.IsPresent | Should -BeTrue
      $p.Password | Should -BeOfType [securestring]
      $password = $script:IssuedPasswords[0]
      $password.Length | Should -Be 32
      foreach ($text in @(Get-RecordedText) + @($output | ForEach-Object { [string]$_ })) { $text | Should -Not -BeLike "*$password*" }
      foreach ($file in Get-ChildItem -LiteralPath (Get-MaintenanceStateDirectory) -Recurse -File) {
        [System.IO.File]::ReadAllText($file.FullName) | Should -Not -BeLike "*$password*"
      }
    }

    It 'adds the account to the maintenance group when <Case>' -ForEach @(
      @{ Case = 'another Prepare made the group meanwhile'; Failure = 'made meanwhile'; Message = $null }
      @{ Case = 'the group cannot be made'; Failure = 'fails'; Message = '*cannot be made*' }
    ) {
      $sid = (Add-MachineUser -Name $script:AccountName -Description $script:Marker).SID.Value
      $script:Machine.GroupFailure = $Failure

      if ($Message) {
        { Add-MaintenanceGroupMembership -Name $script:AccountName -Administrators $false } | Should -Throw $Message
        @(Get-ChangeCalls) | Should -Be @('New-LocalGroup mossgate-maintenance')
      } else {
        Add-MaintenanceGroupMembership -Name $script:AccountName -Administrators $false
        @(Get-ChangeCalls) | Should -Be @('New-LocalGroup mossgate-maintenance', "Add-LocalGroupMember mossgate-maintenance $sid")
      }
    }

    It 'records the account by its SID and writes the key for sshd' {
      Invoke-MaintenancePrepare -Record (New-PrepareRecord) | Out-Null
      $sid = (Get-MachineUser $script:AccountName).SID.Value
      (Get-AccountRecord -Name $script:AccountName).identity | Should -BeExactly $sid
      $key = Get-AuthorizedKeyPath $script:AccountName
      $bytes = [System.IO.File]::ReadAllBytes($key)
      $bytes[0] | Should -Not -Be 0xEF
      [System.Text.Encoding]::UTF8.GetString($bytes) | Should -BeExactly ($script:OperatorKey + "`n")
    }

    It 'sets the access list of <Path>' -ForEach @(
      @{ Path = ''; Expected = 'folder' }
      @{ Path = 'accounts'; Expected = 'folder' }
      @{ Path = 'authorized_keys'; Expected = 'folder' }
      @{ Path = 'authorized_keys/frpjit-0123456789ab'; Expected = 'key' }
    ) {
      Invoke-MaintenancePrepare -Record (New-PrepareRecord) | Out-Null
      $sid = (Get-MachineUser $script:AccountName).SID.Value
      $sddl = @{
        folder = $script:FolderSddl
        key = "O:S-1-5-32-544D:P(A;;FA;;;S-1-5-18)(A;;FA;;;S-1-5-32-544)(A;;FR;;;$sid)"
      }[$Expected]
      $target = Get-MaintenanceStateDirectory
      if ($Path) { $target = Join-Path $target $Path }
      $script:Machine.Acls[$target] | Should -BeExactly $sddl
    }

    It 'refuses when <Case>, and makes nothing' -ForEach @(
      @{ Case = 'an account of that name exists'; Message = '*account frpjit-0123456789ab exists already*'
         Setup = { Add-MachineUser -Name $script:AccountName -Description $script:Marker | Out-Null } }
      @{ Case = 'an account of that name in other letter case exists'; Message = '*exists already*'
         Setup = { Add-MachineUser -Name 'FRPJIT-0123456789AB' -Description 'Operator' | Out-Null } }
      @{ Case = 'a group of that name exists'; Message = '*a group frpjit-0123456789ab exists already*'
         Setup = { Add-MachineGroup -Name $script:AccountName | Out-Null } }
      @{ Case = 'the maintenance sshd is not set up'; Message = '*not set up*'
         Setup = { Remove-Item -LiteralPath ((Get-MaintenancePath HostKey) + '.pub') } }
    ) {
      & $Setup
      $usersBefore = @($script:Machine.Users | ForEach-Object { '{0} {1} {2}' -f $_.Name, $_.SID.Value, $_.Description })

      { Invoke-MaintenancePrepare -Record (New-PrepareRecord) } | Should -Throw $Message

      @(Get-ChangeCalls | Where-Object { $_ -notlike 'Set-Acl <state>*' -or $_ -like '*authorized_keys/*' }) | Should -Be @()
      @($script:Machine.Users | ForEach-Object { '{0} {1} {2}' -f $_.Name, $_.SID.Value, $_.Description }) | Should -Be $usersBefore
      Test-Path -LiteralPath (Get-AuthorizedKeyPath $script:AccountName) | Should -BeFalse
    }
  }

  Describe 'Cleanup and Sweep' {
    BeforeEach {
      Initialize-PreparedState
      Start-FakeMaintenanceSshd
      $script:AliceSid = (Add-MachineUser -Name 'alice' -Description 'the machine''s owner').SID.Value
      Add-MachineProcess -Id 600 -Sid $script:AliceSid -SessionId 1
    }

    Context '<Mode>' -ForEach @(
      @{ Mode = 'Cleanup' }
      @{ Mode = 'Sweep' }
    ) {
      BeforeEach {
        $script:RunMode = {
          if ($Mode -eq 'Cleanup') { Invoke-MaintenanceCleanup -Record ([pscustomobject]@{ username = $script:AccountName }) } else { Invoke-MaintenanceSweep }
        }
      }

      It 'disables the account first, ends its processes, then removes its profile and the account' {
        Invoke-MaintenancePrepare -Record (New-PrepareRecord) | Out-Null
        $sid = (Get-MachineUser $script:AccountName).SID.Value
        Add-MachineProcess -Id 501 -Sid $sid
        Add-MachineProcess -Id 502 -Sid $sid
        [void]$script:Machine.Profiles.Add([pscustomobject]@{ SID = $sid; Loaded = $false; LocalPath = "C:\Users\$($script:AccountName)" })
        $script:Calls.Clear()
        $before = [datetime]::Now

        & $script:RunMode

        @(Get-ChangeCalls) | Should -Be @("Disable-LocalUser $sid", "Set-LocalUser $sid", 'Stop-ListedProcesses 501,502',
          "Remove-CimInstance profile $sid", "Remove-LocalUser $sid")
        (Get-CallsOf 'Set-LocalUser')[0].Parameters.AccountExpires | Should -BeGreaterOrEqual $before
        (Get-CallsOf 'Set-LocalUser')[0].Parameters.AccountExpires | Should -BeLessOrEqual ([datetime]::Now)
        Get-MachineUser $script:AccountName | Should -BeNullOrEmpty
        @($script:Machine.Profiles).Count | Should -Be 0
        @($script:Machine.Processes | ForEach-Object { $_.Id }) | Should -Be @(600)
        Test-Path -LiteralPath (Get-AuthorizedKeyPath $script:AccountName) | Should -BeFalse
        Test-Path -LiteralPath (Get-AccountRecordPath $script:AccountName) | Should -BeFalse
      }

      It 'leaves an account alone that <Case>' -ForEach @(
        @{ Case = 'carries the marker but is not recorded'; Description = 'Mossgate SSH maintenance account'; Recorded = 'no' }
        @{ Case = 'is recorded but has another description'; Description = 'Backup operator'; Recorded = 'same SID' }
        @{ Case = 'carries the marker but has another SID than recorded'; Description = 'Mossgate SSH maintenance account'; Recorded = 'other SID' }
      ) {
        $user = Add-MachineUser -Name $script:AccountName -Description $Description
        $sid = $user.SID.Value
        Add-MachineProcess -Id 501 -Sid $sid
        [void]$script:Machine.Profiles.Add([pscustomobject]@{ SID = $sid; Loaded = $false; LocalPath = "C:\Users\$($script:AccountName)" })
        Initialize-MaintenanceStateDirectory
        if ($Recorded -eq 'same SID') { Save-AccountRecord -Name $script:AccountName -Identity $sid }
        if ($Recorded -eq 'other SID') { Save-AccountRecord -Name $script:AccountName -Identity 'S-1-5-21-1000-2000-3000-4242' }
        $script:Calls.Clear()

        & $script:RunMode 2>$null

        @(Get-ChangeCalls) | Should -Be @()
        (Get-MachineUser $script:AccountName).SID.Value | Should -BeExactly $sid
        (Get-MachineUser $script:AccountName).Description | Should -BeExactly $Description
        (Get-MachineUser $script:AccountName).Enabled | Should -BeTrue
        @($script:Machine.Processes | ForEach-Object { $_.Id }) | Should -Be @(600, 501)
        @($script:Machine.Profiles).Count | Should -Be 1
      }

      It 'keeps the account and its record, disabled and without its key, when <Case>' -ForEach @(
        @{ Case = 'its profile stays loaded'; Message = '*profile*stays loaded*'; Setup = {
            param($sid)
            [void]$script:Machine.Profiles.Add([pscustomobject]@{ SID = $sid; Loaded = $true; LocalPath = "C:\Users\$($script:AccountName)" })
            $script:ProfileUnloadRounds = 2 } }
        @{ Case = 'a process chain of it never ends'; Message = '*processes of frpjit-0123456789ab do not end*'; Setup = {
            param($sid)
            Add-MachineProcess -Id 501 -Sid $sid -Hops -1
            $script:ProcessStopRounds = 5 } }
        @{ Case = 'a process of it cannot be ended'; Message = '*processes of frpjit-0123456789ab do not end*'; Setup = {
            param($sid)
            Add-MachineProcess -Id 501 -Sid $sid
            $script:Machine.Unkillable = @(501)
            $script:ProcessStopRounds = 5 } }
        @{ Case = 'a file it left cannot be removed'; Message = '*frpjit-0123456789ab left cannot be removed*planted.dll*'; Setup = {
            param($sid)
            $planted = Join-Path $env:ProgramData 'planted.dll'
            New-Item -ItemType Directory -Path $env:ProgramData -Force | Out-Null
            [System.IO.File]::WriteAllText($planted, '')
            [MossgateWindowsFiles]::Owners[$planted] = $sid
            [void][MossgateWindowsFiles]::Undeletable.Add($planted) } }
      ) {
        Invoke-MaintenancePrepare -Record (New-PrepareRecord) | Out-Null
        $sid = (Get-MachineUser $script:AccountName).SID.Value
        & $Setup $sid
        try {
          { & $script:RunMode } | Should -Throw $Message
        } finally {
          $script:ProfileUnloadRounds = 20
        }
        (Get-MachineUser $script:AccountName).SID.Value | Should -BeExactly $sid
        (Get-MachineUser $script:AccountName).Enabled | Should -BeFalse
        Test-Path -LiteralPath (Get-AccountRecordPath $script:AccountName) | Should -BeTrue
        Test-Path -LiteralPath (Get-AuthorizedKeyPath $script:AccountName) | Should -BeFalse
        @(Get-CallsOf 'Remove-LocalUser').Count | Should -Be 0
      }
    }

    It 'removes with Sweep every key without a record, and no account that is not recorded' {
      Invoke-MaintenancePrepare -Record (New-PrepareRecord) | Out-Null
      $orphan = Get-AuthorizedKeyPath 'frpjit-ffffffffffff'
      [System.IO.File]::WriteAllText($orphan, $script:OperatorKey)
      Remove-Item -LiteralPath (Get-AccountRecordPath $script:AccountName)
      $script:Calls.Clear()

      Invoke-MaintenanceSweep

      Test-Path -LiteralPath $orphan | Should -BeFalse
      Test-Path -LiteralPath (Get-AuthorizedKeyPath $script:AccountName) | Should -BeFalse
      Get-MachineUser $script:AccountName | Should -Not -BeNullOrEmpty
      @(Get-ChangeCalls) | Should -Be @()
    }
  }

  Describe 'ending the processes of an account' {
    BeforeEach {
      $script:Sid = (Add-MachineUser -Name $script:AccountName -Description $script:Marker).SID.Value
      $script:AliceSid = (Add-MachineUser -Name 'alice' -Description 'the machine''s owner').SID.Value
      Add-MachineProcess -Id 600 -Sid $script:AliceSid -SessionId 1
      $script:Machine.Sessions[1] = 'HOST\alice'
    }

    It 'with <Case>' -ForEach @(
      @{ Case = 'only SSH processes (session 0)'; Processes = @(@{ Id = 501; Session = 0 }, @{ Id = 502; Session = 0 })
         Sessions = @{}; Expected = @('Stop-ListedProcesses 501,502') }
      @{ Case = 'an interactive session of its own'; Processes = @(@{ Id = 501; Session = 0 }, @{ Id = 701; Session = 2 })
         Sessions = @{ 2 = 'HOST\frpjit-0123456789ab' }; Expected = @('Stop-WindowsSession 2', 'Stop-ListedProcesses 501,701') }
      @{ Case = 'a process in another user''s session'; Processes = @(@{ Id = 601; Session = 1 })
         Sessions = @{}; Expected = @('Stop-ListedProcesses 601') }
      @{ Case = 'no process'; Processes = @(); Sessions = @{}; Expected = @() }
    ) {
      foreach ($process in $Processes) { Add-MachineProcess -Id $process.Id -Sid $script:Sid -SessionId $process.Session }
      foreach ($session in $Sessions.Keys) { $script:Machine.Sessions[$session] = $Sessions[$session] }

      Stop-AccountProcesses -Name $script:AccountName -Identity $script:Sid

      @(Get-ChangeCalls) | Should -Be $Expected
      @($script:Machine.Processes | ForEach-Object { $_.Id }) | Should -Be @(600)
    }

    It 'follows a chain that hops to a new id at every pass until a pass finds none' {
      Add-MachineProcess -Id 501 -Sid $script:Sid -Hops 3

      Stop-AccountProcesses -Name $script:AccountName -Identity $script:Sid

      # Each pass ends what it listed; the chain's child is found by the next one, and
      # only the pass after the last child's end, which finds nothing, ends the work.
      @(Get-ChangeCalls) | Should -Be @('Stop-ListedProcesses 501', 'Stop-ListedProcesses 9000', 'Stop-ListedProcesses 9001', 'Stop-ListedProcesses 9002')
      @(Get-CallsOf 'Get-ProcessOwnerTable').Count | Should -Be 5
      $script:Calls[$script:Calls.Count - 1].Command | Should -Be 'Get-ProcessOwnerTable'
      Get-MachineProcessIds -Sid $script:Sid | Should -Be @()
      @($script:Machine.Processes | ForEach-Object { $_.Id }) | Should -Be @(600)
    }

    It 'ends a process of the account only, whatever its name says' {
      # An account of the same name elsewhere (a domain's) has another SID.
      Add-MachineProcess -Id 801 -Sid 'S-1-5-21-7-8-9-1001'
      Add-MachineProcess -Id 501 -Sid $script:Sid
      Stop-AccountProcesses -Name $script:AccountName -Identity $script:Sid
      @(Get-ChangeCalls) | Should -Be @('Stop-ListedProcesses 501')
      @($script:Machine.Processes | ForEach-Object { $_.Id }) | Should -Be @(600, 801)
    }

    It 'fails when <Case>, after a bounded number of passes' -ForEach @(
      @{ Case = 'a process does not end'; Hops = 0; Unkillable = @(501) }
      @{ Case = 'a chain never ends'; Hops = -1; Unkillable = @() }
    ) {
      Add-MachineProcess -Id 501 -Sid $script:Sid -Hops $Hops
      $script:Machine.Unkillable = $Unkillable
      $script:ProcessStopRounds = 3
      { Stop-AccountProcesses -Name $script:AccountName -Identity $script:Sid } | Should -Throw '*processes of frpjit-0123456789ab do not end*'
      @(Get-CallsOf 'Stop-ListedProcesses').Count | Should -Be 3
      @(Get-MachineProcessIds -Sid $script:Sid).Count | Should -Be 1
    }

    It 'disables the account and expires it now' {
      Disable-MaintenanceAccountLogin -Name $script:AccountName
      (Get-MachineUser $script:AccountName).Enabled | Should -BeFalse
      (Get-MachineUser $script:AccountName).AccountExpires | Should -BeLessOrEqual ([datetime]::Now)
      @(Get-ChangeCalls) | Should -Be @("Disable-LocalUser $($script:Sid)", "Set-LocalUser $($script:Sid)")
    }
  }

  Describe 'what an account leaves outside its profile' {
    BeforeEach {
      $script:Sid = (Add-MachineUser -Name $script:AccountName -Description $script:Marker).SID.Value
      $script:AliceSid = (Add-MachineUser -Name 'alice' -Description 'the machine''s owner').SID.Value
      $script:Temp = Join-Path $env:SystemRoot 'Temp'
      foreach ($folder in $script:Temp, $env:ProgramData, $env:PUBLIC, (Join-Path $script:Scratch 'elsewhere')) {
        New-Item -ItemType Directory -Path $folder -Force | Out-Null
      }
      # path relative to the scratch folder -> owner (account, alice or administrators)
      function New-Entry {
        param([string]$Path, [string]$Owner = 'admins', [switch]$Folder, [string]$LinkTo = '')
        $full = Join-Path $script:Scratch $Path
        if ($LinkTo) { New-Item -ItemType SymbolicLink -Path $full -Target (Join-Path $script:Scratch $LinkTo) | Out-Null }
        elseif ($Folder) { New-Item -ItemType Directory -Path $full -Force | Out-Null }
        else { [System.IO.File]::WriteAllText($full, 'x') }
        $sid = @{ account = $script:Sid; alice = $script:AliceSid; admins = 'S-1-5-32-544' }[$Owner]
        [MossgateWindowsFiles]::Owners[$full] = $sid
      }
      function Test-Entry { param([string]$Path) return (Test-Path -LiteralPath (Join-Path $script:Scratch $Path)) }
    }

    It 'removes what the account owns in the shared folders, and nothing else' {
      New-Entry 'Windows/Temp/x.tmp' account
      New-Entry 'Windows/Temp/alice.tmp' alice
      New-Entry 'ProgramData/SomeVendor' account -Folder
      New-Entry 'ProgramData/SomeVendor/helper.dll' account
      New-Entry 'ProgramData/Vendor' -Folder
      New-Entry 'ProgramData/Vendor/deep' -Folder
      New-Entry 'ProgramData/Vendor/deep/planted.dll' account
      New-Entry 'ProgramData/Vendor/deep/real.dll'
      New-Entry 'Public/Documents' -Folder
      New-Entry 'Public/Documents/open me.lnk' account
      New-Entry 'elsewhere/owned.txt' account

      Remove-AccountLeftovers -Name $script:AccountName -Identity $script:Sid

      foreach ($gone in 'Windows/Temp/x.tmp', 'ProgramData/SomeVendor', 'ProgramData/Vendor/deep/planted.dll', 'Public/Documents/open me.lnk') {
        Test-Entry $gone | Should -BeFalse -Because $gone
      }
      foreach ($kept in 'Windows/Temp/alice.tmp', 'ProgramData/Vendor/deep/real.dll', 'Public/Documents', 'elsewhere/owned.txt') {
        Test-Entry $kept | Should -BeTrue -Because $kept
      }
      [MossgateWindowsFiles]::PrivilegeCalls | Should -BeGreaterThan 0
      @([MossgateWindowsFiles]::HandedOver | ForEach-Object { ($_ -split ' ')[0] }) | Should -Be @((Join-Path $env:ProgramData 'SomeVendor'))
    }

    It 'removes a link of the account itself and never follows a link' {
      New-Entry 'elsewhere/target' alice -Folder
      New-Entry 'elsewhere/target/owned.txt' account
      New-Entry 'ProgramData/squat' account -LinkTo 'elsewhere/target'
      New-Entry 'Windows/Temp/alice-link' alice -LinkTo 'elsewhere/target'

      Remove-AccountLeftovers -Name $script:AccountName -Identity $script:Sid

      Test-Entry 'ProgramData/squat' | Should -BeFalse
      Test-Entry 'Windows/Temp/alice-link' | Should -BeTrue
      Test-Entry 'elsewhere/target/owned.txt' | Should -BeTrue
    }

    It 'hands a folder of the account that holds others'' files to administrators' {
      New-Entry 'ProgramData/shared' account -Folder
      New-Entry 'ProgramData/shared/mine.txt' account
      New-Entry 'ProgramData/shared/alice.txt' alice

      Remove-AccountLeftovers -Name $script:AccountName -Identity $script:Sid

      Test-Entry 'ProgramData/shared/mine.txt' | Should -BeFalse
      Test-Entry 'ProgramData/shared/alice.txt' | Should -BeTrue
      # Handed over before it is gone through, so nobody else changes it meanwhile.
      @([MossgateWindowsFiles]::HandedOver) | Should -Be @("$(Join-Path $env:ProgramData 'shared') $($script:FolderSddl)")
    }

    It 'unregisters the tasks that run as the account, named in any form' {
      Add-MachineTask -Name 'by name' -UserId $script:AccountName
      Add-MachineTask -Name 'by machine and name' -UserId "HOST\$($script:AccountName)"
      Add-MachineTask -Name 'by SID' -UserId $script:Sid
      Add-MachineTask -Name 'alice''s' -UserId 'HOST\alice'
      Add-MachineTask -Name 'the system''s' -UserId 'S-1-5-18'

      Remove-AccountLeftovers -Name $script:AccountName -Identity $script:Sid

      @(Get-ChangeCalls) | Should -Be @('Unregister-ScheduledTask by name', 'Unregister-ScheduledTask by machine and name', 'Unregister-ScheduledTask by SID')
      @($script:Machine.Tasks | ForEach-Object { $_.TaskName }) | Should -Be @('alice''s', 'the system''s')
    }

    It 'names every entry it could not remove and removes the rest' {
      New-Entry 'Windows/Temp/stuck.tmp' account
      New-Entry 'ProgramData/gone.dll' account
      [void][MossgateWindowsFiles]::Undeletable.Add((Join-Path $script:Temp 'stuck.tmp'))

      { Remove-AccountLeftovers -Name $script:AccountName -Identity $script:Sid } | Should -Throw '*left cannot be removed*stuck.tmp'
      Test-Entry 'ProgramData/gone.dll' | Should -BeFalse
    }
  }

  Describe 'the machine''s own sshd and the maintenance accounts' {
    BeforeEach {
      Install-FakeOpenSsh
      $script:SystemConfig = Join-Path (Join-Path $env:ProgramData 'ssh') 'sshd_config'
      New-Item -ItemType Directory -Path (Split-Path -Parent $script:SystemConfig) -Force | Out-Null
      $script:Refusal = "# Mossgate SSH maintenance: maintenance accounts log in only through the maintenance sshd`nDenyGroups mossgate-maintenance`n"
      function Get-SystemConfigText { return [System.Text.Encoding]::GetEncoding(28591).GetString([System.IO.File]::ReadAllBytes($script:SystemConfig)) }
    }

    It 'refuses them in a configuration <Case>, and leaves the original bytes when none is needed' -ForEach @(
      @{ Case = 'as Windows installs it'
         Original = "# sshd_config`nPort 22`nAuthorizedKeysFile .ssh/authorized_keys`nSubsystem sftp sftp-server.exe`n#Match User anoncvs`n#`tPermitTTY no`n`nMatch Group administrators`n       AuthorizedKeysFile __PROGRAMDATA__/ssh/administrators_authorized_keys`n"
         Expected = "{R}# sshd_config`nPort 22`nAuthorizedKeysFile .ssh/authorized_keys`nSubsystem sftp sftp-server.exe`n#Match User anoncvs`n#`tPermitTTY no`n`nMatch Group administrators`n{R}       AuthorizedKeysFile __PROGRAMDATA__/ssh/administrators_authorized_keys`n" }
      @{ Case = 'with a byte order mark, CRLF lines and a Match with its own DenyGroups'
         Original = "$([char]0xEF)$([char]0xBB)$([char]0xBF)Port 22`r`nDenyGroups guests`r`n  match  User backup`r`n  DenyGroups staff`r`n"
         Expected = "$([char]0xEF)$([char]0xBB)$([char]0xBF){R}Port 22`r`nDenyGroups guests`r`n  match  User backup`r`n{R}  DenyGroups staff`r`n" }
      @{ Case = 'without a Match and without a final line feed, with bytes that are not UTF-8'
         Original = "# caf$([char]0xE9)`nPort 22"
         Expected = "{R}# caf$([char]0xE9)`nPort 22" }
    ) {
      $latin1 = [System.Text.Encoding]::GetEncoding(28591)
      $originalBytes = $latin1.GetBytes($Original)
      [System.IO.File]::WriteAllBytes($script:SystemConfig, $originalBytes)
      $lineEnd = if ($Original.Contains("`r`n")) { "`r`n" } else { "`n" }

      Sync-SystemSshdRefusal -Needed $true

      Get-SystemConfigText | Should -BeExactly ($Expected.Replace('{R}', $script:Refusal.Replace("`n", $lineEnd)))
      $checks = @(Get-CallsOf 'Invoke-NativeProgram' | Where-Object { $_.Parameters.ArgumentList[0] -eq '-t' })
      $checks.Count | Should -Be 1
      $checks[0].Parameters.FilePath | Should -BeExactly (Get-OpenSshProgramPath 'sshd.exe')
      Split-Path -Parent $checks[0].Parameters.ArgumentList[2] | Should -BeExactly (Split-Path -Parent $script:SystemConfig)
      @(Get-CallsOf 'Restart-Service' | ForEach-Object { $_.Parameters.Name }) | Should -Be @('sshd')

      Sync-SystemSshdRefusal -Needed $false

      [System.IO.File]::ReadAllBytes($script:SystemConfig) | Should -Be $originalBytes
      @(Get-CallsOf 'Restart-Service').Count | Should -Be 2
      @(Get-ChildItem -LiteralPath (Split-Path -Parent $script:SystemConfig) -Force).Count | Should -Be 1
    }

    It 'leaves the configuration untouched when <Case>' -ForEach @(
      @{ Case = 'it refuses them already'; Needed = $true; Setup = { Sync-SystemSshdRefusal -Needed $true; $script:Calls.Clear() } }
      @{ Case = 'nothing needs the refusal and it has none'; Needed = $false; Setup = { } }
      @{ Case = 'OpenSSH Server''s service is not installed'; Needed = $true; Setup = { $script:Machine.Services.Remove((Get-MachineService 'sshd')) } }
    ) {
      [System.IO.File]::WriteAllText($script:SystemConfig, "Port 22`n")
      & $Setup
      $before = [System.IO.File]::ReadAllBytes($script:SystemConfig)

      Sync-SystemSshdRefusal -Needed $Needed

      [System.IO.File]::ReadAllBytes($script:SystemConfig) | Should -Be $before
      @(Get-ChangeCalls) | Should -Be @()
    }

    It 'does nothing where OpenSSH Server''s configuration does not exist' {
      Sync-SystemSshdRefusal -Needed $true
      Test-Path -LiteralPath $script:SystemConfig | Should -BeFalse
      @(Get-ChangeCalls) | Should -Be @()
    }

    It 'checks with the sshd.exe that the machine''s own service runs' {
      $own = Join-Path $script:Scratch 'Program Files/OpenSSH/sshd.exe'
      New-Item -ItemType Directory -Path (Split-Path -Parent $own) -Force | Out-Null
      [System.IO.File]::WriteAllText($own, '')
      (Get-MachineService 'sshd').PathName = '"{0}" -f x' -f $own
      [System.IO.File]::WriteAllText($script:SystemConfig, "Port 22`n")

      Sync-SystemSshdRefusal -Needed $true

      @(Get-CallsOf 'Invoke-NativeProgram' | ForEach-Object { $_.Parameters.FilePath }) | Should -Be @($own)
    }

    It 'does not restart a service that is stopped' {
      (Get-MachineService 'sshd').State = 'Stopped'
      [System.IO.File]::WriteAllText($script:SystemConfig, "Port 22`n")
      Sync-SystemSshdRefusal -Needed $true
      Get-SystemConfigText | Should -BeExactly ($script:Refusal + "Port 22`n")
      @(Get-CallsOf 'Restart-Service').Count | Should -Be 0
    }

    It 'puts nothing in place that sshd refuses while it took the original, and <Case>' -ForEach @(
      @{ Case = 'fails'; RefuseOriginal = $false }
      @{ Case = 'adds the refusal to a file it refused already'; RefuseOriginal = $true }
    ) {
      [System.IO.File]::WriteAllText($script:SystemConfig, "Port 22`n")
      $refuseOriginal = $RefuseOriginal
      $script:Machine.SshdRefuses = { param($text) $refuseOriginal -or $text.Contains('DenyGroups') }.GetNewClosure()

      if ($RefuseOriginal) {
        Sync-SystemSshdRefusal -Needed $true
        Get-SystemConfigText | Should -BeExactly ($script:Refusal + "Port 22`n")
      } else {
        { Sync-SystemSshdRefusal -Needed $true } | Should -Throw "*machine's sshd does not accept*Bad configuration option*"
        Get-SystemConfigText | Should -BeExactly "Port 22`n"
        @(Get-CallsOf 'Restart-Service').Count | Should -Be 0
      }
      @(Get-ChildItem -LiteralPath (Split-Path -Parent $script:SystemConfig) -Force).Count | Should -Be 1
    }

    It 'refuses them from the first Prepare until the last account is gone' {
      Initialize-PreparedState
      Start-FakeMaintenanceSshd
      $original = "Port 22`nMatch Group administrators`n  AuthorizedKeysFile x`n"
      [System.IO.File]::WriteAllText($script:SystemConfig, $original)
      $second = 'frpjit-abcdefabcdef'

      Invoke-MaintenancePrepare -Record (New-PrepareRecord) | Out-Null
      Get-SystemConfigText | Should -BeLike ($script:Refusal + '*')
      Invoke-MaintenancePrepare -Record (New-PrepareRecord -Name $second) | Out-Null
      Invoke-MaintenanceCleanup -Record ([pscustomobject]@{ username = $script:AccountName })
      Get-SystemConfigText | Should -BeLike ($script:Refusal + '*')
      Invoke-MaintenanceCleanup -Record ([pscustomobject]@{ username = $second })

      Get-SystemConfigText | Should -BeExactly $original
    }
  }

  Describe 'the listener on the maintenance port' {
    BeforeEach { Install-FakeOpenSsh }

    It 'is the maintenance sshd: <Case>' -ForEach @(
      @{ Case = 'its service''s sshd.exe on 127.0.0.1'; Setup = { Start-FakeMaintenanceSshd }; Message = $null }
      @{ Case = 'nothing listens'; Setup = { }; Message = 'nothing listens on 127.0.0.1:2222: the maintenance sshd is not running' }
      @{ Case = 'another process took the port while the service is down'; Message = '127.0.0.1:2222 is held by nc.exe (process 4242, C:\Users\mallory\nc.exe), not by the maintenance sshd'
         Setup = {
           $script:Machine.Executables[4242] = [pscustomobject]@{ Name = 'nc.exe'; ExecutablePath = 'C:\Users\mallory\nc.exe' }
           Add-MachineListener -Address '127.0.0.1' -ProcessId 4242 } }
      @{ Case = 'another process listens on every address beside it'; Message = '*2222 is held by nc.exe (process 4242*'
         Setup = {
           Start-FakeMaintenanceSshd
           $script:Machine.Executables[4242] = [pscustomobject]@{ Name = 'nc.exe'; ExecutablePath = 'C:\Users\mallory\nc.exe' }
           Add-MachineListener -Address '0.0.0.0' -ProcessId 4242 } }
      @{ Case = 'the service runs another command line'; Message = '*2222 is held by sshd.exe (process 3100*'
         Setup = { Start-FakeMaintenanceSshd; (Get-MachineService 'MossgateSSHMaintenance').PathName = '"C:\tools\sshd.exe"' } }
      @{ Case = 'the service''s process is another program'; Message = '*2222 is held by other.exe (process 3100*'
         Setup = { Start-FakeMaintenanceSshd; $script:Machine.Executables[3100] = [pscustomobject]@{ Name = 'other.exe'; ExecutablePath = 'C:\other.exe' } } }
      @{ Case = 'a listener on another port or address does not count'; Message = $null
         Setup = {
           Start-FakeMaintenanceSshd
           Add-MachineListener -Address '192.0.2.7' -ProcessId 4242
           Add-MachineListener -Address '127.0.0.1' -ProcessId 4242 -Port 2223 } }
    ) {
      & $Setup
      if ($Message) {
        { Assert-MaintenanceSshdListening } | Should -Throw $Message
      } else {
        { Assert-MaintenanceSshdListening } | Should -Not -Throw
      }
    }

    It 'fails Prepare before anything is made when another process holds the port' {
      Initialize-PreparedState
      Add-MachineListener -Address '127.0.0.1' -ProcessId 4242
      { Invoke-MaintenancePrepare -Record (New-PrepareRecord) } | Should -Throw '*127.0.0.1:2222 is held by process 4242, not by the maintenance sshd*'
      @(Get-ChangeCalls) | Should -Be @()
      Get-MachineUser $script:AccountName | Should -BeNullOrEmpty
      Test-Path -LiteralPath (Get-AccountRecordPath $script:AccountName) | Should -BeFalse
    }
  }

  Describe 'the native helpers' {
    # Windows PowerShell 5.1's Add-Type compiles C# 5: the source is compiled here, in a
    # process of its own, and again with C# 5's rules.
    It 'compile, with nothing C# 5 lacks' {
      if (-not $script:Pwsh) { Set-ItResult -Skipped -Because 'MOSSGATE_PWSH is not set'; return }
      $check = Join-Path $script:Scratch 'compile.ps1'
      [System.IO.File]::WriteAllText($check, @'
param($Setup)
. $Setup -Backend Windows
Initialize-WindowsNativeTypes
[MossgateWindowsProcesses].FullName, [MossgateWindowsSessions].FullName, [MossgateWindowsFiles].FullName
$parse = [Microsoft.CodeAnalysis.CSharp.CSharpParseOptions]::new([Microsoft.CodeAnalysis.CSharp.LanguageVersion]::CSharp5)
$tree = [Microsoft.CodeAnalysis.CSharp.CSharpSyntaxTree]::ParseText($script:WindowsNativeSource, $parse)
$references = [System.AppDomain]::CurrentDomain.GetAssemblies() | Where-Object { -not $_.IsDynamic -and $_.Location } |
  ForEach-Object { [Microsoft.CodeAnalysis.MetadataReference]::CreateFromFile($_.Location) }
$library = [Microsoft.CodeAnalysis.CSharp.CSharpCompilationOptions]::new([Microsoft.CodeAnalysis.OutputKind]::DynamicallyLinkedLibrary)
$compilation = [Microsoft.CodeAnalysis.CSharp.CSharpCompilation]::Create('check', [Microsoft.CodeAnalysis.SyntaxTree[]]@($tree),
  [Microsoft.CodeAnalysis.MetadataReference[]]@($references), $library)
$compilation.GetDiagnostics() | Where-Object { $_.Severity -eq 'Error' } | ForEach-Object { $_.ToString() }
'@)
      $output = & $script:Pwsh @script:PwshOptions -File $check -Setup $script:TestSetupFile 2>&1
      $LASTEXITCODE | Should -Be 0
      @($output | ForEach-Object { [string]$_ }) | Should -Be @('MossgateWindowsProcesses', 'MossgateWindowsSessions', 'MossgateWindowsFiles')
    }
  }

  Describe 'the maintenance sshd' {
    BeforeEach {
      $script:OpenSsh = Join-Path (Join-Path $env:SystemRoot 'System32') 'OpenSSH'
      $script:State = Get-MaintenanceStateDirectory
    }

    Context 'with OpenSSH Server installed' {
      BeforeEach { Install-FakeOpenSsh }

      It 'is enabled in order: folders, host key, configuration checked by sshd, service started' {
        Enable-MaintenanceListener

        @(Get-ChangeCalls) | Should -Be @(
          'Set-Acl <state>', 'Set-Acl <state>/accounts', 'Set-Acl <state>/authorized_keys',
          'ssh-keygen.exe -q|-t|ed25519|-N||-C|mossgate-ssh-maintenance|-f|<state>/ssh_host_ed25519_key',
          'Set-Acl <state>/ssh_host_ed25519_key',
          'Set-Acl <state>/sshd_config',
          'sshd.exe -t|-f|<state>/sshd_config',
          'New-Service MossgateSSHMaintenance',
          'sc.exe failure|MossgateSSHMaintenance|reset=|86400|actions=|restart/5000/restart/5000/restart/5000',
          'Start-Service MossgateSSHMaintenance')
        @(Get-CallsOf 'Invoke-NativeProgram' | ForEach-Object { $_.Parameters.FilePath }) | Select-Object -First 2 |
          Should -Be @((Join-Path $script:OpenSsh 'ssh-keygen.exe'), (Join-Path $script:OpenSsh 'sshd.exe'))
        $script:Machine.Acls[(Get-MaintenancePath HostKey)] | Should -BeExactly $script:FileSddl
      }

      It 'is a service of its own running sshd.exe with our configuration as LocalSystem' {
        Enable-MaintenanceListener

        $new = Get-CallsOf 'New-Service'
        $new.Count | Should -Be 1
        $new[0].Parameters.Name | Should -BeExactly 'MossgateSSHMaintenance'
        $new[0].Parameters.DisplayName | Should -BeExactly 'Mossgate SSH Maintenance'
        $new[0].Parameters.StartupType | Should -BeExactly 'Automatic'
        $new[0].Parameters.BinaryPathName | Should -BeExactly ('"{0}/System32/OpenSSH/sshd.exe" -f "{1}/sshd_config"' -f $env:SystemRoot, $script:State)
        # New-Service without -Credential makes a LocalSystem service.
        $new[0].Parameters.ContainsKey('Credential') | Should -BeFalse
        Test-MaintenanceSshdRunning | Should -BeTrue
      }

      It 'has the configuration line <Line>' -ForEach @(
        @{ Line = 'ListenAddress 127.0.0.1:2222' }
        @{ Line = 'HostKey "<state>/ssh_host_ed25519_key"' }
        @{ Line = 'AuthorizedKeysFile "<state>/authorized_keys/%u"' }
        @{ Line = 'AllowGroups mossgate-maintenance' }
        @{ Line = 'PasswordAuthentication no' }
        @{ Line = 'StrictModes yes' }
      ) {
        Enable-MaintenanceListener
        $lines = [System.IO.File]::ReadAllText((Get-MaintenancePath SshdConfig)) -split "`n"
        $lines | Should -Contain ($Line.Replace('<state>', $script:State))
      }

      It 'has a configuration with forward slashes only, no UsePAM and no Match rule' {
        Enable-MaintenanceListener
        $text = [System.IO.File]::ReadAllText((Get-MaintenancePath SshdConfig))
        $text | Should -Not -BeLike '*\*'
        $text | Should -Not -Match '(?m)^\s*(UsePAM|Match)\b'
        [System.IO.File]::ReadAllBytes((Get-MaintenancePath SshdConfig))[0] | Should -Not -Be 0xEF
      }

      It 'keeps the host key of an earlier enable' {
        Initialize-PreparedState
        [System.IO.File]::WriteAllText((Get-MaintenancePath HostKey), "private`n")
        New-MaintenanceHostKey
        @(Get-ChangeCalls) | Should -Be @('Set-Acl <state>/ssh_host_ed25519_key')
      }

      It 'is installed again with <Case>' -ForEach @(
        @{ Case = 'the service as it should be'; Path = 'ours'; Expected = @('Start-Service MossgateSSHMaintenance') }
        @{ Case = 'the service with another command line'; Path = 'C:\old\sshd.exe'
           Expected = @('Invoke-CimMethod Change MossgateSSHMaintenance', 'Start-Service MossgateSSHMaintenance') }
      ) {
        $binaryPath = Get-MaintenanceSshdBinaryPath
        if ($Path -ne 'ours') { $binaryPath = $Path }
        [void]$script:Machine.Services.Add([pscustomobject]@{ Name = 'MossgateSSHMaintenance'; PathName = $binaryPath; StartMode = 'Auto'; State = 'Running' })

        Install-MaintenanceSshd

        @(Get-ChangeCalls) | Should -Be $Expected
        (Get-MachineService 'MossgateSSHMaintenance').PathName | Should -BeExactly (Get-MaintenanceSshdBinaryPath)
        @($script:Machine.Services | Where-Object { $_.Name -eq 'MossgateSSHMaintenance' }).Count | Should -Be 1
      }

      It 'is removed: stopped, then deleted with sc.exe' {
        Enable-MaintenanceListener
        $script:Calls.Clear()

        Disable-MaintenanceListener

        @(Get-ChangeCalls) | Should -Be @('Stop-Service MossgateSSHMaintenance', 'sc.exe delete|MossgateSSHMaintenance')
        Test-MaintenanceSshdRunning | Should -BeFalse
        Get-MachineService 'MossgateSSHMaintenance' | Should -BeNullOrEmpty
        Test-Path -LiteralPath (Get-MaintenancePath HostKey) | Should -BeTrue
      }

      It 'never touches the machine''s own sshd service' {
        Enable-MaintenanceListener
        Install-MaintenanceSshd
        Disable-MaintenanceListener
        Remove-MaintenanceSshd

        $sshd = Get-MachineService 'sshd'
        $sshd.State | Should -Be 'Running'
        $sshd.PathName | Should -BeExactly 'C:\Windows\System32\OpenSSH\sshd.exe'
        foreach ($text in Get-RecordedText) { $text | Should -Not -Match '^sshd$|ProgramData[\\/]ssh' }
      }
    }

    It 'reports OpenSSH Server as installed: <Installed>' -ForEach @(
      @{ Installed = $true }
      @{ Installed = $false }
    ) {
      if ($Installed) { Install-FakeOpenSsh }
      Test-OpenSshServerInstalled | Should -Be $Installed
    }

    It 'does not install OpenSSH Server by itself: <Step> fails without it' -ForEach @(
      @{ Step = 'New-MaintenanceHostKey' }
      @{ Step = 'Write-MaintenanceSshdConfig' }
      @{ Step = 'Install-MaintenanceSshd' }
      @{ Step = 'Enable-MaintenanceListener' }
    ) {
      Initialize-MaintenanceStateDirectory
      $script:Calls.Clear()
      { & $Step } | Should -Throw '*OpenSSH Server is not installed*'
      @(Get-ChangeCalls | Where-Object { $_ -notlike 'Set-Acl*' }) | Should -Be @()
    }

    It 'installs OpenSSH Server as the optional feature when asked' {
      Install-OpenSshServerCapability
      @(Get-ChangeCalls) | Should -Be @('Add-WindowsCapability OpenSSH.Server~~~~0.0.1.0')
      (Get-CallsOf 'Add-WindowsCapability')[0].Parameters.Online.IsPresent | Should -BeTrue
    }

    It 'is running: <Expected> when the service is <State>' -ForEach @(
      @{ State = 'missing'; Expected = $false }
      @{ State = 'Stopped'; Expected = $false }
      @{ State = 'Running'; Expected = $true }
    ) {
      if ($State -ne 'missing') {
        [void]$script:Machine.Services.Add([pscustomobject]@{ Name = 'MossgateSSHMaintenance'; PathName = 'x'; StartMode = 'Auto'; State = $State })
      }
      Test-MaintenanceSshdRunning | Should -Be $Expected
    }

    It 'is not removed when there is no service' {
      Remove-MaintenanceSshd
      @(Get-ChangeCalls) | Should -Be @()
    }
  }
}
