# The Linux back-end of the maintenance scripts (PowerShell 7, as root): accounts through
# the shadow utilities, the maintenance sshd as OpenSSH's /usr/sbin/sshd with a
# configuration of its own, under systemd where it runs and started directly elsewhere;
# the machine's own sshd refuses maintenance accounts through a drop-in while one exists.
# Every program is run by its full path with its arguments passed as they are.

$script:Getent = '/usr/bin/getent'
$script:UserAdd = '/usr/sbin/useradd'
$script:UserDel = '/usr/sbin/userdel'
$script:UserMod = '/usr/sbin/usermod'
$script:GroupAdd = '/usr/sbin/groupadd'
$script:GroupDel = '/usr/sbin/groupdel'
$script:Setpriv = '/usr/bin/setpriv'
$script:Kill = '/usr/bin/kill'
$script:Env = '/usr/bin/env'
$script:Find = '/usr/bin/find'
$script:Remove = '/bin/rm'
$script:IpcRm = '/usr/bin/ipcrm'
$script:Visudo = '/usr/sbin/visudo'
$script:Sudo = '/usr/bin/sudo'
$script:SshKeygen = '/usr/bin/ssh-keygen'
$script:Sshd = '/usr/sbin/sshd'
$script:Systemctl = '/usr/bin/systemctl'
$script:HomeBase = '/home'
$script:SudoersFolder = '/etc/sudoers.d'
$script:SshdUnitName = 'mossgate-ssh-maintenance.service'
$script:PackagedUnitFolder = '/usr/lib/systemd/system'
$script:LocalUnitFolder = '/etc/systemd/system'
# Maintenance accounts get user ids of their own, each only once: above the range that
# useradd hands out to people (UID_MAX 60000) and systemd's dynamic users (up to 65519),
# below the subordinate ids that useradd gives for containers (from 100000).
# MOSSGATE_SSH_UID_RANGE ("first-last") moves it (tests do).
$script:MaintenanceUidFirst = 70000
$script:MaintenanceUidLast = 99999
# How long Stop-AccountProcesses goes on ending the processes of an account.
$script:ProcessStopMilliseconds = 4000
$script:ProcessStopPauseMilliseconds = 50
# Folders where any account may leave files, searched for what the account owns.
$script:SharedWritableFolders = @('/tmp', '/var/tmp', '/dev/shm', '/dev/mqueue', '/run/lock')
# Spool folders holding an account's jobs and mail as files it owns.
$script:AccountSpoolFolders = @('/var/spool/cron/crontabs', '/var/spool/cron/atjobs', '/var/spool/cron/atspool', '/var/mail')
# Files named after the account that outlive it: its crontab (also when root wrote it),
# its mail, its lingering user manager, sudo's timestamps.
$script:AccountNamedFiles = @('/var/spool/cron/crontabs', '/var/mail', '/var/lib/systemd/linger', '/run/sudo/ts')
# A plain PATH for find, which refuses -execdir under a PATH with relative entries.
$script:PlainPath = 'PATH=/usr/sbin:/usr/bin:/sbin:/bin'

function Set-UnixMode {
  param([Parameter(Mandatory = $true)][string]$Path, [Parameter(Mandatory = $true)][string]$Mode)
  [System.IO.File]::SetUnixFileMode($Path, [System.IO.UnixFileMode][System.Convert]::ToInt32($Mode, 8))
}

function New-DirectoryWithMode {
  param([Parameter(Mandatory = $true)][string]$Path, [Parameter(Mandatory = $true)][string]$Mode)
  if (-not (Test-Path -LiteralPath $Path -PathType Container)) { New-Item -ItemType Directory -Path $Path -Force | Out-Null }
  Set-UnixMode -Path $Path -Mode $Mode
}

# The state directory and its folders: sshd reads an account's key with that account's
# rights (so the key folder is world-readable and every folder above it root's alone to
# change, as StrictModes demands); the record of accounts is root's alone.
function Initialize-MaintenanceStateDirectory {
  New-DirectoryWithMode -Path (Get-MaintenanceStateDirectory) -Mode '755'
  New-DirectoryWithMode -Path (Get-MaintenancePath Accounts) -Mode '700'
  New-DirectoryWithMode -Path (Get-MaintenancePath AuthorizedKeys) -Mode '755'
}

# The passwd entry of a name (or of a user id), or $null.
function Get-PasswdEntry {
  param([Parameter(Mandatory = $true)][string]$Name)
  $run = Invoke-NativeProgram -FilePath $script:Getent -ArgumentList @('passwd', $Name)
  if ($run.ExitCode -ne 0) { return $null }
  $fields = $run.Output.TrimEnd("`n").Split(':')
  if ($fields.Count -lt 7 -or ($fields[0] -cne $Name -and $fields[2] -cne $Name)) { return $null }
  return [pscustomobject]@{ Name = $fields[0]; Uid = $fields[2]; Gid = $fields[3]; Comment = $fields[4]; Home = $fields[5] }
}

function Test-LocalAccount {
  param([Parameter(Mandatory = $true)][string]$Name)
  return ($null -ne (Get-PasswdEntry -Name $Name))
}

function Test-LocalGroup {
  param([Parameter(Mandatory = $true)][string]$Name)
  return ((Invoke-NativeProgram -FilePath $script:Getent -ArgumentList @('group', $Name)).ExitCode -eq 0)
}

