# The settings window (MossgateSSH.SettingsForm.ps1) cannot be shown under PowerShell 7 on
# Linux. What is checked here: the file reads right under Windows PowerShell 5.1 (UTF-8
# with a byte order mark) and parses, it only defines functions, and every command it
# calls exists, with the parameters it passes, once the scripts that SSH-Settings.ps1
# loads before it are loaded with the Windows back-end.

BeforeAll {
  . (Join-Path $PSScriptRoot 'TestSetup.ps1') -Backend Windows -Load 'MossgateSSH.Settings.ps1', 'MossgateSSH.SettingsMenu.ps1'
  $script:FormPath = Join-Path $script:Scripts 'MossgateSSH.SettingsForm.ps1'
  $tokens = $null
  $errors = $null
  $script:Ast = [System.Management.Automation.Language.Parser]::ParseFile($script:FormPath, [ref]$tokens, [ref]$errors)
  $script:ParseErrors = @($errors)

  $script:AssembliesBefore = @([System.AppDomain]::CurrentDomain.GetAssemblies() | ForEach-Object { $_.GetName().Name })
  . $script:FormPath

  # The commands the window calls: by name, and the steps it hands to the background.
  $script:Calls = @(
    foreach ($command in $script:Ast.FindAll({ param($node) $node -is [System.Management.Automation.Language.CommandAst] }, $true)) {
      $name = $command.GetCommandName()
      if ($null -eq $name) { continue }
      $parameters = @($command.CommandElements | Where-Object { $_ -is [System.Management.Automation.Language.CommandParameterAst] } |
          ForEach-Object { $_.ParameterName })
      [pscustomobject]@{ Name = $name; Parameters = $parameters }
    }
    foreach ($table in $script:Ast.FindAll({ param($node) $node -is [System.Management.Automation.Language.HashtableAst] }, $true)) {
      $pairs = @{}
      foreach ($pair in $table.KeyValuePairs) { $pairs[$pair.Item1.Extent.Text] = $pair.Item2 }
      if (-not $pairs.ContainsKey('Command')) { continue }
      $arguments = $pairs['Arguments'].Find({ param($node) $node -is [System.Management.Automation.Language.HashtableAst] }, $true)
      [pscustomobject]@{
        Name = $pairs['Command'].Extent.Text.Trim("'")
        Parameters = @($arguments.KeyValuePairs | ForEach-Object { $_.Item1.Extent.Text })
      }
    }
  )
}

Describe 'the settings window file' {
  It 'parses' {
    $script:ParseErrors | Should -BeNullOrEmpty
  }

  It 'is UTF-8 with a byte order mark' {
    $bytes = [System.IO.File]::ReadAllBytes($script:FormPath)
    @($bytes[0..2]) | Should -Be @(0xEF, 0xBB, 0xBF)
    { (New-Object System.Text.UTF8Encoding($false, $true)).GetString($bytes, 3, $bytes.Length - 3) } | Should -Not -Throw
  }

  It 'only defines functions at its top level' {
    @($script:Ast.EndBlock.Statements | Where-Object { $_ -isnot [System.Management.Automation.Language.FunctionDefinitionAst] }) |
      Should -BeNullOrEmpty
    $script:Ast.ParamBlock | Should -BeNullOrEmpty
  }

  It 'defines Show-MaintenanceSettingsWindow with a mandatory -Settings' {
    $command = Get-Command Show-MaintenanceSettingsWindow -CommandType Function
    $mandatory = @($command.Parameters['Settings'].Attributes |
        Where-Object { $_ -is [System.Management.Automation.ParameterAttribute] -and $_.Mandatory })
    $mandatory.Count | Should -Be 1
  }

  It 'loads WinForms only when the window is shown' {
    @([System.AppDomain]::CurrentDomain.GetAssemblies() | ForEach-Object { $_.GetName().Name } |
        Where-Object { $script:AssembliesBefore -notcontains $_ -and $_ -like 'System.Windows.Forms*' }) | Should -BeNullOrEmpty
    $show = $script:Ast.Find({ param($node) $node -is [System.Management.Automation.Language.FunctionDefinitionAst] -and $node.Name -eq 'Show-MaintenanceSettingsWindow' }, $true)
    $show.Body.Extent.Text | Should -BeLike '*Add-Type -AssemblyName System.Windows.Forms*'
  }

  It 'takes its title from the settings: <Title>' -ForEach @(@{ Title = 'Mossgate 客户端 SSH 维护设置' }) {
    $script:SettingsWindowTitle | Should -BeExactly $Title
    $script:Ast.Extent.Text | Should -BeLike '*$form.Text = $script:SettingsWindowTitle*'
  }

  It 'calls <Name> that exists, with parameters it has' -ForEach @(
    @{ Name = 'Get-MaintenanceSettingsStatus' }
    @{ Name = 'Format-MaintenanceSettingsStatus' }
    @{ Name = 'Test-RunningElevated' }
    @{ Name = 'Test-OpenSshServerInstalled' }
    @{ Name = 'Install-OpenSshServerCapability' }
    @{ Name = 'Enable-MaintenanceListener' }
    @{ Name = 'Disable-MaintenanceListener' }
    @{ Name = 'Enable-ApprovalAuthorization' }
    @{ Name = 'Revoke-ApprovalAuthorization' }
    @{ Name = 'Set-MaintenanceAdministratorsSetting' }
    @{ Name = 'Approve-LocalMaintenanceRequest' }
  ) {
    $uses = @($script:Calls | Where-Object { $_.Name -eq $Name })
    $uses.Count | Should -BeGreaterThan 0 -Because "the window offers $Name"
    $command = Get-Command $Name -CommandType Function
    foreach ($use in $uses) {
      foreach ($parameter in $use.Parameters) { $command.Parameters.Keys | Should -Contain $parameter }
    }
  }

  It 'calls nothing but the scripts'' functions and a few cmdlets' {
    $cmdlets = @('Add-Type', 'New-Object', 'Out-Null', 'ForEach-Object', 'Where-Object', 'Select-Object', 'Join-Path')
    foreach ($call in $script:Calls) {
      if ($cmdlets -contains $call.Name) { continue }
      Get-Command $call.Name -CommandType Function -ErrorAction SilentlyContinue | Should -Not -BeNullOrEmpty -Because "$($call.Name) is called"
    }
  }

  It 'loads in the background the scripts that SSH-Settings.ps1 loads before it' {
    $text = Get-SettingsBackgroundScript
    $text | Should -BeLike "*'MossgateSSH.Common.ps1'*(Get-MaintenanceBackendFile)*'MossgateSSH.Settings.ps1'*"
    $errors = $null
    [System.Management.Automation.Language.Parser]::ParseInput($text, [ref]$null, [ref]$errors) | Out-Null
    $errors | Should -BeNullOrEmpty
  }

  It 'shows the message of <Case>' -ForEach @(
    @{ Case = 'a failure'; Make = { [System.Management.Automation.ErrorRecord]::new([System.InvalidOperationException]::new('no key'), 'x', 'NotSpecified', $null) } }
    @{ Case = 'a failure inside a method call'; Make = {
        $inner = [System.InvalidOperationException]::new('no key')
        [System.Management.Automation.ErrorRecord]::new([System.Management.Automation.MethodInvocationException]::new('EndInvoke failed', $inner), 'x', 'NotSpecified', $null) } }
  ) {
    Get-SettingsErrorText (& $Make) | Should -BeExactly 'no key'
  }
}
