# The SSH maintenance settings' functions with the Linux back-end: the approval
# authorization (never for a device that is not enrolled, never half-written), the
# program's install-ssh-approval / uninstall-ssh-approval / ssh-maintenance calls (played
# by a recording stand-in for the program), the administrators setting, approving a
# request on the device, and one settings instance at a time.

BeforeDiscovery {
  . (Join-Path $PSScriptRoot 'TestSetup.ps1')
}

BeforeAll {
  . (Join-Path $PSScriptRoot 'TestSetup.ps1') -Backend Linux -Load 'MossgateSSH.Settings.ps1'
  $script:DeviceId = '0123456789abcdef01234567'
  $script:DeviceToken = 't' * 64
  $script:FolderPrefix = 'mossgate-settings-test-'

  # An installation folder whose program is a stand-in: it records its arguments (one per
  # line, into calls.txt beside it), prints stderr.txt to standard error and exits with
  # exit.txt (0 when absent).
  function New-Installation {
    $folder = New-TestFolder -Prefix $script:FolderPrefix
    $client = Join-Path $folder 'mossgate-client'
    $stub = @'
#!/bin/sh
dir=$(dirname "$0")
for a in "$@"; do printf '%s\n' "$a"; done >>"$dir/calls.txt"
echo "--" >>"$dir/calls.txt"
[ -f "$dir/during.sh" ] && sh "$dir/during.sh" >>"$dir/during.txt"
[ -f "$dir/stderr.txt" ] && cat "$dir/stderr.txt" >&2
exit $(cat "$dir/exit.txt" 2>/dev/null || echo 0)
'@
    [System.IO.File]::WriteAllText($client, $stub)
    Set-UnixMode -Path $client -Mode '755'
    return $folder
  }

  function Get-Calls {
    param([string]$Installation)
    $path = Join-Path $Installation 'calls.txt'
    if (-not (Test-Path $path)) { return @() }
    return @(([System.IO.File]::ReadAllText($path).TrimEnd("`n") -split "`n--`n?") | Where-Object { $_ -ne '' } | ForEach-Object { ($_.TrimEnd("`n") -split "`n") -join ' ' })
  }

  function Write-Device {
    param([string]$Data, [string]$Text)
    [System.IO.File]::WriteAllText((Join-Path $Data 'device.json'), $Text)
  }

  function Get-AuthorizationPath { param([string]$Installation) Join-Path (Join-Path $Installation 'SSH-Approval') 'authorization.json' }
}