# The members a group lists (not those for whom it is the primary group).
function Get-GroupMembers {
  param([Parameter(Mandatory = $true)][string]$Name)
  $run = Invoke-NativeProgram -FilePath $script:Getent -ArgumentList @('group', $Name)
  if ($run.ExitCode -ne 0) { return @() }
  $fields = $run.Output.TrimEnd("`n").Split(':')
  if ($fields.Count -lt 4 -or $fields[3] -eq '') { return @() }
  return @($fields[3].Split(','))
}

# Identity (the user id) and whether the account carries the maintenance marker.
function Get-LocalAccountInfo {
  param([Parameter(Mandatory = $true)][string]$Name)
  $entry = Get-PasswdEntry -Name $Name
  if ($null -eq $entry) { return $null }
  return [pscustomobject]@{ Identity = $entry.Uid; Marked = ($entry.Comment -ceq $script:MaintenanceMarker) }
}

# --- user ids ---------------------------------------------------------------------------------

function Get-MaintenanceUidRange {
  $first = $script:MaintenanceUidFirst
  $last = $script:MaintenanceUidLast
  $override = [System.Environment]::GetEnvironmentVariable('MOSSGATE_SSH_UID_RANGE')
  if ($override) {
    if ($override -notmatch '^(\d{1,9})-(\d{1,9})\z' -or [int]$Matches[1] -lt 1000 -or [int]$Matches[1] -gt [int]$Matches[2]) {
      throw "MOSSGATE_SSH_UID_RANGE: not a range first-last of user ids from 1000"
    }
    $first = [int]$Matches[1]
    $last = [int]$Matches[2]
  }
  return [pscustomobject]@{ First = $first; Last = $last }
}

# Every user id ever given to a maintenance account here, one a line.
function Get-UsedUidPath { return (Join-Path (Get-MaintenanceStateDirectory) 'used-uids') }

function Get-UsedUids {
  $used = New-Object 'System.Collections.Generic.HashSet[int]'
  $path = Get-UsedUidPath
  if (Test-Path -LiteralPath $path -PathType Leaf) {
    foreach ($line in [System.IO.File]::ReadAllLines($path)) {
      if ($line -match '^\d{1,9}\z') { [void]$used.Add([int]$line) }
    }
  }
  return , $used
}

# The ids of the processes whose real or saved user id is Uid (what a kill issued as
# that user reaches), zombies included: they hold the id until they are reaped.
function Get-UidProcessIds {
  param([Parameter(Mandatory = $true)][int]$Uid)
  $found = @()
  foreach ($folder in [System.IO.Directory]::GetDirectories('/proc')) {
    $leaf = Split-Path -Leaf $folder
    if ($leaf -notmatch '^\d+\z') { continue }
    try { $status = [System.IO.File]::ReadAllText("$folder/status") } catch { continue }
    if ($status -match '(?m)^Uid:\s+(\d+)\s+(\d+)\s+(\d+)') {
      if ([int]$Matches[1] -eq $Uid -or [int]$Matches[3] -eq $Uid) { $found += [int]$leaf }
    }
  }
  return $found
}

# Whether anything on the machine holds the id already: an account, a group of that number
# (the account's own group takes the same number), a process.
function Test-UidTaken {
  param([Parameter(Mandatory = $true)][int]$Uid)
  if ((Invoke-NativeProgram -FilePath $script:Getent -ArgumentList @('passwd', [string]$Uid)).ExitCode -eq 0) { return $true }
  if ((Invoke-NativeProgram -FilePath $script:Getent -ArgumentList @('group', [string]$Uid)).ExitCode -eq 0) { return $true }
  return ((@(Get-UidProcessIds -Uid $Uid)).Count -gt 0)
}

# The next user id of the range that was never used here and that nothing holds, written
# to the record of used ids before any account gets it: an id is handed out once, also when
# Prepare stops right after this.
function New-MaintenanceUid {
  $range = Get-MaintenanceUidRange
  $used = Get-UsedUids
  for ($uid = $range.First; $uid -le $range.Last; $uid++) {
    if ($used.Contains($uid) -or (Test-UidTaken -Uid $uid)) { continue }
    [void]$used.Add($uid)
    $lines = @($used | Sort-Object | ForEach-Object { [string]$_ })
    Write-TextFileAtomically -Path (Get-UsedUidPath) -Text (($lines -join "`n") + "`n")
    Set-UnixMode -Path (Get-UsedUidPath) -Mode '600'
    return $uid
  }
  throw "no user id left for maintenance accounts: $($range.First)-$($range.Last) are all used"
}

# A user id this back-end may act as (kill as, remove the files of): never root's, nor one
# of the system's own accounts.
function Assert-AccountUid {
  param([Parameter(Mandatory = $true)][string]$Identity)
  if ($Identity -notmatch '^\d{1,9}\z' -or [int]$Identity -lt 1000 -or [int]$Identity -eq 65534) {
    throw "refusing to act on user id ${Identity}: not a maintenance account's"
  }
  return [int]$Identity
}

# --- accounts ---------------------------------------------------------------------------------

