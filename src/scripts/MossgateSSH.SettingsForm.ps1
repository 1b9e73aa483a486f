# The SSH maintenance settings window (Windows, WinForms): a thin layer over the functions
# of MossgateSSH.Settings.ps1 and MossgateSSH.SettingsMenu.ps1. Each control calls one of
# them and shows a failure in a message box. SSH-Settings.ps1 dot-sources this file after
# the others and calls Show-MaintenanceSettingsWindow; the file itself only defines
# functions. Saved as UTF-8 with a byte order mark, which Windows PowerShell 5.1 needs to
# read the Chinese texts.

# What a runspace of its own runs for the long steps (installing OpenSSH Server, keeping
# an approved access), so that the window keeps answering meanwhile: the same scripts as
# the window, then each step with its arguments.
function Get-SettingsBackgroundScript {
  return {
    param([string]$ScriptsDirectory, [object[]]$Steps)
    $ErrorActionPreference = 'Stop'
    . (Join-Path $ScriptsDirectory 'MossgateSSH.Common.ps1')
    . (Join-Path $ScriptsDirectory (Get-MaintenanceBackendFile))
    . (Join-Path $ScriptsDirectory 'MossgateSSH.Settings.ps1')
    foreach ($step in $Steps) {
      $arguments = $step.Arguments
      & $step.Command @arguments
    }
  }.ToString()
}

# The message of a failure; a method call (EndInvoke) wraps the real one.
function Get-SettingsErrorText {
  param([Parameter(Mandatory = $true)]$ErrorRecord)
  $exception = $ErrorRecord.Exception
  if ($exception -is [System.Management.Automation.MethodInvocationException] -and $null -ne $exception.InnerException) {
    $exception = $exception.InnerException
  }
  return $exception.Message
}

function Show-SettingsMessage {
  param([Parameter(Mandatory = $true)]$Ui, [Parameter(Mandatory = $true)][string]$Text, [switch]$Failure)
  $icon = [System.Windows.Forms.MessageBoxIcon]::Information
  if ($Failure) { $icon = [System.Windows.Forms.MessageBoxIcon]::Error }
  [System.Windows.Forms.MessageBox]::Show($Ui.Form, $Text, $script:SettingsWindowTitle, [System.Windows.Forms.MessageBoxButtons]::OK, $icon) | Out-Null
}

function Confirm-SettingsStep {
  param([Parameter(Mandatory = $true)]$Ui, [Parameter(Mandatory = $true)][string]$Text)
  $answer = [System.Windows.Forms.MessageBox]::Show($Ui.Form, $Text, $script:SettingsWindowTitle,
    [System.Windows.Forms.MessageBoxButtons]::YesNo, [System.Windows.Forms.MessageBoxIcon]::Question)
  return ($answer -eq [System.Windows.Forms.DialogResult]::Yes)
}

function Update-SettingsWindow {
  param([Parameter(Mandatory = $true)]$Ui)
  try {
    $status = Get-MaintenanceSettingsStatus -Settings $Ui.Settings
    $text = Format-MaintenanceSettingsStatus $status
    $Ui.Administrators.Checked = $status.Administrators
  } catch {
    $text = '读取状态失败：' + (Get-SettingsErrorText $_)
  }
  if (-not (Test-RunningElevated)) { $text = '请以管理员身份运行此设置。' + [System.Environment]::NewLine + $text }
  $Ui.Status.Text = $text
}

function Set-SettingsControlsEnabled {
  param([Parameter(Mandatory = $true)]$Ui, [Parameter(Mandatory = $true)][bool]$Enabled)
  foreach ($control in $Ui.Actions) { $control.Enabled = $Enabled }
}

# A short step, run at once; the window shows its outcome.
function Invoke-SettingsStep {
  param([Parameter(Mandatory = $true)]$Ui, [Parameter(Mandatory = $true)][scriptblock]$Step, [string]$Done = '')
  $Ui.Form.Cursor = [System.Windows.Forms.Cursors]::WaitCursor
  try {
    & $Step
    if ($Done) { Show-SettingsMessage -Ui $Ui -Text $Done }
  } catch {
    Show-SettingsMessage -Ui $Ui -Text (Get-SettingsErrorText $_) -Failure
  } finally {
    $Ui.Form.Cursor = [System.Windows.Forms.Cursors]::Default
    Update-SettingsWindow -Ui $Ui
  }
}

