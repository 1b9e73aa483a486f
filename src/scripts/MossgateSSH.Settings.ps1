# What the SSH maintenance settings do, as functions that the window (Windows), the text
# menu and parameters (Linux) and the tests call alike: the maintenance listener, the
# approval authorization, whether maintenance accounts are administrators, and approving
# a request on the device. Needs MossgateSSH.Common.ps1 and a back-end dot-sourced first.
#
#   Enable-MaintenanceListener
#   Enable-ApprovalAuthorization -InstallDirectory $PSScriptRoot -DataDirectory $data
#   Approve-LocalMaintenanceRequest -InstallDirectory $PSScriptRoot -DataDirectory $data `
#       -RequestId $id -OperatorKey $key

$script:SettingsWindowTitle = 'Mossgate 客户端 SSH 维护设置'
$script:ApprovalFolder = 'SSH-Approval'
$script:AuthorizationFile = 'authorization.json'
$script:DelegationBytes = 32
$script:DeviceIdLength = 24
$script:DeviceTokenLength = 64

# --- the maintenance listener ----------------------------------------------------------------

# Host key (made once, so its fingerprint stays the same across enables), configuration,
# then the sshd itself.
function Enable-MaintenanceListener {
  Initialize-MaintenanceStateDirectory
  New-MaintenanceHostKey
  Write-MaintenanceSshdConfig
  Install-MaintenanceSshd
}

function Disable-MaintenanceListener {
  Remove-MaintenanceSshd
}

# --- the approval authorization --------------------------------------------------------------

function Get-ApprovalDirectory {
  param([Parameter(Mandatory = $true)][string]$InstallDirectory)
  return (Join-Path $InstallDirectory $script:ApprovalFolder)
}

# The device's id and token from device.json; an unusable file is an error, so that no
# authorization is ever written for a device that is not enrolled.
function Get-EnrolledDevice {
  param([Parameter(Mandatory = $true)][string]$DataDirectory)
  $path = Join-Path $DataDirectory 'device.json'
  if (-not (Test-Path -LiteralPath $path -PathType Leaf)) { throw "the device is not enrolled: $path is missing" }
  try {
    $device = [System.IO.File]::ReadAllText($path) | ConvertFrom-Json
  } catch {
    throw "the device is not enrolled: $path is not readable JSON"
  }
  $id = Get-RecordMember $device 'id'
  $token = Get-RecordMember $device 'token'
  if ($id -isnot [string] -or $id.Length -ne $script:DeviceIdLength -or
      $token -isnot [string] -or $token.Length -ne $script:DeviceTokenLength) {
    throw "the device is not enrolled: $path holds no usable credentials"
  }
  return [pscustomobject]@{ Id = $id; Token = $token }
}

# 32 bytes from the system's cryptographically secure source, as lower-case hexadecimal.
function New-DelegationValue {
  $bytes = New-Object byte[] $script:DelegationBytes
  $random = [System.Security.Cryptography.RandomNumberGenerator]::Create()
  try { $random.GetBytes($bytes) } finally { $random.Dispose() }
  return (($bytes | ForEach-Object { $_.ToString('x2') }) -join '')
}

function Invoke-ClientCommand {
  param([Parameter(Mandatory = $true)][string]$InstallDirectory, [Parameter(Mandatory = $true)][string[]]$ArgumentList)
  $client = Join-Path $InstallDirectory (Get-ClientExecutableName)
  return (Invoke-NativeProgramChecked -FilePath $client -ArgumentList $ArgumentList)
}

