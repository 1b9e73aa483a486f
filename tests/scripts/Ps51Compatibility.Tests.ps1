# Tests of tools/ps51-check: what it refuses, what it lets through, the ignore marker,
# the command line script, and the repository's own scripts.

BeforeDiscovery {
    # One construct per line, each refused with a reason matching Reason.
    $refused = @(
        # Syntax the 5.1 parser rejects.
        @{ Snippet = '$r = $a ? 1 : 2'; Reason = 'ternary' }
        @{ Snippet = 'git fetch && git pull'; Reason = 'pipeline chain' }
        @{ Snippet = 'Test-Path $f || exit 1'; Reason = 'pipeline chain' }
        @{ Snippet = '$r = $a ?? "default"'; Reason = 'null-coalescing operator' }
        @{ Snippet = '$a ??= @{}'; Reason = 'null-coalescing assignment' }
        @{ Snippet = '${a}?.Name'; Reason = 'null-conditional' }
        @{ Snippet = '${a}?.Trim()'; Reason = 'null-conditional' }
        @{ Snippet = '${a}?[0]'; Reason = 'null-conditional' }
        @{ Snippet = 'function f { end { } clean { Remove-Item $t } }'; Reason = 'clean block' }
        @{ Snippet = 'Start-Sleep 5 &'; Reason = 'background operator' }
        @{ Snippet = '[Array]::Empty[string]()'; Reason = 'generic method' }
        @{ Snippet = '$a = 1 +'; Reason = 'parse error' }
        @{ Snippet = 'function f {'; Reason = 'parse error' }
        # Commands 5.1 lacks.
        @{ Snippet = 'Test-Json -Json $text'; Reason = 'command Test-Json' }
        @{ Snippet = 'test-json $text'; Reason = 'command Test-Json' }
        @{ Snippet = 'Microsoft.PowerShell.Utility\Test-Json $text'; Reason = 'command Test-Json' }
        @{ Snippet = 'Get-Error'; Reason = 'command Get-Error' }
        @{ Snippet = 'GET-ERROR -Newest 1'; Reason = 'command Get-Error' }
        @{ Snippet = 'Remove-Alias ls'; Reason = 'command Remove-Alias' }
        # Parameters 5.1's cmdlets lack, by full name, prefix, alias and in any case.
        @{ Snippet = 'ConvertFrom-Json $t -AsHashtable'; Reason = '-AsHashtable of ConvertFrom-Json' }
        @{ Snippet = 'ConvertFrom-Json $t -AsHash'; Reason = '-AsHashtable of ConvertFrom-Json' }
        @{ Snippet = 'CONVERTFROM-JSON $t -ASHASHTABLE'; Reason = '-AsHashtable of ConvertFrom-Json' }
        @{ Snippet = 'convertfrom-json $t -ashashtable'; Reason = '-AsHashtable of ConvertFrom-Json' }
        @{ Snippet = '$t | ConvertFrom-Json -Depth 5'; Reason = '-Depth of ConvertFrom-Json' }
        @{ Snippet = '$t | ConvertFrom-Json -NoEnumerate'; Reason = '-NoEnumerate of ConvertFrom-Json' }
        @{ Snippet = 'ConvertTo-Json $o -AsArray'; Reason = '-AsArray of ConvertTo-Json' }
        @{ Snippet = 'ConvertTo-Json $o -EscapeHandling EscapeHtml'; Reason = '-EscapeHandling of ConvertTo-Json' }
        @{ Snippet = 'Join-Path -Path a -ChildPath b -AdditionalChildPath c'; Reason = '-AdditionalChildPath of Join-Path' }
        @{ Snippet = 'Join-Path a b c'; Reason = 'Join-Path with more than two paths' }
        @{ Snippet = 'Join-Path -Path a -ChildPath b c'; Reason = 'Join-Path with more than two paths' }
        @{ Snippet = 'join-path $a -Resolve $b $c'; Reason = 'Join-Path with more than two paths' }
        @{ Snippet = 'Get-Content $f -AsByteStream'; Reason = '-AsByteStream of Get-Content' }
        @{ Snippet = 'gc $f -AsByteStream'; Reason = '-AsByteStream of Get-Content' }
        @{ Snippet = 'Set-Content $f $b -AsByteStream'; Reason = '-AsByteStream of Set-Content' }
        @{ Snippet = 'Add-Content $f $b -asbytestream'; Reason = '-AsByteStream of Add-Content' }
        @{ Snippet = 'Set-Content $f $t -Encoding utf8NoBOM'; Reason = 'encoding utf8NoBOM' }
        @{ Snippet = 'Out-File $f -Encoding utf8NoBOM'; Reason = 'encoding utf8NoBOM' }
        @{ Snippet = "Out-File `$f -Encoding 'UTF8NOBOM'"; Reason = 'encoding UTF8NOBOM' }
        @{ Snippet = 'Add-Content $f $t -Encoding:utf8BOM'; Reason = 'encoding utf8BOM' }
        @{ Snippet = 'Export-Csv $f -Enc utf8BOM'; Reason = 'encoding utf8BOM' }
        @{ Snippet = '1..3 | ForEach-Object -Parallel { $_ }'; Reason = '-Parallel of ForEach-Object' }
        @{ Snippet = '1..3 | % -parallel { $_ }'; Reason = '-Parallel of ForEach-Object' }
        @{ Snippet = '1..3 | foreach -Parallel { $_ }'; Reason = '-Parallel of ForEach-Object' }
        @{ Snippet = '1..3 | ForEach-Object -ThrottleLimit 2 -Process { $_ }'; Reason = '-ThrottleLimit of ForEach-Object' }
        @{ Snippet = '1..3 | ForEach-Object -AsJob -Process { $_ }'; Reason = '-AsJob of ForEach-Object' }
        @{ Snippet = 'Start-Process $exe -Environment @{ A = 1 }'; Reason = '-Environment of Start-Process' }
        @{ Snippet = 'Invoke-WebRequest $u -SkipCertificateCheck'; Reason = '-SkipCertificateCheck of Invoke-WebRequest' }
        @{ Snippet = 'iwr $u -SkipCert'; Reason = '-SkipCertificateCheck of Invoke-WebRequest' }
        @{ Snippet = 'irm $u -SkipCertificateCheck'; Reason = '-SkipCertificateCheck of Invoke-RestMethod' }
        @{ Snippet = 'Invoke-RestMethod $u -SkipHttpErrorCheck'; Reason = '-SkipHttpErrorCheck of Invoke-RestMethod' }
        @{ Snippet = 'Invoke-RestMethod $u -StatusCodeVariable code'; Reason = '-StatusCodeVariable of Invoke-RestMethod' }
        @{ Snippet = 'Invoke-WebRequest $u -SslProtocol Tls12'; Reason = '-SslProtocol of Invoke-WebRequest' }
        @{ Snippet = 'Split-Path $p -Extension'; Reason = '-Extension of Split-Path' }
        @{ Snippet = 'Split-Path $p -LeafBase'; Reason = '-LeafBase of Split-Path' }
        @{ Snippet = 'Get-Date -AsUTC'; Reason = '-AsUTC of Get-Date' }
        @{ Snippet = 'Get-Date -UnixTimeSeconds 0'; Reason = '-UnixTimeSeconds of Get-Date' }
        @{ Snippet = 'Get-Date -UnixTime 0'; Reason = '-UnixTime of Get-Date' }
        @{ Snippet = '$a | Select-Object -SkipIndex 0'; Reason = '-SkipIndex of Select-Object' }
        # Automatic variables 5.1 does not define, also where the guard proves nothing.
        @{ Snippet = 'if ($IsWindows) { }'; Reason = '\$IsWindows' }
        @{ Snippet = '$ISLINUX'; Reason = '\$IsLinux' }
        @{ Snippet = '$IsMacOS'; Reason = '\$IsMacOS' }
        @{ Snippet = '$IsCoreCLR'; Reason = '\$IsCoreCLR' }
        @{ Snippet = '$PSStyle.Reset'; Reason = '\$PSStyle' }
        @{ Snippet = '$global:IsWindows'; Reason = '\$IsWindows' }
        @{ Snippet = '"running on $IsLinux"'; Reason = '\$IsLinux' }
        @{ Snippet = "if (`$PSVersionTable.PSEdition -eq 'Desktop') { `$IsLinux }"; Reason = '\$IsLinux' }
        @{ Snippet = "`$PSVersionTable.PSEdition -eq 'Core' -or `$IsLinux"; Reason = '\$IsLinux' }
        @{ Snippet = "if (`$PSVersionTable.PSEdition -eq 'Core') { } else { `$IsMacOS }"; Reason = '\$IsMacOS' }
        @{ Snippet = "if (`$PSVersionTable.PSVersion.Major -ge 5) { `$PSStyle }"; Reason = '\$PSStyle' }
        # .NET members and namespaces .NET Framework 4.8 lacks.
        @{ Snippet = '[Convert]::ToHexString($b)'; Reason = 'ToHexString' }
        @{ Snippet = '[convert]::tohexstring($b)'; Reason = 'ToHexString' }
        @{ Snippet = '[System.Convert]::FromHexString($h)'; Reason = 'FromHexString' }
        @{ Snippet = '[System.Security.Cryptography.RandomNumberGenerator]::GetBytes(16)'; Reason = 'RandomNumberGenerator\]::GetBytes' }
        @{ Snippet = '[Security.Cryptography.RandomNumberGenerator]::Fill($b)'; Reason = 'RandomNumberGenerator\]::Fill' }
        @{ Snippet = '[System.IO.Path]::GetRelativePath($a, $b)'; Reason = 'GetRelativePath' }
        @{ Snippet = '[IO.Path]::Join($a, $b)'; Reason = 'Path\]::Join' }
        @{ Snippet = 'using namespace System.IO; [Path]::Join($a, $b)'; Reason = 'Path\]::Join' }
        @{ Snippet = '[System.Text.Json.JsonSerializer]::Serialize($o)'; Reason = 'System.Text.Json' }
        @{ Snippet = '[System.Text.Json.JsonDocument] $d = $null'; Reason = 'System.Text.Json' }
        @{ Snippet = 'using namespace System.Text.Json'; Reason = 'System.Text.Json' }
        # String escapes and operators that 5.1 treats differently.
        @{ Snippet = '"`e[31mred"'; Reason = 'escape `e' }
        @{ Snippet = '"$name `e[0m"'; Reason = 'escape `e' }
        @{ Snippet = '"`u{2713} done"'; Reason = 'escape `u' }
        @{ Snippet = '$s -replace "a", { $_.Value.ToUpper() }'; Reason = '-replace with a script block' }
    )

    # Lines valid under 5.1, several mentioning the refused words where they do not count.
    $accepted = @(
        @{ Snippet = '# $IsWindows ? a : b && c ?? d; ConvertFrom-Json -AsHashtable; Test-Json' }
        @{ Snippet = '<# Get-Content -AsByteStream; [Convert]::ToHexString($b); clean { } #>' }
        @{ Snippet = "'ConvertFrom-Json -AsHashtable; `$IsWindows; [Convert]::ToHexString(`$b); ``e'" }
        @{ Snippet = '"a && b ?? c ? d : e; Get-Error -Encoding utf8NoBOM"' }
        @{ Snippet = '"`$IsWindows is new in 7, ``e too"' }
        @{ Snippet = 'Write-Output Test-Json utf8NoBOM -AsHashtable' }
        @{ Snippet = 'Join-Path $a $b' }
        @{ Snippet = 'Join-Path -Path $a -ChildPath $b' }
        @{ Snippet = 'Join-Path $a $b -Resolve' }
        @{ Snippet = 'Join-Path -Path $a, $b -ChildPath c' }
        @{ Snippet = '$t | ConvertFrom-Json' }
        @{ Snippet = 'ConvertFrom-Json -InputObject $t' }
        @{ Snippet = 'ConvertTo-Json $o -Depth 5 -Compress' }
        @{ Snippet = 'Get-Content $f -Encoding Byte -Raw' }
        @{ Snippet = 'Set-Content $f $t -Encoding UTF8' }
        @{ Snippet = 'Out-File $f -Encoding ascii' }
        @{ Snippet = 'Get-Date -UFormat %s' }
        @{ Snippet = 'Split-Path $p -Leaf' }
        @{ Snippet = 'Select-Object -First 1 -Skip 2 -SkipLast 1 -Index 0' }
        @{ Snippet = 'Invoke-WebRequest $u -UseBasicParsing -TimeoutSec 5' }
        @{ Snippet = 'Invoke-RestMethod $u -Method Post -Body $b -ContentType application/json' }
        @{ Snippet = 'Start-Process $exe -ArgumentList a -Wait -NoNewWindow -PassThru' }
        @{ Snippet = '1..3 | ForEach-Object -Begin { } -Process { $_ }' }
        @{ Snippet = '1..3 | % { $_ }' }
        @{ Snippet = 'foreach ($i in 1..3) { $i }' }
        @{ Snippet = '$x = if ($a) { 1 } else { 2 }' }
        @{ Snippet = 'if ($null -eq $a) { $a = @{} }' }
        @{ Snippet = 'New-TemporaryFile' }
        @{ Snippet = "`$PSVersionTable.PSEdition -eq 'Core'" }
        @{ Snippet = "if (`$PSVersionTable.PSEdition -eq 'Core') { `$IsLinux; Test-Json `$t }" }
        @{ Snippet = "if (`$PSVersionTable.PSEdition -ne 'Desktop' -and `$x) { `$PSStyle.Reset }" }
        @{ Snippet = "`$onWindows = `$PSVersionTable.PSEdition -eq 'Desktop' -or `$IsWindows" }
        @{ Snippet = "`$onLinux = (`$PSVersionTable.PSEdition -eq 'Core') -and `$IsLinux" }
        @{ Snippet = "if (`$PSVersionTable.PSEdition -eq 'Desktop') { 'w' } elseif (`$IsLinux) { 'l' } else { `$IsMacOS }" }
        @{ Snippet = "if (`$PSVersionTable.PSVersion.Major -ge 7) { [Convert]::ToHexString(`$b) }" }
        @{ Snippet = "if (-not (`$PSVersionTable.PSEdition -eq 'Desktop')) { `$IsCoreCLR }" }
        @{ Snippet = "[Environment]::OSVersion.Platform -eq 'Win32NT'" }
        @{ Snippet = '$env:IsWindows' }
        @{ Snippet = "[string]::Join(',', `$a)" }
        @{ Snippet = '[System.IO.Path]::Combine($a, $b)' }
        @{ Snippet = '[System.Security.Cryptography.RandomNumberGenerator]::Create().GetBytes($b)' }
        @{ Snippet = '[BitConverter]::ToString($b)' }
        @{ Snippet = '"plain $name text`n"' }
        @{ Snippet = "`$s -replace 'a', 'b'" }
        @{ Snippet = '$IsWindows # ps51-check: ignore runs only under PowerShell 7' }
    )

    # Lines excused by a marker with a reason; without the marker each is refused.
    $marked = @(
        @{ Snippet = '$IsWindows # ps51-check: ignore runs only under PowerShell 7' }
        @{ Snippet = 'ConvertFrom-Json $t -AsHashtable  #ps51-check: ignore caller checks the edition' }
        @{ Snippet = '[Convert]::ToHexString($b) # PS51-CHECK: IGNORE only reached on Linux' }
    )

    # Markers that do not say why; the line stays refused and the marker is reported.
    $unexplained = @(
        @{ Snippet = '$IsWindows # ps51-check: ignore' }
        @{ Snippet = '$IsWindows # ps51-check: ignore   ' }
        @{ Snippet = '$IsWindows # ps51-check: ignored since 7' }
    )

    $folders = @(
        @{ Folder = 'src/scripts' }
        @{ Folder = 'tools/ps51-check' }
    )
}

