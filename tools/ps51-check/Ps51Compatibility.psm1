<#
Finds constructs in PowerShell scripts that Windows PowerShell 5.1 lacks.

The scripts of the product run under both Windows PowerShell 5.1 and PowerShell 7, but
are written and tested with PowerShell 7 only. This module walks the syntax tree of each
script (so words inside strings and comments never count) and reports:
  - syntax that 5.1 cannot parse (these break the whole file under 5.1);
  - commands, parameters, encodings, automatic variables, .NET members and string
    escapes that 5.1 lacks (these fail or misbehave only when the line runs).
A finding of the second kind is not reported when the line is known to run only under 7:
either it sits behind an edition test such as
    if ($PSVersionTable.PSEdition -eq 'Core') { ... }
    $PSVersionTable.PSEdition -eq 'Core' -and $IsLinux
    $PSVersionTable.PSEdition -eq 'Desktop' -or $IsWindows
or its line ends with a comment "# ps51-check: ignore" followed by a reason.

This module must itself stay valid under 5.1: it reads properties that only newer parser
versions have after testing that they exist, and names newer AST types by string.
#>

using namespace System.Management.Automation.Language

Set-StrictMode -Version 3.0

# Commands that Windows PowerShell 5.1 does not have.
$script:NewCommands = @(
    'Test-Json', 'Get-Error', 'Remove-Alias', 'Join-String', 'Get-Uptime', 'Remove-Service',
    'ConvertFrom-Markdown', 'Show-Markdown', 'Get-ExperimentalFeature',
    'Enable-ExperimentalFeature', 'Disable-ExperimentalFeature',
    'ConvertTo-CliXml', 'ConvertFrom-CliXml'
)

# Built-in aliases of 5.1 for the commands checked below.
$script:CommandAliases = @{
    '%' = 'ForEach-Object'; 'foreach' = 'ForEach-Object'
    'gc' = 'Get-Content'; 'cat' = 'Get-Content'; 'type' = 'Get-Content'
    'sc' = 'Set-Content'; 'ac' = 'Add-Content'; 'select' = 'Select-Object'
    'iwr' = 'Invoke-WebRequest'; 'curl' = 'Invoke-WebRequest'; 'wget' = 'Invoke-WebRequest'
    'irm' = 'Invoke-RestMethod'; 'start' = 'Start-Process'; 'saps' = 'Start-Process'
}

# Parameters added after 5.1, each with the shortest prefix that PowerShell 7 binds to it
# (shorter prefixes are ambiguous there or name another parameter). Aliases map to
# themselves.
$script:WebParameters = @{
    SkipCertificateCheck = 'SkipC'; SkipHeaderValidation = 'SkipHe'; SkipHttpErrorCheck = 'SkipHt'
    Authentication = 'Au'; Token = 'To'; AllowUnencryptedAuthentication = 'AllowU'
    SslProtocol = 'Ss'; MaximumRetryCount = 'MaximumRet'; RetryIntervalSec = 'Ret'
    Form = 'For'; Resume = 'Resu'; NoProxy = 'N'; HttpVersion = 'Ht'
    PreserveAuthorizationOnRedirect = 'PreserveA'; PreserveHttpMethodOnRedirect = 'PreserveH'
    CustomMethod = 'Cu'; CM = 'CM'; ConnectionTimeoutSeconds = 'Conn'
    OperationTimeoutSeconds = 'Op'; AllowInsecureRedirect = 'AllowI'; UnixSocket = 'Un'
}
$script:RestParameters = $script:WebParameters.Clone()
$script:RestParameters += @{
    StatusCodeVariable = 'St'; ResponseHeadersVariable = 'Resp'; RHV = 'RHV'
    FollowRelLink = 'Fol'; FL = 'FL'; MaximumFollowRelLink = 'MaximumF'; ML = 'ML'
}
$script:NewParameters = @{
    'ConvertFrom-Json'  = @{ AsHashtable = 'A'; Depth = 'Dep'; NoEnumerate = 'N'; DateKind = 'Da' }
    'ConvertTo-Json'    = @{ AsArray = 'A'; EscapeHandling = 'Es'; EnumsAsStrings = 'En' }
    'Join-Path'         = @{ AdditionalChildPath = 'A' }
    'Get-Content'       = @{ AsByteStream = 'A' }
    'Set-Content'       = @{ AsByteStream = 'A' }
    'Add-Content'       = @{ AsByteStream = 'A' }
    'ForEach-Object'    = @{ Parallel = 'Pa'; ThrottleLimit = 'Th'; TimeoutSeconds = 'Ti'; AsJob = 'As'; UseNewRunspace = 'U' }
    'Start-Process'     = @{ Environment = 'En' }
    'Split-Path'        = @{ Extension = 'Ex'; LeafBase = 'LeafB' }
    'Get-Date'          = @{ AsUTC = 'A'; UnixTimeSeconds = 'UnixTimeS'; UnixTime = 'UnixTime' }
    'Select-Object'     = @{ SkipIndex = 'SkipI'; CaseInsensitive = 'C' }
    'Invoke-WebRequest' = $script:WebParameters
    'Invoke-RestMethod' = $script:RestParameters
}

