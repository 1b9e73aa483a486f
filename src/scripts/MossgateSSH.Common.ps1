# What the maintenance scripts share on every system: where their state lives, reading and
# checking the maintenance record, the record of the accounts they made, the three modes
# of Remote-SSH.ps1, files written whole, native programs run without a shell, and the
# host key fingerprint. The system's own work (accounts, keys, the sshd) is done by the
# back-end that the entry script dot-sources after this file: MossgateSSH.Windows.ps1 or
# MossgateSSH.Linux.ps1. Written for Windows PowerShell 5.1 and PowerShell 7.
#
#   . (Join-Path $PSScriptRoot 'MossgateSSH.Common.ps1')
#   . (Join-Path $PSScriptRoot (Get-MaintenanceBackendFile))
#   $record = ConvertFrom-MaintenanceInput ([Console]::In.ReadToEnd())
#   $fingerprint = Invoke-MaintenancePrepare -Record $record

Set-StrictMode -Version 2.0

# The comment (Linux) or description (Windows) that every account made here carries.
$script:MaintenanceMarker = 'Mossgate SSH maintenance account'
$script:MaintenanceGroup = 'mossgate-maintenance'
$script:MaintenanceSshdAddress = '127.0.0.1'
$script:MaintenanceSshdPort = 2222
# Account names these scripts make: plain, lower case, at most 20 characters (the
# longest name Windows takes), so they need no quoting anywhere. "\z", not "$", which
# would let a final line feed through.
$script:AccountNamePattern = '^[a-z_][a-z0-9_-]{0,19}\z'

function Test-WindowsHost {
  return [System.Environment]::OSVersion.Platform -eq [System.PlatformID]::Win32NT
}

function Get-MaintenanceBackendFile {
  if (Test-WindowsHost) { return 'MossgateSSH.Windows.ps1' }
  return 'MossgateSSH.Linux.ps1'
}

# The scripts' own state: the record of the accounts they made, the operators' keys, the
# maintenance sshd's configuration and host key, the settings. MOSSGATE_SSH_STATE_DIR
# moves it (tests do).
function Get-MaintenanceStateDirectory {
  $override = [System.Environment]::GetEnvironmentVariable('MOSSGATE_SSH_STATE_DIR')
  if ($override) { return $override }
  if (Test-WindowsHost) {
    return (Join-Path (Join-Path $env:ProgramData 'Mossgate') 'SSH-Maintenance')
  }
  # Not below the agent's state directory on Linux: sshd reads an account's keys with
  # that account's rights, and the agent's directory is private to the agent.
  return '/var/lib/mossgate-ssh'
}

function Get-MaintenancePath {
  param([Parameter(Mandatory = $true)][ValidateSet('Accounts', 'AuthorizedKeys', 'HostKey', 'SshdConfig', 'Settings')][string]$Kind)
  $state = Get-MaintenanceStateDirectory
  switch ($Kind) {
    'Accounts' { return (Join-Path $state 'accounts') }
    'AuthorizedKeys' { return (Join-Path $state 'authorized_keys') }
    'HostKey' { return (Join-Path $state 'ssh_host_ed25519_key') }
    'SshdConfig' { return (Join-Path $state 'sshd_config') }
    'Settings' { return (Join-Path $state 'settings.json') }
  }
}

# --- the record on standard input ---------------------------------------------------------

# Reads the JSON text the program passes; null (Sweep's input) gives $null.
function ConvertFrom-MaintenanceInput {
  param([AllowEmptyString()][string]$Text)
  $trimmed = $Text.TrimStart([char]0xFEFF).Trim()
  if ($trimmed -eq '' -or $trimmed -eq 'null') { return $null }
  try {
    $record = $trimmed | ConvertFrom-Json
  } catch {
    throw 'record: not a JSON object'
  }
  if ($null -eq $record -or $record -isnot [System.Management.Automation.PSCustomObject]) {
    throw 'record: not a JSON object'
  }
  return $record
}

function Get-RecordMember {
  param($Record, [string]$Name)
  if ($null -eq $Record) { return $null }
  $member = $Record.PSObject.Properties[$Name]
  if ($null -eq $member) { return $null }
  return $member.Value
}

function Assert-AccountName {
  param($Name)
  if ($Name -isnot [string] -or $Name -cnotmatch $script:AccountNamePattern) {
    throw 'username: not a plain account name (a-z, 0-9, "_" and "-", at most 20 characters)'
  }
}