BeforeAll {
    $repoRoot = (Resolve-Path (Join-Path $PSScriptRoot '../..')).ProviderPath
    Import-Module (Join-Path $repoRoot 'tools/ps51-check/Ps51Compatibility.psm1') -Force

    function Find-InSnippet {
        param([string] $Snippet)
        $file = Join-Path $TestDrive 'snippet.ps1'
        Set-Content -LiteralPath $file -Value $Snippet -Encoding utf8
        @(Find-Ps51Incompatibility -Path $file)
    }

    function Format-Finding {
        # Readable failure messages: the findings as the command line prints them.
        param($Findings)
        foreach ($finding in $Findings) {
            '{0}:{1}:{2}: {3}: {4}' -f $finding.File, $finding.Line, $finding.Column, $finding.Reason, $finding.Text
        }
    }
}

Describe 'Find-Ps51Incompatibility' {
    It 'refuses <Snippet>' -ForEach $refused {
        $findings = Find-InSnippet -Snippet $Snippet
        Format-Finding $findings | Should -HaveCount 1
        $findings[0].Reason | Should -Match $Reason
        $findings[0].Line | Should -Be 1
        $findings[0].Text | Should -Not -BeNullOrEmpty
    }

    It 'accepts <Snippet>' -ForEach $accepted {
        Format-Finding (Find-InSnippet -Snippet $Snippet) | Should -BeNullOrEmpty
    }

    It 'wants a byte order mark before text beyond ASCII, <bom>' -ForEach @(
        @{ bom = 'without one'; encoding = 'utf8NoBOM'; expected = 1 }
        @{ bom = 'with one'; encoding = 'utf8BOM'; expected = 0 }
    ) {
        $file = Join-Path $TestDrive 'title.ps1'
        Set-Content -LiteralPath $file -Value @('$ok = 1', '$title = "Mossgate 客户端"') -Encoding $encoding
        $findings = @(Find-Ps51Incompatibility -Path $file)
        $findings | Should -HaveCount $expected
        if ($expected) {
            $findings[0].Reason | Should -Match 'byte order mark'
            $findings[0].Line | Should -Be 2
        }
    }

    It 'reports the file, line, column and text of each construct' {
        $file = Join-Path $TestDrive 'two.ps1'
        Set-Content -LiteralPath $file -Value @('$ok = 1', "`$r = `$ok ? 'a' : 'b'", 'Get-Error') -Encoding utf8
        $findings = @(Find-Ps51Incompatibility -Path $file)
        $findings | Should -HaveCount 2
        $findings[0].File | Should -Be $file
        $findings[0].Line | Should -Be 2
        $findings[0].Column | Should -Be 6
        $findings[0].Text | Should -Be "`$ok ? 'a' : 'b'"
        $findings[1].Line | Should -Be 3
        $findings[1].Column | Should -Be 1
        $findings[1].Text | Should -Be 'Get-Error'
    }

    It 'checks several files given at once' {
        $first = Join-Path $TestDrive 'first.ps1'
        $second = Join-Path $TestDrive 'second.ps1'
        Set-Content -LiteralPath $first -Value 'Get-Error' -Encoding utf8
        Set-Content -LiteralPath $second -Value '$IsLinux' -Encoding utf8
        $findings = @(Find-Ps51Incompatibility -Path $first, $second)
        $findings.File | Should -Be @($first, $second)
    }

    It 'refuses to check a file that does not exist' {
        { Find-Ps51Incompatibility -Path (Join-Path $TestDrive 'missing.ps1') } | Should -Throw '*not found*'
    }
}