# Canonical spelling of every command checked above, for lookups and messages.
$script:KnownCommands = @{}
foreach ($name in $script:NewCommands + @($script:NewParameters.Keys)) { $script:KnownCommands[$name] = $name }

# Join-Path: the parameters that hold a path, and its switches (which take no value).
$script:JoinPathValues = @{ Path = 'Pa'; PSPath = 'PS'; ChildPath = 'Ch' }
$script:JoinPathSwitches = @{ Resolve = 'R'; Verbose = 'V'; vb = 'vb'; Debug = 'D'; db = 'db' }

# -Encoding values that 5.1's cmdlets reject.
$script:NewEncodings = @('utf8NoBOM', 'utf8BOM')

# Automatic variables that 5.1 does not define, also when scope-qualified.
$script:NewVariables = @('IsWindows', 'IsLinux', 'IsMacOS', 'IsCoreCLR', 'PSStyle')
$script:NewVariablePattern = '^(?:(?:global|script|local|private|variable):)?(?<name>' + ($script:NewVariables -join '|') + ')$'


# Static members of .NET (Core) 2.1 and later that .NET Framework 4.8 lacks.
$script:NewStaticMembers = @{
    'System.Convert'     = @('ToHexString', 'ToHexStringLower', 'FromHexString')
    'System.IO.Path'     = @('GetRelativePath', 'Join', 'IsPathFullyQualified', 'TrimEndingDirectorySeparator', 'EndsInDirectorySeparator', 'Exists')
    'System.Environment' = @('ProcessId', 'ProcessPath')
    # .NET Framework has only instance GetBytes; every static one below is newer.
    'System.Security.Cryptography.RandomNumberGenerator' = @('GetBytes', 'Fill', 'GetInt32', 'GetHexString', 'GetString', 'GetItems', 'Shuffle')
}

# Namespaces that .NET Framework 4.8 does not ship.
$script:NewNamespaces = @('System.Text.Json')

# A line ending in this comment is known to run only under PowerShell 7.
$script:MarkerPrefix = '^#\s*ps51-check:'
$script:MarkerPattern = '^#\s*ps51-check:\s*ignore(?:\s+(?<reason>\S.*?))?\s*$'

function Find-Ps51Incompatibility {
    <#
    .SYNOPSIS
    Reports the constructs of PowerShell script files that Windows PowerShell 5.1 lacks.
    .DESCRIPTION
    Parses each file and returns one object per finding, with the properties File, Line,
    Column, Reason and Text. Parse errors are findings too.
    .PARAMETER Path
    The script or module files to check.
    .EXAMPLE
    Find-Ps51Incompatibility -Path .\install.ps1
    #>
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true, Position = 0, ValueFromPipeline = $true, ValueFromPipelineByPropertyName = $true)]
        [Alias('FullName')]
        [string[]] $Path
    )
    process {
        foreach ($file in $Path) {
            Find-FileIncompatibility -File $file
        }
    }
}