# A key-only account with a user id of its own: its password field is "*" (no password
# matches it, and unlike "!" sshd does not take it for a locked account). The shadow expiry
# counts whole days and PAM already refuses an account on its expiry day, so the account
# expires on the day after ExpiresAt (UTC); Cleanup removes it long before that.
function New-MaintenanceAccount {
  param(
    [Parameter(Mandatory = $true)][string]$Name,
    [Parameter(Mandatory = $true)][System.DateTimeOffset]$ExpiresAt,
    [Parameter(Mandatory = $true)][string]$Marker
  )
  $homeFolder = Join-Path $script:HomeBase $Name
  if (Test-Path -LiteralPath $homeFolder) { throw "username: $homeFolder exists already" }
  if (Test-LocalGroup -Name $Name) { throw "username: a group $Name exists already" }
  # Before anything is made: an administrator's account needs sudo.
  if (Get-MaintenanceAdministratorsSetting) { Assert-SudoInstalled }
  $uid = New-MaintenanceUid
  # The account's own group gets the same number, which is as unused as the user id: a
  # group id from the ordinary range would be handed out again.
  Invoke-NativeProgramChecked -FilePath $script:GroupAdd -ArgumentList @('--gid', [string]$uid, $Name) | Out-Null
  try {
    Invoke-NativeProgramChecked -FilePath $script:UserAdd -ArgumentList @(
      '--uid', [string]$uid, '--gid', [string]$uid, '--no-log-init',
      '--create-home', '--home-dir', $homeFolder, '--shell', '/bin/bash',
      '--comment', $Marker, '--expiredate', $ExpiresAt.UtcDateTime.Date.AddDays(1).ToString('yyyy-MM-dd'),
      '--password', '*', $Name) | Out-Null
  } catch {
    Invoke-NativeProgram -FilePath $script:GroupDel -ArgumentList @($Name) | Out-Null
    throw
  }
  $entry = Get-PasswdEntry -Name $Name
  if ($null -eq $entry) { throw "useradd made no account $Name" }
  return $entry.Uid
}

# The operator's key as the account's only authorized key: root's file, readable by all
# (it is a public key), in the folder the maintenance sshd takes keys from.
function Set-MaintenanceAuthorizedKey {
  param([Parameter(Mandatory = $true)][string]$Name, [Parameter(Mandatory = $true)][string]$Path, [Parameter(Mandatory = $true)][string]$KeyLine)
  Write-TextFileAtomically -Path $Path -Text ($KeyLine + "`n")
  Set-UnixMode -Path $Path -Mode '644'
}

# The maintenance group, which the maintenance sshd admits and the machine's own sshd
# refuses; with the administrators setting on, a sudoers rule of the account's own. The
# account has no password, so sudo membership alone would give it nothing: the rule lets
# it run anything as root without one.
function Add-MaintenanceGroupMembership {
  param([Parameter(Mandatory = $true)][string]$Name, [Parameter(Mandatory = $true)][bool]$Administrators)
  if (-not (Test-LocalGroup -Name $script:MaintenanceGroup)) {
    $made = Invoke-NativeProgram -FilePath $script:GroupAdd -ArgumentList @('--system', $script:MaintenanceGroup)
    # Another Prepare may have made it in the meantime.
    if ($made.ExitCode -ne 0 -and -not (Test-LocalGroup -Name $script:MaintenanceGroup)) {
      throw "groupadd $($script:MaintenanceGroup): $($made.Error.Trim())"
    }
  }
  Invoke-NativeProgramChecked -FilePath $script:UserMod -ArgumentList @('--append', '--groups', $script:MaintenanceGroup, $Name) | Out-Null
  if ($Administrators) { Install-SudoersRule -Name $Name }
}

# --- sudo -------------------------------------------------------------------------------------

function Get-SudoersRulePath {
  param([Parameter(Mandatory = $true)][string]$Name)
  # sudo reads every file of the folder whose name has no "." and does not end in "~".
  return (Join-Path $script:SudoersFolder ('mossgate-maintenance-' + $Name))
}

# An administrator's session needs sudo: without it Prepare fails, saying so, rather than
# hand the operator an account that cannot administer.
function Assert-SudoInstalled {
  foreach ($program in @($script:Sudo, $script:Visudo)) {
    if (-not (Test-Path -LiteralPath $program -PathType Leaf)) {
      throw "administrators: sudo is not installed ($program is missing): install sudo, or turn the administrators setting off"
    }
  }
  if (-not (Test-Path -LiteralPath $script:SudoersFolder -PathType Container)) {
    throw "administrators: sudo reads no $($script:SudoersFolder)"
  }
}

# The rule is written to a file that sudo does not read (its name has a "."), checked with
# visudo, and only then moved to its place: a broken sudoers file would lock root out of
# sudo on the whole machine.
function Install-SudoersRule {
  param([Parameter(Mandatory = $true)][string]$Name)
  Assert-AccountName $Name
  $path = Get-SudoersRulePath $Name
  $temporary = Join-Path $script:SudoersFolder ('.mossgate-' + [System.Guid]::NewGuid().ToString('N'))
  $text = "# Mossgate SSH maintenance: removed with the account`n$Name ALL=(ALL:ALL) NOPASSWD: ALL`n"
  try {
    $bytes = (New-Object System.Text.UTF8Encoding($false)).GetBytes($text)
    $stream = New-Object System.IO.FileStream($temporary, [System.IO.FileMode]::CreateNew, [System.IO.FileAccess]::Write)
    try { $stream.Write($bytes, 0, $bytes.Length); $stream.Flush($true) } finally { $stream.Dispose() }
    Set-UnixMode -Path $temporary -Mode '440'
    Invoke-NativeProgramChecked -FilePath $script:Visudo -ArgumentList @('-c', '-q', '-f', $temporary) | Out-Null
    [System.IO.File]::Move($temporary, $path, $true)
  } finally {
    if (Test-Path -LiteralPath $temporary) { Remove-Item -LiteralPath $temporary -Force }
  }
}

