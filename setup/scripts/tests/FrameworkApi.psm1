# The .NET that the setup script calls, checked against what Windows PowerShell 5.1 runs on: the
# .NET Framework 4.6.2 reference assemblies and PowerShell 5.1's public API (PowerShellStandard),
# loaded for reading only (MetadataLoadContext), never run. Under PowerShell 7 the script runs on
# .NET Core, so a method that only .NET Core has passes every other suite and fails on Windows.
# The packages are restored by scripts/install-pwsh-tools.sh into the NuGet package folder.

Set-StrictMode -Version Latest

$script:Packages = if ($env:NUGET_PACKAGES) { $env:NUGET_PACKAGES } else { Join-Path $HOME '.nuget/packages' }
$script:Context = $null
$script:Types = $null

# Type accelerators of Windows PowerShell 5.1 (a name not listed here, like [semver], is unknown there).
$script:Accelerators51 = @('Alias', 'AllowEmptyCollection', 'AllowEmptyString', 'AllowNull', 'ArgumentCompleter', 'array', 'bool', 'byte',
    'char', 'CmdletBinding', 'datetime', 'decimal', 'double', 'DscResource', 'float', 'single', 'guid', 'hashtable', 'int', 'int32',
    'int16', 'long', 'int64', 'ciminstance', 'cimclass', 'cimtype', 'cimconverter', 'IPEndpoint', 'NullString', 'OutputType',
    'ObjectSecurity', 'Parameter', 'PhysicalAddress', 'pscredential', 'PSDefaultValue', 'pslistmodifier', 'psobject', 'pscustomobject',
    'psprimitivedictionary', 'ref', 'PSTypeNameAttribute', 'regex', 'DscProperty', 'sbyte', 'string', 'SupportsWildcards', 'switch',
    'cultureinfo', 'bigint', 'securestring', 'timespan', 'uint16', 'uint32', 'uint64', 'uri', 'ValidateCount', 'ValidateDrive',
    'ValidateLength', 'ValidateNotNull', 'ValidateNotNullOrEmpty', 'ValidatePattern', 'ValidateRange', 'ValidateScript', 'ValidateSet',
    'ValidateTrustedData', 'ValidateUserDrive', 'version', 'void', 'ipaddress', 'DscLocalConfigurationManager', 'WildcardPattern',
    'X509Certificate', 'X509Store', 'xml', 'CimSession', 'adsi', 'adsisearcher', 'wmiclass', 'wmi', 'wmisearcher', 'mailaddress',
    'scriptblock', 'psvariable', 'type', 'psmoduleinfo', 'powershell', 'runspacefactory', 'runspace', 'initialsessionstate',
    'psscriptmethod', 'psscriptproperty', 'psnoteproperty', 'psaliasproperty', 'psvariableproperty')

$script:AcceleratorTypes = [psobject].Assembly.GetType('System.Management.Automation.TypeAccelerators')::Get

function Get-FrameworkReferencePaths {
    $framework = Join-Path $script:Packages 'microsoft.netframework.referenceassemblies.net462/1.0.3/build/.NETFramework/v4.6.2'
    $powershell = Join-Path $script:Packages 'powershellstandard.library/5.1.1/lib/net452/System.Management.Automation.dll'
    foreach ($path in @($framework, $powershell)) {
        if (-not (Test-Path -LiteralPath $path)) { throw "$path is missing; run scripts/install-pwsh-tools.sh." }
    }
    @(Get-ChildItem -LiteralPath $framework -Filter *.dll) + @(Get-ChildItem -LiteralPath (Join-Path $framework 'Facades') -Filter *.dll) |
        Where-Object { $_.Name -ne 'System.Management.Automation.dll' } | ForEach-Object FullName
    $powershell
}