function Find-FileIncompatibility {
    param([string] $File)
    $fullPath = Resolve-ScriptFile -File $File
    $tokens = $null
    $errors = $null
    $root = [Parser]::ParseFile($fullPath, [ref] $tokens, [ref] $errors)
    $nodes = $root.FindAll({ $true }, $true)
    $markers = Get-IgnoreMarker -Tokens $tokens
    $raw = @(Get-EncodingFinding -Path $fullPath) + @(Get-ParseErrorFinding -Errors $errors) + @(Get-MarkerFinding -Tokens $tokens) +
        @(Find-SyntaxFinding -Nodes $nodes) + @(Find-RuntimeFinding -Nodes $nodes -Usings @(Get-UsingNamespace -Root $root))
    $kept = @($raw | Where-Object { -not (Test-Excused -Finding $_ -Markers $markers) })
    $kept | Sort-Object { $_.Extent.StartLineNumber }, { $_.Extent.StartColumnNumber } |
        ForEach-Object { ConvertTo-Finding -Raw $_ -File $File }
}

function Get-EncodingFinding {
    # 5.1 reads a script without a byte order mark in the system's ANSI code page, so
    # any text beyond ASCII (a Chinese window title, say) needs UTF-8 with its BOM.
    param([string] $Path)
    $bytes = [System.IO.File]::ReadAllBytes($Path)
    if ($bytes.Length -ge 3 -and $bytes[0] -eq 0xEF -and $bytes[1] -eq 0xBB -and $bytes[2] -eq 0xBF) { return }
    $line = 1
    for ($i = 0; $i -lt $bytes.Length; $i++) {
        if ($bytes[$i] -eq 10) { $line++ }
        if ($bytes[$i] -gt 127) {
            $extent = [pscustomobject]@{ StartLineNumber = $line; StartColumnNumber = 1; Text = '' }
            return (New-RawFinding -Extent $extent -Reason 'text beyond ASCII needs UTF-8 with a byte order mark' -Text "byte $i")
        }
    }
}

function Resolve-ScriptFile {
    param([string] $File)
    if (-not (Test-Path -LiteralPath $File -PathType Leaf)) {
        throw "file not found: $File"
    }
    (Resolve-Path -LiteralPath $File).ProviderPath
}

function New-RawFinding {
    # Runtime findings can be excused by an edition test or a marker; syntax ones cannot,
    # since 5.1 refuses to parse the whole file.
    param($Extent, [string] $Reason, [string] $Text, $Ast, [switch] $Runtime)
    if (-not $Text) { $Text = $Extent.Text }
    [pscustomobject]@{ Extent = $Extent; Reason = $Reason; Text = $Text; Ast = $Ast; Runtime = [bool] $Runtime }
}

function ConvertTo-Finding {
    param($Raw, [string] $File)
    [pscustomobject]@{
        File   = $File
        Line   = $Raw.Extent.StartLineNumber
        Column = $Raw.Extent.StartColumnNumber
        Reason = $Raw.Reason
        Text   = Get-ShortText -Text $Raw.Text
    }
}

function Get-ShortText {
    # One line of at most 100 characters keeps the report readable.
    param([string] $Text)
    $line = ($Text -split "`r?`n")[0].Trim()
    if ($line.Length -gt 100) { $line = $line.Substring(0, 97) + '...' }
    $line
}

#region Ignore markers

function Get-IgnoreMarker {
    # Lines carrying a well-formed marker with a reason.
    param($Tokens)
    $lines = @{}
    foreach ($token in $Tokens) {
        if ($token.Kind -eq [TokenKind]::Comment -and $token.Text -match $script:MarkerPattern -and $Matches['reason']) {
            $lines[$token.Extent.StartLineNumber] = $true
        }
    }
    $lines
}

function Get-MarkerFinding {
    # A marker must say why the line is safe, otherwise it silences checks by accident.
    param($Tokens)
    foreach ($token in $Tokens) {
        if ($token.Kind -ne [TokenKind]::Comment -or $token.Text -notmatch $script:MarkerPrefix) { continue }
        if ($token.Text -match $script:MarkerPattern -and $Matches['reason']) { continue }
        New-RawFinding -Extent $token.Extent -Reason 'ps51-check marker needs the form "# ps51-check: ignore <reason>"'
    }
}

