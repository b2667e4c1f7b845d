# Result values as the shell sees them: their SQL storage class, and their
# forms as SQL literals and JSON.
#
# `db eval` hands over each column as an interpreter object whose internal
# type tells its storage class (integer, real, blob) and which must be read
# before anything turns it into a plain string. NULL arrives as the handle's
# null text, which the shell sets to a mark no result can hold, so that an
# empty text and NULL stay apart.

namespace eval ::shell {
  # The null text of the handle: control characters and a word that no
  # stored text will carry by accident.
  variable nullMark "\u0001korvex-shell-null\u0002"
}

# The storage class of a value taken straight from `db eval`: integer, real,
# text, blob or null.
proc ::shell::storageClass {value} {
  variable nullMark
  set rep [::tcl::unsupported::representation $value]
  switch -glob -- $rep {
    "value is a int *" - "value is a wideInt *" - "value is a bignum *" { return integer }
    "value is a double *" { return real }
    "value is a bytearray *" { return blob }
  }
  if {$value eq $nullMark} { return null }
  return text
}

# A real as SQL text that reads back as the same number: the interpreter
# writes the shortest digits that round-trip; infinities have no literal.
proc ::shell::realText {value} {
  switch -- $value {
    Inf { return 1e999 }
    -Inf { return -1e999 }
  }
  return $value
}

# A value of the given storage class as an SQL literal.
proc ::shell::sqlLiteral {class value} {
  switch -- $class {
    integer { return $value }
    real { return [realText $value] }
    blob { return "X'[string toupper [binary encode hex $value]]'" }
    null { return NULL }
    default { return "'[string map {' ''} $value]'" }
  }
}

# A name as an SQL identifier that cannot be read as anything else.
proc ::shell::quoteName {name} {
  return "\"[string map {\" \"\"} $name]\""
}

# A text as a JSON string.
proc ::shell::jsonString {text} {
  set map {\" \\\" \\ \\\\ \n \\n \r \\r \t \\t \b \\b \f \\f}
  set text [string map $map $text]
  # The remaining control characters have no short escape.
  if {[regexp {[\x00-\x1f\x7f]} $text]} {
    set out ""
    foreach c [split $text ""] {
      scan $c %c code
      if {$code < 0x20 || $code == 0x7f} {
        append out [format "\\u%04x" $code]
      } else {
        append out $c
      }
    }
    set text $out
  }
  return "\"$text\""
}

# A value as JSON: numbers as numbers, NULL as null, blobs as the string of
# their hexadecimal digits, texts as strings.
proc ::shell::jsonValue {class value} {
  switch -- $class {
    integer { return $value }
    real { return [realText $value] }
    null { return null }
    blob { return "\"[binary encode hex $value]\"" }
    default { return [jsonString $value] }
  }
}

# A value as display text in the list, column, line and CSV modes: NULL as
# the null text of `.nullvalue`, a blob as its bytes read as UTF-8.
proc ::shell::displayText {class value} {
  variable settings
  switch -- $class {
    null { return [dict get $settings nullText] }
    blob { return [encoding convertfrom utf-8 $value] }
    default { return $value }
  }
}
