# Remote-SSH.ps1 and the shared logic with the Linux back-end, for real: accounts are made
# and removed on this machine (as root; the tests that change accounts are skipped
# otherwise). Each test keeps the scripts' state in a folder of its own below /var/lib
# and names its accounts with a random suffix. Prepare needs the maintenance sshd on
# 127.0.0.1:2222, which these tests start, so they hold the fixed ports while they run.
# The attacker's side is played for real too: processes of the account that fork away,
# that cannot die, files it leaves, a key it plants, a squatter on the port.

BeforeDiscovery {
  . (Join-Path $PSScriptRoot 'TestSetup.ps1')
}

BeforeAll {
  . (Join-Path $PSScriptRoot 'TestSetup.ps1') -Backend Linux

  function New-StateDirectory { return (New-TestStateDirectory -Prefix 'mossgate-ssh-test-') }

  function New-TestAccountName { return ('mgt-' + (New-TestSuffix)) }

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
    return (Invoke-PwshFile -File (Join-Path $script:Scripts 'Remote-SSH.ps1') -Arguments @('-Mode', $Mode) -InputText $InputText)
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

  # A fresh state folder with the maintenance sshd's host key, the maintenance sshd
  # running on it, and a fresh account name.
  function Initialize-TestMachine {
    $script:State = New-StateDirectory
    Initialize-MaintenanceStateDirectory
    New-MaintenanceHostKey
    Write-MaintenanceSshdConfig
    Install-MaintenanceSshd
    $script:Name = New-TestAccountName
  }

  function Remove-TestAccount {
    param([string]$Name)
    if (Test-LocalAccount -Name $Name) {
      $uid = (Get-PasswdEntry -Name $Name).Uid
      & /usr/bin/setpriv "--reuid=$uid" '--regid=65534' --clear-groups /usr/bin/kill -KILL -1 2>$null
      & /usr/sbin/userdel --remove $Name 2>$null
    }
    Remove-Item -LiteralPath (Get-SudoersRulePath $Name) -Force -ErrorAction SilentlyContinue
  }

  function Get-Uid {
    param([string]$Name)
    return [int](Get-PasswdEntry -Name $Name).Uid
  }

  # Runs a program as the account, as its own processes would.
  function Invoke-AsAccount {
    param([string]$Name, [string[]]$Arguments, [string]$InputText = $null)
    return (Invoke-NativeProgram -FilePath /usr/sbin/runuser -ArgumentList (@('-u', $Name, '--') + $Arguments) -InputText $InputText)
  }

  # A control group of its own below a cgroup v1 controller, removed by Remove-TestCgroup.
  function New-TestCgroup {
    param([string]$Controller)
    $path = "/sys/fs/cgroup/$Controller/mossgate-test-" + (New-TestSuffix)
    New-Item -ItemType Directory -Path $path | Out-Null
    return $path
  }

  function Remove-TestCgroup {
    param([string]$Path)
    if (-not $Path -or -not (Test-Path -LiteralPath $Path)) { return }
    for ($i = 0; $i -lt 50 -and ([System.IO.File]::ReadAllText("$Path/cgroup.procs")).Trim() -ne ''; $i++) { Start-Sleep -Milliseconds 100 }
    [System.IO.Directory]::Delete($Path)
  }

  # A free TCP port on the loopback address.
  function Get-FreePort {
    $listener = New-Object System.Net.Sockets.TcpListener([System.Net.IPAddress]::Loopback, 0)
    $listener.Start()
    $port = $listener.LocalEndpoint.Port
    $listener.Stop()
    return $port
  }

  function Wait-PortOpen {
    param([int]$Port)
    for ($i = 0; $i -lt 100; $i++) {
      $client = New-Object System.Net.Sockets.TcpClient
      try { $client.Connect('127.0.0.1', $Port); return } catch { Start-Sleep -Milliseconds 50 } finally { $client.Dispose() }
    }
    throw "nothing listens on 127.0.0.1:$Port"
  }

  # Starts a process with its standard error kept, for tests that stop it themselves.
  function Start-TestProcess {
    param([string]$FilePath, [string[]]$Arguments)
    $info = New-Object System.Diagnostics.ProcessStartInfo $FilePath
    foreach ($a in $Arguments) { $info.ArgumentList.Add($a) }
    $info.RedirectStandardError = $true
    $info.RedirectStandardOutput = $true
    $info.UseShellExecute = $false
    $process = [System.Diagnostics.Process]::Start($info)
    $process | Add-Member -NotePropertyName ErrorText -NotePropertyValue $process.StandardError.ReadToEndAsync()
    return $process
  }

  function Stop-TestProcess {
    param($Process)
    if ($null -eq $Process) { return '' }
    if (-not $Process.HasExited) { $Process.Kill($true) }
    $Process.WaitForExit()
    return $Process.ErrorText.Result
  }
}