# --- ending an account ------------------------------------------------------------------------

# First of Cleanup's steps once the key is gone: no sudo, the password locked and the
# account expired since 1970, so neither a key the operator planted in the home nor cron,
# at or su let anything start as the account while its processes are ended.
function Disable-MaintenanceAccountLogin {
  param([Parameter(Mandatory = $true)][string]$Name)
  Assert-AccountName $Name
  Remove-FileIfPresent (Get-SudoersRulePath $Name)
  Invoke-NativeProgramChecked -FilePath $script:UserMod -ArgumentList @('--lock', '--expiredate', '1', $Name) | Out-Null
}

# Ends every process of the user id. A list of processes killed one by one misses a chain
# that forks and exits at once; a kill of -1 issued as that user is one pass over all
# processes under the kernel's task list lock, which a fork cannot slip through, and it
# reaches every process whose real or saved user id is the account's (none of anybody
# else). Repeated until no process of the id is left, zombies included; a process that
# cannot die (stopped in a frozen control group, say) makes it fail, and the account
# stays.
function Stop-AccountProcesses {
  param([Parameter(Mandatory = $true)][string]$Name, [Parameter(Mandatory = $true)][string]$Identity)
  $uid = Assert-AccountUid $Identity
  $entry = Get-PasswdEntry -Name $Name
  $gid = if ($null -ne $entry -and $entry.Gid -match '^\d+\z' -and $entry.Gid -ne '0') { $entry.Gid } else { '65534' }
  $clock = [System.Diagnostics.Stopwatch]::StartNew()
  while ($true) {
    # kill's exit status says nothing here: kill(-1) fails only when the caller is alone
    # on the machine. What is left is looked for below.
    Invoke-NativeProgram -FilePath $script:Setpriv -ArgumentList @(
      "--reuid=$uid", "--regid=$gid", '--clear-groups', '--', $script:Kill, '-KILL', '-1') | Out-Null
    $left = @(Get-UidProcessIds -Uid $uid)
    if ($left.Count -eq 0) { return }
    if ($clock.ElapsedMilliseconds -ge $script:ProcessStopMilliseconds) {
      throw "the processes of $Name (user id $uid) do not end: $(($left | Select-Object -First 10) -join ', ')"
    }
    Start-Sleep -Milliseconds $script:ProcessStopPauseMilliseconds
  }
}

# Removes the System V shared memory, semaphores and message queues the user id owns or
# made.
function Remove-AccountIpcObjects {
  param([Parameter(Mandatory = $true)][int]$Uid)
  foreach ($kind in @(@{ File = 'shm'; Option = '-m' }, @{ File = 'sem'; Option = '-s' }, @{ File = 'msg'; Option = '-q' })) {
    $path = '/proc/sysvipc/' + $kind.File
    if (-not (Test-Path -LiteralPath $path -PathType Leaf)) { continue }
    $lines = @([System.IO.File]::ReadAllLines($path) | Where-Object { $_.Trim() -ne '' })
    if ($lines.Count -lt 2) { continue }
    $header = @($lines[0].Trim() -split '\s+')
    $idColumn = [array]::IndexOf($header, $kind.File + 'id')
    if ($kind.File -eq 'msg') { $idColumn = [array]::IndexOf($header, 'msqid') }
    $uidColumn = [array]::IndexOf($header, 'uid')
    $cuidColumn = [array]::IndexOf($header, 'cuid')
    foreach ($line in $lines[1..($lines.Count - 1)]) {
      $fields = @($line.Trim() -split '\s+')
      if ($fields[$uidColumn] -eq [string]$Uid -or $fields[$cuidColumn] -eq [string]$Uid) {
        $run = Invoke-NativeProgram -FilePath $script:IpcRm -ArgumentList @($kind.Option, $fields[$idColumn])
        if ($run.ExitCode -ne 0) { throw "ipcrm $($kind.Option) $($fields[$idColumn]): $($run.Error.Trim())" }
      }
    }
  }
}