# One "ssh-ed25519 <base64>" line, nothing before or after it: the 51-byte key blob of
# the type's name and a 32-byte key, in canonical base64.
function Assert-OperatorKey {
  param($Key)
  $invalid = 'operator_key: not one ssh-ed25519 public key without options or comment'
  if ($Key -isnot [string] -or -not ($Key -cmatch '^ssh-ed25519 ([A-Za-z0-9+/]+={0,2})\z')) {
    throw $invalid
  }
  $encoded = $Matches[1]
  try { $blob = [System.Convert]::FromBase64String($encoded) } catch { throw $invalid }
  $expectedHead = [byte[]](0, 0, 0, 11) + [System.Text.Encoding]::ASCII.GetBytes('ssh-ed25519') + [byte[]](0, 0, 0, 32)
  if ($blob.Length -ne 51 -or [System.Convert]::ToBase64String($blob) -cne $encoded) {
    throw $invalid
  }
  for ($i = 0; $i -lt $expectedHead.Length; $i++) {
    if ($blob[$i] -ne $expectedHead[$i]) { throw $invalid }
  }
}

# ends_at as a UTC instant. PowerShell 7's ConvertFrom-Json turns RFC 3339 texts into
# DateTime values, 5.1 leaves them texts: both are taken.
function ConvertTo-RecordInstant {
  param($Value, [string]$Field)
  if ($Value -is [datetime]) {
    if ($Value.Kind -eq [System.DateTimeKind]::Unspecified) { throw "${Field}: no time zone" }
    return [System.DateTimeOffset]::new($Value.ToUniversalTime())
  }
  if ($Value -is [string] -and $Value -match '^\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})\z') {
    $parsed = [System.DateTimeOffset]::MinValue
    $styles = [System.Globalization.DateTimeStyles]::AdjustToUniversal
    if ([System.DateTimeOffset]::TryParse($Value, [System.Globalization.CultureInfo]::InvariantCulture, $styles, [ref]$parsed)) {
      return $parsed.ToUniversalTime()
    }
  }
  throw "${Field}: not an RFC 3339 time"
}

# Prepare's checks, in the order of the fields; the first that fails is the error.
function Assert-PrepareRecord {
  param([AllowNull()]$Record, [System.DateTimeOffset]$Now = [System.DateTimeOffset]::UtcNow)
  if ($null -eq $Record) { throw 'record: missing' }
  Assert-AccountName (Get-RecordMember $Record 'username')
  Assert-OperatorKey (Get-RecordMember $Record 'operator_key')
  $endsAt = ConvertTo-RecordInstant (Get-RecordMember $Record 'ends_at') 'ends_at'
  if ($endsAt -le $Now) { throw 'ends_at: not in the future' }
  return $endsAt
}

# --- files and programs -------------------------------------------------------------------

# Replaces a file with the text, UTF-8 without a byte order mark (what sshd reads), never
# leaving a partly written one: a temporary file beside it, flushed, then moved over it.
function Write-TextFileAtomically {
  param([Parameter(Mandatory = $true)][string]$Path, [Parameter(Mandatory = $true)][AllowEmptyString()][string]$Text)
  $directory = Split-Path -Parent $Path
  $temporary = Join-Path $directory ('.mossgate-' + [System.Guid]::NewGuid().ToString('N'))
  $bytes = (New-Object System.Text.UTF8Encoding($false)).GetBytes($Text)
  try {
    $stream = New-Object System.IO.FileStream($temporary, [System.IO.FileMode]::CreateNew, [System.IO.FileAccess]::Write)
    try {
      $stream.Write($bytes, 0, $bytes.Length)
      $stream.Flush($true)
    } finally {
      $stream.Dispose()
    }
    if (Test-Path -LiteralPath $Path) {
      [System.IO.File]::Replace($temporary, $Path, [NullString]::Value)
    } else {
      [System.IO.File]::Move($temporary, $Path)
    }
  } finally {
    if (Test-Path -LiteralPath $temporary) { Remove-Item -LiteralPath $temporary -Force }
  }
}

# One argument as the Windows C runtime splits a command line back into arguments.
function ConvertTo-WindowsArgument {
  param([AllowEmptyString()][string]$Argument)
  if ($Argument -ne '' -and $Argument -notmatch '[\s"]') { return $Argument }
  $quoted = $Argument -replace '(\\*)"', '$1$1\"'
  $quoted = $quoted -replace '(\\+)$', '$1$1'
  return '"' + $quoted + '"'
}