# Every public type of the reference assemblies by full name (generic types with their `n suffix).
function Get-FrameworkTypes {
    if ($null -ne $script:Types) { return $script:Types }
    Add-Type -LiteralPath (Join-Path $script:Packages 'system.reflection.metadataloadcontext/10.0.12/lib/net10.0/System.Reflection.MetadataLoadContext.dll')
    $paths = [string[]]@(Get-FrameworkReferencePaths)
    $script:Context = [Reflection.MetadataLoadContext]::new([Reflection.PathAssemblyResolver]::new($paths), 'mscorlib')
    $types = [Collections.Generic.Dictionary[string, object]]::new([StringComparer]::OrdinalIgnoreCase)
    foreach ($path in $paths) {
        try { $assembly = $script:Context.LoadFromAssemblyPath($path) } catch { continue }
        try { $exported = $assembly.GetExportedTypes() } catch { continue }
        foreach ($type in $exported) { $types[$type.FullName] = $type }
    }
    $script:Types = $types
    $types
}

# A type name as Windows PowerShell 5.1 resolves it: accelerators, then the name, then "System." + name.
function Resolve-FrameworkType([string]$Name) {
    $types = Get-FrameworkTypes
    $name = $Name.Trim() -replace '\[\]$', ''
    if ($name -match '^([^\[]+)\[(.+)\]$') {
        $name = $Matches[1] + '`' + @($Matches[2] -split ',').Count
    }
    if ($name -in $script:Accelerators51) {
        $name = $script:AcceleratorTypes[$name].FullName -replace '\[.*$', ''
    }
    foreach ($candidate in @($name, "System.$name")) {
        $type = $null
        if ($types.TryGetValue($candidate, [ref]$type)) { return $type }
    }
    $null
}

# Whether a method's parameters take $Count arguments (optional parameters and a params array count).
function Test-Arity($Method, [int]$Count) {
    $range = Get-ArgumentRange $Method
    $Count -ge $range[0] -and $Count -le $range[1]
}

# The least and most arguments a method takes (a params array takes any number).
function Get-ArgumentRange($Method) {
    $parameters = $Method.GetParameters()
    $required = 0
    foreach ($parameter in $parameters) { if (-not $parameter.IsOptional -and -not $parameter.HasDefaultValue) { $required++ } }
    $last = if ($parameters.Count -gt 0) { $parameters[$parameters.Count - 1] } else { $null }
    if ($null -ne $last -and $last.ParameterType.IsArray -and
        @($last.GetCustomAttributesData() | Where-Object { $_.AttributeType.FullName -eq 'System.ParamArrayAttribute' }).Count -gt 0) {
        return @([Math]::Min($required, $parameters.Count - 1), [int]::MaxValue)
    }
    @($required, $parameters.Count)
}

function Get-Members($Type, [string]$Name, [switch]$Static) {
    $flags = [Reflection.BindingFlags]'Public, FlattenHierarchy'
    $flags = $flags -bor $(if ($Static) { [Reflection.BindingFlags]::Static } else { [Reflection.BindingFlags]::Instance })
    @($Type.GetMembers($flags) | Where-Object { $_.Name -eq $Name })
}

# Whether any reference type has a public instance method $Name taking $Count arguments, for calls
# whose target's type is not known. The methods are indexed by name once.
function Test-InstanceMethod([string]$Name, [int]$Count) {
    if ($null -eq $script:InstanceMethods) {
        $index = [Collections.Generic.Dictionary[string, object]]::new([StringComparer]::OrdinalIgnoreCase)
        foreach ($type in (Get-FrameworkTypes).Values) {
            try { $methods = $type.GetMethods([Reflection.BindingFlags]'Public, Instance, DeclaredOnly') } catch { continue }
            foreach ($method in $methods) {
                if (-not $index.ContainsKey($method.Name)) { $index[$method.Name] = [Collections.Generic.List[object]]::new() }
                $index[$method.Name].Add($method)
            }
        }
        $script:InstanceMethods = $index
    }
    $methods = $null
    if (-not $script:InstanceMethods.TryGetValue($Name, [ref]$methods)) { return $false }
    foreach ($method in $methods) { if (Test-Arity $method $Count) { return $true } }
    $false
}
$script:InstanceMethods = $null

function New-Finding($Ast, [string]$Problem) {
    [pscustomobject]@{ Line = $Ast.Extent.StartLineNumber; Text = $Ast.Extent.Text; Problem = $Problem }
}