# Removes, below Folder, every file and folder the user id owns, a folder with all it
# holds. find works from each folder it has opened (-execdir), so a path that somebody
# swaps for a link meanwhile leads nowhere else, and rm follows no link. It stays on the
# folder's own file system.
function Remove-OwnedEntries {
  param([Parameter(Mandatory = $true)][string]$Folder, [Parameter(Mandatory = $true)][int]$Uid, [int]$Depth = 0)
  if (-not (Test-Path -LiteralPath $Folder -PathType Container)) { return }
  $limit = @()
  if ($Depth -gt 0) { $limit = @('-maxdepth', [string]$Depth) }
  $arguments = @($script:PlainPath, $script:Find, $Folder, '-xdev', '-mindepth', '1') + $limit + @(
    '-uid', [string]$Uid, '-prune', '-execdir', $script:Remove, '-rf', '--one-file-system', '--', '{}', '+')
  $run = Invoke-NativeProgram -FilePath $script:Env -ArgumentList $arguments
  $left = Invoke-NativeProgram -FilePath $script:Env -ArgumentList (@($script:PlainPath, $script:Find, $Folder, '-xdev', '-mindepth', '1') + $limit + @('-uid', [string]$Uid, '-print', '-quit'))
  if ($left.Output.Trim() -ne '') {
    $why = if ($run.Error.Trim() -ne '') { ': ' + @($run.Error.Trim() -split "`n")[0] } else { '' }
    throw "user id $Uid still owns $($left.Output.Trim())$why"
  }
}

# What the account leaves outside its home: files in the folders everybody may write,
# shared memory, its cron and at jobs, its mail, a lingering user manager, sudo's
# timestamps. The user id is never given out again, but nothing of it should outlive the
# access either.
function Remove-AccountLeftovers {
  param([Parameter(Mandatory = $true)][string]$Name, [Parameter(Mandatory = $true)][string]$Identity)
  Assert-AccountName $Name
  $uid = Assert-AccountUid $Identity
  Remove-AccountIpcObjects -Uid $uid
  foreach ($folder in $script:SharedWritableFolders) { Remove-OwnedEntries -Folder $folder -Uid $uid }
  foreach ($folder in $script:AccountSpoolFolders) { Remove-OwnedEntries -Folder $folder -Uid $uid -Depth 1 }
  foreach ($folder in $script:AccountNamedFiles) {
    $path = Join-Path $folder $Name
    if (Test-Path -LiteralPath $path) { Remove-Item -LiteralPath $path -Recurse -Force }
  }
}

# The account, its own group and its home (userdel --remove). The home is removed only
# when it still is the one made for it.
function Remove-MaintenanceAccount {
  param([Parameter(Mandatory = $true)][string]$Name, [Parameter(Mandatory = $true)][string]$Identity)
  $entry = Get-PasswdEntry -Name $Name
  if ($null -eq $entry) { return }
  if ($entry.Uid -ne $Identity) { throw "account $Name has user id $($entry.Uid), not $Identity" }
  Remove-FileIfPresent (Get-SudoersRulePath $Name)
  $arguments = @($Name)
  if ($entry.Home -ceq (Join-Path $script:HomeBase $Name)) { $arguments = @('--remove', $Name) }
  $run = Invoke-NativeProgram -FilePath $script:UserDel -ArgumentList $arguments
  # 12: the home could not be removed; the account itself is gone, the home is then
  # removed here if it still belongs to the removed user id.
  if ($run.ExitCode -eq 12 -and (Test-Path -LiteralPath $entry.Home)) {
    Remove-Item -LiteralPath $entry.Home -Recurse -Force
  } elseif ($run.ExitCode -ne 0) {
    throw "userdel ${Name}: $($run.Error.Trim())"
  }
}

# --- the maintenance sshd ---------------------------------------------------------------------

function New-MaintenanceHostKey {
  $key = Get-MaintenancePath HostKey
  if (Test-Path -LiteralPath $key -PathType Leaf) { return }
  Invoke-NativeProgramChecked -FilePath $script:SshKeygen -ArgumentList @(
    '-q', '-t', 'ed25519', '-N', '', '-C', 'mossgate-ssh-maintenance', '-f', $key) | Out-Null
  Set-UnixMode -Path $key -Mode '600'
}

function Write-MaintenanceSshdConfig {
  $state = Get-MaintenanceStateDirectory
  $text = Get-MaintenanceSshdConfigText -HostKey (Get-MaintenancePath HostKey) `
    -AuthorizedKeys ((Get-MaintenancePath AuthorizedKeys) + '/%u') `
    -PidFile (Join-Path $state 'sshd.pid') -ExtraLines @('UsePAM no')
  Write-TextFileAtomically -Path (Get-MaintenancePath SshdConfig) -Text $text
  Set-UnixMode -Path (Get-MaintenancePath SshdConfig) -Mode '600'
  # sshd refuses to start, or to test a configuration, without its privilege separation
  # folder, which the machine's own ssh service makes only while it runs.
  New-DirectoryWithMode -Path '/run/sshd' -Mode '755'
  Invoke-NativeProgramChecked -FilePath $script:Sshd -ArgumentList @('-t', '-f', (Get-MaintenancePath SshdConfig)) | Out-Null
}

function Test-SystemdRunning {
  return (Test-Path -LiteralPath '/run/systemd/system' -PathType Container)
}