function Test-Excused {
    param($Finding, [hashtable] $Markers)
    if (-not $Finding.Runtime) { return $false }
    if ($Markers.ContainsKey($Finding.Extent.StartLineNumber)) { return $true }
    Test-EditionGuarded -Ast $Finding.Ast
}

#endregion

#region Edition guards

function Test-EditionGuarded {
    # True when the node only runs if an enclosing test found PowerShell Core.
    param($Ast)
    $child = $Ast
    $parent = $Ast.Parent
    while ($null -ne $parent) {
        if (Test-GuardedBy -Parent $parent -Child $child) { return $true }
        $child = $parent
        $parent = $parent.Parent
    }
    $false
}

function Test-GuardedBy {
    param($Parent, $Child)
    if ($Parent -is [BinaryExpressionAst] -and [object]::ReferenceEquals($Parent.Right, $Child)) {
        $operator = $Parent.Operator.ToString()
        if ($operator -eq 'And') { return Test-CoreWhenTrue -Ast $Parent.Left }
        if ($operator -eq 'Or') { return Test-CoreWhenFalse -Ast $Parent.Left }
    }
    if ($Parent -is [IfStatementAst]) { return Test-IfBranchGuarded -If $Parent -Child $Child }
    $false
}

function Test-IfBranchGuarded {
    # A branch is guarded by its own condition, or by an earlier one that is false on Core only.
    param([IfStatementAst] $If, $Child)
    $earlierGuard = $false
    foreach ($clause in $If.Clauses) {
        if ([object]::ReferenceEquals($clause.Item2, $Child)) {
            return ($earlierGuard -or (Test-CoreWhenTrue -Ast $clause.Item1))
        }
        if ([object]::ReferenceEquals($clause.Item1, $Child)) { return $earlierGuard }
        $earlierGuard = $earlierGuard -or (Test-CoreWhenFalse -Ast $clause.Item1)
    }
    $earlierGuard
}

function Test-CoreWhenTrue {
    # True when the condition can only hold on PowerShell Core.
    param($Ast)
    $expression = Get-InnerExpression -Ast $Ast
    $edition = Get-EditionTest -Ast $expression
    if ($edition) { return $edition -eq 'Core' }
    if ($expression -is [BinaryExpressionAst] -and $expression.Operator.ToString() -eq 'And') {
        return ((Test-CoreWhenTrue -Ast $expression.Left) -or (Test-CoreWhenTrue -Ast $expression.Right))
    }
    if (Test-NotExpression -Ast $expression) { return Test-CoreWhenFalse -Ast $expression.Child }
    $false
}

function Test-CoreWhenFalse {
    # True when the condition always holds on Windows PowerShell (Desktop).
    param($Ast)
    $expression = Get-InnerExpression -Ast $Ast
    $edition = Get-EditionTest -Ast $expression
    if ($edition) { return $edition -eq 'Desktop' }
    if ($expression -is [BinaryExpressionAst] -and $expression.Operator.ToString() -eq 'Or') {
        return ((Test-CoreWhenFalse -Ast $expression.Left) -or (Test-CoreWhenFalse -Ast $expression.Right))
    }
    if (Test-NotExpression -Ast $expression) { return Test-CoreWhenTrue -Ast $expression.Child }
    $false
}

function Test-NotExpression {
    param($Ast)
    $Ast -is [UnaryExpressionAst] -and @('Not', 'Exclaim') -contains $Ast.TokenKind.ToString()
}

function Get-InnerExpression {
    # Strips parentheses and single-expression pipelines around a condition.
    param($Ast)
    while ($true) {
        if ($Ast -is [ParenExpressionAst]) { $Ast = $Ast.Pipeline; continue }
        if ($Ast -is [PipelineAst] -and $Ast.PipelineElements.Count -eq 1 -and $Ast.PipelineElements[0] -is [CommandExpressionAst]) {
            $Ast = $Ast.PipelineElements[0].Expression
            continue
        }
        return $Ast
    }
}