# Runs a program with exactly these arguments (no shell in between) and gives its exit
# code, standard output and standard error.
function Invoke-NativeProgram {
  param(
    [Parameter(Mandatory = $true)][string]$FilePath,
    [string[]]$ArgumentList = @(),
    [AllowEmptyString()][string]$InputText = $null
  )
  $info = New-Object System.Diagnostics.ProcessStartInfo
  $info.FileName = $FilePath
  $info.UseShellExecute = $false
  $info.CreateNoWindow = $true
  $info.RedirectStandardOutput = $true
  $info.RedirectStandardError = $true
  $info.RedirectStandardInput = $true
  if ($null -ne $info.PSObject.Properties['ArgumentList']) {
    foreach ($argument in $ArgumentList) { $info.ArgumentList.Add($argument) }
  } else {
    $info.Arguments = (@($ArgumentList | ForEach-Object { ConvertTo-WindowsArgument $_ }) -join ' ')
  }
  $process = [System.Diagnostics.Process]::Start($info)
  $errorText = $process.StandardError.ReadToEndAsync()
  if ($InputText) { $process.StandardInput.Write($InputText) }
  $process.StandardInput.Close()
  $outputText = $process.StandardOutput.ReadToEnd()
  $process.WaitForExit()
  return [pscustomobject]@{ ExitCode = $process.ExitCode; Output = $outputText; Error = $errorText.Result }
}

# Like Invoke-NativeProgram, but a non-zero exit code is an error naming the program and
# its first line of standard error.
function Invoke-NativeProgramChecked {
  param([Parameter(Mandatory = $true)][string]$FilePath, [string[]]$ArgumentList = @(), [string]$InputText = $null)
  $run = Invoke-NativeProgram -FilePath $FilePath -ArgumentList $ArgumentList -InputText $InputText
  if ($run.ExitCode -ne 0) {
    $first = @($run.Error -split "`n" | Where-Object { $_.Trim() -ne '' })
    $why = if ($first.Count -gt 0) { $first[0].Trim() } else { "exit status $($run.ExitCode)" }
    throw ('{0} {1}: {2}' -f (Split-Path -Leaf $FilePath), ($ArgumentList | Select-Object -First 1), $why)
  }
  return $run
}

# --- the host key fingerprint ---------------------------------------------------------------

# "SHA256:" and the unpadded base64 of the SHA-256 of the key blob, as ssh-keygen -l and
# the program print it.
function Get-HostKeyFingerprint {
  param([Parameter(Mandatory = $true)][string]$PublicKeyPath)
  $line = ([System.IO.File]::ReadAllText($PublicKeyPath)).Trim()
  $fields = $line -split '\s+'
  if ($fields.Count -lt 2 -or $fields[0] -cne 'ssh-ed25519') { throw "host key ${PublicKeyPath}: not an ssh-ed25519 public key" }
  $blob = [System.Convert]::FromBase64String($fields[1])
  $sha = [System.Security.Cryptography.SHA256]::Create()
  try { $digest = $sha.ComputeHash($blob) } finally { $sha.Dispose() }
  return 'SHA256:' + [System.Convert]::ToBase64String($digest).TrimEnd('=')
}

# --- the maintenance sshd's configuration ---------------------------------------------------

# A path as sshd_config takes it: forward slashes, in double quotes.
function ConvertTo-SshdConfigPath {
  param([Parameter(Mandatory = $true)][string]$Path)
  if ($Path -match '["\r\n]') { throw "sshd cannot take the path $Path" }
  return '"' + ($Path -replace '\\', '/') + '"'
}