function Get-MaintenanceSshdUnitText {
  $config = Get-MaintenancePath SshdConfig
  return @"
[Unit]
Description=Mossgate SSH maintenance listener (127.0.0.1:2222)
After=network.target
ConditionPathExists=$config

[Service]
ExecStartPre=/usr/bin/install -d -m 0755 /run/sshd
ExecStartPre=$($script:Sshd) -t -f $config
ExecStart=$($script:Sshd) -D -e -f $config
ExecReload=/bin/kill -HUP `$MAINPID
Restart=on-failure
RestartSec=5

[Install]
WantedBy=multi-user.target
"@
}

# Whether the process is sshd running the maintenance configuration. A running sshd
# rewrites its command line as one text ("sshd: /usr/sbin/sshd -f ... [listener] ..."), so
# the configuration is looked for in the joined words.
function Test-MaintenanceSshdProcess {
  param([Parameter(Mandatory = $true)][int]$ProcessId)
  $cmdline = "/proc/$ProcessId/cmdline"
  if ($ProcessId -le 0 -or -not (Test-Path -LiteralPath $cmdline)) { return $false }
  try { $commandLine = ([System.IO.File]::ReadAllText($cmdline)).Replace([char]0, ' ') } catch { return $false }
  $pattern = '(^|\s)-f ' + [regex]::Escape((Get-MaintenancePath SshdConfig)) + '(\s|$)'
  return ($commandLine -match $pattern)
}

# The process id of a maintenance sshd started directly (no systemd), or 0: the pid file's
# process counts only while it is sshd running this configuration.
function Get-DirectSshdProcessId {
  $pidFile = Join-Path (Get-MaintenanceStateDirectory) 'sshd.pid'
  if (-not (Test-Path -LiteralPath $pidFile -PathType Leaf)) { return 0 }
  $text = ([System.IO.File]::ReadAllText($pidFile)).Trim()
  if ($text -notmatch '^\d{1,9}$') { return 0 }
  if (-not (Test-MaintenanceSshdProcess -ProcessId ([int]$text))) { return 0 }
  return [int]$text
}

# The maintenance sshd's listener: the unit's main process under systemd, else the one
# of the pid file; 0 when none runs.
function Get-MaintenanceSshdProcessId {
  if (Test-SystemdRunning) {
    $run = Invoke-NativeProgram -FilePath $script:Systemctl -ArgumentList @('show', '--property', 'MainPID', '--value', $script:SshdUnitName)
    $text = $run.Output.Trim()
    if ($run.ExitCode -eq 0 -and $text -match '^\d{1,9}$' -and (Test-MaintenanceSshdProcess -ProcessId ([int]$text))) { return [int]$text }
  }
  return (Get-DirectSshdProcessId)
}

# Starts the maintenance sshd: as its own systemd unit, or where systemd is not running,
# as a daemon of its own (started again by the next enable).
function Install-MaintenanceSshd {
  if (Test-SystemdRunning) {
    $packaged = Join-Path $script:PackagedUnitFolder $script:SshdUnitName
    if (-not (Test-Path -LiteralPath $packaged)) {
      Write-TextFileAtomically -Path (Join-Path $script:LocalUnitFolder $script:SshdUnitName) -Text (Get-MaintenanceSshdUnitText)
      Invoke-NativeProgramChecked -FilePath $script:Systemctl -ArgumentList @('daemon-reload') | Out-Null
    }
    Invoke-NativeProgramChecked -FilePath $script:Systemctl -ArgumentList @('enable', '--now', $script:SshdUnitName) | Out-Null
    return
  }
  if ((Get-DirectSshdProcessId) -ne 0) { return }
  # Its log goes to a file of the state folder: a daemon has no terminal to tell why it
  # stopped (a port taken, say).
  $log = Join-Path (Get-MaintenanceStateDirectory) 'sshd.log'
  Invoke-NativeProgramChecked -FilePath $script:Sshd -ArgumentList @('-f', (Get-MaintenancePath SshdConfig), '-E', $log) | Out-Null
  # The daemon writes its pid file just after the starting process has ended.
  for ($wait = 0; $wait -lt 50 -and (Get-DirectSshdProcessId) -eq 0; $wait++) { Start-Sleep -Milliseconds 100 }
  if ((Get-DirectSshdProcessId) -eq 0) {
    $why = ''
    if (Test-Path -LiteralPath $log) { $why = ': ' + (@(Get-Content -LiteralPath $log | Where-Object { $_.Trim() -ne '' }) | Select-Object -Last 1) }
    throw "the maintenance sshd did not start$why"
  }
}

function Remove-MaintenanceSshd {
  if (Test-SystemdRunning) {
    Invoke-NativeProgram -FilePath $script:Systemctl -ArgumentList @('disable', '--now', $script:SshdUnitName) | Out-Null
    $local = Join-Path $script:LocalUnitFolder $script:SshdUnitName
    if (Test-Path -LiteralPath $local) {
      Remove-Item -LiteralPath $local -Force
      Invoke-NativeProgram -FilePath $script:Systemctl -ArgumentList @('daemon-reload') | Out-Null
    }
    return
  }
  $processId = Get-DirectSshdProcessId
  if ($processId -ne 0) {
    Stop-Process -Id $processId -Force
    Wait-Process -Id $processId -Timeout 10 -ErrorAction SilentlyContinue
  }
}

function Test-MaintenanceSshdRunning {
  if (Test-SystemdRunning) {
    return ((Invoke-NativeProgram -FilePath $script:Systemctl -ArgumentList @('is-active', '--quiet', $script:SshdUnitName)).ExitCode -eq 0)
  }
  return ((Get-DirectSshdProcessId) -ne 0)
}

# --- who listens on the maintenance port ------------------------------------------------------

# The inodes of the listening TCP sockets that take connections to 127.0.0.1:2222: bound
# to that address, to every address, or (IPv6) to every address or the mapped one.
function Get-MaintenancePortSocketInodes {
  $port = '{0:X4}' -f $script:MaintenanceSshdPort
  $addresses = @('0100007F', '00000000', '00000000000000000000000000000000', '0000000000000000FFFF00000100007F')
  $inodes = @()
  foreach ($table in @('/proc/net/tcp', '/proc/net/tcp6')) {
    if (-not (Test-Path -LiteralPath $table -PathType Leaf)) { continue }
    foreach ($line in @([System.IO.File]::ReadAllLines($table) | Select-Object -Skip 1)) {
      $fields = @($line.Trim() -split '\s+')
      if ($fields.Count -lt 10 -or $fields[3] -ne '0A') { continue }
      $local = $fields[1].Split(':')
      if ($local.Count -eq 2 -and $local[1] -eq $port -and $addresses -contains $local[0].ToUpperInvariant()) { $inodes += $fields[9] }
    }
  }
  return $inodes
}

# The processes that hold a socket of the inode open.
function Get-SocketHolders {
  param([Parameter(Mandatory = $true)][string]$Inode)
  $target = "socket:[$Inode]"
  $holders = @()
  foreach ($folder in [System.IO.Directory]::GetDirectories('/proc')) {
    $leaf = Split-Path -Leaf $folder
    if ($leaf -notmatch '^\d+\z') { continue }
    try { $entries = [System.IO.Directory]::GetFileSystemEntries("$folder/fd") } catch { continue }
    foreach ($entry in $entries) {
      $link = $null
      try { $link = (New-Object System.IO.FileInfo($entry)).LinkTarget } catch { continue }
      if ($link -eq $target) { $holders += [int]$leaf; break }
    }
  }
  return $holders
}

function Get-ProcessDescription {
  param([Parameter(Mandatory = $true)][int]$ProcessId)
  $name = ''
  try { $name = ([System.IO.File]::ReadAllText("/proc/$ProcessId/comm")).Trim() } catch { $name = '' }
  if ($name -eq '') { return "process $ProcessId" }
  return "process $ProcessId ($name)"
}

function Get-ParentProcessId {
  param([Parameter(Mandatory = $true)][int]$ProcessId)
  try { $status = [System.IO.File]::ReadAllText("/proc/$ProcessId/status") } catch { return 0 }
  if ($status -match '(?m)^PPid:\s+(\d+)') { return [int]$Matches[1] }
  return 0
}

# The tunnel carries the operator to whatever listens on 127.0.0.1:2222. While the
# maintenance sshd was down, any local user could have taken the port: Prepare goes on
# only when every socket that takes connections there belongs to the maintenance sshd's
# listener (or, for the moment after a connection came in, to a child of it).
function Assert-MaintenanceSshdListening {
  $endpoint = '{0}:{1}' -f $script:MaintenanceSshdAddress, $script:MaintenanceSshdPort
  $inodes = @(Get-MaintenancePortSocketInodes)
  if ($inodes.Count -eq 0) { throw "the maintenance sshd is not listening on ${endpoint}: nothing is" }
  $listener = Get-MaintenanceSshdProcessId
  foreach ($inode in $inodes) {
    $holders = @(Get-SocketHolders -Inode $inode)
    if ($holders.Count -eq 0) { throw "${endpoint} is held by a process that cannot be seen, not by the maintenance sshd" }
    foreach ($holder in $holders) {
      $ours = $listener -ne 0 -and ($holder -eq $listener -or (Get-ParentProcessId -ProcessId $holder) -eq $listener)
      if (-not $ours) {
        throw "${endpoint} is held by $(Get-ProcessDescription -ProcessId $holder), not by the maintenance sshd: end it and enable the maintenance listener again"
      }
    }
  }
}

# --- the machine's own sshd ----------------------------------------------------------------------

$script:SystemSshdConfig = '/etc/ssh/sshd_config'
$script:SystemSshdPidFile = '/run/sshd.pid'
$script:SystemSshdUnit = 'ssh.service'
# First in the folder's order, so no Match block of another drop-in comes before it.
$script:SystemSshdRefusal = '/etc/ssh/sshd_config.d/00-mossgate-maintenance.conf'

# Whether the system sshd's configuration reads the refusal file: an Include line before
# any Match block whose pattern (relative ones below /etc/ssh) takes the file.
function Test-SystemSshdIncludesRefusal {
  foreach ($line in [System.IO.File]::ReadAllLines($script:SystemSshdConfig)) {
    $words = @($line.Trim() -split '\s+' | Where-Object { $_ -ne '' })
    if ($words.Count -eq 0 -or $words[0].StartsWith('#')) { continue }
    if ($words[0] -ieq 'Match') { return $false }
    if ($words[0] -ine 'Include' -or $words.Count -lt 2) { continue }
    foreach ($pattern in $words[1..($words.Count - 1)]) {
      $pattern = $pattern.Trim('"')
      if (-not $pattern.StartsWith('/')) { $pattern = '/etc/ssh/' + $pattern }
      if ($script:SystemSshdRefusal -like $pattern) { return $true }
    }
  }
  return $false
}

# Makes the running system sshd read its configuration again: the listener hands its
# configuration to each new connection, so a changed file counts only after that.
function Update-SystemSshd {
  if (Test-SystemdRunning) {
    $active = Invoke-NativeProgram -FilePath $script:Systemctl -ArgumentList @('is-active', '--quiet', $script:SystemSshdUnit)
    if ($active.ExitCode -eq 0) { Invoke-NativeProgramChecked -FilePath $script:Systemctl -ArgumentList @('reload', $script:SystemSshdUnit) | Out-Null }
    return
  }
  if (-not (Test-Path -LiteralPath $script:SystemSshdPidFile -PathType Leaf)) { return }
  $text = ([System.IO.File]::ReadAllText($script:SystemSshdPidFile)).Trim()
  if ($text -notmatch '^\d{1,9}$') { return }
  # Only a root sshd of the machine's own, never a process that merely took a stale pid.
  $executable = $null
  try { $executable = (New-Object System.IO.FileInfo("/proc/$text/exe")).LinkTarget } catch { return }
  $status = ''
  try { $status = [System.IO.File]::ReadAllText("/proc/$text/status") } catch { return }
  if ($executable -ne $script:Sshd -or $status -notmatch '(?m)^Uid:\s+0\s' -or (Test-MaintenanceSshdProcess -ProcessId ([int]$text))) { return }
  Invoke-NativeProgramChecked -FilePath $script:Kill -ArgumentList @('-HUP', $text) | Out-Null
}

function Remove-SystemSshdRefusal {
  if (Test-Path -LiteralPath $script:SystemSshdRefusal) {
    Remove-Item -LiteralPath $script:SystemSshdRefusal -Force
    Update-SystemSshd
  }
}

# The system sshd (port 22) refuses the maintenance group while a maintenance account
# exists: the only way in is the tunnel, also for a key the operator writes into the
# home. The drop-in is checked with sshd -t (and sshd -T must show it in force) before it
# is left in place; it goes once no maintenance account needs it, that is once the group
# has no member left. A system configuration that does not include the drop-in folder is
# not edited: Prepare fails, saying so.
function Sync-SystemSshdRefusal {
  param([Parameter(Mandatory = $true)][bool]$Needed)
  if (-not $Needed) {
    if ((@(Get-GroupMembers -Name $script:MaintenanceGroup)).Count -eq 0) { Remove-SystemSshdRefusal }
    return
  }
  # No configuration: no system sshd to refuse anything.
  if (-not (Test-Path -LiteralPath $script:SystemSshdConfig -PathType Leaf)) { return }
  $folder = Split-Path -Parent $script:SystemSshdRefusal
  if (-not (Test-SystemSshdIncludesRefusal)) {
    throw "the machine's sshd cannot be told to refuse maintenance accounts: $($script:SystemSshdConfig) does not include $folder/*.conf (before any Match block); it is left as it is: add the line ""Include $folder/*.conf"" at its top"
  }
  $text = "# Written by the Mossgate SSH maintenance scripts while a maintenance account exists:`n# those accounts come in through the maintenance tunnel only.`nDenyGroups $($script:MaintenanceGroup)`n"
  if ((Test-Path -LiteralPath $script:SystemSshdRefusal -PathType Leaf) -and [System.IO.File]::ReadAllText($script:SystemSshdRefusal) -ceq $text) { return }
  New-DirectoryWithMode -Path $folder -Mode '755'
  Write-TextFileAtomically -Path $script:SystemSshdRefusal -Text $text
  Set-UnixMode -Path $script:SystemSshdRefusal -Mode '644'
  New-DirectoryWithMode -Path '/run/sshd' -Mode '755'
  $check = Invoke-NativeProgram -FilePath $script:Sshd -ArgumentList @('-t', '-f', $script:SystemSshdConfig)
  $effective = $null
  if ($check.ExitCode -eq 0) { $effective = Invoke-NativeProgram -FilePath $script:Sshd -ArgumentList @('-T', '-f', $script:SystemSshdConfig) }
  $inForce = $null -ne $effective -and $effective.ExitCode -eq 0 -and $effective.Output -match ('(?mi)^denygroups\s.*\b' + [regex]::Escape($script:MaintenanceGroup) + '\b')
  if (-not $inForce) {
    Remove-Item -LiteralPath $script:SystemSshdRefusal -Force
    $why = if ($check.ExitCode -ne 0) { @($check.Error.Trim() -split "`n")[0] } else { 'DenyGroups is not in force' }
    throw "the machine's sshd does not take $($script:SystemSshdRefusal): $why"
  }
  Update-SystemSshd
}

# --- the approval authorization --------------------------------------------------------------

# A folder or file that only root may read or change.
function Protect-AdministratorsOnly {
  param([Parameter(Mandatory = $true)][string]$Path)
  if (Test-Path -LiteralPath $Path -PathType Container) { Set-UnixMode -Path $Path -Mode '700' } else { Set-UnixMode -Path $Path -Mode '600' }
}

function Test-RunningElevated {
  return ((Invoke-NativeProgram -FilePath '/usr/bin/id' -ArgumentList @('-u')).Output.Trim() -eq '0')
}

function Get-ClientExecutableName { return 'mossgate-client' }
function Get-FrpcExecutableName { return 'frpc' }
function Get-DefaultClientDataDirectory { return '/var/lib/mossgate' }