function Get-EditionTest {
    # 'Core' or 'Desktop' for a comparison that is true only on that edition, else $null.
    param($Ast)
    if ($Ast -isnot [BinaryExpressionAst]) { return $null }
    $operator = $Ast.Operator.ToString() -replace '^[IC]', ''
    $member = Get-PSVersionTableMember -Ast $Ast.Left
    if ($member -eq 'PSEdition') { return Get-EditionComparison -Operator $operator -Right $Ast.Right }
    if ($member -eq 'PSVersion.Major') { return Get-MajorComparison -Operator $operator -Right $Ast.Right }
    $null
}

function Get-PSVersionTableMember {
    # 'PSEdition' for $PSVersionTable.PSEdition, 'PSVersion.Major' for its major version.
    param($Ast)
    $names = @()
    while ($Ast -is [MemberExpressionAst] -and $Ast.Member -is [StringConstantExpressionAst]) {
        $names = @($Ast.Member.Value) + $names
        $Ast = $Ast.Expression
    }
    if ($Ast -isnot [VariableExpressionAst] -or $Ast.VariablePath.UserPath -ne 'PSVersionTable') { return $null }
    $names -join '.'
}

function Get-EditionComparison {
    param([string] $Operator, $Right)
    if ($Right -isnot [StringConstantExpressionAst]) { return $null }
    $edition = $Right.Value
    if (@('Core', 'Desktop') -notcontains $edition) { return $null }
    if ($Operator -eq 'eq') { return $edition }
    if ($Operator -eq 'ne') { return @{ Core = 'Desktop'; Desktop = 'Core' }[$edition] }
    $null
}

function Get-MajorComparison {
    # Editions by major version: 5 and below is Desktop, 6 and above is Core.
    param([string] $Operator, $Right)
    if ($Right -isnot [ConstantExpressionAst] -or $Right.Value -isnot [int]) { return $null }
    $n = $Right.Value
    if (($Operator -eq 'ge' -and $n -ge 6) -or ($Operator -eq 'gt' -and $n -ge 5)) { return 'Core' }
    if (($Operator -eq 'lt' -and $n -le 6) -or ($Operator -eq 'le' -and $n -le 5)) { return 'Desktop' }
    $null
}

#endregion

#region Syntax findings

# Properties that only newer parsers have; without them the constructs cannot occur.
$script:ParserHas = @{
    Background           = $null -ne [PipelineAst].GetProperty('Background')
    NullConditional      = $null -ne [MemberExpressionAst].GetProperty('NullConditional')
    GenericTypeArguments = $null -ne [InvokeMemberExpressionAst].GetProperty('GenericTypeArguments')
    CleanBlock           = $null -ne [ScriptBlockAst].GetProperty('CleanBlock')
}

function Get-ParseErrorFinding {
    param($Errors)
    foreach ($parseError in $Errors) {
        New-RawFinding -Extent $parseError.Extent -Reason 'parse error' -Text $parseError.Message
    }
}

function Find-SyntaxFinding {
    # Operators and blocks of PowerShell 6 and 7 that the 5.1 parser rejects. The checks
    # are inline because a function call per node would cost more than all of them.
    param($Nodes)
    foreach ($node in $Nodes) {
        $reasons = switch ($node.GetType().Name) {
            'TernaryExpressionAst' { 'ternary operator ?: (PowerShell 7)' }
            'PipelineChainAst' { 'pipeline chain operator && or || (PowerShell 7)'; if ($node.Background) { 'background operator & (PowerShell 6)' } }
            'PipelineAst' { if ($script:ParserHas.Background -and $node.Background) { 'background operator & (PowerShell 6)' } }
            'BinaryExpressionAst' { if ($node.Operator.ToString() -eq 'QuestionQuestion') { 'null-coalescing operator ?? (PowerShell 7)' } }
            'AssignmentStatementAst' { if ($node.Operator.ToString() -eq 'QuestionQuestionEquals') { 'null-coalescing assignment ??= (PowerShell 7)' } }
            'NamedBlockAst' { if ($script:ParserHas.CleanBlock -and [object]::ReferenceEquals($node.Parent.CleanBlock, $node)) { 'clean block (PowerShell 7.3)' } }
        }
        if ($script:ParserHas.NullConditional -and ($node -is [MemberExpressionAst] -or $node -is [IndexExpressionAst]) -and $node.NullConditional) {
            $reasons = @($reasons) + 'null-conditional operator ?. or ?[] (PowerShell 7)'
        }
        if ($script:ParserHas.GenericTypeArguments -and $node -is [InvokeMemberExpressionAst] -and $node.GenericTypeArguments) {
            $reasons = @($reasons) + 'generic method call syntax (PowerShell 7.3)'
        }
        foreach ($reason in $reasons) {
            if ($reason) { New-RawFinding -Extent $node.Extent -Reason $reason -Ast $node }
        }
    }
}