# A long step, in the background; Complete-SettingsBackgroundWork shows its outcome.
function Start-SettingsBackgroundWork {
  param([Parameter(Mandatory = $true)]$Ui, [Parameter(Mandatory = $true)][object[]]$Steps, [Parameter(Mandatory = $true)][string]$Done)
  $shell = [System.Management.Automation.PowerShell]::Create()
  [void]$shell.AddScript((Get-SettingsBackgroundScript)).AddArgument($Ui.ScriptsDirectory).AddArgument($Steps)
  $Ui.Work = @{ Shell = $shell; Handle = $shell.BeginInvoke(); Done = $Done }
  Set-SettingsControlsEnabled -Ui $Ui -Enabled $false
  $Ui.Timer.Start()
}

function Complete-SettingsBackgroundWork {
  param([Parameter(Mandatory = $true)]$Ui)
  $work = $Ui.Work
  if ($null -eq $work -or -not $work.Handle.IsCompleted) { return }
  $Ui.Timer.Stop()
  try {
    $output = @($work.Shell.EndInvoke($work.Handle) | ForEach-Object { ([string]$_) -split "`r?`n" } | Where-Object { $_.Trim() -ne '' })
    $text = $work.Done
    # The program's last log lines, when the step gave any.
    if ($output.Count -gt 0) { $text += [System.Environment]::NewLine + [System.Environment]::NewLine + (($output | Select-Object -Last 20) -join [System.Environment]::NewLine) }
    Show-SettingsMessage -Ui $Ui -Text $text
  } catch {
    Show-SettingsMessage -Ui $Ui -Text (Get-SettingsErrorText $_) -Failure
  } finally {
    $work.Shell.Dispose()
    $Ui.Work = $null
    Set-SettingsControlsEnabled -Ui $Ui -Enabled $true
    Update-SettingsWindow -Ui $Ui
  }
}

# Enables the listener; without OpenSSH Server, only after the administrator agreed to
# install it (in the background: Windows downloads it).
function Enable-SettingsListener {
  param([Parameter(Mandatory = $true)]$Ui)
  if (Test-OpenSshServerInstalled) {
    Invoke-SettingsStep -Ui $Ui -Step { Enable-MaintenanceListener } -Done '维护监听已启用（127.0.0.1:2222）。'
    return
  }
  $question = 'OpenSSH 服务器（Windows 可选功能 OpenSSH.Server）尚未安装，维护监听需要它。' +
    [System.Environment]::NewLine + '现在安装吗？安装需要联网，可能要几分钟。'
  if (-not (Confirm-SettingsStep -Ui $Ui -Text $question)) { return }
  Start-SettingsBackgroundWork -Ui $Ui -Done 'OpenSSH 服务器已安装，维护监听已启用（127.0.0.1:2222）。' -Steps @(
    @{ Command = 'Install-OpenSshServerCapability'; Arguments = @{} }
    @{ Command = 'Enable-MaintenanceListener'; Arguments = @{} })
}

function Start-SettingsApproval {
  param([Parameter(Mandatory = $true)]$Ui)
  $requestId = $Ui.RequestId.Text.Trim()
  $operatorKey = $Ui.OperatorKey.Text.Trim()
  if ($requestId -eq '' -or $operatorKey -eq '') {
    Show-SettingsMessage -Ui $Ui -Text '请填写请求 ID 和运维人员公钥。' -Failure
    return
  }
  Start-SettingsBackgroundWork -Ui $Ui -Done '维护访问已结束，临时账户已删除。' -Steps @(
    @{ Command = 'Approve-LocalMaintenanceRequest'; Arguments = @{
        InstallDirectory = $Ui.Settings.InstallDirectory; DataDirectory = $Ui.Settings.DataDirectory
        RequestId = $requestId; OperatorKey = $operatorKey } })
}

function New-SettingsControl {
  param([Parameter(Mandatory = $true)][string]$Type, [string]$Text = '', [int]$X, [int]$Y, [int]$Width, [int]$Height = 28)
  $control = New-Object ('System.Windows.Forms.' + $Type)
  $control.Text = $Text
  $control.Location = New-Object System.Drawing.Point($X, $Y)
  $control.Size = New-Object System.Drawing.Size($Width, $Height)
  return $control
}