Describe 'the ps51-check ignore marker' {
    It 'excuses <Snippet>, which is refused without the marker' -ForEach $marked {
        Format-Finding (Find-InSnippet -Snippet $Snippet) | Should -BeNullOrEmpty
        $bare = $Snippet -replace '\s*#.*$', ''
        Format-Finding (Find-InSnippet -Snippet $bare) | Should -HaveCount 1
    }

    It 'refuses a marker without a reason: <Snippet>' -ForEach $unexplained {
        $findings = Find-InSnippet -Snippet $Snippet
        $findings.Reason | Should -HaveCount 2
        $findings.Reason | Should -Contain 'automatic variable $IsWindows does not exist in Windows PowerShell 5.1; test $PSVersionTable.PSEdition instead'
        $findings[1].Reason | Should -Match 'marker needs'
    }

    It 'does not excuse syntax that 5.1 cannot parse' {
        $findings = Find-InSnippet -Snippet '$r = $a ? 1 : 2 # ps51-check: ignore only under PowerShell 7'
        $findings.Reason | Should -Be @('ternary operator ?: (PowerShell 7)')
    }
}

Describe 'the repository scripts' {
    It 'finds nothing that 5.1 lacks in <Folder>' -ForEach $folders {
        $dir = Join-Path $repoRoot $Folder
        $files = @(Get-ChildItem -LiteralPath $dir -Recurse -File -ErrorAction SilentlyContinue |
                Where-Object { @('.ps1', '.psm1') -contains $_.Extension })
        if ($files.Count -eq 0) {
            Set-ItResult -Skipped -Because "$Folder holds no PowerShell scripts yet"
            return
        }
        Format-Finding (Find-Ps51Incompatibility -Path $files.FullName) | Should -BeNullOrEmpty
    }
}

