# Runs one Pester test file and exits non-zero when a test fails, so CTest can count it.
#   pwsh -NoProfile -File tests/scripts/run-pester.ps1 -Pester <Pester.psd1> -Path <file>
param(
  [Parameter(Mandatory = $true)][string]$Pester,
  [Parameter(Mandatory = $true)][string]$Path
)
$ErrorActionPreference = 'Stop'
Import-Module $Pester
$configuration = New-PesterConfiguration
$configuration.Run.Path = $Path
$configuration.Run.Exit = $true
$configuration.Output.Verbosity = 'Detailed'
$configuration.Output.RenderMode = 'Plaintext'
Invoke-Pester -Configuration $configuration