# The maintenance sshd's whole configuration: loopback port 2222 only, keys only, only
# members of the maintenance group, keys only from the scripts' own folder.
function Get-MaintenanceSshdConfigText {
  param(
    [Parameter(Mandatory = $true)][string]$HostKey,
    [Parameter(Mandatory = $true)][string]$AuthorizedKeys,
    [Parameter(Mandatory = $true)][string]$PidFile,
    [string[]]$ExtraLines = @()
  )
  $lines = @(
    '# The Mossgate SSH maintenance listener, written by SSH-Settings.ps1. It is separate'
    '# from the machine''s own sshd, whose service and files it does not touch.'
    ('ListenAddress {0}:{1}' -f $script:MaintenanceSshdAddress, $script:MaintenanceSshdPort)
    ('HostKey ' + (ConvertTo-SshdConfigPath $HostKey))
    ('PidFile ' + (ConvertTo-SshdConfigPath $PidFile))
    ('AuthorizedKeysFile ' + (ConvertTo-SshdConfigPath $AuthorizedKeys))
    'AuthorizedPrincipalsFile none'
    'AuthenticationMethods publickey'
    'PubkeyAuthentication yes'
    'PasswordAuthentication no'
    'KbdInteractiveAuthentication no'
    'HostbasedAuthentication no'
    'PermitEmptyPasswords no'
    'PermitRootLogin no'
    ('AllowGroups ' + $script:MaintenanceGroup)
    'StrictModes yes'
    'PermitUserEnvironment no'
    'AllowAgentForwarding no'
    'X11Forwarding no'
    'PermitTunnel no'
    'Subsystem sftp internal-sftp'
  ) + $ExtraLines
  return (($lines -join "`n") + "`n")
}

# --- the record of accounts made ------------------------------------------------------------

function Get-AccountRecordPath {
  param([Parameter(Mandatory = $true)][string]$Name)
  return (Join-Path (Get-MaintenancePath Accounts) ($Name + '.json'))
}

function Get-AuthorizedKeyPath {
  param([Parameter(Mandatory = $true)][string]$Name)
  return (Join-Path (Get-MaintenancePath AuthorizedKeys) $Name)
}

# Written before the account is made (Identity empty) and again once the system has given
# it an identity (a user id or SID), so an interrupted Prepare is still found by Cleanup
# and Sweep.
function Save-AccountRecord {
  param([Parameter(Mandatory = $true)][string]$Name, [AllowEmptyString()][string]$Identity = '')
  $record = [ordered]@{ username = $Name; identity = $Identity; recorded_at = [System.DateTimeOffset]::UtcNow.ToString('o') }
  Write-TextFileAtomically -Path (Get-AccountRecordPath $Name) -Text ($record | ConvertTo-Json -Compress)
}

function Get-AccountRecord {
  param([Parameter(Mandatory = $true)][string]$Name)
  $path = Get-AccountRecordPath $Name
  if (-not (Test-Path -LiteralPath $path -PathType Leaf)) { return $null }
  try {
    $record = [System.IO.File]::ReadAllText($path) | ConvertFrom-Json
  } catch {
    return [pscustomobject]@{ username = $Name; identity = '' }
  }
  return $record
}

function Get-RecordedAccountNames {
  $folder = Get-MaintenancePath Accounts
  if (-not (Test-Path -LiteralPath $folder -PathType Container)) { return @() }
  $names = @()
  foreach ($file in Get-ChildItem -LiteralPath $folder -Filter '*.json' -File) {
    $name = [System.IO.Path]::GetFileNameWithoutExtension($file.Name)
    if ($name -cmatch $script:AccountNamePattern) { $names += $name }
  }
  return $names
}

function Remove-FileIfPresent {
  param([Parameter(Mandatory = $true)][string]$Path)
  if (Test-Path -LiteralPath $Path) { Remove-Item -LiteralPath $Path -Force }
}

# --- the modes ----------------------------------------------------------------------------------

# Makes the temporary account of the record and gives the maintenance sshd's host key
# fingerprint. A name that exists already is refused: an account is only ever made here.
# Nothing is made unless the maintenance sshd itself holds its port (the tunnel leads
# there), and the machine's own sshd is told to refuse maintenance accounts first, so the
# account is never reachable but through the tunnel.
function Invoke-MaintenancePrepare {
  param([AllowNull()]$Record)
  $endsAt = Assert-PrepareRecord $Record
  $name = Get-RecordMember $Record 'username'
  $hostKey = (Get-MaintenancePath HostKey) + '.pub'
  if (-not (Test-Path -LiteralPath $hostKey -PathType Leaf)) {
    throw 'the maintenance sshd is not set up: enable it in the SSH maintenance settings'
  }
  if (Test-LocalAccount -Name $name) { throw "username: the account $name exists already" }
  Assert-MaintenanceSshdListening
  Initialize-MaintenanceStateDirectory
  Sync-SystemSshdRefusal -Needed $true
  Save-AccountRecord -Name $name
  $identity = New-MaintenanceAccount -Name $name -ExpiresAt $endsAt -Marker $script:MaintenanceMarker
  Save-AccountRecord -Name $name -Identity $identity
  Set-MaintenanceAuthorizedKey -Name $name -Path (Get-AuthorizedKeyPath $name) -KeyLine $Record.operator_key
  Add-MaintenanceGroupMembership -Name $name -Administrators (Get-MaintenanceAdministratorsSetting)
  return (Get-HostKeyFingerprint -PublicKeyPath $hostKey)
}