# The window: the status, the listener, the approval authorization, the administrators
# choice, and approving a request on the device. Returns when it is closed.
function Show-MaintenanceSettingsWindow {
  param([Parameter(Mandatory = $true)]$Settings)
  Add-Type -AssemblyName System.Windows.Forms
  Add-Type -AssemblyName System.Drawing
  [System.Windows.Forms.Application]::EnableVisualStyles()

  $form = New-Object System.Windows.Forms.Form
  $form.Text = $script:SettingsWindowTitle
  $form.Font = [System.Drawing.SystemFonts]::MessageBoxFont
  $form.ClientSize = New-Object System.Drawing.Size(560, 470)
  $form.FormBorderStyle = [System.Windows.Forms.FormBorderStyle]::FixedDialog
  $form.MaximizeBox = $false
  $form.StartPosition = [System.Windows.Forms.FormStartPosition]::CenterScreen

  $ui = @{ Form = $form; Settings = $Settings; ScriptsDirectory = $PSScriptRoot; Work = $null }
  $ui.Status = New-SettingsControl -Type Label -X 12 -Y 12 -Width 536 -Height 110
  $ui.Status.BorderStyle = [System.Windows.Forms.BorderStyle]::Fixed3D
  $enable = New-SettingsControl -Type Button -Text '启用维护监听' -X 12 -Y 134 -Width 264
  $disable = New-SettingsControl -Type Button -Text '停用维护监听' -X 284 -Y 134 -Width 264
  $authorize = New-SettingsControl -Type Button -Text '启用审批授权' -X 12 -Y 170 -Width 264
  $revoke = New-SettingsControl -Type Button -Text '撤销审批授权' -X 284 -Y 170 -Width 264
  $ui.Administrators = New-SettingsControl -Type CheckBox -Text '维护账户加入管理员组（Administrators）' -X 12 -Y 208 -Width 536
  $group = New-SettingsControl -Type GroupBox -Text '在本机批准维护请求' -X 12 -Y 246 -Width 536 -Height 170
  $group.Controls.Add((New-SettingsControl -Type Label -Text '请求 ID（24 位十六进制）' -X 12 -Y 24 -Width 510 -Height 20))
  $ui.RequestId = New-SettingsControl -Type TextBox -X 12 -Y 46 -Width 510 -Height 24
  $group.Controls.Add($ui.RequestId)
  $group.Controls.Add((New-SettingsControl -Type Label -Text '运维人员公钥（ssh-ed25519 ...）' -X 12 -Y 76 -Width 510 -Height 20))
  $ui.OperatorKey = New-SettingsControl -Type TextBox -X 12 -Y 98 -Width 510 -Height 24
  $group.Controls.Add($ui.OperatorKey)
  $approve = New-SettingsControl -Type Button -Text '批准并保持维护通道，直到访问结束' -X 12 -Y 130 -Width 510
  $group.Controls.Add($approve)
  $refresh = New-SettingsControl -Type Button -Text '刷新' -X 12 -Y 428 -Width 120
  $close = New-SettingsControl -Type Button -Text '关闭' -X 428 -Y 428 -Width 120
  $ui.Actions = @($enable, $disable, $authorize, $revoke, $ui.Administrators, $approve, $refresh)
  $form.Controls.AddRange(@($ui.Status, $enable, $disable, $authorize, $revoke, $ui.Administrators, $group, $refresh, $close))
  $ui.Timer = New-Object System.Windows.Forms.Timer
  $ui.Timer.Interval = 500

  $enable.add_Click({ Enable-SettingsListener -Ui $ui })
  $disable.add_Click({ Invoke-SettingsStep -Ui $ui -Step { Disable-MaintenanceListener } -Done '维护监听已停用。' })
  $authorize.add_Click({
      Invoke-SettingsStep -Ui $ui -Done '审批授权已启用。' -Step {
        Enable-ApprovalAuthorization -InstallDirectory $ui.Settings.InstallDirectory -DataDirectory $ui.Settings.DataDirectory }
    })
  $revoke.add_Click({
      if (Confirm-SettingsStep -Ui $ui -Text '撤销审批授权会卸载审批服务，并删除所有仍存在的维护账户。继续吗？') {
        Invoke-SettingsStep -Ui $ui -Done '审批授权已撤销。' -Step { Revoke-ApprovalAuthorization -InstallDirectory $ui.Settings.InstallDirectory }
      }
    })
  # Click, not CheckedChanged: showing the status sets the box without saving it again.
  $ui.Administrators.add_Click({ Invoke-SettingsStep -Ui $ui -Step { Set-MaintenanceAdministratorsSetting -Enabled $ui.Administrators.Checked } })
  $approve.add_Click({ Start-SettingsApproval -Ui $ui })
  $refresh.add_Click({ Update-SettingsWindow -Ui $ui })
  $close.add_Click({ $ui.Form.Close() })
  $ui.Timer.add_Tick({ Complete-SettingsBackgroundWork -Ui $ui })
  # An approved access ends with its Cleanup; closing the window would cut that short.
  $form.add_FormClosing({
      if ($null -ne $ui.Work) {
        $_.Cancel = $true
        Show-SettingsMessage -Ui $ui -Text '操作仍在进行（例如已批准的维护访问），结束后才能关闭窗口。'
      }
    })

  Update-SettingsWindow -Ui $ui
  try {
    [void]$form.ShowDialog()
  } finally {
    $ui.Timer.Dispose()
    $form.Dispose()
  }
}