#endregion

#region Runtime findings

function Find-RuntimeFinding {
    # Dispatches by node type, with a cheap test first where most nodes of a type are fine.
    param($Nodes, [string[]] $Usings)
    foreach ($node in $Nodes) {
        switch ($node.GetType().Name) {
            'CommandAst' { Find-CommandFinding -Command $node }
            'VariableExpressionAst' { if ($node.VariablePath.UserPath -match $script:NewVariablePattern) { Find-VariableFinding -Variable $node } }
            'MemberExpressionAst' { if ($node.Static) { Find-StaticMemberFinding -Member $node -Usings $Usings } }
            'InvokeMemberExpressionAst' { if ($node.Static) { Find-StaticMemberFinding -Member $node -Usings $Usings } }
            'TypeExpressionAst' { Find-NamespaceFinding -Ast $node -TypeName $node.TypeName.FullName -Usings $Usings }
            'TypeConstraintAst' { Find-NamespaceFinding -Ast $node -TypeName $node.TypeName.FullName -Usings $Usings }
            'UsingStatementAst' { Find-UsingFinding -Using $node }
            'BinaryExpressionAst' { if ($node.Operator.ToString() -like '?replace') { Find-ReplaceFinding -Binary $node } }
            'StringConstantExpressionAst' { if ($node.Extent.Text.Contains('`')) { Find-EscapeFinding -String $node } }
            'ExpandableStringExpressionAst' { if ($node.Extent.Text.Contains('`')) { Find-EscapeFinding -String $node } }
        }
    }
}

function New-RuntimeFinding {
    param($Ast, [string] $Reason)
    New-RawFinding -Extent $Ast.Extent -Reason $Reason -Ast $Ast -Runtime
}

function Get-CommandName {
    # The cmdlet a command element names, without module qualifier and 5.1 alias.
    param([CommandAst] $Command)
    $name = $Command.GetCommandName()
    if (-not $name) { return $null }
    $name = ($name -split '\\')[-1]
    if ($script:CommandAliases.ContainsKey($name)) { return $script:CommandAliases[$name] }
    if ($script:KnownCommands.ContainsKey($name)) { return $script:KnownCommands[$name] }
    $name
}

function Find-CommandFinding {
    param([CommandAst] $Command)
    $name = Get-CommandName -Command $Command
    if ($name -and $script:NewCommands -contains $name) {
        New-RuntimeFinding -Ast $Command -Reason "command $name does not exist in Windows PowerShell 5.1"
    }
    if ($name -and $script:NewParameters.ContainsKey($name)) {
        Find-ParameterFinding -Command $Command -Name $name -Parameters $script:NewParameters[$name]
    }
    if ($name -eq 'Join-Path') { Find-JoinPathFinding -Command $Command }
    Find-EncodingFinding -Command $Command
}

function Test-ParameterName {
    # True when $Used is a prefix of $Full that PowerShell binds to it (at least $Shortest).
    param([string] $Used, [string] $Full, [string] $Shortest)
    $Used.Length -ge $Shortest.Length -and $Full.StartsWith($Used, [StringComparison]::OrdinalIgnoreCase)
}