# Removes one account these scripts made: only when it is both recorded here and carries
# the marker (and, once recorded, has the recorded identity). Anything else of that name
# is left alone, and its key and record go.
# For an account made here every way in is closed before its processes are ended (no new
# login can start one meanwhile), and the record goes only once the account is gone: a
# step that fails leaves the account and its record, and the next Cleanup or Sweep tries
# again.
function Remove-RecordedAccount {
  param([Parameter(Mandatory = $true)][string]$Name)
  $record = Get-AccountRecord -Name $Name
  if ($null -ne $record) {
    $account = Get-LocalAccountInfo -Name $Name
    if ($null -ne $account) {
      $recordedIdentity = [string](Get-RecordMember $record 'identity')
      $sameIdentity = $recordedIdentity -eq '' -or $recordedIdentity -eq $account.Identity
      if ($account.Marked -and $sameIdentity) {
        $identity = [string]$account.Identity
        Remove-FileIfPresent (Get-AuthorizedKeyPath $Name)
        Disable-MaintenanceAccountLogin -Name $Name
        Stop-AccountProcesses -Name $Name -Identity $identity
        Remove-AccountLeftovers -Name $Name -Identity $identity
        Remove-MaintenanceAccount -Name $Name -Identity $identity
      } else {
        [Console]::Error.WriteLine("account $Name was not made by the maintenance scripts: left as it is")
      }
    }
  }
  Remove-FileIfPresent (Get-AuthorizedKeyPath $Name)
  Remove-FileIfPresent (Get-AccountRecordPath $Name)
}

# The machine's own sshd refuses maintenance accounts while any is recorded.
function Update-SystemSshdRefusal {
  Sync-SystemSshdRefusal -Needed ((@(Get-RecordedAccountNames)).Count -gt 0)
}

function Invoke-MaintenanceCleanup {
  param([AllowNull()]$Record)
  $name = Get-RecordMember $Record 'username'
  Assert-AccountName $name
  $failure = $null
  try { Remove-RecordedAccount -Name $name } catch { $failure = $_ }
  Update-SystemSshdRefusal
  if ($null -ne $failure) { throw $failure }
}

# Every account still recorded goes, then every key without a record. An account that
# cannot be removed does not keep the others: the first failure is the error, after all
# were tried.
function Invoke-MaintenanceSweep {
  $failure = $null
  foreach ($name in Get-RecordedAccountNames) {
    try { Remove-RecordedAccount -Name $name } catch { if ($null -eq $failure) { $failure = $_ } }
  }
  $keys = Get-MaintenancePath AuthorizedKeys
  if (Test-Path -LiteralPath $keys -PathType Container) {
    foreach ($file in Get-ChildItem -LiteralPath $keys -File) {
      if (-not (Test-Path -LiteralPath (Get-AccountRecordPath $file.Name))) { Remove-Item -LiteralPath $file.FullName -Force }
    }
  }
  Update-SystemSshdRefusal
  if ($null -ne $failure) { throw $failure }
}

# --- settings ----------------------------------------------------------------------------------

# Whether maintenance accounts are made administrators (the default: maintenance means
# administration). Kept in settings.json of the state directory.
function Get-MaintenanceAdministratorsSetting {
  $path = Get-MaintenancePath Settings
  if (-not (Test-Path -LiteralPath $path -PathType Leaf)) { return $true }
  try {
    $settings = [System.IO.File]::ReadAllText($path) | ConvertFrom-Json
  } catch {
    return $true
  }
  $value = Get-RecordMember $settings 'administrators'
  if ($value -is [bool]) { return $value }
  return $true
}

function Set-MaintenanceAdministratorsSetting {
  param([Parameter(Mandatory = $true)][bool]$Enabled)
  Initialize-MaintenanceStateDirectory
  $settings = [ordered]@{ administrators = $Enabled }
  Write-TextFileAtomically -Path (Get-MaintenancePath Settings) -Text ($settings | ConvertTo-Json -Compress)
}