Describe 'The SSH maintenance settings on Linux' {
  BeforeEach {
    $script:Install = New-Installation
    $script:Data = New-TestFolder -Prefix $script:FolderPrefix
    New-TestStateDirectory -Prefix $script:FolderPrefix | Out-Null
    Write-Device $script:Data ('{"id":"' + $script:DeviceId + '","token":"' + $script:DeviceToken + '"}')
  }
  AfterEach {
    foreach ($folder in @($script:Install, $script:Data, $env:MOSSGATE_SSH_STATE_DIR)) { Remove-Item -LiteralPath $folder -Recurse -Force }
  }

  Context 'the approval authorization' {
    It 'is not written for <what>' -ForEach @(
      @{ what = 'a device without device.json'; device = $null }
      @{ what = 'a device.json that is not JSON'; device = 'id=1' }
      @{ what = 'an identifier of 23 characters'; device = '{"id":"0123456789abcdef0123456","token":"' + ('t' * 64) + '"}' }
      @{ what = 'a token of 63 characters'; device = '{"id":"0123456789abcdef01234567","token":"' + ('t' * 63) + '"}' }
      @{ what = 'an identifier that is a number'; device = '{"id":5,"token":"' + ('t' * 64) + '"}' }
    ) {
      if ($null -eq $device) { Remove-Item (Join-Path $script:Data 'device.json') } else { Write-Device $script:Data $device }
      { Enable-ApprovalAuthorization -InstallDirectory $script:Install -DataDirectory $script:Data } |
        Should -Throw -ExpectedMessage 'the device is not enrolled*'
      Test-Path -LiteralPath (Join-Path $script:Install 'SSH-Approval') | Should -BeFalse
      Get-Calls $script:Install | Should -HaveCount 0
    }

    It 'holds the device''s id and token and a fresh delegation, for administrators only, and installs the service' {
      Enable-ApprovalAuthorization -InstallDirectory $script:Install -DataDirectory $script:Data
      $path = Get-AuthorizationPath $script:Install
      $written = [System.IO.File]::ReadAllText($path) | ConvertFrom-Json
      $written.id | Should -BeExactly $script:DeviceId
      $written.token | Should -BeExactly $script:DeviceToken
      $written.delegation | Should -MatchExactly '^[0-9a-f]{64}\z'
      (& /usr/bin/stat -c '%a' $path) | Should -BeExactly '600'
      (& /usr/bin/stat -c '%a' (Split-Path $path)) | Should -BeExactly '700'
      @(Get-ChildItem -LiteralPath (Split-Path $path) -Force) | Should -HaveCount 1
      Get-Calls $script:Install | Should -BeExactly @("install-ssh-approval -data $($script:Data) -frpc $(Join-Path $script:Install 'frpc')")

      Enable-ApprovalAuthorization -InstallDirectory $script:Install -DataDirectory $script:Data
      ([System.IO.File]::ReadAllText($path) | ConvertFrom-Json).delegation | Should -Not -Be $written.delegation
    }

    It 'is taken away again when the service cannot be installed' {
      [System.IO.File]::WriteAllText((Join-Path $script:Install 'exit.txt'), '1')
      [System.IO.File]::WriteAllText((Join-Path $script:Install 'stderr.txt'), "install failed: no service manager`n")
      { Enable-ApprovalAuthorization -InstallDirectory $script:Install -DataDirectory $script:Data } |
        Should -Throw -ExpectedMessage '*install failed: no service manager*'
      Test-Path -LiteralPath (Get-AuthorizationPath $script:Install) | Should -BeFalse
    }

    It 'is revoked: the service removed, the file gone, keys without an account swept' {
      Enable-ApprovalAuthorization -InstallDirectory $script:Install -DataDirectory $script:Data
      Initialize-MaintenanceStateDirectory
      $stray = Get-AuthorizedKeyPath 'frpjit-aaaaaaaaaaaa'
      [System.IO.File]::WriteAllText($stray, "ssh-ed25519 AAAA`n")
      Revoke-ApprovalAuthorization -InstallDirectory $script:Install
      Test-Path -LiteralPath (Get-AuthorizationPath $script:Install) | Should -BeFalse
      Test-Path -LiteralPath $stray | Should -BeFalse
      (Get-Calls $script:Install)[-1] | Should -BeExactly 'uninstall-ssh-approval'
    }
  }

  Context 'whether maintenance accounts are administrators' {
    It 'is <expected> when <what>' -ForEach @(
      @{ what = 'nothing was set'; text = $null; expected = $true }
      @{ what = 'it was turned off'; text = '{"administrators":false}'; expected = $false }
      @{ what = 'it was turned on'; text = '{"administrators":true}'; expected = $true }
      @{ what = 'the file is damaged'; text = '{"administra'; expected = $true }
      @{ what = 'the value is not a boolean'; text = '{"administrators":"no"}'; expected = $true }
    ) {
      if ($null -ne $text) {
        Initialize-MaintenanceStateDirectory
        [System.IO.File]::WriteAllText((Get-MaintenancePath Settings), $text)
      }
      Get-MaintenanceAdministratorsSetting | Should -Be $expected
    }

    It 'is kept across a change' {
      Set-MaintenanceAdministratorsSetting -Enabled $false
      Get-MaintenanceAdministratorsSetting | Should -BeFalse
      Set-MaintenanceAdministratorsSetting -Enabled $true
      Get-MaintenanceAdministratorsSetting | Should -BeTrue
    }
  }

  Context 'a request approved on the device' -Skip:(-not $script:IsRoot) {
    BeforeEach {
      # No maintenance sshd runs here: who holds its port is checked with the real one
      # in RemoteSsh.Tests.ps1.
      Mock Assert-MaintenanceSshdListening { }
      Initialize-MaintenanceStateDirectory
      New-MaintenanceHostKey
      $script:OperatorKey = New-OperatorKey
      $script:RequestId = 'c0ffee00' + [System.Guid]::NewGuid().ToString('N').Substring(0, 16)
      $script:Account = 'frpjit-' + $script:RequestId.Substring(0, 12)
      # The stand-in program notes whether the account exists while it runs.
      [System.IO.File]::WriteAllText((Join-Path $script:Install 'during.sh'), "getent passwd $($script:Account) >/dev/null && echo present || echo absent`n")
    }
    AfterEach { if (Test-LocalAccount -Name $script:Account) { & /usr/sbin/userdel --remove $script:Account } }

    It 'prepares the account, runs ssh-maintenance with the host key fingerprint, and removes the account afterwards' {
      Approve-LocalMaintenanceRequest -InstallDirectory $script:Install -DataDirectory $script:Data `
        -RequestId $script:RequestId -OperatorKey $script:OperatorKey | Out-Null
      $fingerprint = Get-HostKeyFingerprint -PublicKeyPath ((Get-MaintenancePath HostKey) + '.pub')
      Get-Calls $script:Install | Should -BeExactly @(
        "ssh-maintenance -data $($script:Data) -request $($script:RequestId) -fingerprint $fingerprint -work $(Join-Path $script:Install 'SSH-Approval')")
      [System.IO.File]::ReadAllText((Join-Path $script:Install 'during.txt')).Trim() | Should -BeExactly 'present'
      Test-LocalAccount -Name $script:Account | Should -BeFalse
      (& /usr/bin/stat -c '%a' (Join-Path $script:Install 'SSH-Approval')) | Should -BeExactly '700'
    }

    It 'reports the program''s last log line when ssh-maintenance fails, and removes the account' {
      [System.IO.File]::WriteAllText((Join-Path $script:Install 'exit.txt'), '1')
      [System.IO.File]::WriteAllText((Join-Path $script:Install 'stderr.txt'), "2026/12/16 10:00:00 first line`n2026/12/16 10:00:01 SSH 维护目录或服务端不符合本机配置`n")
      { Approve-LocalMaintenanceRequest -InstallDirectory $script:Install -DataDirectory $script:Data `
          -RequestId $script:RequestId -OperatorKey $script:OperatorKey } |
        Should -Throw -ExpectedMessage 'ssh-maintenance: 2026/12/16 10:00:01 SSH 维护目录或服务端不符合本机配置'
      Test-LocalAccount -Name $script:Account | Should -BeFalse
    }

    It 'refuses <what> before anything is made' -ForEach @(
      @{ what = 'a request id with upper-case letters'; id = 'C0FFEE000000000000000000'; key = $null; message = 'request id: *' }
      @{ what = 'a request id of 22 digits'; id = 'c0ffee0000000000000000'; key = $null; message = 'request id: *' }
      @{ what = 'a key with a comment'; id = $null; key = 'comment'; message = 'operator_key: *' }
    ) {
      $requestId = if ($id) { $id } else { $script:RequestId }
      $operatorKey = if ($key) { $script:OperatorKey + ' op@host' } else { $script:OperatorKey }
      { Approve-LocalMaintenanceRequest -InstallDirectory $script:Install -DataDirectory $script:Data `
          -RequestId $requestId -OperatorKey $operatorKey } | Should -Throw -ExpectedMessage $message
      Get-Calls $script:Install | Should -HaveCount 0
      Test-LocalAccount -Name $script:Account | Should -BeFalse
    }
  }

  Context 'one settings instance at a time' {
    It 'exits with status 2 while another one runs, and works once it has ended' {
      $holder = Start-Process -FilePath $script:Pwsh -PassThru -ArgumentList ($script:PwshOptions + @('-Command',
        '$m = New-Object System.Threading.Mutex($false, ''Global\MossgateSSHSettings''); [void]$m.WaitOne(); Start-Sleep -Seconds 60'))
      try {
        $settings = Join-Path $script:Scripts 'SSH-Settings.ps1'
        $second = $null
        for ($try = 0; $try -lt 40; $try++) {
          Start-Sleep -Milliseconds 250
          $second = Invoke-PwshFile -File $settings -Arguments @('-Action', 'Status')
          if ($second.ExitCode -eq 2) { break }
        }
        $second.ExitCode | Should -Be 2
      } finally {
        Stop-Process -Id $holder.Id -Force
        $holder.WaitForExit()
      }
      $third = Invoke-PwshFile -File $settings -Arguments @('-Action', 'Status')
      $third.ExitCode | Should -Be 0 -Because $third.Error
      $third.Output | Should -Match 'Approval authorization: off'
    }
  }
}
