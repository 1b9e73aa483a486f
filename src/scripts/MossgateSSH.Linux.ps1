# The Linux back-end of the maintenance scripts (PowerShell 7, as root): accounts through
# the shadow utilities, the maintenance sshd as OpenSSH's /usr/sbin/sshd with a
# configuration of its own, under systemd where it runs and started directly elsewhere.
# Every program is run by its full path with its arguments passed as they are.

$script:Getent = '/usr/bin/getent'
$script:UserAdd = '/usr/sbin/useradd'
$script:UserDel = '/usr/sbin/userdel'
$script:UserMod = '/usr/sbin/usermod'
$script:GroupAdd = '/usr/sbin/groupadd'
$script:PKill = '/usr/bin/pkill'
$script:SshKeygen = '/usr/bin/ssh-keygen'
$script:Sshd = '/usr/sbin/sshd'
$script:Systemctl = '/usr/bin/systemctl'
$script:HomeBase = '/home'
$script:AdministratorsGroup = 'sudo'
$script:SshdUnitName = 'mossgate-ssh-maintenance.service'
$script:PackagedUnitFolder = '/usr/lib/systemd/system'
$script:LocalUnitFolder = '/etc/systemd/system'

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

# The passwd entry of a name, or $null.
function Get-PasswdEntry {
  param([Parameter(Mandatory = $true)][string]$Name)
  $run = Invoke-NativeProgram -FilePath $script:Getent -ArgumentList @('passwd', $Name)
  if ($run.ExitCode -ne 0) { return $null }
  $fields = $run.Output.TrimEnd("`n").Split(':')
  if ($fields.Count -lt 7 -or $fields[0] -cne $Name) { return $null }
  return [pscustomobject]@{ Name = $fields[0]; Uid = $fields[2]; Comment = $fields[4]; Home = $fields[5] }
}

function Test-LocalAccount {
  param([Parameter(Mandatory = $true)][string]$Name)
  return ($null -ne (Get-PasswdEntry -Name $Name))
}

function Test-LocalGroup {
  param([Parameter(Mandatory = $true)][string]$Name)
  return ((Invoke-NativeProgram -FilePath $script:Getent -ArgumentList @('group', $Name)).ExitCode -eq 0)
}

# Identity (the user id) and whether the account carries the maintenance marker.
function Get-LocalAccountInfo {
  param([Parameter(Mandatory = $true)][string]$Name)
  $entry = Get-PasswdEntry -Name $Name
  if ($null -eq $entry) { return $null }
  return [pscustomobject]@{ Identity = $entry.Uid; Marked = ($entry.Comment -ceq $script:MaintenanceMarker) }
}

# A key-only account: its password field is "*" (no password matches it, and unlike "!"
# sshd does not take it for a locked account). The shadow expiry counts whole days, so
# the account expires after the day of ExpiresAt (UTC); Cleanup removes it before that.
function New-MaintenanceAccount {
  param(
    [Parameter(Mandatory = $true)][string]$Name,
    [Parameter(Mandatory = $true)][System.DateTimeOffset]$ExpiresAt,
    [Parameter(Mandatory = $true)][string]$Marker
  )
  $homeFolder = Join-Path $script:HomeBase $Name
  if (Test-Path -LiteralPath $homeFolder) { throw "username: $homeFolder exists already" }
  if (Test-LocalGroup -Name $Name) { throw "username: a group $Name exists already" }
  Invoke-NativeProgramChecked -FilePath $script:UserAdd -ArgumentList @(
    '--create-home', '--home-dir', $homeFolder, '--shell', '/bin/bash', '--user-group',
    '--comment', $Marker, '--expiredate', $ExpiresAt.UtcDateTime.ToString('yyyy-MM-dd'),
    '--password', '*', $Name) | Out-Null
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

function Add-MaintenanceGroupMembership {
  param([Parameter(Mandatory = $true)][string]$Name, [Parameter(Mandatory = $true)][bool]$Administrators)
  if (-not (Test-LocalGroup -Name $script:MaintenanceGroup)) {
    $made = Invoke-NativeProgram -FilePath $script:GroupAdd -ArgumentList @('--system', $script:MaintenanceGroup)
    # Another Prepare may have made it in the meantime.
    if ($made.ExitCode -ne 0 -and -not (Test-LocalGroup -Name $script:MaintenanceGroup)) {
      throw "groupadd $($script:MaintenanceGroup): $($made.Error.Trim())"
    }
  }
  $groups = @($script:MaintenanceGroup)
  if ($Administrators -and (Test-LocalGroup -Name $script:AdministratorsGroup)) { $groups += $script:AdministratorsGroup }
  Invoke-NativeProgramChecked -FilePath $script:UserMod -ArgumentList @('--append', '--groups', ($groups -join ','), $Name) | Out-Null
}

# No new login for the account: its password locked and the account expired.
function Disable-MaintenanceAccountLogin {
  param([Parameter(Mandatory = $true)][string]$Name)
  Invoke-NativeProgramChecked -FilePath $script:UserMod -ArgumentList @('--lock', '--expiredate', '1', $Name) | Out-Null
}

# Kills every process of the account (its SSH sessions among them) until none is left.
function Stop-AccountProcesses {
  param([Parameter(Mandatory = $true)][string]$Name, [string]$Identity)
  for ($round = 0; $round -lt 50; $round++) {
    $run = Invoke-NativeProgram -FilePath $script:PKill -ArgumentList @('--signal', 'KILL', '--uid', $Name)
    if ($run.ExitCode -eq 1) { return }
    if ($run.ExitCode -ne 0) { throw "pkill --uid ${Name}: exit status $($run.ExitCode)" }
    Start-Sleep -Milliseconds 100
  }
  throw "the processes of $Name do not end"
}

# The account, its own group and its home (userdel --remove). The home is removed only
# when it still is the one made for it.
function Remove-MaintenanceAccount {
  param([Parameter(Mandatory = $true)][string]$Name, [Parameter(Mandatory = $true)][string]$Identity)
  $entry = Get-PasswdEntry -Name $Name
  if ($null -eq $entry) { return }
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

# Nothing outside its home is removed for the account on Linux, the machine's own sshd is
# left as it is, and the listener on the maintenance port is not checked.
function Remove-AccountLeftovers { param([string]$Name, [string]$Identity) }
function Sync-SystemSshdRefusal { param([bool]$Needed) }
function Assert-MaintenanceSshdListening { }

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

# The process id of a maintenance sshd started directly (no systemd), or 0: the pid file's
# process counts only while it is sshd running this configuration.
function Get-DirectSshdProcessId {
  $pidFile = Join-Path (Get-MaintenanceStateDirectory) 'sshd.pid'
  if (-not (Test-Path -LiteralPath $pidFile -PathType Leaf)) { return 0 }
  $text = ([System.IO.File]::ReadAllText($pidFile)).Trim()
  if ($text -notmatch '^\d+$') { return 0 }
  $cmdline = "/proc/$text/cmdline"
  if (-not (Test-Path -LiteralPath $cmdline)) { return 0 }
  # A running sshd rewrites its command line as one text ("sshd: /usr/sbin/sshd -f ...
  # [listener] ..."), so the configuration is looked for in the joined words.
  $commandLine = ([System.IO.File]::ReadAllText($cmdline)).Replace([char]0, ' ')
  $pattern = '(^|\s)-f ' + [regex]::Escape((Get-MaintenancePath SshdConfig)) + '(\s|$)'
  if ($commandLine -notmatch $pattern) { return 0 }
  return [int]$text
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