function Get-MatchingParameter {
    param([string] $Used, [hashtable] $Parameters)
    foreach ($full in $Parameters.Keys) {
        if (Test-ParameterName -Used $Used -Full $full -Shortest $Parameters[$full]) { return $full }
    }
    $null
}

function Get-CommandParameter {
    param([CommandAst] $Command)
    $Command.CommandElements | Where-Object { $_ -is [CommandParameterAst] }
}

function Find-ParameterFinding {
    param([CommandAst] $Command, [string] $Name, [hashtable] $Parameters)
    foreach ($parameter in Get-CommandParameter -Command $Command) {
        $full = Get-MatchingParameter -Used $parameter.ParameterName -Parameters $Parameters
        if ($full) {
            New-RuntimeFinding -Ast $parameter -Reason "parameter -$full of $Name does not exist in Windows PowerShell 5.1"
        }
    }
}

function Find-JoinPathFinding {
    # 5.1's Join-Path takes one child path; a third path binds to -AdditionalChildPath in 7.
    param([CommandAst] $Command)
    $named = @(Get-CommandParameter -Command $Command | Where-Object { Get-MatchingParameter -Used $_.ParameterName -Parameters $script:JoinPathValues })
    $positional = Get-PositionalCount -Command $Command -Switches $script:JoinPathSwitches
    if ($named.Count + $positional -gt 2) {
        New-RuntimeFinding -Ast $Command -Reason 'Join-Path with more than two paths (-AdditionalChildPath) does not exist in Windows PowerShell 5.1'
    }
}

function Get-PositionalCount {
    # Arguments not bound by name; a named parameter that is not a switch takes the next one.
    param([CommandAst] $Command, [hashtable] $Switches)
    $elements = $Command.CommandElements
    $count = 0
    for ($i = 1; $i -lt $elements.Count; $i++) {
        $element = $elements[$i]
        if ($element -isnot [CommandParameterAst]) { $count++; continue }
        if ($null -ne $element.Argument) { continue }
        if (Get-MatchingParameter -Used $element.ParameterName -Parameters $Switches) { continue }
        $i++
    }
    $count
}

function Get-ParameterValue {
    # The value given to a parameter, as -Name:value or as the next element.
    param([CommandAst] $Command, [CommandParameterAst] $Parameter)
    if ($null -ne $Parameter.Argument) { return $Parameter.Argument }
    $elements = $Command.CommandElements
    $index = $elements.IndexOf($Parameter)
    if ($index + 1 -lt $elements.Count -and $elements[$index + 1] -isnot [CommandParameterAst]) {
        return $elements[$index + 1]
    }
    $null
}

function Find-EncodingFinding {
    param([CommandAst] $Command)
    foreach ($parameter in Get-CommandParameter -Command $Command) {
        if (-not (Test-ParameterName -Used $parameter.ParameterName -Full 'Encoding' -Shortest 'En')) { continue }
        $value = Get-ParameterValue -Command $Command -Parameter $parameter
        if ($value -is [StringConstantExpressionAst] -and $script:NewEncodings -contains $value.Value) {
            New-RuntimeFinding -Ast $value -Reason "encoding $($value.Value) does not exist in Windows PowerShell 5.1"
        }
    }
}

function Find-VariableFinding {
    param([VariableExpressionAst] $Variable)
    if ($Variable.VariablePath.UserPath -match $script:NewVariablePattern) {
        $name = $script:NewVariables | Where-Object { $_ -eq $Matches['name'] }
        New-RuntimeFinding -Ast $Variable -Reason "automatic variable `$$name does not exist in Windows PowerShell 5.1; test `$PSVersionTable.PSEdition instead"
    }
}

function Get-UsingNamespace {
    param($Root)
    foreach ($using in $Root.UsingStatements) {
        if ($using.UsingStatementKind -eq [UsingStatementKind]::Namespace) { $using.Name.Value }
    }
}

function Get-TypeNameCandidate {
    # The full names PowerShell may resolve a type name to: as written, under System, or
    # under a namespace imported with "using namespace".
    param([string] $TypeName, [string[]] $Usings)
    $TypeName
    "System.$TypeName"
    foreach ($namespace in $Usings) { "$namespace.$TypeName" }
}

