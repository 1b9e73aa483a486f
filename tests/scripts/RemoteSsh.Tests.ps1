# Remote-SSH.ps1 and the shared logic with the Linux back-end, for real: accounts are made
# and removed on this machine (as root; the tests that change accounts are skipped
# otherwise). Each test keeps the scripts' state in a folder of its own below /var/lib
# and names its accounts with a random suffix.

BeforeDiscovery {
  $script:IsRoot = ((& /usr/bin/id -u) -eq '0')
}

BeforeAll {
  $script:Scripts = $env:MOSSGATE_SCRIPTS_DIR
  if (-not $script:Scripts) { $script:Scripts = Join-Path $PSScriptRoot '../../src/scripts' }
  . (Join-Path $script:Scripts 'MossgateSSH.Common.ps1')
  . (Join-Path $script:Scripts 'MossgateSSH.Linux.ps1')
  $script:Pwsh = $env:MOSSGATE_PWSH
  $script:IsRoot = ((& /usr/bin/id -u) -eq '0')

  function New-StateDirectory {
    $base = if ($script:IsRoot) { '/var/lib' } else { [System.IO.Path]::GetTempPath() }
    $path = Join-Path $base ('mossgate-ssh-test-' + [System.Guid]::NewGuid().ToString('N').Substring(0, 12))
    New-Item -ItemType Directory -Path $path | Out-Null
    $env:MOSSGATE_SSH_STATE_DIR = $path
    return $path
  }

  function New-TestAccountName { return ('mgt-' + [System.Guid]::NewGuid().ToString('N').Substring(0, 12)) }

  function New-OperatorKey {
    $folder = Join-Path ([System.IO.Path]::GetTempPath()) ('mossgate-key-' + [System.Guid]::NewGuid().ToString('N'))
    New-Item -ItemType Directory -Path $folder | Out-Null
    & /usr/bin/ssh-keygen -q -t ed25519 -N '' -C 'operator@example' -f (Join-Path $folder 'id') | Out-Null
    $line = ([System.IO.File]::ReadAllText((Join-Path $folder 'id.pub'))).Trim()
    Remove-Item -LiteralPath $folder -Recurse -Force
    return (($line -split ' ')[0..1] -join ' ')
  }

  function New-Record {
    param([string]$Name, [string]$Key, [int]$Seconds = 50)
    return [pscustomobject]@{
      id = '0a1b2c3d4e5f60718293a4b5'; username = $Name; operator_key = $Key
      ends_at = [System.DateTimeOffset]::UtcNow.AddSeconds($Seconds).ToString('o')
      command = 'echo $(id); rm -rf /'
    }
  }

  # Runs Remote-SSH.ps1 as the program does: the mode as argument, the record on stdin.
  function Invoke-RemoteSsh {
    param([string]$Mode, [string]$InputText)
    return (Invoke-NativeProgram -FilePath $script:Pwsh -ArgumentList @(
        '-NoLogo', '-NoProfile', '-NonInteractive', '-ExecutionPolicy', 'Bypass', '-File',
        (Join-Path $script:Scripts 'Remote-SSH.ps1'), '-Mode', $Mode) -InputText $InputText)
  }

  # What the system knows of an account: passwd, shadow and group lines.
  function Get-AccountSnapshot {
    param([string]$Name)
    return (@('passwd', 'shadow', 'group') | ForEach-Object { (Invoke-NativeProgram -FilePath /usr/bin/getent -ArgumentList @($_, $Name)).Output }) -join '|'
  }

  function Assert-NothingLeft {
    param([string]$Name)
    Test-LocalAccount -Name $Name | Should -BeFalse
    Test-Path -LiteralPath "/home/$Name" | Should -BeFalse
    Test-Path -LiteralPath (Get-AuthorizedKeyPath $Name) | Should -BeFalse
    Test-Path -LiteralPath (Get-AccountRecordPath $Name) | Should -BeFalse
  }

  # A fresh state folder with the maintenance sshd's host key, and a fresh account name.
  function Initialize-TestMachine {
    $script:State = New-StateDirectory
    Initialize-MaintenanceStateDirectory
    New-MaintenanceHostKey
    $script:Name = New-TestAccountName
  }

  function Remove-TestAccount {
    param([string]$Name)
    if (Test-LocalAccount -Name $Name) { & /usr/sbin/userdel --remove $Name 2>$null }
  }
}