Describe 'Test-Ps51Compatibility.ps1' {
    BeforeAll {
        $checker = Join-Path $repoRoot 'tools/ps51-check/Test-Ps51Compatibility.ps1'

        function Get-PwshLauncher {
            # The build names the launcher; without it, the PowerShell local tool.
            if ($env:MOSSGATE_PWSH) { return , @($env:MOSSGATE_PWSH) }
            $home_ = [Environment]::GetFolderPath('UserProfile')
            , @('dotnet', (Join-Path $home_ '.nuget/packages/powershell/7.6.9/tools/net10.0/any/unix/pwsh.dll'))
        }

        function Invoke-Checker {
            # Runs the checker in its own process; returns exit code, stdout and stderr lines.
            param([string[]] $Files)
            $launcher = Get-PwshLauncher
            $errFile = Join-Path $TestDrive 'stderr.txt'
            $arguments = @($launcher | Select-Object -Skip 1) +
                @('-NoLogo', '-NoProfile', '-NonInteractive', '-File', $checker, '-Path') + $Files
            $out = @(& $launcher[0] @arguments 2> $errFile)
            [pscustomobject]@{ ExitCode = $LASTEXITCODE; Out = $out; Err = @(Get-Content -LiteralPath $errFile) }
        }
    }

    It 'prints each finding on standard error and exits 1' {
        $file = Join-Path $TestDrive 'seven.ps1'
        Set-Content -LiteralPath $file -Value @('$name = "x"', '$short = $name ? $name : "none"') -Encoding utf8
        $result = Invoke-Checker -Files $file
        $result.ExitCode | Should -Be 1
        $result.Err | Should -Be @("${file}:2:10: ternary operator ?: (PowerShell 7): `$name ? `$name : `"none`"")
        $result.Out | Should -BeNullOrEmpty
    }

    It 'prints the number of compatible files and exits 0' {
        $first = Join-Path $TestDrive 'clean1.ps1'
        $second = Join-Path $TestDrive 'clean2.ps1'
        Set-Content -LiteralPath $first -Value 'Join-Path $a $b' -Encoding utf8
        Set-Content -LiteralPath $second -Value "if (`$PSVersionTable.PSEdition -eq 'Core') { `$IsLinux }" -Encoding utf8
        $result = Invoke-Checker -Files $first, $second
        $result.ExitCode | Should -Be 0
        $result.Out | Should -Be @('2 files compatible with Windows PowerShell 5.1')
        $result.Err | Should -BeNullOrEmpty
    }

    It 'exits 2 when a file is missing' {
        $result = Invoke-Checker -Files (Join-Path $TestDrive 'absent.ps1')
        $result.ExitCode | Should -Be 2
        $result.Err | Should -Match 'not found'
    }
}
