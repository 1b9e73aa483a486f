# The SSH maintenance settings without a window: one action named by a parameter, or a
# text menu in a terminal (Linux has no WinForms). Both call the functions of
# MossgateSSH.Settings.ps1, as the Windows window does.
#
#   Invoke-MaintenanceSettingsAction -Settings $settings -Action EnableListener
#   Show-MaintenanceSettingsMenu -Settings $settings

# What the settings are now, for the menu, the window and `-Action Status`.
function Get-MaintenanceSettingsStatus {
  param([Parameter(Mandatory = $true)]$Settings)
  $hostKey = (Get-MaintenancePath HostKey) + '.pub'
  $fingerprint = ''
  if (Test-Path -LiteralPath $hostKey -PathType Leaf) { $fingerprint = Get-HostKeyFingerprint -PublicKeyPath $hostKey }
  return [pscustomobject]@{
    ListenerRunning = [bool](Test-MaintenanceSshdRunning)
    HostKeyFingerprint = $fingerprint
    Authorized = [bool](Test-ApprovalAuthorization -InstallDirectory $Settings.InstallDirectory)
    Administrators = [bool](Get-MaintenanceAdministratorsSetting)
    Accounts = @(Get-RecordedAccountNames)
  }
}

function Format-MaintenanceSettingsStatus {
  param([Parameter(Mandatory = $true)]$Status)
  $onOff = @{ $true = 'on'; $false = 'off' }
  $lines = @(
    ('Maintenance listener (127.0.0.1:2222): ' + $(if ($Status.ListenerRunning) { 'running' } else { 'stopped' }))
    ('Host key: ' + $(if ($Status.HostKeyFingerprint) { $Status.HostKeyFingerprint } else { 'none yet' }))
    ('Approval authorization: ' + $onOff[$Status.Authorized])
    ('Maintenance accounts are administrators: ' + $onOff[$Status.Administrators])
    ('Maintenance accounts now: ' + $(if ($Status.Accounts.Count -gt 0) { $Status.Accounts -join ', ' } else { 'none' }))
  )
  return ($lines -join [System.Environment]::NewLine)
}

function Invoke-MaintenanceSettingsAction {
  param(
    [Parameter(Mandatory = $true)]$Settings,
    [Parameter(Mandatory = $true)][string]$Action,
    [string]$Administrators = '',
    [string]$RequestId = '',
    [string]$OperatorKey = ''
  )
  switch ($Action) {
    'Status' { }
    'EnableListener' { Enable-MaintenanceListener }
    'DisableListener' { Disable-MaintenanceListener }
    'Authorize' { Enable-ApprovalAuthorization -InstallDirectory $Settings.InstallDirectory -DataDirectory $Settings.DataDirectory }
    'Revoke' { Revoke-ApprovalAuthorization -InstallDirectory $Settings.InstallDirectory }
    'Administrators' {
      if ($Administrators -eq '') { throw '-Administrators on or off is needed' }
      Set-MaintenanceAdministratorsSetting -Enabled ($Administrators -eq 'on')
    }
    'Approve' {
      if ($RequestId -eq '' -or $OperatorKey -eq '') { throw '-RequestId and -OperatorKey are needed' }
      $log = Approve-LocalMaintenanceRequest -InstallDirectory $Settings.InstallDirectory -DataDirectory $Settings.DataDirectory `
        -RequestId $RequestId -OperatorKey $OperatorKey
      [Console]::Error.Write($log)
    }
    default { throw "unknown action $Action" }
  }
}

function Show-MaintenanceSettingsMenu {
  param([Parameter(Mandatory = $true)]$Settings)
  $choices = [ordered]@{
    '1' = 'EnableListener'; '2' = 'DisableListener'; '3' = 'Authorize'; '4' = 'Revoke'
    '5' = 'Administrators on'; '6' = 'Administrators off'; '7' = 'Approve'
  }
  while ($true) {
    [Console]::Out.WriteLine('')
    [Console]::Out.WriteLine($script:SettingsWindowTitle)
    [Console]::Out.WriteLine((Format-MaintenanceSettingsStatus (Get-MaintenanceSettingsStatus -Settings $Settings)))
    [Console]::Out.WriteLine('')
    foreach ($key in $choices.Keys) { [Console]::Out.WriteLine("  $key  $($choices[$key])") }
    [Console]::Out.WriteLine('  q  quit')
    $answer = Read-Host 'Choice'
    if ($null -eq $answer -or $answer -eq 'q') { return }
    if (-not $choices.Contains($answer)) { continue }
    $words = $choices[$answer] -split ' '
    $arguments = @{ Settings = $Settings; Action = $words[0] }
    if ($words.Count -gt 1) { $arguments.Administrators = $words[1] }
    if ($words[0] -eq 'Approve') {
      $arguments.RequestId = Read-Host 'Request id'
      $arguments.OperatorKey = Read-Host "Operator's public key (ssh-ed25519 ...)"
    }
    try {
      Invoke-MaintenanceSettingsAction @arguments
    } catch {
      [Console]::Error.WriteLine('Failed: ' + $_.Exception.Message)
    }
  }
}