function Get-ArgumentCount($Arguments) { if ($null -eq $Arguments) { 0 } else { @($Arguments).Count } }

# The type and argument count of a New-Object command: New-Object T(args) or -TypeName/-ArgumentList.
function Get-NewObjectUse($Command) {
    $elements = @($Command.CommandElements | Select-Object -Skip 1)
    $positional = [Collections.Generic.List[object]]::new()
    $typeName = $null
    $arguments = $null
    for ($i = 0; $i -lt $elements.Count; $i++) {
        $element = $elements[$i]
        if ($element -is [Management.Automation.Language.CommandParameterAst]) {
            $value = if ($null -ne $element.Argument) { $element.Argument } else { $elements[++$i] }
            if ($element.ParameterName -like 'T*') { $typeName = $value.Extent.Text.Trim("'", '"') }
            elseif ($element.ParameterName -like 'A*') { $arguments = $value }
            continue
        }
        $positional.Add($element)
    }
    if ($null -eq $typeName -and $positional.Count -gt 0) { $typeName = $positional[0].Extent.Text.Trim("'", '"'); $positional.RemoveAt(0) }
    if ($null -eq $arguments -and $positional.Count -gt 0) { $arguments = $positional[0] }
    $count = 0
    if ($null -ne $arguments) {
        $inner = $arguments
        if ($inner -is [Management.Automation.Language.ParenExpressionAst]) { $inner = $inner.Pipeline.PipelineElements[0].Expression }
        $count = if ($inner -is [Management.Automation.Language.ArrayLiteralAst]) { $inner.Elements.Count } else { 1 }
    }
    [pscustomobject]@{ TypeName = $typeName; Count = $count }
}

# A String method that .NET Core has with this many arguments and .NET Framework has not
# ('x'.Contains('X', [StringComparison]::OrdinalIgnoreCase)); the target is taken to be a string,
# as it is wherever the script calls such a method.
function Test-CoreOnlyStringMethod([string]$Name, [int]$Count) {
    $core = @([string].GetMethods() | Where-Object { $_.Name -eq $Name -and -not $_.IsStatic -and (Test-Arity $_ $Count) })
    if ($core.Count -eq 0) { return $false }
    @(Get-Members (Resolve-FrameworkType 'string') $Name | Where-Object { Test-Arity $_ $Count }).Count -eq 0
}

# A call on a string whose literal argument .NET Core binds to a string parameter but .NET Framework
# only to a char or char[] one: 'a-b'.Split('ab') splits at "ab" on PowerShell 7 and at each of
# "a" and "b" on Windows PowerShell.
function Test-CharBinding([string]$Name, [object[]]$Arguments) {
    $literals = @(for ($i = 0; $i -lt $Arguments.Count; $i++) {
            if ($Arguments[$i] -is [Management.Automation.Language.StringConstantExpressionAst] -and $Arguments[$i].Value.Length -ne 1) { $i }
        })
    if ($literals.Count -eq 0) { return $false }
    $framework = @(Get-Members (Resolve-FrameworkType 'string') $Name | Where-Object { Test-Arity $_ $Arguments.Count })
    if ($framework.Count -eq 0) { return $false }
    foreach ($position in $literals) {
        $takesText = @($framework | Where-Object { $_.GetParameters()[$position].ParameterType.FullName -in @('System.String', 'System.Object', 'System.String[]') })
        if ($takesText.Count -eq 0) { return $true }
    }
    $false
}