Describe 'Remote-SSH.ps1 on Linux' {
  AfterEach {
    # Nothing of a test stays on the machine: the refusal goes once no maintenance account
    # is left.
    if ($script:IsRoot) { Sync-SystemSshdRefusal -Needed $false }
    if ($env:MOSSGATE_SSH_STATE_DIR -and (Test-Path -LiteralPath $env:MOSSGATE_SSH_STATE_DIR)) {
      Remove-MaintenanceSshd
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
      [int]$entry[2] | Should -BeGreaterOrEqual 70000
      [int]$entry[2] | Should -BeLessOrEqual 99999
      $entry[3] | Should -BeExactly $entry[2]
      $shadow = (& /usr/bin/getent shadow $script:Name) -split ':'
      $shadow[1] | Should -BeExactly '*'
      # PAM refuses an account on its expiry day: the day after the end.
      $shadow[7] | Should -Be (1 + [int][Math]::Floor(([System.DateTimeOffset]::UtcNow.AddSeconds(50)).ToUnixTimeSeconds() / 86400))
      (& /usr/bin/id -nG $script:Name) -split ' ' | Should -Contain 'mossgate-maintenance'
      (& /usr/bin/id -nG $script:Name) -split ' ' | Should -Not -Contain 'sudo'
      $keyFile = Get-AuthorizedKeyPath $script:Name
      [System.IO.File]::ReadAllText($keyFile) | Should -BeExactly ($script:Key + "`n")
      (& /usr/bin/stat -c '%U %a' $keyFile) | Should -BeExactly 'root 644'
      (Get-AccountRecord -Name $script:Name).identity | Should -BeExactly $entry[2]
      (& /usr/bin/stat -c '%U %a' (Get-SudoersRulePath $script:Name)) | Should -BeExactly 'root 440'

      $clean = Invoke-RemoteSsh -Mode Cleanup -InputText ((New-Record -Name $script:Name -Key $script:Key) | ConvertTo-Json)
      $clean.ExitCode | Should -Be 0 -Because $clean.Error
      Assert-NothingLeft $script:Name
      (& /usr/bin/getent group $script:Name) | Should -BeNullOrEmpty
      Test-Path -LiteralPath (Get-SudoersRulePath $script:Name) | Should -BeFalse
      # An account already gone is success.
      (Invoke-RemoteSsh -Mode Cleanup -InputText ('{"username":"' + $script:Name + '"}')).ExitCode | Should -Be 0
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
      foreach ($a in ($script:PwshOptions + @('-File', (Join-Path $script:Scripts 'Remote-SSH.ps1'), '-Mode', 'Prepare'))) { $info.ArgumentList.Add($a) }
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

  Describe 'The access ends for good' -Skip:(-not $script:IsRoot) {
    BeforeAll {
      $script:Key = New-OperatorKey
      # Runs a command as the user id under a subreaper that reaps every orphan it gets
      # (the chain's processes end up there) and ends once none is left, inside a pids
      # control group that caps how many processes the chain may have at once.
      $script:Subreaper = @'
import ctypes, os, sys
cgroup, uid, gid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with open(os.path.join(cgroup, "cgroup.procs"), "w") as procs:
    procs.write(str(os.getpid()))
ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)
child = os.fork()
if child == 0:
    os.setgroups([])
    os.setresgid(gid, gid, gid)
    os.setresuid(uid, uid, uid)
    os.execv(sys.argv[4], sys.argv[4:])
while True:
    try:
        os.waitpid(-1, 0)
    except ChildProcessError:
        break
'@
    }
    BeforeEach {
      Initialize-TestMachine
      $script:Cgroup = $null
      $script:Started = $null
    }
    AfterEach {
      if ($script:Cgroup -and $script:Cgroup.StartsWith('/sys/fs/cgroup/freezer/')) { [System.IO.File]::WriteAllText("$($script:Cgroup)/freezer.state", 'THAWED') }
      Remove-TestAccount $script:Name
      Stop-TestProcess $script:Started | Out-Null
      Remove-TestCgroup $script:Cgroup
    }

    It 'a chain of processes that forks and exits at once survives no Cleanup' {
      Invoke-MaintenancePrepare -Record (New-Record -Name $script:Name -Key $script:Key) | Out-Null
      $uid = Get-Uid $script:Name
      $script:Cgroup = New-TestCgroup pids
      [System.IO.File]::WriteAllText("$($script:Cgroup)/pids.max", '200')
      # Each process starts the next in the background and ends at once.
      $script:Started = Start-TestProcess /usr/bin/python3 @('-c', $script:Subreaper, $script:Cgroup, [string]$uid, [string]$uid,
        '/bin/bash', '-c', 'hop() { hop & }; hop')
      # The chain's processes as the kernel lists the control group at one instant (a walk
      # through /proc is too slow to catch them): never the same ones twice.
      $chain = { @([System.IO.File]::ReadAllLines("$($script:Cgroup)/cgroup.procs") | Where-Object { $_ -ne [string]$script:Started.Id }) }
      Start-Sleep -Milliseconds 500
      $first = @(& $chain)
      Start-Sleep -Milliseconds 200
      $second = @(& $chain)
      $first.Count | Should -BeGreaterThan 0
      $second.Count | Should -BeGreaterThan 0
      @($second | Where-Object { $first -contains $_ }) | Should -HaveCount 0 -Because 'the chain moves to new process ids all the time'

      $run = Invoke-RemoteSsh -Mode Cleanup -InputText ('{"username":"' + $script:Name + '"}')
      $run.ExitCode | Should -Be 0 -Because $run.Error
      Assert-NothingLeft $script:Name
      @(Get-UidProcessIds -Uid $uid) | Should -HaveCount 0
      # The subreaper ends only once no process of the chain is left anywhere below it.
      $script:Started.WaitForExit(5000) | Should -BeTrue
    }

    It 'a Cleanup that cannot end a process fails and keeps the account and its record; Sweep ends it later' {
      Invoke-MaintenancePrepare -Record (New-Record -Name $script:Name -Key $script:Key) | Out-Null
      $uid = Get-Uid $script:Name
      $script:Cgroup = New-TestCgroup freezer
      $script:Started = Start-TestProcess /usr/bin/setpriv @("--reuid=$uid", "--regid=$uid", '--clear-groups', '/usr/bin/sleep', '300')
      [System.IO.File]::WriteAllText("$($script:Cgroup)/cgroup.procs", [string]$script:Started.Id)
      [System.IO.File]::WriteAllText("$($script:Cgroup)/freezer.state", 'FROZEN')
      for ($i = 0; $i -lt 50 -and ([System.IO.File]::ReadAllText("$($script:Cgroup)/freezer.state")).Trim() -ne 'FROZEN'; $i++) { Start-Sleep -Milliseconds 100 }
      ([System.IO.File]::ReadAllText("$($script:Cgroup)/freezer.state")).Trim() | Should -Be 'FROZEN'

      $run = Invoke-RemoteSsh -Mode Cleanup -InputText ('{"username":"' + $script:Name + '"}')
      $run.ExitCode | Should -Be 1
      $run.Error.Trim() | Should -BeExactly "Remote-SSH Cleanup: the processes of $($script:Name) (user id $uid) do not end: $($script:Started.Id)"
      Test-LocalAccount -Name $script:Name | Should -BeTrue
      Test-Path -LiteralPath (Get-AccountRecordPath $script:Name) | Should -BeTrue
      # Every way in is closed all the same.
      Test-Path -LiteralPath (Get-AuthorizedKeyPath $script:Name) | Should -BeFalse
      $shadow = (& /usr/bin/getent shadow $script:Name) -split ':'
      $shadow[1] | Should -BeExactly '!*'
      $shadow[7] | Should -Be '1'
      Test-Path -LiteralPath (Get-SudoersRulePath $script:Name) | Should -BeFalse
      Test-Path -LiteralPath $script:SystemSshdRefusal | Should -BeTrue

      [System.IO.File]::WriteAllText("$($script:Cgroup)/freezer.state", 'THAWED')
      $sweep = Invoke-RemoteSsh -Mode Sweep -InputText 'null'
      $sweep.ExitCode | Should -Be 0 -Because $sweep.Error
      Assert-NothingLeft $script:Name
      $script:Started.WaitForExit(5000) | Should -BeTrue
    }

    It 'removes what the account left in the shared folders, its crontab and its shared memory' {
      Invoke-MaintenancePrepare -Record (New-Record -Name $script:Name -Key $script:Key) | Out-Null
      $uid = Get-Uid $script:Name
      # A file of root's that a link of the account points to, and a folder of root's
      # in which the account may write: neither is the account's to lose.
      $outside = Join-Path $script:State 'not-the-accounts'
      [System.IO.File]::WriteAllText($outside, 'root')
      $shared = "/tmp/mossgate-shared-$($script:Name)"
      New-Item -ItemType Directory -Path $shared | Out-Null
      Set-UnixMode -Path $shared -Mode '1777'
      try {
        $plant = 'set -e; mkdir -p /tmp/$1-dir/inner; echo x > /tmp/$1-dir/inner/f; echo x > /tmp/$1-file; echo x > /var/tmp/$1-file;' +
          ' echo x > /dev/shm/$1-file; ln -s "$2" /tmp/$1-link; echo x > "$3/$1-file"; echo "* * * * * echo x >> /tmp/$1-cron" | crontab -; /usr/bin/ipcmk -M 4096 >/dev/null'
        $planted = Invoke-AsAccount -Name $script:Name -Arguments @('/bin/bash', '-c', $plant, 'plant', $script:Name, $outside, $shared)
        $planted.ExitCode | Should -Be 0 -Because $planted.Error
        $left = @("/tmp/$($script:Name)-dir", "/tmp/$($script:Name)-file", "/var/tmp/$($script:Name)-file", "/dev/shm/$($script:Name)-file",
          "/tmp/$($script:Name)-link", "$shared/$($script:Name)-file", "/var/spool/cron/crontabs/$($script:Name)")
        foreach ($path in $left) { Test-Path -LiteralPath $path | Should -BeTrue -Because $path }
        @(Get-Content /proc/sysvipc/shm | Where-Object { (@($_.Trim() -split '\s+'))[7] -eq [string]$uid }) | Should -HaveCount 1

        $run = Invoke-RemoteSsh -Mode Cleanup -InputText ('{"username":"' + $script:Name + '"}')
        $run.ExitCode | Should -Be 0 -Because $run.Error
        foreach ($path in $left) { Test-Path -LiteralPath $path | Should -BeFalse -Because $path }
        @(Get-Content /proc/sysvipc/shm | Where-Object { (@($_.Trim() -split '\s+'))[7] -eq [string]$uid }) | Should -HaveCount 0
        [System.IO.File]::ReadAllText($outside) | Should -BeExactly 'root'
        Test-Path -LiteralPath $shared -PathType Container | Should -BeTrue
        Assert-NothingLeft $script:Name
      } finally {
        Remove-Item -LiteralPath $shared -Recurse -Force -ErrorAction SilentlyContinue
      }
    }
  }

  Describe 'No user id is handed out twice' -Skip:(-not $script:IsRoot) {
    BeforeAll { $script:Key = New-OperatorKey }
    BeforeEach {
      Initialize-TestMachine
      $script:Names = @()
      $script:Holder = $null
      # A range of three ids that nothing on the machine holds.
      do {
        $script:First = 90000 + (Get-Random -Maximum 9000)
      } while (@(0, 1, 2 | Where-Object { Test-UidTaken -Uid ($script:First + $_) }).Count -gt 0)
    }
    AfterEach {
      $env:MOSSGATE_SSH_UID_RANGE = $null
      foreach ($name in $script:Names) { Remove-TestAccount $name }
      if ($script:Holder) { Remove-TestAccount $script:Holder }
    }

    It 'gives each new account an id never used before, also after the earlier account is gone' {
      $uids = @()
      foreach ($round in 1..2) {
        $name = New-TestAccountName
        $script:Names += $name
        Invoke-MaintenancePrepare -Record (New-Record -Name $name -Key $script:Key) | Out-Null
        $uids += Get-Uid $name
        Invoke-MaintenanceCleanup -Record ([pscustomobject]@{ username = $name })
        Test-LocalAccount -Name $name | Should -BeFalse
      }
      $uids[0] | Should -Not -Be $uids[1]
      ([System.IO.File]::ReadAllLines((Get-UsedUidPath)) -join ',') | Should -BeExactly (($uids | Sort-Object) -join ',')
    }

    It 'skips an id that is recorded or held by an account, and fails once the range is used up' {
      $env:MOSSGATE_SSH_UID_RANGE = '{0}-{1}' -f $script:First, ($script:First + 2)
      Write-TextFileAtomically -Path (Get-UsedUidPath) -Text "$($script:First)`n"
      $script:Holder = New-TestAccountName
      & /usr/sbin/useradd --uid ($script:First + 1) --no-create-home --comment 'somebody' $script:Holder
      $name = New-TestAccountName
      $script:Names += $name
      Invoke-MaintenancePrepare -Record (New-Record -Name $name -Key $script:Key) | Out-Null
      Get-Uid $name | Should -Be ($script:First + 2)
      Invoke-MaintenanceCleanup -Record ([pscustomobject]@{ username = $name })

      $last = New-TestAccountName
      $script:Names += $last
      { Invoke-MaintenancePrepare -Record (New-Record -Name $last -Key $script:Key) } |
        Should -Throw -ExpectedMessage "no user id left for maintenance accounts: $($script:First)-$($script:First + 2) are all used"
      Test-LocalAccount -Name $last | Should -BeFalse
    }
  }

  Describe 'Only the tunnel leads in' -Skip:(-not $script:IsRoot) {
    BeforeAll {
      $script:Key = New-OperatorKey

      # The machine's sshd as Debian ships its configuration, on a port of its own.
      function Start-SystemSshd {
        $port = Get-FreePort
        $script:SystemSshdProcess = Start-TestProcess /usr/sbin/sshd @('-D', '-e', '-f', '/etc/ssh/sshd_config', '-h', (Join-Path $script:Folder 'host'),
          '-o', "ListenAddress=127.0.0.1:$port", '-o', ('PidFile=' + (Join-Path $script:Folder 'sshd.pid')))
        Wait-PortOpen $port
        return $port
      }

      function Invoke-PlantedKeyLogin {
        param([int]$Port)
        return (Invoke-NativeProgram -FilePath /usr/bin/ssh -ArgumentList @('-i', (Join-Path $script:Folder 'planted'), '-p', [string]$Port,
            '-o', 'BatchMode=yes', '-o', 'IdentitiesOnly=yes', '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null',
            '-o', 'ConnectTimeout=10', "$($script:Name)@127.0.0.1", 'id -un'))
      }
    }
    BeforeEach {
      Initialize-TestMachine
      $script:SystemSshdProcess = $null
      $script:Folder = Join-Path $script:State 'system-sshd'
      New-Item -ItemType Directory -Path $script:Folder | Out-Null
      & /usr/bin/ssh-keygen -q -t ed25519 -N '' -f (Join-Path $script:Folder 'host') | Out-Null
      & /usr/bin/ssh-keygen -q -t ed25519 -N '' -f (Join-Path $script:Folder 'planted') | Out-Null
    }
    AfterEach {
      Stop-TestProcess $script:SystemSshdProcess | Out-Null
      Remove-TestAccount $script:Name
      Sync-SystemSshdRefusal -Needed $false
    }

    It 'a key planted in the home does not log in through the machine''s sshd, which it would without the refusal' {
      Invoke-MaintenancePrepare -Record (New-Record -Name $script:Name -Key $script:Key) | Out-Null
      $planted = ([System.IO.File]::ReadAllText((Join-Path $script:Folder 'planted.pub'))).Trim()
      $plant = Invoke-AsAccount -Name $script:Name -Arguments @('/bin/bash', '-c', 'umask 077; mkdir -p ~/.ssh; cat > ~/.ssh/authorized_keys') -InputText ($planted + "`n")
      $plant.ExitCode | Should -Be 0 -Because $plant.Error
      [System.IO.File]::ReadAllText($script:SystemSshdRefusal) | Should -Match '(?m)^DenyGroups mossgate-maintenance$'

      $refused = Invoke-PlantedKeyLogin (Start-SystemSshd)
      $refused.ExitCode | Should -Be 255
      $refused.Output | Should -BeExactly ''
      Stop-TestProcess $script:SystemSshdProcess | Should -Match 'DenyGroups'

      Remove-Item -LiteralPath $script:SystemSshdRefusal
      $admitted = Invoke-PlantedKeyLogin (Start-SystemSshd)
      $admitted.ExitCode | Should -Be 0 -Because $admitted.Error
      $admitted.Output.Trim() | Should -BeExactly $script:Name
      Stop-TestProcess $script:SystemSshdProcess | Out-Null
      $script:SystemSshdProcess = $null
      Sync-SystemSshdRefusal -Needed $true

      Invoke-MaintenanceCleanup -Record ([pscustomobject]@{ username = $script:Name })
      Test-Path -LiteralPath $script:SystemSshdRefusal | Should -BeFalse
    }

    It 'the maintenance sshd, with a configuration of its own, still admits the operator' {
      Invoke-MaintenancePrepare -Record (New-Record -Name $script:Name -Key $script:Key) | Out-Null
      Test-Path -LiteralPath $script:SystemSshdRefusal | Should -BeTrue
      $operator = Join-Path $script:Folder 'planted'
      Set-MaintenanceAuthorizedKey -Name $script:Name -Path (Get-AuthorizedKeyPath $script:Name) -KeyLine ((([System.IO.File]::ReadAllText("$operator.pub")).Trim() -split ' ')[0..1] -join ' ')
      $login = Invoke-PlantedKeyLogin 2222
      $login.ExitCode | Should -Be 0 -Because $login.Error
      $login.Output.Trim() | Should -BeExactly $script:Name
    }
  }

  Describe 'The machine''s sshd configuration' {
    BeforeEach {
      $script:Folder = New-StateDirectory
      $script:SavedConfig = $script:SystemSshdConfig
      $script:SystemSshdConfig = Join-Path $script:Folder 'sshd_config'
    }
    AfterEach { $script:SystemSshdConfig = $script:SavedConfig }

    It 'is <verdict> when it says <what>' -ForEach @(
      @{ what = 'Include /etc/ssh/sshd_config.d/*.conf'; verdict = 'taken'; text = "Include /etc/ssh/sshd_config.d/*.conf`nPort 22`n"; taken = $true }
      @{ what = 'a relative include'; verdict = 'taken'; text = "# comment`ninclude sshd_config.d/*.conf`n"; taken = $true }
      @{ what = 'no Include'; verdict = 'refused'; text = "Port 22`nUsePAM yes`n"; taken = $false }
      @{ what = 'an Include of another folder'; verdict = 'refused'; text = "Include /etc/ssh/other.d/*.conf`n"; taken = $false }
      @{ what = 'the Include only inside a Match block'; verdict = 'refused'; text = "Match User x`n  Include /etc/ssh/sshd_config.d/*.conf`n"; taken = $false }
      @{ what = 'a commented Include'; verdict = 'refused'; text = "#Include /etc/ssh/sshd_config.d/*.conf`n"; taken = $false }
    ) {
      [System.IO.File]::WriteAllText($script:SystemSshdConfig, $text)
      Test-SystemSshdIncludesRefusal | Should -Be $taken
    }

    It 'is not edited when it does not include the drop-in folder, and Prepare is told why' {
      [System.IO.File]::WriteAllText($script:SystemSshdConfig, "Port 22`n")
      $before = Test-Path -LiteralPath $script:SystemSshdRefusal
      { Sync-SystemSshdRefusal -Needed $true } | Should -Throw -ExpectedMessage "the machine's sshd cannot be told to refuse maintenance accounts: $($script:SystemSshdConfig) does not include /etc/ssh/sshd_config.d/*.conf*"
      [System.IO.File]::ReadAllText($script:SystemSshdConfig) | Should -BeExactly "Port 22`n"
      Test-Path -LiteralPath $script:SystemSshdRefusal | Should -Be $before
    }
  }

  Describe 'The administrators setting' -Skip:(-not $script:IsRoot) {
    BeforeAll { $script:Key = New-OperatorKey }
    BeforeEach { Initialize-TestMachine }
    AfterEach { Remove-TestAccount $script:Name }

    It 'sudo -n true as the account <outcome> with the setting <setting>' -ForEach @(
      @{ setting = 'on'; enabled = $true; outcome = 'works'; exitCode = 0 }
      @{ setting = 'off'; enabled = $false; outcome = 'fails'; exitCode = 1 }
    ) {
      Set-MaintenanceAdministratorsSetting -Enabled $enabled
      Invoke-MaintenancePrepare -Record (New-Record -Name $script:Name -Key $script:Key) | Out-Null
      (Invoke-AsAccount -Name $script:Name -Arguments @('/usr/bin/sudo', '-n', 'true')).ExitCode | Should -Be $exitCode
      Test-Path -LiteralPath (Get-SudoersRulePath $script:Name) | Should -Be $enabled
      (& /usr/bin/id -nG $script:Name) -split ' ' | Should -Not -Contain 'sudo'
      Invoke-MaintenanceCleanup -Record ([pscustomobject]@{ username = $script:Name })
      Test-Path -LiteralPath (Get-SudoersRulePath $script:Name) | Should -BeFalse
      @(Get-ChildItem -LiteralPath /etc/sudoers.d -Force -Filter '.mossgate-*') | Should -HaveCount 0
    }

    It 'Prepare fails before anything is made when sudo is missing and the setting is on' {
      $saved = $script:Sudo
      $script:Sudo = Join-Path $script:State 'no-sudo'
      try {
        { Invoke-MaintenancePrepare -Record (New-Record -Name $script:Name -Key $script:Key) } |
          Should -Throw -ExpectedMessage "administrators: sudo is not installed ($($script:Sudo) is missing): install sudo, or turn the administrators setting off"
      } finally {
        $script:Sudo = $saved
      }
      Test-LocalAccount -Name $script:Name | Should -BeFalse
      Test-LocalGroup -Name $script:Name | Should -BeFalse
    }
  }

  Describe 'Prepare needs the maintenance sshd on its port' -Skip:(-not $script:IsRoot) {
    BeforeAll { $script:Key = New-OperatorKey }
    BeforeEach {
      Initialize-TestMachine
      Remove-MaintenanceSshd
      $script:Squatter = $null
    }
    AfterEach {
      Stop-TestProcess $script:Squatter | Out-Null
      Remove-TestAccount $script:Name
    }

    It 'fails, naming who holds the port, when <what>' -ForEach @(
      @{ what = 'nothing listens there'; address = ''; message = 'the maintenance sshd is not listening on 127.0.0.1:2222: nothing is' }
      @{ what = 'a local user listens on 127.0.0.1:2222'; address = '127.0.0.1'; message = '127.0.0.1:2222 is held by process * (python3), not by the maintenance sshd: *' }
      @{ what = 'a local user listens on every address'; address = '0.0.0.0'; message = '127.0.0.1:2222 is held by process * (python3), not by the maintenance sshd: *' }
    ) {
      if ($address) {
        $listen = "import socket, time`ns = socket.socket()`ns.bind(('$address', 2222))`ns.listen()`nprint('listening', flush=True)`ntime.sleep(60)"
        $script:Squatter = Start-TestProcess /usr/bin/setpriv @('--reuid=65534', '--regid=65534', '--clear-groups', '/usr/bin/python3', '-c', $listen)
        $script:Squatter.StandardOutput.ReadLine() | Should -Be 'listening'
      }
      $run = Invoke-RemoteSsh -Mode Prepare -InputText ((New-Record -Name $script:Name -Key $script:Key) | ConvertTo-Json)
      $run.ExitCode | Should -Be 1
      $run.Error.Trim() | Should -BeLike "Remote-SSH Prepare: $message"
      if ($address) { $run.Error | Should -Match "process $($script:Squatter.Id) " }
      Test-LocalAccount -Name $script:Name | Should -BeFalse
      Test-Path -LiteralPath (Get-AccountRecordPath $script:Name) | Should -BeFalse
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
