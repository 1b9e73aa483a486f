<#
.SYNOPSIS
Checks that PowerShell scripts use nothing that Windows PowerShell 5.1 lacks.
.DESCRIPTION
Prints each finding as "file:line:column: reason: text" on standard error and exits 1
when there is any; otherwise prints how many files are compatible and exits 0. Exits 2
when a file cannot be read.
.PARAMETER Path
The script or module files to check.
.EXAMPLE
pwsh -File tools/ps51-check/Test-Ps51Compatibility.ps1 -Path src/scripts/install.ps1 src/scripts/common.psm1
#>
[CmdletBinding()]
param(
    [Parameter(Mandatory = $true, Position = 0)]
    [string[]] $Path,

    # Lets "-Path a.ps1 b.ps1" name several files, as a shell user would write it.
    [Parameter(ValueFromRemainingArguments = $true)]
    [string[]] $MorePath
)

Set-StrictMode -Version 3.0
Import-Module (Join-Path $PSScriptRoot 'Ps51Compatibility.psm1') -Force

$files = @($Path) + @($MorePath | Where-Object { $_ })
try {
    $findings = @(Find-Ps51Incompatibility -Path $files -ErrorAction Stop)
}
catch {
    [Console]::Error.WriteLine($_.Exception.Message)
    exit 2
}

foreach ($finding in $findings) {
    [Console]::Error.WriteLine(('{0}:{1}:{2}: {3}: {4}' -f $finding.File, $finding.Line, $finding.Column, $finding.Reason, $finding.Text))
}
if ($findings.Count -gt 0) { exit 1 }
Write-Output ('{0} files compatible with Windows PowerShell 5.1' -f $files.Count)
exit 0
