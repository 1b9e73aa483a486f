# The account work of SSH maintenance, run by the program with the mode as its only
# argument and the maintenance record as JSON on standard input:
#   Prepare  makes the temporary account of the record (key login only, expiring at the
#            record's end), and prints the maintenance sshd's host key fingerprint;
#   Cleanup  closes every way into the account, ends all its processes, removes what it
#            left and then the account, its key and its profile or home; when a step
#            fails the account stays recorded and the next Cleanup or Sweep goes on;
#   Sweep    (input null) removes every account these scripts made that is still there.
# Exit status 0 is success; a failure is one line on standard error.
param(
  [Parameter(Mandatory = $true)][ValidateSet('Sweep', 'Prepare', 'Cleanup')][string]$Mode
)

$ErrorActionPreference = 'Stop'
try {
  . (Join-Path $PSScriptRoot 'MossgateSSH.Common.ps1')
  . (Join-Path $PSScriptRoot (Get-MaintenanceBackendFile))
  # Windows PowerShell reads standard input in the console's code page unless told.
  [Console]::InputEncoding = New-Object System.Text.UTF8Encoding($false)
  $record = ConvertFrom-MaintenanceInput ([Console]::In.ReadToEnd())
  switch ($Mode) {
    'Prepare' { [Console]::Out.Write((Invoke-MaintenancePrepare -Record $record)) }
    'Cleanup' { Invoke-MaintenanceCleanup -Record $record }
    'Sweep' { Invoke-MaintenanceSweep }
  }
  exit 0
} catch {
  $message = ($_.Exception.Message -replace '[\r\n]+', ' ').Trim()
  [Console]::Error.WriteLine("Remote-SSH ${Mode}: $message")
  exit 1
}