# Every .NET use in $Script that .NET Framework 4.6.2 with PowerShell 5.1 lacks or binds otherwise:
# types, static members, constructors and methods by name and argument count.
function Find-FrameworkApiProblems([Parameter(Mandatory)][string]$Script) {
    $tokens = $null
    $errors = $null
    $ast = [Management.Automation.Language.Parser]::ParseInput($Script, [ref]$tokens, [ref]$errors)
    if ($errors.Count -gt 0) { throw "The script does not parse: $($errors[0].Message)" }
    $Language = 'Management.Automation.Language'

    foreach ($node in $ast.FindAll({ param($n) $n -is [Management.Automation.Language.TypeExpressionAst] -or $n -is [Management.Automation.Language.TypeConstraintAst] }, $true)) {
        $name = $node.TypeName.FullName
        if ($name -eq 'ordered') { continue }
        if ($null -eq (Resolve-FrameworkType $name)) { New-Finding $node "no type $name in .NET Framework 4.6.2 or PowerShell 5.1" }
    }

    foreach ($node in $ast.FindAll({ param($n) $n -is [Management.Automation.Language.MemberExpressionAst] }, $true)) {
        if ($node.Member -isnot [Management.Automation.Language.StringConstantExpressionAst]) { continue }
        $name = $node.Member.Value
        $isCall = $node -is [Management.Automation.Language.InvokeMemberExpressionAst]
        $count = if ($isCall) { Get-ArgumentCount $node.Arguments } else { 0 }
        if ($node.Static -and $node.Expression -is [Management.Automation.Language.TypeExpressionAst]) {
            $type = Resolve-FrameworkType $node.Expression.TypeName.FullName
            if ($null -eq $type) { continue }
            if ($isCall -and $name -eq 'new') {
                if (@($type.GetConstructors() | Where-Object { Test-Arity $_ $count }).Count -eq 0 -and -not ($type.IsValueType -and $count -eq 0)) {
                    New-Finding $node "no constructor of $($type.FullName) takes $count arguments"
                }
                continue
            }
            $members = Get-Members $type $name -Static
            if ($isCall) {
                if (@($members | Where-Object { $_ -is [Reflection.MethodInfo] -and (Test-Arity $_ $count) }).Count -eq 0) {
                    New-Finding $node "no static method $($type.FullName)::$name with $count arguments"
                }
            }
            elseif (@($members | Where-Object { $_ -isnot [Reflection.MethodInfo] }).Count -eq 0) {
                New-Finding $node "no static property or field $($type.FullName)::$name"
            }
            continue
        }
        if (-not $isCall -or $node.Static) { continue }
        # Instance calls: the target's type is not known here, so some reference type must have the
        # method with this many arguments; PowerShell's own Where and ForEach are intrinsic.
        if ($name -in @('Where', 'ForEach')) { continue }
        if (-not (Test-InstanceMethod $name $count)) {
            New-Finding $node "no .NET Framework 4.6.2 type has an instance method $name with $count arguments"
        }
        elseif (Test-CoreOnlyStringMethod $name $count) {
            New-Finding $node "String.$name with $count arguments exists only on .NET Core"
        }
        elseif (Test-CharBinding $name @($node.Arguments)) {
            New-Finding $node ".NET Framework binds the string argument of String.$name to a char overload (each character on its own)"
        }
    }

    foreach ($node in $ast.FindAll({ param($n) $n -is [Management.Automation.Language.CommandAst] -and $n.GetCommandName() -eq 'New-Object' }, $true)) {
        $use = Get-NewObjectUse $node
        # New-Object T[] n makes an array of n elements: the element type must exist, and one argument.
        if ($use.TypeName -match '^(.+)\[\]$') {
            if ($null -eq (Resolve-FrameworkType $Matches[1])) { New-Finding $node "no type $($Matches[1]) in .NET Framework 4.6.2 or PowerShell 5.1" }
            elseif ($use.Count -ne 1) { New-Finding $node "an array of $($Matches[1]) takes its length, one argument" }
            continue
        }
        $type = Resolve-FrameworkType $use.TypeName
        if ($null -eq $type) { New-Finding $node "no type $($use.TypeName) in .NET Framework 4.6.2 or PowerShell 5.1"; continue }
        if (@($type.GetConstructors() | Where-Object { Test-Arity $_ $use.Count }).Count -eq 0 -and -not ($type.IsValueType -and $use.Count -eq 0)) {
            New-Finding $node "no constructor of $($type.FullName) takes $($use.Count) arguments"
        }
    }
}

Export-ModuleMember -Function Find-FrameworkApiProblems, Resolve-FrameworkType