Describe 'Remote-SSH.ps1 on Linux' {
  AfterEach {
    if ($env:MOSSGATE_SSH_STATE_DIR -and (Test-Path -LiteralPath $env:MOSSGATE_SSH_STATE_DIR)) {
      Remove-Item -LiteralPath $env:MOSSGATE_SSH_STATE_DIR -Recurse -Force
    }
  }

  Describe 'Prepare refuses a record that fails validation, and makes nothing' {
    BeforeAll { $script:Key = New-OperatorKey }

    It 'refuses <what>, naming <field>' -ForEach @(
      @{ what = 'no username'; field = 'username'; change = { param($r) $r.username = $null } }
      @{ what = 'an upper-case name'; field = 'username'; change = { param($r) $r.username = 'Root' } }
      @{ what = 'a name with a blank'; field = 'username'; change = { param($r) $r.username = 'a b' } }
      @{ what = 'a name with shell text'; field = 'username'; change = { param($r) $r.username = 'x;id' } }
      @{ what = 'a name of 21 characters'; field = 'username'; change = { param($r) $r.username = 'a' * 21 } }
      @{ what = 'a name that is a number'; field = 'username'; change = { param($r) $r.username = 5 } }
      @{ what = 'a key with a comment'; field = 'operator_key'; change = { param($r) $r.operator_key += ' op@host' } }
      @{ what = 'a key with options'; field = 'operator_key'; change = { param($r) $r.operator_key = 'no-pty ' + $r.operator_key } }
      @{ what = 'a key with two blanks'; field = 'operator_key'; change = { param($r) $r.operator_key = $r.operator_key -replace ' ', '  ' } }
      @{ what = 'a key with a line feed'; field = 'operator_key'; change = { param($r) $r.operator_key += "`n" } }
      @{ what = 'two keys'; field = 'operator_key'; change = { param($r) $r.operator_key += "`n" + $r.operator_key } }
      @{ what = 'an RSA key'; field = 'operator_key'; change = { param($r) $r.operator_key = $r.operator_key -replace '^ssh-ed25519', 'ssh-rsa' } }
      @{ what = 'a blob of another type'; field = 'operator_key'; change = { param($r) $r.operator_key = 'ssh-ed25519 ' + [Convert]::ToBase64String([byte[]](0, 0, 0, 7) + [Text.Encoding]::ASCII.GetBytes('ssh-rsa') + [byte[]]::new(40)) } }
      @{ what = 'a short blob'; field = 'operator_key'; change = { param($r) $r.operator_key = 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA==' } }
      @{ what = 'no key'; field = 'operator_key'; change = { param($r) $r.operator_key = $null } }
      @{ what = 'an end in the past'; field = 'ends_at'; change = { param($r) $r.ends_at = [System.DateTimeOffset]::UtcNow.AddSeconds(-1).ToString('o') } }
      @{ what = 'no end'; field = 'ends_at'; change = { param($r) $r.ends_at = $null } }
      @{ what = 'an end that is no time'; field = 'ends_at'; change = { param($r) $r.ends_at = 'tomorrow' } }
      @{ what = 'an end without a zone'; field = 'ends_at'; change = { param($r) $r.ends_at = '2099-01-01T00:00:00' } }
    ) {
      $state = New-StateDirectory
      $name = New-TestAccountName
      $record = New-Record -Name $name -Key $script:Key
      & $change $record
      { Invoke-MaintenancePrepare -Record $record } | Should -Throw -ExpectedMessage "${field}: *"
      Test-LocalAccount -Name $name | Should -BeFalse
      @(Get-ChildItem -LiteralPath $state -Recurse -File) | Should -HaveCount 0
    }

    It 'fails as a process with one line on standard error for <what>' -ForEach @(
      @{ what = 'a bad field'; text = '{"username":"Root","operator_key":"x","ends_at":"2099-01-01T00:00:00Z"}'; line = 'Remote-SSH Prepare: username: *' }
      @{ what = 'text that is no JSON'; text = 'username=root'; line = 'Remote-SSH Prepare: record: *' }
      @{ what = 'null'; text = 'null'; line = 'Remote-SSH Prepare: record: missing' }
    ) {
      New-StateDirectory | Out-Null
      $run = Invoke-RemoteSsh -Mode Prepare -InputText $text
      $run.ExitCode | Should -Be 1
      $run.Output | Should -BeExactly ''
      $lines = @($run.Error.TrimEnd("`n") -split "`n")
      $lines | Should -HaveCount 1
      $lines[0] | Should -BeLike $line
    }
  }

  Describe 'Prepare and Cleanup on this machine' -Skip:(-not $script:IsRoot) {
    BeforeAll { $script:Key = New-OperatorKey }
    BeforeEach { Initialize-TestMachine }
    AfterEach { Remove-TestAccount $script:Name }

    It 'makes a key-only account of the maintenance group with the key as its only key, and prints the host key fingerprint' {
      $run = Invoke-RemoteSsh -Mode Prepare -InputText ((New-Record -Name $script:Name -Key $script:Key) | ConvertTo-Json)
      $run.ExitCode | Should -Be 0 -Because $run.Error
      $listed = (& /usr/bin/ssh-keygen -l -E sha256 -f ((Get-MaintenancePath HostKey) + '.pub')) -split ' '
      $run.Output | Should -BeExactly $listed[1]

      $entry = (& /usr/bin/getent passwd $script:Name) -split ':'
      $entry[4] | Should -BeExactly 'Mossgate SSH maintenance account'
      $shadow = (& /usr/bin/getent shadow $script:Name) -split ':'
      $shadow[1] | Should -BeExactly '*'
      $shadow[7] | Should -Be ([int][Math]::Floor(([System.DateTimeOffset]::UtcNow.AddSeconds(50)).ToUnixTimeSeconds() / 86400))
      (& /usr/bin/id -nG $script:Name) -split ' ' | Should -Contain 'mossgate-maintenance'
      (& /usr/bin/id -nG $script:Name) -split ' ' | Should -Contain 'sudo'
      $keyFile = Get-AuthorizedKeyPath $script:Name
      [System.IO.File]::ReadAllText($keyFile) | Should -BeExactly ($script:Key + "`n")
      (& /usr/bin/stat -c '%U %a' $keyFile) | Should -BeExactly 'root 644'
      (Get-AccountRecord -Name $script:Name).identity | Should -BeExactly $entry[2]

      $clean = Invoke-RemoteSsh -Mode Cleanup -InputText ((New-Record -Name $script:Name -Key $script:Key) | ConvertTo-Json)
      $clean.ExitCode | Should -Be 0 -Because $clean.Error
      Assert-NothingLeft $script:Name
      (& /usr/bin/getent group $script:Name) | Should -BeNullOrEmpty
      # An account already gone is success.
      (Invoke-RemoteSsh -Mode Cleanup -InputText ('{"username":"' + $script:Name + '"}')).ExitCode | Should -Be 0
    }

    It 'leaves maintenance accounts out of the administrators when the setting says so' {
      Set-MaintenanceAdministratorsSetting -Enabled $false
      Invoke-MaintenancePrepare -Record (New-Record -Name $script:Name -Key $script:Key) | Out-Null
      (& /usr/bin/id -nG $script:Name) -split ' ' | Should -Not -Contain 'sudo'
      (& /usr/bin/id -nG $script:Name) -split ' ' | Should -Contain 'mossgate-maintenance'
    }

    It 'refuses <what>, which stays as it was' -ForEach @(
      @{ what = 'root'; existing = 'root' }
      @{ what = 'an ordinary account'; existing = '' }
    ) {
      $target = $existing
      if (-not $target) {
        $target = $script:Name
        & /usr/sbin/useradd --create-home --comment 'an ordinary account' $target
      }
      $before = Get-AccountSnapshot $target
      $homeBefore = @(Get-ChildItem -LiteralPath (Invoke-NativeProgram /usr/bin/getent @('passwd', $target)).Output.Split(':')[5] -Force -ErrorAction SilentlyContinue).Count
      { Invoke-MaintenancePrepare -Record (New-Record -Name $target -Key $script:Key) } | Should -Throw -ExpectedMessage 'username: the account * exists already'
      Get-AccountSnapshot $target | Should -BeExactly $before
      @(Get-ChildItem -LiteralPath (Invoke-NativeProgram /usr/bin/getent @('passwd', $target)).Output.Split(':')[5] -Force -ErrorAction SilentlyContinue).Count | Should -Be $homeBefore
      Test-Path -LiteralPath (Get-AuthorizedKeyPath $target) | Should -BeFalse
      Test-Path -LiteralPath (Get-AccountRecordPath $target) | Should -BeFalse
    }
  }

  Describe 'Cleanup and Sweep touch only accounts made here' -Skip:(-not $script:IsRoot) {
    BeforeEach {
      $script:State = New-StateDirectory
      Initialize-MaintenanceStateDirectory
      $script:Name = New-TestAccountName
    }
    AfterEach { Remove-TestAccount $script:Name }

    It '<mode> leaves an account that <what>' -ForEach @(
      @{ mode = 'Cleanup'; what = 'merely carries the marker'; marker = $true; record = 'none' }
      @{ mode = 'Sweep'; what = 'merely carries the marker'; marker = $true; record = 'none' }
      @{ mode = 'Cleanup'; what = 'is merely recorded'; marker = $false; record = 'pending' }
      @{ mode = 'Sweep'; what = 'is merely recorded'; marker = $false; record = 'pending' }
      @{ mode = 'Cleanup'; what = 'carries the marker under another user id than recorded'; marker = $true; record = 'other' }
      @{ mode = 'Sweep'; what = 'carries the marker under another user id than recorded'; marker = $true; record = 'other' }
    ) {
      $comment = if ($marker) { 'Mossgate SSH maintenance account' } else { 'somebody' }
      & /usr/sbin/useradd --create-home --comment $comment $script:Name
      if ($record -eq 'pending') { Save-AccountRecord -Name $script:Name }
      if ($record -eq 'other') { Save-AccountRecord -Name $script:Name -Identity '4000000' }
      $before = Get-AccountSnapshot $script:Name
      $stdin = if ($mode -eq 'Sweep') { 'null' } else { '{"username":"' + $script:Name + '"}' }
      $run = Invoke-RemoteSsh -Mode $mode -InputText $stdin
      $run.ExitCode | Should -Be 0 -Because $run.Error
      Get-AccountSnapshot $script:Name | Should -BeExactly $before
      Test-Path -LiteralPath "/home/$($script:Name)" | Should -BeTrue
    }
  }

  Describe 'An interrupted Prepare leaves nothing after Cleanup or Sweep' -Skip:(-not $script:IsRoot) {
    BeforeAll { $script:Key = New-OperatorKey }
    BeforeEach { Initialize-TestMachine }
    AfterEach { Remove-TestAccount $script:Name }

    # Each row stops Prepare after one of its steps, as a kill or a power loss would.
    It '<mode> after Prepare stopped <after>' -ForEach @(
      @{ mode = 'Cleanup'; after = 'with the first record'; steps = 1 }
      @{ mode = 'Sweep'; after = 'with the first record'; steps = 1 }
      @{ mode = 'Cleanup'; after = 'with the account made'; steps = 2 }
      @{ mode = 'Sweep'; after = 'with the account made'; steps = 2 }
      @{ mode = 'Cleanup'; after = 'with the key written'; steps = 4 }
      @{ mode = 'Sweep'; after = 'with the key written'; steps = 4 }
    ) {
      $endsAt = [System.DateTimeOffset]::UtcNow.AddSeconds(50)
      $work = @(
        { Save-AccountRecord -Name $script:Name }
        { $script:Identity = New-MaintenanceAccount -Name $script:Name -ExpiresAt $endsAt -Marker $script:MaintenanceMarker }
        { Save-AccountRecord -Name $script:Name -Identity $script:Identity }
        { Set-MaintenanceAuthorizedKey -Name $script:Name -Path (Get-AuthorizedKeyPath $script:Name) -KeyLine $script:Key }
      )
      for ($i = 0; $i -lt $steps; $i++) { & $work[$i] }
      $stdin = if ($mode -eq 'Sweep') { 'null' } else { '{"username":"' + $script:Name + '"}' }
      $run = Invoke-RemoteSsh -Mode $mode -InputText $stdin
      $run.ExitCode | Should -Be 0 -Because $run.Error
      Assert-NothingLeft $script:Name
    }

    It 'Sweep after Prepare was killed <delay> ms in' -ForEach @(
      @{ delay = 1200 }, @{ delay = 2200 }, @{ delay = 3200 }
    ) {
      $info = New-Object System.Diagnostics.ProcessStartInfo $script:Pwsh
      foreach ($a in @('-NoLogo', '-NoProfile', '-NonInteractive', '-File', (Join-Path $script:Scripts 'Remote-SSH.ps1'), '-Mode', 'Prepare')) { $info.ArgumentList.Add($a) }
      $info.RedirectStandardInput = $true
      $info.RedirectStandardOutput = $true
      $process = [System.Diagnostics.Process]::Start($info)
      $process.StandardInput.Write(((New-Record -Name $script:Name -Key $script:Key) | ConvertTo-Json))
      $process.StandardInput.Close()
      Start-Sleep -Milliseconds $delay
      $process.Kill($true)
      $process.WaitForExit()
      $run = Invoke-RemoteSsh -Mode Sweep -InputText 'null'
      $run.ExitCode | Should -Be 0 -Because $run.Error
      Assert-NothingLeft $script:Name
    }
  }

  Describe 'The host key fingerprint' {
    It 'is what ssh-keygen prints for the same key' {
      $folder = New-StateDirectory
      & /usr/bin/ssh-keygen -q -t ed25519 -N '' -f (Join-Path $folder 'key') | Out-Null
      $listed = (& /usr/bin/ssh-keygen -l -E sha256 -f (Join-Path $folder 'key.pub')) -split ' '
      Get-HostKeyFingerprint -PublicKeyPath (Join-Path $folder 'key.pub') | Should -BeExactly $listed[1]
    }
  }
}