# Writes SSH-Approval/authorization.json (the device's id and token and a fresh
# delegation; readable by administrators only) and installs the approval service. A
# failure to install takes the file away again.
function Enable-ApprovalAuthorization {
  param(
    [Parameter(Mandatory = $true)][string]$InstallDirectory,
    [Parameter(Mandatory = $true)][string]$DataDirectory,
    [switch]$NoService
  )
  $device = Get-EnrolledDevice -DataDirectory $DataDirectory
  $folder = Get-ApprovalDirectory -InstallDirectory $InstallDirectory
  if (-not (Test-Path -LiteralPath $folder -PathType Container)) { New-Item -ItemType Directory -Path $folder | Out-Null }
  Protect-AdministratorsOnly -Path $folder
  $authorization = Join-Path $folder $script:AuthorizationFile
  $content = [ordered]@{ id = $device.Id; token = $device.Token; delegation = New-DelegationValue }
  Write-TextFileAtomically -Path $authorization -Text ($content | ConvertTo-Json)
  Protect-AdministratorsOnly -Path $authorization
  if ($NoService) { return }
  try {
    Invoke-ClientCommand -InstallDirectory $InstallDirectory -ArgumentList @(
      'install-ssh-approval', '-data', $DataDirectory,
      '-frpc', (Join-Path $InstallDirectory (Get-FrpcExecutableName))) | Out-Null
  } catch {
    Remove-FileIfPresent $authorization
    throw
  }
}

# Removes the approval service and the authorization, then every maintenance account
# still there.
function Revoke-ApprovalAuthorization {
  param([Parameter(Mandatory = $true)][string]$InstallDirectory, [switch]$NoService)
  if (-not $NoService) {
    Invoke-ClientCommand -InstallDirectory $InstallDirectory -ArgumentList @('uninstall-ssh-approval') | Out-Null
  }
  Remove-FileIfPresent (Join-Path (Get-ApprovalDirectory -InstallDirectory $InstallDirectory) $script:AuthorizationFile)
  Invoke-MaintenanceSweep
}

function Test-ApprovalAuthorization {
  param([Parameter(Mandatory = $true)][string]$InstallDirectory)
  return (Test-Path -LiteralPath (Join-Path (Get-ApprovalDirectory -InstallDirectory $InstallDirectory) $script:AuthorizationFile) -PathType Leaf)
}

# --- a request approved on the device ---------------------------------------------------------

function Get-MaintenanceAccountName {
  param([Parameter(Mandatory = $true)][string]$RequestId)
  if ($RequestId -cnotmatch '^[0-9a-f]{24}\z') { throw 'request id: not 24 lower-case hexadecimal digits' }
  return ('frpjit-' + $RequestId.Substring(0, 12))
}

# Prepares the account for the request, keeps the maintenance tunnel with
# `ssh-maintenance` until the access ends, and cleans the account up in every case.
# Gives the program's log lines.
function Approve-LocalMaintenanceRequest {
  param(
    [Parameter(Mandatory = $true)][string]$InstallDirectory,
    [Parameter(Mandatory = $true)][string]$DataDirectory,
    [Parameter(Mandatory = $true)][string]$RequestId,
    [Parameter(Mandatory = $true)][string]$OperatorKey,
    [int]$AccountMinutes = 60
  )
  if (-not (Test-RunningElevated)) { throw 'run the SSH maintenance settings as an administrator' }
  $record = [pscustomobject]@{
    username = Get-MaintenanceAccountName -RequestId $RequestId
    operator_key = $OperatorKey.Trim()
    ends_at = [System.DateTimeOffset]::UtcNow.AddMinutes($AccountMinutes).ToString('o')
  }
  $folder = Get-ApprovalDirectory -InstallDirectory $InstallDirectory
  try {
    $fingerprint = Invoke-MaintenancePrepare -Record $record
    if (-not (Test-Path -LiteralPath $folder -PathType Container)) { New-Item -ItemType Directory -Path $folder | Out-Null }
    Protect-AdministratorsOnly -Path $folder
    $client = Join-Path $InstallDirectory (Get-ClientExecutableName)
    $run = Invoke-NativeProgram -FilePath $client -ArgumentList @(
      'ssh-maintenance', '-data', $DataDirectory, '-request', $RequestId,
      '-fingerprint', $fingerprint, '-work', $folder)
    if ($run.ExitCode -ne 0) {
      # The program's last log line is its error.
      $lines = @($run.Error -split "`n" | Where-Object { $_.Trim() -ne '' })
      $why = if ($lines.Count -gt 0) { $lines[-1].Trim() } else { "exit status $($run.ExitCode)" }
      throw "ssh-maintenance: $why"
    }
    return $run.Error
  } finally {
    Invoke-MaintenanceCleanup -Record $record
  }
}