function Find-StaticMemberFinding {
    param([MemberExpressionAst] $Member, [string[]] $Usings)
    if (-not $Member.Static -or $Member.Expression -isnot [TypeExpressionAst] -or $Member.Member -isnot [StringConstantExpressionAst]) { return }
    $memberName = $Member.Member.Value
    foreach ($candidate in Get-TypeNameCandidate -TypeName $Member.Expression.TypeName.FullName -Usings $Usings) {
        if ($script:NewStaticMembers.ContainsKey($candidate) -and $script:NewStaticMembers[$candidate] -contains $memberName) {
            New-RuntimeFinding -Ast $Member -Reason "[$candidate]::$memberName does not exist in .NET Framework 4.8"
            return
        }
    }
}

function Test-NewNamespace {
    param([string] $Name)
    foreach ($namespace in $script:NewNamespaces) {
        if ($Name -eq $namespace -or $Name.StartsWith("$namespace.", [StringComparison]::OrdinalIgnoreCase)) { return $true }
    }
    $false
}

function Find-NamespaceFinding {
    # Generic type names list their arguments inside brackets; each part is checked.
    param($Ast, [string] $TypeName, [string[]] $Usings)
    foreach ($part in $TypeName -split '[\[\],\s]+') {
        if (-not $part) { continue }
        foreach ($candidate in Get-TypeNameCandidate -TypeName $part -Usings $Usings) {
            if (Test-NewNamespace -Name $candidate) {
                New-RuntimeFinding -Ast $Ast -Reason "type $candidate does not exist in .NET Framework 4.8"
                return
            }
        }
    }
}

function Find-UsingFinding {
    param([UsingStatementAst] $Using)
    if ($Using.UsingStatementKind -ne [UsingStatementKind]::Namespace) { return }
    $name = $Using.Name.Value -replace '^System\.', ''
    if (Test-NewNamespace -Name "System.$name") {
        New-RuntimeFinding -Ast $Using -Reason "namespace System.$name does not exist in .NET Framework 4.8"
    }
}

function Find-ReplaceFinding {
    # 5.1 turns a script block replacement into its source text instead of calling it.
    param([BinaryExpressionAst] $Binary)
    if (@('Ireplace', 'Creplace') -notcontains $Binary.Operator.ToString()) { return }
    $right = $Binary.Right
    if ($right -is [ArrayLiteralAst] -and $right.Elements.Count -eq 2 -and $right.Elements[1] -is [ScriptBlockExpressionAst]) {
        New-RuntimeFinding -Ast $Binary -Reason '-replace with a script block does not work in Windows PowerShell 5.1'
    }
}

function Get-StringSource {
    # The source text of a double-quoted string with embedded expressions blanked out, so
    # that strings nested inside them are only checked on their own.
    param($String)
    $text = $String.Extent.Text
    if ($String -is [ExpandableStringExpressionAst]) {
        foreach ($nested in $String.NestedExpressions) {
            $start = $nested.Extent.StartOffset - $String.Extent.StartOffset
            $length = $nested.Extent.EndOffset - $nested.Extent.StartOffset
            $text = $text.Substring(0, $start) + (' ' * $length) + $text.Substring($start + $length)
        }
    }
    $text
}

function Find-EscapeFinding {
    # `e and `u{...} are escapes since PowerShell 6; 5.1 prints them as "e" and "u{...}".
    param($String)
    $kind = $String.StringConstantType.ToString()
    if (@('DoubleQuoted', 'DoubleQuotedHereString') -notcontains $kind) { return }
    if ((Get-StringSource -String $String) -cmatch '(?<!`)(?:``)*`(e|u\{)') {
        $escape = @{ 'e' = '`e'; 'u{' = '`u{}' }[$Matches[1]]
        New-RuntimeFinding -Ast $String -Reason "escape $escape does not exist in Windows PowerShell 5.1"
    }
}

#endregion

Export-ModuleMember -Function Find-Ps51Incompatibility
