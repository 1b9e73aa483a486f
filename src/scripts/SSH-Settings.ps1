# The SSH maintenance settings: the maintenance listener (a dedicated sshd on
# 127.0.0.1:2222), the approval authorization, whether maintenance accounts are
# administrators, and approving a request on the device. Run as an administrator (root).
#
# Windows: without parameters it opens the window "Mossgate 客户端 SSH 维护设置".
# Linux (PowerShell 7), in a terminal: without parameters a text menu; or one action:
#   pwsh SSH-Settings.ps1 -Action Status
#   pwsh SSH-Settings.ps1 -Action EnableListener | DisableListener
#   pwsh SSH-Settings.ps1 -Action Authorize [-DataDirectory /var/lib/mossgate] | Revoke
#   pwsh SSH-Settings.ps1 -Action Administrators -Administrators on|off
#   pwsh SSH-Settings.ps1 -Action Approve -RequestId <24 hex digits> -OperatorKey 'ssh-ed25519 AAAA...'
# Only one runs at a time: a second start exits with status 2.
param(
  [ValidateSet('Window', 'Menu', 'Status', 'EnableListener', 'DisableListener', 'Authorize', 'Revoke', 'Administrators', 'Approve')]
  [string]$Action = '',
  [ValidateSet('on', 'off')][string]$Administrators = '',
  [string]$RequestId = '',
  [string]$OperatorKey = '',
  [string]$DataDirectory = ''
)

$ErrorActionPreference = 'Stop'
. (Join-Path $PSScriptRoot 'MossgateSSH.Common.ps1')
. (Join-Path $PSScriptRoot (Get-MaintenanceBackendFile))
. (Join-Path $PSScriptRoot 'MossgateSSH.Settings.ps1')
. (Join-Path $PSScriptRoot 'MossgateSSH.SettingsMenu.ps1')

if ($Action -eq '') {
  if (Test-WindowsHost) { $Action = 'Window' } else { $Action = 'Menu' }
}
if ($DataDirectory -eq '') { $DataDirectory = Get-DefaultClientDataDirectory }

$instance = New-Object System.Threading.Mutex($false, 'Global\MossgateSSHSettings')
$owned = $false
try {
  try { $owned = $instance.WaitOne(0) } catch [System.Threading.AbandonedMutexException] { $owned = $true }
  if (-not $owned) {
    [Console]::Error.WriteLine('SSH 维护设置已经打开')
    exit 2
  }
  $settings = [pscustomobject]@{ InstallDirectory = $PSScriptRoot; DataDirectory = $DataDirectory }
  if ($Action -eq 'Window') {
    . (Join-Path $PSScriptRoot 'MossgateSSH.SettingsForm.ps1')
    Show-MaintenanceSettingsWindow -Settings $settings
  } elseif ($Action -eq 'Menu') {
    Show-MaintenanceSettingsMenu -Settings $settings
  } else {
    Invoke-MaintenanceSettingsAction -Settings $settings -Action $Action -Administrators $Administrators `
      -RequestId $RequestId -OperatorKey $OperatorKey
    [Console]::Out.WriteLine((Format-MaintenanceSettingsStatus (Get-MaintenanceSettingsStatus -Settings $settings)))
  }
  exit 0
} catch {
  [Console]::Error.WriteLine(($_.Exception.Message -replace '[\r\n]+', ' ').Trim())
  exit 1
} finally {
  if ($owned) { $instance.ReleaseMutex() }
  $instance.Dispose()
}
