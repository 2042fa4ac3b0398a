# § JSON text: reading and writing JSON through .NET's own JSON reader and writer.
# Module Logging records every cmdlet's parameters and pipeline input, so a token handed to
# ConvertFrom-Json or ConvertTo-Json would land in the PowerShell event log. These .NET calls are
# recorded nowhere, and exist alike on .NET Framework 4.6.2 and on .NET.

# Windows PowerShell does not load the assembly of the JSON reader by itself.
[void][Reflection.Assembly]::Load('System.Runtime.Serialization, Version=4.0.0.0, Culture=neutral, PublicKeyToken=b77a5c561934e089')

# The reader's XML form of JSON: every element carries its JSON type; a member whose name is no XML
# name is an "item" element with the name in its "item" attribute.
function ConvertFrom-JsonNode([Xml.XmlElement]$Node) {
    switch ($Node.GetAttribute('type')) {
        'object' {
            $members = [ordered]@{}
            foreach ($child in $Node.ChildNodes) {
                $name = if ($child.HasAttribute('item')) { $child.GetAttribute('item') } else { $child.LocalName }
                $members[$name] = ConvertFrom-JsonNode $child
            }
            return [pscustomobject]$members
        }
        'array' {
            return , @(foreach ($child in $Node.ChildNodes) { , (ConvertFrom-JsonNode $child) })
        }
        'number' {
            $number = 0L
            if ([long]::TryParse($Node.InnerText, [Globalization.NumberStyles]::AllowLeadingSign, [Globalization.CultureInfo]::InvariantCulture, [ref]$number)) {
                return $number
            }
            return [double]::Parse($Node.InnerText, [Globalization.CultureInfo]::InvariantCulture)
        }
        'boolean' { return $Node.InnerText -eq 'true' }
        'null' { return $null }
        default { return $Node.InnerText }
    }
}

# Decodes JSON text into objects as ConvertFrom-Json would (objects, arrays, strings, numbers, true,
# false, null). Throws on anything that is not JSON; callers put their own message in its place,
# because the reader's may quote the input.
function ConvertFrom-JsonText([string]$Text) {
    $bytes = (New-Object Text.UTF8Encoding($false)).GetBytes($Text.TrimStart([char]0xFEFF))
    $reader = [Runtime.Serialization.Json.JsonReaderWriterFactory]::CreateJsonReader($bytes, [Xml.XmlDictionaryReaderQuotas]::Max)
    try {
        $document = New-Object Xml.XmlDocument
        $document.PreserveWhitespace = $true
        $document.Load($reader)
    }
    finally {
        $reader.Close()
    }
    return , (ConvertFrom-JsonNode $document.DocumentElement)
}

# Writes one JSON value into the element the caller opened: hashtable, object, array, string,
# number, boolean or null.
function Write-JsonValue($Writer, $Value) {
    if ($null -eq $Value) {
        $Writer.WriteAttributeString('type', 'null')
    }
    elseif ($Value -is [string] -or $Value -is [char]) {
        $Writer.WriteAttributeString('type', 'string')
        $Writer.WriteString([string]$Value)
    }
    elseif ($Value -is [bool]) {
        $Writer.WriteAttributeString('type', 'boolean')
        $Writer.WriteString($(if ($Value) { 'true' } else { 'false' }))
    }
    elseif ($Value -is [int] -or $Value -is [long] -or $Value -is [double] -or $Value -is [decimal]) {
        $Writer.WriteAttributeString('type', 'number')
        $Writer.WriteString(([IConvertible]$Value).ToString([Globalization.CultureInfo]::InvariantCulture))
    }
    elseif ($Value -is [Collections.IDictionary]) {
        $Writer.WriteAttributeString('type', 'object')
        foreach ($key in $Value.Keys) { Write-JsonMember $Writer ([string]$key) $Value[$key] }
    }
    elseif ($Value -is [Collections.IEnumerable]) {
        $Writer.WriteAttributeString('type', 'array')
        foreach ($element in $Value) {
            $Writer.WriteStartElement('item')
            Write-JsonValue $Writer $element
            $Writer.WriteEndElement()
        }
    }
    else {
        $Writer.WriteAttributeString('type', 'object')
        foreach ($property in $Value.PSObject.Members) {
            if ($property.MemberType -eq 'NoteProperty') { Write-JsonMember $Writer $property.Name $property.Value }
        }
    }
}

# One member of an object: a name that is no XML name goes in the writer's "item" form.
function Write-JsonMember($Writer, [string]$Name, $Value) {
    if ($Name.Length -gt 0 -and [Xml.XmlConvert]::EncodeLocalName($Name) -ceq $Name) {
        $Writer.WriteStartElement($Name)
    }
    else {
        $Writer.WriteStartElement('a', 'item', 'item')
        $Writer.WriteAttributeString('item', $Name)
    }
    Write-JsonValue $Writer $Value
    $Writer.WriteEndElement()
}

# Writes the value as compact UTF-8 JSON without byte-order mark to a new file.
function Write-JsonFile([string]$Path, $Value) {
    $stream = New-Object IO.FileStream($Path, [IO.FileMode]::CreateNew, [IO.FileAccess]::Write, [IO.FileShare]::None)
    try {
        $writer = [Runtime.Serialization.Json.JsonReaderWriterFactory]::CreateJsonWriter($stream, (New-Object Text.UTF8Encoding($false)), $false)
        $writer.WriteStartElement('root')
        Write-JsonValue $writer $Value
        $writer.WriteEndElement()
        $writer.Flush()
    }
    finally {
        $stream.Dispose()
    }
}
